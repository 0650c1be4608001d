/*
 * Starts the .NET runtime through COM, loads an assembly, makes one instance of a type in it and
 * invokes members on that instance by name. A host finds its implementation in a locked
 * process-wide map, and CreateCall runs whatever start-up steps are still missing before it hands
 * out a call object with its own references. Start-up keeps each finished step in a member
 * pointer, so a failed step is retried by the next call without repeating the earlier ones.
 * Failures travel as neutral values until the functions at the end turn them into framework
 * statuses.
 */
#include "LibService/CLRHost.h"

#include <map>

namespace {

// Process-wide state, made before any host exists and never destroyed: hosts of static objects
// may still be destroyed after this file's statics would be.
struct ProcessState {
  std::mutex runtimeLock;  // guards the making of the meta host
  ICLRMetaHost* metaHost = nullptr;
  std::mutex hostMapLock;  // guards s_mapHosts
  std::map<const void*, std::shared_ptr<CCLRHostImpl>> s_mapHosts;
};

// The static local is built on first use, under the language's own initialisation guard, so a host
// constructed during another file's static initialisation already finds the locks and the map.
ProcessState& State() {
  static ProcessState* state = new ProcessState;
  return *state;
}

template <class I>
void ReleaseAndForget(I*& p) {
  if (p) p->Release();
  p = nullptr;
}

// The length is passed explicitly, so embedded zeros survive. The caller owns the result and frees
// it with SysFreeString.
BSTR MakeBstr(const CString& text) {
  return SysAllocStringLen(text.GetString(), UINT(text.GetLength()));
}

}  // namespace

// --- s_mapHosts ---------------------------------------------------------------------------------

void CLRHostMap::Enter(const void* host, std::shared_ptr<CCLRHostImpl> impl) {
  ProcessState& s = State();
  std::lock_guard<std::mutex> lock(s.hostMapLock);
  s.s_mapHosts.try_emplace(host, std::move(impl));
}

void CLRHostMap::Remove(const void* host) {
  // Declared before the lock because locals die in reverse order: the mutex is released first, and
  // only then may the last reference run the implementation's destructor with its COM releases.
  std::shared_ptr<CCLRHostImpl> last;  // destroyed outside the lock
  ProcessState& s = State();
  std::lock_guard<std::mutex> lock(s.hostMapLock);
  auto it = s.s_mapHosts.find(host);
  if (it == s.s_mapHosts.end()) return;
  last = std::move(it->second);
  s.s_mapHosts.erase(it);
}

// Answers a shared reference, so an implementation in use outlives a concurrent Remove of its
// entry.
std::shared_ptr<CCLRHostImpl> CLRHostMap::Find(const void* host) {
  ProcessState& s = State();
  std::lock_guard<std::mutex> lock(s.hostMapLock);
  auto it = s.s_mapHosts.find(host);
  return it == s.s_mapHosts.end() ? nullptr : it->second;
}

// --- CCLRHostImpl -------------------------------------------------------------------------------

CCLRHostImpl::CCLRHostImpl(const CString& version, const CString& assembly, const CString& type)
    : m_version(version), m_assemblyName(MakeBstr(assembly)), m_typeName(MakeBstr(type)) {
  // VT_EMPTY is the mark by which CreateCall knows that no instance exists yet.
  VariantInit(&m_instance);
}

// Copes with a host that never started or stopped half-way, since null pointers are skipped. Only
// references are dropped; the runtime itself is not stopped here.
CCLRHostImpl::~CCLRHostImpl() {
  ReleaseAndForget(m_runtimeHost);
  ReleaseAndForget(m_runtimeInfo);
  ReleaseAndForget(m_assembly);
  ReleaseAndForget(m_type);
  VariantClear(&m_instance);
  SysFreeString(m_assemblyName);
  SysFreeString(m_typeName);
}

// Must run under m_startLock, which CreateCall holds, because the member pointers it tests and
// fills have no other guard.
CCLRFailure CCLRHostImpl::Start() {
  ProcessState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.runtimeLock);
    if (!s.metaHost) {
      HRESULT hr = CLRCreateInstance(CLSID_CLRMetaHost, IID_ICLRMetaHost,
                                     reinterpret_cast<void**>(&s.metaHost));
      if (FAILED(hr)) {
        s.metaHost = nullptr;
        return CCLRFailure::FromHResult(hr);
      }
    }
  }

  // The meta host is read here without runtimeLock: this thread has just passed through that lock,
  // and the pointer does not change once it is set.
  if (!m_runtimeInfo) {
    HRESULT hr = s.metaHost->GetRuntime(m_version.GetString(), IID_ICLRRuntimeInfo,
                                        reinterpret_cast<void**>(&m_runtimeInfo));
    if (FAILED(hr)) {
      m_runtimeInfo = nullptr;
      return CCLRFailure::FromHResult(hr);
    }
  }

  if (!m_runtimeHost) {
    CCLRFailure failure;
    BOOL loadable = FALSE;
    HRESULT hr = m_runtimeInfo->IsLoadable(&loadable);
    if (FAILED(hr)) {
      failure = CCLRFailure::FromHResult(hr);
    } else if (!loadable) {
      failure = {CCLRFailure::Kind::RuntimeNotLoadable, S_OK, m_version, {}};
    } else if (FAILED(hr = m_runtimeInfo->GetInterface(CLSID_CorRuntimeHost, IID_ICorRuntimeHost,
                                                       reinterpret_cast<void**>(&m_runtimeHost)))) {
      m_runtimeHost = nullptr;
      failure = CCLRFailure::FromHResult(hr);
    } else if (FAILED(hr = m_runtimeHost->Start())) {
      failure = CCLRFailure::FromHResult(hr);
    }
    if (failure) {
      // GetInterface may have succeeded before Start failed. A non-null pointer means a started
      // runtime, so it must not survive a failure.
      ReleaseAndForget(m_runtimeHost);  // the next call tries again
      return failure;
    }
  }

  if (!m_assembly) {
    CCLRFailure failure;
    IUnknown* domainUnknown = nullptr;
    _AppDomain* domain = nullptr;
    HRESULT hr = m_runtimeHost->GetDefaultDomain(&domainUnknown);
    if (SUCCEEDED(hr))
      hr = domainUnknown->QueryInterface(IID__AppDomain, reinterpret_cast<void**>(&domain));
    if (SUCCEEDED(hr)) hr = domain->Load_2(m_assemblyName, &m_assembly);
    // A type that is not found can come back as a success code with a null pointer, hence the
    // separate test of m_type below.
    if (SUCCEEDED(hr)) hr = m_assembly->GetType_2(m_typeName, &m_type);
    if (FAILED(hr))
      failure = CCLRFailure::FromHResult(hr);
    else if (!m_type)
      failure = {CCLRFailure::Kind::TypeMissing, S_OK, CString(m_typeName),
                 CString(m_assemblyName)};
    // Type and assembly are kept or dropped together: a non-null m_assembly alone makes later
    // calls skip this block, so it must imply a valid m_type.
    if (failure) {
      ReleaseAndForget(m_type);
      ReleaseAndForget(m_assembly);
    }
    if (domain) domain->Release();
    if (domainUnknown) domainUnknown->Release();
    if (failure) return failure;
  }
  return {};
}

CCLRFailure CCLRHostImpl::CreateCall(std::unique_ptr<CCLRCallImpl>& call) {
  {
    // Start-up and the instance are made once per host: without this, two first calls would
    // each fill the interface pointers and make an instance, and one would overwrite (and
    // release) what the other is about to use.
    std::lock_guard<std::mutex> lock(m_startLock);
    if (CCLRFailure failure = Start()) return failure;
    if (m_instance.vt == VT_EMPTY) {
      HRESULT hr = m_assembly->CreateInstance(m_typeName, &m_instance);
      if (FAILED(hr)) {
        VariantClear(&m_instance);
        return CCLRFailure::FromHResult(hr);
      }
    }
    // The type and instance are never changed once made, so the copy below may leave the lock.
  }
  call = std::make_unique<CCLRCallImpl>(m_type, m_instance);
  return {};
}

// --- CCLRCallImpl -------------------------------------------------------------------------------

CCLRCallImpl::CCLRCallImpl(_Type* type, const VARIANT& instance) : m_type(type) {
  // The call holds its own references to type and instance, so it stays usable after its host has
  // been destroyed.
  m_type->AddRef();
  VariantInit(&m_target);
  VariantCopy(&m_target, &instance);
}

CCLRCallImpl::~CCLRCallImpl() {
  if (m_args) {
    // SafeArrayDestroy refuses a locked array, so the lock held since Grow has to go first.
    SafeArrayUnlock(m_args);
    SafeArrayDestroy(m_args);
  }
  VariantClear(&m_target);
  m_type->Release();
}

ULONG CCLRCallImpl::ArgumentCount() const { return m_args ? m_args->rgsabound[0].cElements : 0; }

// Lengthens the array by one element and points slot at it. The pointer holds only until the next
// Grow, as resizing may move the elements.
HRESULT CCLRCallImpl::Grow(VARIANT** slot) {
  if (!m_args) {
    SAFEARRAYBOUND bound{0, 0};
    m_args = SafeArrayCreate(VT_VARIANT, 1, &bound);
    if (!m_args) return E_OUTOFMEMORY;
    HRESULT hr = SafeArrayLock(m_args);
    if (FAILED(hr)) {
      SafeArrayDestroy(m_args);
      m_args = nullptr;
      return hr;
    }
  }
  LONG lower = 0, upper = -1;
  HRESULT hr = SafeArrayGetLBound(m_args, 1, &lower);
  if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(m_args, 1, &upper);
  if (FAILED(hr)) return hr;
  if (m_args->fFeatures & FADF_FIXEDSIZE) return E_FAIL;
  // A locked array cannot be resized, so the lock is given up just for the Redim.
  if (FAILED(hr = SafeArrayUnlock(m_args))) return hr;
  // The count is upper - lower + 1, plus one for the new element. A new array has bounds 0 and -1,
  // giving 1 element and index 0; with two arguments the bounds are 0 and 1, giving 3 elements and
  // index 2.
  SAFEARRAYBOUND bound{ULONG(upper - lower + 2), lower};
  HRESULT grown = SafeArrayRedim(m_args, &bound);
  // The lock is taken again before the Redim result is looked at, so a failed resize still leaves
  // the array locked, as the destructor and the next Grow expect.
  if (FAILED(hr = SafeArrayLock(m_args))) return hr;
  if (FAILED(grown)) return grown;
  LONG index = upper + 1;
  return SafeArrayPtrOfIndex(m_args, &index, reinterpret_cast<void**>(slot));
}

HRESULT CCLRCallImpl::AddArgument(const VARIANT& argument) {
  VARIANT* slot = nullptr;
  HRESULT hr = Grow(&slot);
  if (FAILED(hr)) return hr;
  return VariantCopyInd(slot, &argument);
}

// The contents move by a plain structure copy with no new reference or allocation. On a failure
// return the argument has not been touched and nothing was taken over.
HRESULT CCLRCallImpl::AttachArgument(VARIANT& argument) {
  VARIANT* slot = nullptr;
  HRESULT hr = Grow(&slot);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = VariantClear(slot))) return hr;
  *slot = argument;
  return S_OK;
}

HRESULT CCLRCallImpl::Invoke(BSTR member, VARIANT* result) {
  HRESULT hr = m_type->InvokeMember_3(
      member, BindingFlags(BindingFlags_InvokeMethod | BindingFlags_Public | BindingFlags_Instance),
      nullptr, m_target, m_args, result);
  SysFreeString(member);
  return hr;
}

// --- the framework's statuses ---------------------------------------------------------------

namespace svc {

CStatus CLRServiceStatus::Fault(const char* file, unsigned line, const CCLRFailure& failure) {
  switch (failure.kind) {
    case CCLRFailure::Kind::RuntimeNotLoadable:
      return CErrorGenMessage(file, line)(RuntimeNotLoadable, failure.insert1);
    case CCLRFailure::Kind::TypeMissing:
      return CErrorGenMessage(file, line)(TypeMissing, failure.insert1, failure.insert2);
    default:
      return HResult(file, line, failure.hr);
  }
}

CStatus CLRServiceStatus::HResult(const char* file, unsigned line, HRESULT hr) {
  return CStatus(new CErrorHRESULT(file, line, hr));
}

CStatus CLRServiceStatus::MemberError(const char* file, unsigned line, HRESULT hr,
                                      const CString& member) {
  // This code says only that the member itself threw, so the message carries the member name and
  // no HRESULT. Other codes keep theirs.
  if (hr == COR_E_TARGETINVOCATION) return CErrorGenMessage(file, line)(MemberThrew, member);
  return CStatus(new CErrorCLRMember(file, line, hr, MemberFailed, member));
}

CStatus CLRServiceStatus::HostMissing(const char* file, unsigned line) {
  return CErrorGenMessage(file, line)(HostNotFound, CString(u"s_mapHosts"));
}

}  // namespace svc
