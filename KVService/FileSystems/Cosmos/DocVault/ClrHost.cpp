/*
 * Runs calls on objects that stand in for CLR types, made by factories registered in process under
 * an assembly and type name pair. A host looks up its factory on the first CreateCall and keeps
 * the one object it makes, so its calls share that object's state. A call gathers its arguments
 * first, in order, and then passes them to the object by member name.
 */
#include "ClrHost.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

struct TypeRegistry {
  std::mutex mutex;
  std::map<std::pair<CString, CString>, clr::Factory> types;  // guarded by mutex
};

TypeRegistry& Registry() {
  // Never destroyed: hosts in static objects of other libraries may still look types up.
  static TypeRegistry* registry = new TypeRegistry();
  return *registry;
}

// Returns a copy of the factory, so it runs after the registry lock is released and may itself
// register types.
clr::Factory FindType(const CString& assembly, const CString& type) {
  TypeRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.types.find({assembly, type});
  return it == r.types.end() ? clr::Factory() : it->second;
}

class CCallImpl : public CHostBase::CCall {
 public:
  explicit CCallImpl(std::shared_ptr<clr::CObject> target) : m_target(std::move(target)) {}
  ~CCallImpl() override {
    for (VARIANT& v : m_arguments) VariantClear(&v);
  }
  CStatus AddArgument(const VARIANT& argument) override {
    VARIANT copy;
    VariantInit(&copy);
    const HRESULT hr = VariantCopy(&copy, &argument);
    if (hr < 0) return CErrorHRESULT(__FILE__, __LINE__, hr);
    m_arguments.push_back(copy);
    return {};
  }
  // Takes over the contents bitwise: the destructor clears them, so the caller must not.
  CStatus AttachArgument(VARIANT& argument) override {
    m_arguments.push_back(argument);
    return {};
  }
  // Consumes member, which is freed even when the call fails; a null one becomes an empty name.
  // The arguments stay until destruction, so a second Invoke passes them again.
  HRESULT Invoke(BSTR member, VARIANT* result) override {
    const CString name(member ? std::u16string(member, SysStringLen(member)) : std::u16string());
    SysFreeString(member);
    VARIANT scratch;
    VariantInit(&scratch);
    VARIANT& out = result ? *result : scratch;
    const HRESULT hr = m_target->Invoke(name, m_arguments, out);
    // Frees a result the caller did not ask for; otherwise scratch is still empty.
    VariantClear(&scratch);
    return hr;
  }

 private:
  std::shared_ptr<clr::CObject> m_target;
  std::vector<VARIANT> m_arguments;
};

}  // namespace

void clr::RegisterType(const CString& assembly, const CString& type, Factory factory) {
  TypeRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // An empty factory unregisters the type; hosts that already hold an instance keep it.
  if (factory)
    r.types[{assembly, type}] = std::move(factory);
  else
    r.types.erase({assembly, type});
}

struct CCLRHost::CImpl {
  CString version, assembly, type;
  std::mutex mutex;
  std::shared_ptr<clr::CObject> instance;  // guarded by mutex
};

CCLRHost::CCLRHost(const CString& runtimeVersion, const CString& assembly, const CString& type)
    : m_pImpl(std::make_shared<CImpl>()) {
  m_pImpl->version = runtimeVersion;
  m_pImpl->assembly = assembly;
  m_pImpl->type = type;
}

CCLRHost::~CCLRHost() = default;

CStatus CCLRHost::CreateCall(std::shared_ptr<CCall>& call) {
  std::shared_ptr<clr::CObject> instance;
  {
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    // A failed lookup is not remembered, so a type registered later is found by the next call. The
    // factory runs under this non-recursive mutex and must not call CreateCall on the same host.
    if (!m_pImpl->instance) {
      clr::Factory factory = FindType(m_pImpl->assembly, m_pImpl->type);
      if (!factory) return CErrorGenMessage(__FILE__, __LINE__, TypeMissing, m_pImpl->type, m_pImpl->assembly);
      m_pImpl->instance = factory();
      if (!m_pImpl->instance)
        return CErrorGenMessage(__FILE__, __LINE__, TypeMissing, m_pImpl->type, m_pImpl->assembly);
    }
    instance = m_pImpl->instance;
  }
  try {
    call = std::make_shared<CCallImpl>(std::move(instance));
  } catch (...) {
    return CErrorGenMemory(__FILE__, __LINE__, sizeof(CCallImpl));
  }
  return {};
}

CStatus CCLRHost::MakeError(HRESULT hr, const CString& member) {
  if (hr == clr::TargetInvocation) return CErrorGenMessage(__FILE__, __LINE__, MemberThrew, member);
  return CErrorHRESULT(__FILE__, __LINE__, hr);
}
