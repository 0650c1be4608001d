// The hosted runtime as the plug-in calls it: a host names one type of one assembly, a call
// collects VARIANT arguments and invokes a member of the host's one instance of that type by
// name. Types are native classes entered in a process-wide registry under their assembly and
// type names; the plug-in's outside type "CosmosDB" is one of them.
//
// This is the narrow shape the plug-in needs until the shared host of the service libraries is
// in the tree; then this header gives way to it and nothing above CDocVaultHost changes.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "KVService/Status.h"
#include "Win/CString.h"
#include "Win/Variant.h"

namespace clr {

// What a member invocation answers when the member threw: the runtime's target-invocation error.
constexpr HRESULT TargetInvocation = HRESULT(0x80131604u);

// One instance of a registered type. Invoke runs the member with the arguments in order and
// leaves its return value in result (VT_EMPTY for none); a member that throws answers
// TargetInvocation and keeps what the instance's "Exception" member reports.
class CObject {
 public:
  virtual ~CObject() = default;
  virtual HRESULT Invoke(const CString& member, std::vector<VARIANT>& arguments, VARIANT& result) = 0;
};

using Factory = std::function<std::shared_ptr<CObject>()>;
// Enters (or, with an empty factory, removes) the type under its assembly and type names.
void RegisterType(const CString& assembly, const CString& type, Factory factory);

}  // namespace clr

class CHostBase {
 public:
  class CCall {
   public:
    virtual ~CCall() = default;
    // Appends a copy of the argument; the caller keeps and clears its own.
    virtual CStatus AddArgument(const VARIANT& argument) = 0;
    // Appends the argument by taking its contents over; the caller must not clear it.
    virtual CStatus AttachArgument(VARIANT& argument) = 0;
    // Frees member in every case; result receives the member's return value.
    virtual HRESULT Invoke(BSTR member, VARIANT* result) = 0;
  };

  virtual ~CHostBase() = default;
  virtual CStatus CreateCall(std::shared_ptr<CCall>& call) = 0;
  virtual CStatus MakeError(HRESULT hr, const CString& member) = 0;
};

class CCLRHost : public CHostBase {
 public:
  static constexpr DWORD RuntimeNotLoadable = 0xC000006C;
  static constexpr DWORD TypeMissing = 0xC000006D;
  static constexpr DWORD MemberThrew = 0xC000006E;
  static constexpr DWORD MemberFailed = 0xC000006F;
  static constexpr DWORD HostMissing = 0xC00007D7;

  CCLRHost(const CString& runtimeVersion, const CString& assembly, const CString& type);
  ~CCLRHost() override;
  CCLRHost(const CCLRHost&) = delete;
  CCLRHost& operator=(const CCLRHost&) = delete;

  // The instance is made on the first call and kept for the host's life; a type not registered
  // gives TypeMissing (type, assembly) and the next call looks again.
  CStatus CreateCall(std::shared_ptr<CCall>& call) override;
  // TargetInvocation: MemberThrew with the member name; anything else: an HRESULT error.
  CStatus MakeError(HRESULT hr, const CString& member) override;

 private:
  struct CImpl;
  std::shared_ptr<CImpl> m_pImpl;
};
