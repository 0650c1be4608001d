// Calls members of a hosted-runtime class by name. A host names a runtime version, an assembly
// and a type; its first call starts the runtime, loads the assembly, finds the type and makes
// one instance, which every later call of that host invokes. A call object collects the
// arguments as VARIANTs and invokes one member with them.
//
// The same host code serves the service programs, whose statuses are the framework's
// (svc::CStatus), and the archive service's plug-ins and tools, whose statuses are the core
// library's (CLRHostArchive.h). The work itself is done by CCLRHostImpl and CCLRCallImpl, which
// answer neutral results; TCHostBase and TCCLRHost are templates over a status family that turns
// those results into the family's statuses and codes.
//
// Each host keeps its implementation in the process-wide map s_mapHosts, keyed by the host's
// address. The start-up of one host and the making of its instance are serialised per host: the
// poll thread and the operation threads share a host, and two first calls racing through the
// start-up would make two instances and replace one while the other thread still uses it.
// Member calls themselves run concurrently on the one instance.
#pragma once

#include <memory>
#include <mutex>

#include "Clr/Clr.h"
#include "LibService/Status.h"
#include "Win/CString.h"
#include "Win/Variant.h"

// What the start of a host or the making of a call ran into, before any status family is chosen.
struct CCLRFailure {
  enum class Kind { None, RuntimeNotLoadable, TypeMissing, HResult };
  Kind kind = Kind::None;
  HRESULT hr = S_OK;
  CString insert1;  // runtime version, or type name
  CString insert2;  // assembly name

  explicit operator bool() const { return kind != Kind::None; }
  static CCLRFailure FromHResult(HRESULT code) { return {Kind::HResult, code, {}, {}}; }
};

// One member call in the making: the type, its own copy of the target instance and the argument
// array (created on the first argument, kept locked while the call object lives).
class CCLRCallImpl {
 public:
  CCLRCallImpl(_Type* type, const VARIANT& instance);
  ~CCLRCallImpl();
  CCLRCallImpl(const CCLRCallImpl&) = delete;
  CCLRCallImpl& operator=(const CCLRCallImpl&) = delete;

  // Appends a copy of the argument (a by-reference argument is followed).
  HRESULT AddArgument(const VARIANT& argument);
  // Appends the argument by taking over its contents; the caller must not clear it afterwards.
  HRESULT AttachArgument(VARIANT& argument);
  // Invokes the member on the target with the arguments so far (none: no array). Frees `member`
  // in every case.
  HRESULT Invoke(BSTR member, VARIANT* result);

  // The number of arguments appended; for tests.
  ULONG ArgumentCount() const;

 private:
  HRESULT Grow(VARIANT** slot);

  _Type* m_type;
  VARIANT m_target;
  SAFEARRAY* m_args = nullptr;
};

// The shared part of a host: the three names, the runtime, assembly, type and instance once
// obtained.
class CCLRHostImpl {
 public:
  CCLRHostImpl(const CString& version, const CString& assembly, const CString& type);
  ~CCLRHostImpl();
  CCLRHostImpl(const CCLRHostImpl&) = delete;
  CCLRHostImpl& operator=(const CCLRHostImpl&) = delete;

  // Runs what is still missing of the start-up, makes the instance when there is none yet and
  // prepares a call on it.
  CCLRFailure CreateCall(std::unique_ptr<CCLRCallImpl>& call);

  const CString& Version() const { return m_version; }

 private:
  CCLRFailure Start();

  std::mutex m_startLock;  // start-up steps and instance creation of this host
  CString m_version;
  BSTR m_assemblyName = nullptr;
  BSTR m_typeName = nullptr;
  VARIANT m_instance;
  _Type* m_type = nullptr;
  _Assembly* m_assembly = nullptr;
  ICLRRuntimeInfo* m_runtimeInfo = nullptr;
  ICorRuntimeHost* m_runtimeHost = nullptr;
};

// s_mapHosts: every live host by its address.
namespace CLRHostMap {
// Enters the host; an entry already present for this address is kept.
void Enter(const void* host, std::shared_ptr<CCLRHostImpl> impl);
// Removes every entry of the host.
void Remove(const void* host);
// The host's implementation, or null.
std::shared_ptr<CCLRHostImpl> Find(const void* host);
}  // namespace CLRHostMap

// A status family F provides:
//   using Status;                           its status type (empty = success, Failed())
//   DWORD RuntimeNotLoadable, TypeMissing, MemberThrew, MemberFailed, HostNotFound: its codes
//   static Status Fault(file, line, const CCLRFailure&);  a start or call failure
//   static Status HResult(file, line, HRESULT);           an HRESULT error
//   static Status MemberError(file, line, HRESULT, const CString& member);
//        a failed invocation: COR_E_TARGETINVOCATION gives the family's .NET-exception status,
//        any other code the family's HRESULT error for a failed member; both name the member
//   static Status HostMissing(file, line);   the host has no entry in s_mapHosts

template <class F>
class TCHostBase {
 public:
  using Status = typename F::Status;

  class CCall {
   public:
    virtual Status AddArgument(const VARIANT& argument) = 0;
    virtual Status AttachArgument(VARIANT& argument) = 0;
    // `member` is freed in every case; answers the invocation's HRESULT.
    virtual HRESULT Invoke(BSTR member, VARIANT* result) = 0;
    virtual ~CCall() = default;
  };

  virtual Status CreateCall(std::shared_ptr<CCall>& call) = 0;
  virtual Status MakeError(HRESULT hr, const CString& member) = 0;
  virtual ~TCHostBase() = default;
};

template <class F>
class TCCLRCall final : public TCHostBase<F>::CCall {
 public:
  using Status = typename F::Status;
  explicit TCCLRCall(std::unique_ptr<CCLRCallImpl> impl) : m_impl(std::move(impl)) {}

  Status AddArgument(const VARIANT& argument) override {
    HRESULT hr = m_impl->AddArgument(argument);
    return FAILED(hr) ? F::HResult(__FILE__, __LINE__, hr) : Status();
  }
  Status AttachArgument(VARIANT& argument) override {
    HRESULT hr = m_impl->AttachArgument(argument);
    return FAILED(hr) ? F::HResult(__FILE__, __LINE__, hr) : Status();
  }
  HRESULT Invoke(BSTR member, VARIANT* result) override { return m_impl->Invoke(member, result); }

  CCLRCallImpl& Impl() { return *m_impl; }

 private:
  std::unique_ptr<CCLRCallImpl> m_impl;
};

template <class F>
class TCCLRHost : public TCHostBase<F> {
 public:
  using Status = typename F::Status;
  using CCall = typename TCHostBase<F>::CCall;

  // The family's codes of the situations.
  static constexpr DWORD RuntimeNotLoadable = F::RuntimeNotLoadable;
  static constexpr DWORD TypeMissing = F::TypeMissing;
  static constexpr DWORD MemberThrew = F::MemberThrew;
  static constexpr DWORD MemberFailed = F::MemberFailed;
  static constexpr DWORD HostMissing = F::HostNotFound;

  // No runtime work happens here; the first call does it.
  TCCLRHost(const CString& version, const CString& assembly, const CString& type) {
    CLRHostMap::Enter(this, std::make_shared<CCLRHostImpl>(version, assembly, type));
  }
  ~TCCLRHost() override { CLRHostMap::Remove(this); }
  TCCLRHost(const TCCLRHost&) = delete;
  TCCLRHost& operator=(const TCCLRHost&) = delete;

  Status CreateCall(std::shared_ptr<CCall>& call) override {
    std::shared_ptr<CCLRHostImpl> impl = CLRHostMap::Find(this);
    if (!impl) return F::HostMissing(__FILE__, __LINE__);
    std::unique_ptr<CCLRCallImpl> made;
    if (CCLRFailure failure = impl->CreateCall(made)) return F::Fault(__FILE__, __LINE__, failure);
    call = std::make_shared<TCCLRCall<F>>(std::move(made));
    return Status();
  }

  Status MakeError(HRESULT hr, const CString& member) override {
    return F::MemberError(__FILE__, __LINE__, hr, member);
  }
};

namespace svc {

// The framework's statuses, as the catalogue sync service reports them.
struct CLRServiceStatus {
  using Status = CStatus;
  static constexpr DWORD RuntimeNotLoadable = 0xC0000078;
  static constexpr DWORD TypeMissing = 0xC0000079;
  static constexpr DWORD MemberThrew = 0xC000007B;
  static constexpr DWORD MemberFailed = 0xC000007C;
  static constexpr DWORD HostNotFound = MSG_NAME_NOT_FOUND;  // 0xC0000069

  static CStatus Fault(const char* file, unsigned line, const CCLRFailure& failure);
  static CStatus HResult(const char* file, unsigned line, HRESULT hr);
  static CStatus MemberError(const char* file, unsigned line, HRESULT hr, const CString& member);
  static CStatus HostMissing(const char* file, unsigned line);
};

// An HRESULT error told by a message of its own that names the failed member.
class CErrorCLRMember : public CErrorHRESULT {
 public:
  CErrorCLRMember(const char* file, unsigned line, HRESULT hr, DWORD messageId,
                  const CString& member)
      : CErrorHRESULT(file, line, hr), m_messageId(messageId), m_member(member) {}
  DWORD GetMessageId() const override { return m_messageId; }
  DWORD GetParameterCount() const override { return 3; }
  // 0: "0x%8.8X" of the HRESULT; 1: the system's text; 2: the member name.
  CString GetParameter(DWORD index) const override {
    return index == 2 ? m_member : CErrorHRESULT::GetParameter(index);
  }

 private:
  DWORD m_messageId;
  CString m_member;
};

using CHostBase = TCHostBase<CLRServiceStatus>;
using CCLRHost = TCCLRHost<CLRServiceStatus>;

}  // namespace svc
