/*
 * Walks a caller from CLRCreateInstance through meta host, runtime info, runtime host, domain and
 * assembly to a type or an instance, and at the end runs a native function for a member name. The
 * objects on the way hold next to nothing: a version text, an assembly name or a registry entry.
 * What they share is the type registry, which assemblies and types ask anew on each lookup.
 * CreateInstance stamps an instance with its registry entry, and InvokeMember_3 accepts only a
 * target that carries the entry of its own type.
 */
#include "Clr/Clr.h"

#include <atomic>
#include <exception>
#include <string>

#include "Clr/ClrInternal.h"
#include "Win/Utf.h"

// These identities differ only in their first field, so a new one needs a value not used here, or
// QueryInterface would answer for the wrong interface.
const CLSID CLSID_CLRMetaHost{0x2c6a1d40, 0x7e13, 0x4b58, {0x8f, 0x02, 0x11, 0x4d, 0x9a, 0x3e, 0x60, 0xc1}};
const IID IID_ICLRMetaHost{0x2c6a1d41, 0x7e13, 0x4b58, {0x8f, 0x02, 0x11, 0x4d, 0x9a, 0x3e, 0x60, 0xc1}};
const IID IID_ICLRRuntimeInfo{0x2c6a1d42, 0x7e13, 0x4b58, {0x8f, 0x02, 0x11, 0x4d, 0x9a, 0x3e, 0x60, 0xc1}};
const CLSID CLSID_CorRuntimeHost{0x2c6a1d43, 0x7e13, 0x4b58, {0x8f, 0x02, 0x11, 0x4d, 0x9a, 0x3e, 0x60, 0xc1}};
const IID IID_ICorRuntimeHost{0x2c6a1d44, 0x7e13, 0x4b58, {0x8f, 0x02, 0x11, 0x4d, 0x9a, 0x3e, 0x60, 0xc1}};
const IID IID__AppDomain{0x2c6a1d45, 0x7e13, 0x4b58, {0x8f, 0x02, 0x11, 0x4d, 0x9a, 0x3e, 0x60, 0xc1}};
const IID IID__Assembly{0x2c6a1d46, 0x7e13, 0x4b58, {0x8f, 0x02, 0x11, 0x4d, 0x9a, 0x3e, 0x60, 0xc1}};
const IID IID__Type{0x2c6a1d47, 0x7e13, 0x4b58, {0x8f, 0x02, 0x11, 0x4d, 0x9a, 0x3e, 0x60, 0xc1}};

namespace {

using clr::CMemberCall;
using clr::CMemberDef;
using clr::CNativeObject;
using clr::CTypeEntry;

constexpr std::u16string_view kLoadableVersion = u"v4.0.30319";

// The view borrows the BSTR's memory and takes its stored length, so embedded nulls count. A null
// BSTR reads as the empty string.
std::u16string_view View(BSTR b) {
  return b ? std::u16string_view(b, SysStringLen(b)) : std::u16string_view();
}

// Reference counting and QueryInterface for one interface besides IUnknown.
template <class I>
class CCounted : public I {
 public:
  explicit CCounted(const IID& iid) : m_iid(iid) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == m_iid) {
      this->AddRef();
      *object = static_cast<I*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return m_count.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    // The last release must see what other threads wrote to the object before they let go of it,
    // hence acquire-release here, while AddRef can be relaxed.
    ULONG left = m_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 private:
  // A reference, not a copy: the IID must outlive the object, as the namespace-scope constants
  // passed here do.
  const IID& m_iid;
  // Starts at one, the creator's reference. A method that returns a new object directly hands that
  // reference to the caller.
  std::atomic<ULONG> m_count{1};
};

class CType final : public CCounted<_Type> {
 public:
  explicit CType(CTypeEntry* entry) : CCounted(IID__Type), m_entry(entry) {}

  HRESULT get_FullName(BSTR* name) override {
    if (!name) return E_POINTER;
    *name = SysAllocStringLen(m_entry->name.data(), UINT(m_entry->name.size()));
    return *name ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT InvokeMember_3(BSTR name, BindingFlags flags, _Binder*, VARIANT target, SAFEARRAY* args,
                         VARIANT* result) override {
    if (!result) return E_POINTER;
    // Both bits are needed and others are ignored: 0x114 passes, 0x100 alone does not.
    if (!(flags & BindingFlags_InvokeMethod) || !(flags & BindingFlags_Instance))
      return COR_E_MISSINGMETHOD;
    CNativeObject* self = Target(target);
    if (!self) return COR_E_TARGET;

    const VARIANT* argv = nullptr;
    std::size_t argc = 0;
    if (args) {
      VARTYPE vt = VT_EMPTY;
      if (SafeArrayGetDim(args) != 1 || FAILED(SafeArrayGetVartype(args, &vt)) || vt != VT_VARIANT)
        return E_INVALIDARG;
      // The one bound is the whole size, since the array was just checked to have a single
      // dimension. The arguments are read in place, not copied.
      argc = args->rgsabound[0].cElements;
      argv = static_cast<const VARIANT*>(args->pvData);
    }

    const std::u16string_view member = View(name);
    const CMemberDef* def = clr::GetRegistry().FindMember(*m_entry, member);
    CMemberCall call(argv, argc, result);
    // Returns above this point leave *result as it was.
    VariantClear(result);
    if (!def) {
      // Reached only when the type registered no member of this name, so a registered "Exception"
      // takes precedence.
      if (member == u"Exception" && argc == 0) return call.ReturnText(self->LastFailure());
      return COR_E_MISSINGMETHOD;
    }
    if (def->parameters.size() != argc) return COR_E_MISSINGMETHOD;
    // Types must match exactly, nothing is converted: for parameters VT_BSTR, VT_I4, the arguments
    // VT_I4, VT_BSTR already fail at index 0.
    for (std::size_t i = 0; i < argc; ++i)
      if (argv[i].vt != def->parameters[i]) return COR_E_MISSINGMETHOD;
    return Run(*def, *self, call);
  }

 private:
  CNativeObject* Target(const VARIANT& target) const {
    VARTYPE vt = target.vt;
    if ((vt != VT_UNKNOWN && vt != VT_DISPATCH) || !target.punkVal) return nullptr;
    void* native = nullptr;
    if (FAILED(target.punkVal->QueryInterface(clr::IID_INativeObject, &native))) return nullptr;
    // The cast relies on QueryInterface storing a CNativeObject pointer for this IID.
    auto* self = static_cast<CNativeObject*>(native);
    // The target holds its own reference for the whole call; this one is not needed.
    self->Release();
    // Compares entry addresses, not names, so the registry must give the same entry for a type
    // each time.
    return self->TypeKey() == m_entry ? self : nullptr;
  }

  static HRESULT Run(const CMemberDef& def, CNativeObject& self, CMemberCall& call);

  // Not owned; the entry has to outlive this object.
  CTypeEntry* m_entry;
};

}  // namespace

namespace clr {
// A friend of CMemberCall: binds the call to its instance before the body runs.
class CMemberRunner {
 public:
  static HRESULT Run(const CMemberDef& def, CNativeObject& self, CMemberCall& call);
};
}  // namespace clr

namespace {

HRESULT CType::Run(const CMemberDef& def, CNativeObject& self, CMemberCall& call) {
  return clr::CMemberRunner::Run(def, self, call);
}

class CAssembly final : public CCounted<_Assembly> {
 public:
  explicit CAssembly(std::u16string name) : CCounted(IID__Assembly), m_name(std::move(name)) {}

  HRESULT GetType_2(BSTR name, _Type** type) override {
    if (!type) return E_POINTER;
    CTypeEntry* entry = clr::GetRegistry().Find(m_name, View(name));
    *type = entry ? new CType(entry) : nullptr;
    return S_OK;
  }

  HRESULT CreateInstance(BSTR typeName, VARIANT* instance) override {
    if (!instance) return E_POINTER;
    // Releases what the caller's VARIANT held, so it must come in initialised. It stays VT_EMPTY
    // on each return before the instance is stored.
    VariantClear(instance);
    CTypeEntry* entry = clr::GetRegistry().Find(m_name, View(typeName));
    if (!entry) return S_OK;
    clr::FactoryFn factory = clr::GetRegistry().Factory(*entry);
    // The type is known but has no way to be created.
    if (!factory) return COR_E_MISSINGMETHOD;
    CNativeObject* object = nullptr;
    try {
      object = factory();
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return COR_E_TARGETINVOCATION;
    }
    if (!object) return E_OUTOFMEMORY;
    // Without this stamp Target would refuse the instance in every member call.
    object->SetTypeKey(entry);
    instance->vt = VT_UNKNOWN;
    // The factory's reference moves into the VARIANT without an AddRef; clearing the VARIANT
    // releases it.
    instance->punkVal = object;
    return S_OK;
  }

 private:
  std::u16string m_name;
};

class CAppDomain final : public CCounted<_AppDomain> {
 public:
  CAppDomain() : CCounted(IID__AppDomain) {}

  HRESULT Load_2(BSTR assemblyName, _Assembly** assembly) override {
    if (!assembly) return E_POINTER;
    *assembly = nullptr;
    std::u16string_view name = View(assemblyName);
    if (!clr::IsAssemblyRegistered(name)) return COR_E_FILENOTFOUND;
    *assembly = new CAssembly(std::u16string(name));
    return S_OK;
  }
};

class CRuntimeHost final : public CCounted<ICorRuntimeHost> {
 public:
  CRuntimeHost() : CCounted(IID_ICorRuntimeHost) {}
  // Nothing needs starting: GetDefaultDomain does not depend on this call.
  HRESULT Start() override { return S_OK; }
  // Each call makes a new domain object, so two results are not the same pointer; they behave
  // alike, as a domain has no state.
  HRESULT GetDefaultDomain(IUnknown** domain) override {
    if (!domain) return E_POINTER;
    *domain = new CAppDomain;
    return S_OK;
  }
};

class CRuntimeInfo final : public CCounted<ICLRRuntimeInfo> {
 public:
  explicit CRuntimeInfo(std::u16string version)
      : CCounted(IID_ICLRRuntimeInfo), m_version(std::move(version)) {}

  HRESULT IsLoadable(BOOL* loadable) override {
    if (!loadable) return E_POINTER;
    *loadable = m_version == kLoadableVersion ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT GetInterface(REFCLSID clsid, REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // The version is checked before the class, so an unloadable runtime answers E_FAIL whatever is
    // asked of it.
    if (m_version != kLoadableVersion) return E_FAIL;
    if (clsid != CLSID_CorRuntimeHost) return E_NOINTERFACE;
    auto* host = new CRuntimeHost;
    HRESULT hr = host->QueryInterface(iid, object);
    // Drops the creator's reference. After a successful query the caller's remains; after a failed
    // one this deletes the host.
    host->Release();
    return hr;
  }

 private:
  std::u16string m_version;
};

class CMetaHost final : public CCounted<ICLRMetaHost> {
 public:
  CMetaHost() : CCounted(IID_ICLRMetaHost) {}
  HRESULT GetRuntime(LPCWSTR version, REFIID iid, void** runtime) override {
    if (!runtime) return E_POINTER;
    *runtime = nullptr;
    if (!version) return E_POINTER;
    auto* info = new CRuntimeInfo(std::u16string(version));
    HRESULT hr = info->QueryInterface(iid, runtime);
    info->Release();
    return hr;
  }
};

}  // namespace

namespace clr {

HRESULT CMemberRunner::Run(const CMemberDef& def, CNativeObject& self, CMemberCall& call) {
  // Must come before the body runs, so that the call already knows its instance when the body or a
  // handler below uses it.
  call.m_self = &self;
  try {
    return def.body(self, call);
  } catch (const std::exception& e) {
    return call.FailUtf8(e.what());
  } catch (...) {
    return call.Fail(u"unknown failure");
  }
}

}  // namespace clr

extern "C" HRESULT CLRCreateInstance(REFCLSID clsid, REFIID iid, LPVOID* object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (clsid != CLSID_CLRMetaHost) return E_NOINTERFACE;
  // The nothrow form turns a failed allocation into an HRESULT instead of an exception leaving a C
  // entry point.
  auto* host = new (std::nothrow) CMetaHost;
  if (!host) return E_OUTOFMEMORY;
  HRESULT hr = host->QueryInterface(iid, object);
  host->Release();
  return hr;
}
