// The one reading of a document-store account's protected key, for every reader of such accounts.
#include <string>

#include "LibService/EncryptedSecret.h"
#include "RegistrySecret.h"
#include "Win/Crypto.h"

// Unseals an account key through a CRegistrySecret attached to the caller's registry key, then
// hands back what svc::UnwrapAuthorizationKey makes of it, or the unsealed text itself when that
// call declines it.
CStatus ReadProtectedAuthorizationKey(HKEY key, LPCWSTR name, DWORD longestData, CString& text,
                                      const CString& shown) {
  CRegistrySecret secret(key);
  // longestData counts bytes and a character takes two, so the text fits with room for its
  // terminating zero.
  std::u16string plain(std::size_t(longestData) + 1, u'\0');
  DWORD length = longestData + 1;
  CStatus s = secret.ReadSecret(name, plain.data(), &length, shown);
  if (s.Succeeded()) {
    plain.resize(length);
    std::u16string unwrapped(plain.size(), u'\0');
    DWORD unwrappedLength = DWORD(unwrapped.size());
    if (svc::UnwrapAuthorizationKey(CString(plain), unwrapped.data(), unwrappedLength))
      text = CString(unwrapped.data(), int(unwrappedLength));
    else
      text = CString(plain);
    kv::crypto::Wipe(unwrapped.data(), unwrapped.size() * sizeof(char16_t));
  }
  kv::crypto::Wipe(plain.data(), plain.size() * sizeof(char16_t));
  return s;
}
