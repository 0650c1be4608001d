/*
 * Keeps the types in one map under a single lock, and implements the argument, result and lifetime
 * handling that their instances share. Registration goes through Add, which only fills gaps, or
 * Replace, which overwrites; both find or create the entry with Entry and merge members into it.
 * Lookups hand out pointers that are used after the lock is released, so entries and member
 * definitions must keep their addresses. A failing member call stores its message in the instance
 * under the calling thread's id, where LastFailure finds it.
 */
#include "Clr/TypeRegistry.h"

#include "Clr/ClrInternal.h"
#include "Win/Utf.h"

namespace clr {

namespace {

// Built on the first call, so a static registrar in another library can use it whatever the order
// of static initialisation.
Registry& TheRegistry() {
  // Never destroyed: libraries unloaded after this one at exit may still hold types' members.
  static Registry* registry = new Registry;
  return *registry;
}

// try_emplace leaves an existing name alone, so the first definition wins, also between duplicates
// within one list. The caller holds the registry lock.
void MergeMembers(CTypeEntry& entry, std::vector<CMemberDef>& members) {
  for (CMemberDef& m : members) {
    // The key is a copy because the definition, moved in the same call, keeps its own name.
    std::u16string name = m.name;
    entry.members.try_emplace(std::move(name), std::move(m));
  }
}

}  // namespace

Registry& GetRegistry() { return TheRegistry(); }

CTypeEntry* Registry::Find(std::u16string_view assembly, std::u16string_view type) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_types.find({std::u16string(assembly), std::u16string(type)});
  return it == m_types.end() ? nullptr : it->second.get();
}

bool Registry::HasAssembly(std::u16string_view assembly) {
  std::lock_guard<std::mutex> lock(m_lock);
  // The empty type name sorts before all others, so this lands on the assembly's first type if it
  // has one. Otherwise it lands on a later assembly or the end, which the next line rules out.
  auto it = m_types.lower_bound({std::u16string(assembly), std::u16string()});
  return it != m_types.end() && it->first.first == assembly;
}

const CMemberDef* Registry::FindMember(CTypeEntry& entry, std::u16string_view name) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = entry.members.find(std::u16string(name));
  return it == entry.members.end() ? nullptr : &it->second;
}

// Returns a copy, so the caller can run the factory without holding the lock.
FactoryFn Registry::Factory(CTypeEntry& entry) {
  std::lock_guard<std::mutex> lock(m_lock);
  return entry.factory;
}

// Takes no lock itself: Add and Replace already hold m_lock, and locking a std::mutex twice on one
// thread is undefined.
CTypeEntry& Registry::Entry(std::u16string_view assembly, std::u16string_view type) {
  auto& slot = m_types[{std::u16string(assembly), std::u16string(type)}];
  if (!slot) {
    slot = std::make_unique<CTypeEntry>();
    slot->assembly = assembly;
    slot->name = type;
  }
  return *slot;
}

void Registry::Add(std::u16string_view assembly, std::u16string_view type, FactoryFn factory,
                   std::vector<CMemberDef> members) {
  std::lock_guard<std::mutex> lock(m_lock);
  CTypeEntry& entry = Entry(assembly, type);
  // An entry first created by AddMembers has no factory; a later RegisterType supplies it here.
  if (!entry.factory && factory) entry.factory = std::move(factory);
  MergeMembers(entry, members);
}

void Registry::Replace(std::u16string_view assembly, std::u16string_view type, FactoryFn factory,
                       std::vector<CMemberDef> members) {
  std::lock_guard<std::mutex> lock(m_lock);
  CTypeEntry& entry = Entry(assembly, type);
  entry.factory = std::move(factory);
  // Moving the map keeps its nodes, so a member definition in use stays where it is.
  m_replaced.push_back(std::move(entry.members));
  // A moved-from map is only guaranteed to be valid, not empty, and any leftover name would win
  // over its replacement in MergeMembers.
  entry.members.clear();
  MergeMembers(entry, members);
}

void RegisterType(std::u16string_view assembly, std::u16string_view type, FactoryFn factory,
                  std::vector<CMemberDef> members) {
  TheRegistry().Add(assembly, type, std::move(factory), std::move(members));
}

void AddMembers(std::u16string_view assembly, std::u16string_view type,
                std::vector<CMemberDef> members) {
  TheRegistry().Add(assembly, type, nullptr, std::move(members));
}

void ReplaceType(std::u16string_view assembly, std::u16string_view type, FactoryFn factory,
                 std::vector<CMemberDef> members) {
  TheRegistry().Replace(assembly, type, std::move(factory), std::move(members));
}

bool IsAssemblyRegistered(std::u16string_view assembly) {
  return TheRegistry().HasAssembly(assembly);
}

// --- CMemberCall ---------------------------------------------------------------------------

std::u16string_view CMemberCall::Text(std::size_t i) const {
  // The length comes from the BSTR itself, so embedded null characters survive. The view borrows
  // the argument's memory.
  BSTR b = m_args[i].bstrVal;
  return b ? std::u16string_view(b, SysStringLen(b)) : std::u16string_view();
}

std::string CMemberCall::Utf8(std::size_t i) const { return kv::Utf16ToUtf8(Text(i)); }

HRESULT CMemberCall::ReturnText(std::u16string_view text) {
  // Allocating before clearing leaves the old result intact when memory runs out, and lets the
  // text be a view into that old result.
  BSTR b = SysAllocStringLen(text.data(), UINT(text.size()));
  if (!b) return E_OUTOFMEMORY;
  VariantClear(m_result);
  m_result->vt = VT_BSTR;
  m_result->bstrVal = b;
  return S_OK;
}

HRESULT CMemberCall::ReturnUtf8(std::string_view text) {
  return ReturnText(kv::Utf8ToUtf16(text));
}

HRESULT CMemberCall::ReturnUI8(ULONGLONG value) {
  VariantClear(m_result);
  m_result->vt = VT_UI8;
  m_result->ullVal = value;
  return S_OK;
}

HRESULT CMemberCall::ReturnDouble(double value) {
  VariantClear(m_result);
  m_result->vt = VT_R8;
  m_result->dblVal = value;
  return S_OK;
}

HRESULT CMemberCall::Fail(std::u16string_view message) {
  // Without an instance the message is dropped, but the call still fails.
  if (m_self) m_self->SetLastFailure(std::u16string(message));
  return COR_E_TARGETINVOCATION;
}

HRESULT CMemberCall::FailUtf8(std::string_view message) {
  return Fail(kv::Utf8ToUtf16(message));
}

// --- CNativeObject -------------------------------------------------------------------------

CNativeObject::CNativeObject() = default;
CNativeObject::~CNativeObject() = default;

HRESULT CNativeObject::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_INativeObject) {
    AddRef();
    *object = this;
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CNativeObject::AddRef() { return m_count.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG CNativeObject::Release() {
  // fetch_sub gives the count before the decrement, so the last holder sees 1 - 1 = 0. The
  // acquire-release order makes other threads' earlier writes to the object visible before it is
  // deleted, and the local copy avoids reading a member afterwards.
  ULONG left = m_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

// Returns a copy made under the lock; reading does not clear the message.
std::u16string CNativeObject::LastFailure() const {
  std::lock_guard<std::mutex> lock(m_failuresLock);
  auto it = m_failures.find(std::this_thread::get_id());
  return it == m_failures.end() ? std::u16string() : it->second;
}

void CNativeObject::SetLastFailure(std::u16string message) {
  std::lock_guard<std::mutex> lock(m_failuresLock);
  m_failures[std::this_thread::get_id()] = std::move(message);
}

}  // namespace clr
