#include "KVService/Resource.h"

#include "KVService/Operation.h"

CResource::~CResource() = default;
COperation* CResource::NewOperation(CPriority, CResourceAffinity) { return nullptr; }
bool CResource::ErrorHandler(COperation&, const CStatus&) { return false; }
CStatus CResource::ThreadProc(COperation&) {
  return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported);
}
DWORD CResource::GetIdleDeallocationTime() { return 0; }
bool CResource::IsBusy() { return m_locks.load() != 0; }
bool CResource::IsIdle() { return !IsBusy(); }

CStatus CResource::DeallocationLock(COperation& op) {
  m_locks.fetch_add(1);
  op.AddDeallocationLock(this);
  return {};
}

void CResource::DeallocationUnlock(COperation& op) {
  if (op.RemoveDeallocationLock(this)) m_locks.fetch_sub(1);
}

CResourceGroupMember::~CResourceGroupMember() = default;
CResourceGroupAllocator::~CResourceGroupAllocator() = default;

CStatus CResourceGroup::Enable() {
  m_enabled.store(true);
  return {};
}
CStatus CResourceGroup::Disable() {
  m_enabled.store(false);
  return {};
}
CStatus CResourceGroup::Deallocate(CResourceGroupMember*, CResource*, bool) {
  m_deallocations.fetch_add(1);
  return {};
}
CStatus CResourceGroup::RemoveAllocation(CResource*) { return {}; }
