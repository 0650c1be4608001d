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
CStatus CResourceGroup::Deallocate(CResourceGroupMember* member, CResource* resource, BYTE flag) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_deallocations;
  m_last = CDeallocation{member, resource, flag};
  return {};
}
ULONGLONG CResourceGroup::GetDeallocationCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_deallocations;
}
CResourceGroup::CDeallocation CResourceGroup::GetLastDeallocation() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_last;
}
CStatus CResourceGroup::RemoveAllocation(CResource*) { return {}; }
