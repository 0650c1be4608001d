// The account's protected key, read by the rule of the protected-value library. Kept apart from
// CatMirrorService.cpp: that library speaks the archive service's own statuses, whose names the
// service's code takes from the framework.
#include "CatMirrorService.h"
#include "KVService/RegistrySecret.h"
#include "Win/Crypto.h"
#include "Win/Utf.h"

svc::CStatus catmirror::ReadProtectedKey(HKEY accountKey, const CString& valueName, DWORD longestData,
                                         CAccount& account) {
  CString key;
  const ::CStatus read = ReadProtectedAuthorizationKey(accountKey, valueName.GetString(), longestData, key);
  if (read.Succeeded()) {
    if (!key.IsEmpty()) {
      account.key = key;
      kv::crypto::Wipe(key.GetBuffer(), std::size_t(key.GetLength()) * 2);
    }
    return {};
  }
  CString what = u"The protected value " + valueName + u" of the records account " + account.accountName;
  if (read.GetError()->GetKind() == ::CError::Kind::HResult)
    what += u" cannot be unsealed: " +
            CString::FromUtf8(kv::crypto::MachineKeyFailure(SECURITY_STATUS(read.GetErrorCode()),
                                                            kv::Utf16ToUtf8(CRegistrySecret::MachineKeyName)));
  else
    what += u" cannot be read";
  return SVC_OS_ERROR_AT(read.GetOsError(), what);
}
