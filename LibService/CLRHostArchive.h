// The hosted-runtime host with the statuses of the archive service's core library, for the
// plug-in and the tool that report through it. Including this header needs the core library
// (Platform/KVService) at link time; the host code itself is that of CLRHost.h.
#pragma once

#include "KVService/Status.h"
#include "LibService/CLRHost.h"

// The codes of one deliverable; the situations are the same in all.
struct CLRDocVaultCodes {
  static constexpr DWORD RuntimeNotLoadable = 0xC000006C;
  static constexpr DWORD TypeMissing = 0xC000006D;
  static constexpr DWORD MemberThrew = 0xC000006E;
  static constexpr DWORD MemberFailed = 0xC000006F;
  static constexpr DWORD HostNotFound = 0xC00007D7;
};
struct CLRDocToolCodes {
  static constexpr DWORD RuntimeNotLoadable = 0xC0000078;
  static constexpr DWORD TypeMissing = 0xC0000079;
  static constexpr DWORD MemberThrew = 0xC000007B;
  static constexpr DWORD MemberFailed = 0xC000007C;
  static constexpr DWORD HostNotFound = 0xC0000069;
};

// The core library's error holds one code. A member that failed with an HRESULT other than a
// managed exception is an HRESULT error whose code is that HRESULT; its inserts are the member
// name and the deliverable's message code ("0x%8.8X"), so the log still tells which message it is.
template <class Codes>
struct CLRArchiveStatus : Codes {
  using Status = CStatus;
  static CStatus Fault(const char* file, unsigned line, const CCLRFailure& failure) {
    switch (failure.kind) {
      case CCLRFailure::Kind::RuntimeNotLoadable:
        return CErrorGenMessage(file, int(line), Codes::RuntimeNotLoadable, failure.insert1);
      case CCLRFailure::Kind::TypeMissing:
        return CErrorGenMessage(file, int(line), Codes::TypeMissing, failure.insert1,
                                failure.insert2);
      default:
        return CErrorHRESULT(file, int(line), failure.hr);
    }
  }
  static CStatus HResult(const char* file, unsigned line, HRESULT hr) {
    return CErrorHRESULT(file, int(line), hr);
  }
  static CStatus MemberError(const char* file, unsigned line, HRESULT hr, const CString& member) {
    if (hr == COR_E_TARGETINVOCATION)
      return CErrorGenMessage(file, int(line), Codes::MemberThrew, member);
    CString code;
    code.Format(u"0x%8.8X", unsigned(Codes::MemberFailed));
    return kvs::MakeError(CError::Kind::HResult, DWORD(hr), file, int(line), {member, code});
  }
  static CStatus HostMissing(const char* file, unsigned line) {
    return CErrorGenMessage(file, int(line), Codes::HostNotFound, CString(u"s_mapHosts"));
  }
};

// DocVault's host classes.
using CHostBase = TCHostBase<CLRArchiveStatus<CLRDocVaultCodes>>;
using CCLRHost = TCCLRHost<CLRArchiveStatus<CLRDocVaultCodes>>;
