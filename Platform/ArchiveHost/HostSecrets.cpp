// The host's secret store and its answer to the secret command.
#include "HostSecrets.h"

#include <array>
#include <iostream>

#include "ArchiveHost.h"
#include "ComApi.h"
#include "KVService/RegistrySecret.h"
#include "LibService/EncryptedSecret.h"
#include "Win/Crypto.h"
#include "Win/Registry.h"

namespace {

constexpr int kLongestSecret = int(svc::SecretLongest);

// A name with "\" names a value of a subkey, as protected values do everywhere: the services ask
// for "<display name>\<key>\<value>". Every part must have a name.
bool SplitName(const CString& name, std::u16string& key, std::u16string& value) {
  const std::u16string text(name.GetString(), std::size_t(name.GetLength()));
  if (text.empty() || text.front() == u'\\' || text.back() == u'\\' || text.find(u"\\\\") != std::u16string::npos)
    return false;
  const auto last = text.rfind(u'\\');
  key = kHostSecretsKey;
  if (last != std::u16string::npos) key += u"\\" + text.substr(0, last);
  value = last == std::u16string::npos ? text : text.substr(last + 1);
  return true;
}

CStatus Invalid(const CString& what) {
  return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::InvalidParameter, what);
}

}  // namespace

CStatus SetHostSecret(const CString& name, const CString& value, bool* madeKey) {
  std::u16string path, valueName;
  if (std::size_t(name.GetLength()) > svc::SecretNameMax || !SplitName(name, path, valueName))
    return Invalid(CString(u"a secret's name has 1 to 259 characters, and no empty part between \"\\\""));
  if (value.IsEmpty()) return Invalid(CString(u"a secret is not empty"));
  if (value.GetLength() > kLongestSecret) return Invalid(CString(u"a secret has at most 128 characters"));
  HKEY key = nullptr;
  LSTATUS rc = kv::RegCreatePath(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, &key, nullptr);
  if (rc != 0) return CErrorNumber::OsError(__FILE__, __LINE__, DWORD(rc));
  DWORD result;
  {
    CRegistrySecret secret(key);
    result = secret.SetSecret(valueName.c_str(), value.GetString(), DWORD(value.GetLength()), madeKey);
  }
  RegCloseKey(key);
  return result ? CErrorNumber::OsError(__FILE__, __LINE__, result) : CStatus();
}

CStatus DeleteHostSecret(const CString& name) {
  std::u16string path, valueName;
  if (!SplitName(name, path, valueName)) return Invalid(CString(u"no secret is kept under that name"));
  HKEY key = nullptr;
  LSTATUS rc = kv::RegOpenPath(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, &key);
  if (rc == 0) {
    rc = RegDeleteValueW(key, valueName.c_str());
    RegCloseKey(key);
  }
  if (rc == ERROR_FILE_NOT_FOUND) return Invalid(CString(u"no secret is kept under that name"));
  return rc ? CErrorNumber::OsError(__FILE__, __LINE__, DWORD(rc)) : CStatus();
}

HRESULT AnswerHostCommand(DWORD command, const BYTE* input, DWORD inputLength, std::vector<BYTE>& output,
                          DWORD outputLength) {
  output.clear();
  if (command != svc::SecretCommand) return E_NOTIMPL;
  if (inputLength != svc::SecretRequestSize || outputLength != svc::SecretReplySize) return E_INVALIDARG;
  CString name;
  if (!svc::DecodeSecretRequest(input, inputLength, name) || name.IsEmpty()) return E_INVALIDARG;
  std::array<std::uint8_t, svc::SecretReplySize> reply{};
  std::u16string path, valueName;
  HKEY key = nullptr;
  // A name no secret can have is one that is not kept.
  const LSTATUS rc = SplitName(name, path, valueName) ? kv::RegOpenPath(HKEY_LOCAL_MACHINE, path, KEY_READ, &key)
                                                      : LSTATUS(ERROR_FILE_NOT_FOUND);
  if (rc == 0) {
    std::u16string value(std::size_t(kLongestSecret) + 1, u'\0');
    DWORD length = DWORD(value.size());
    CStatus read;
    {
      CRegistrySecret secret(key);
      read = secret.ReadSecret(valueName.c_str(), value.data(), &length, name);
    }
    RegCloseKey(key);
    // A key store that cannot unseal the secret keeps the key store's own status: told as the
    // Win32 error of its low bits, it would read as something else entirely.
    const bool notKept = read.Failed() && read.GetError()->GetKind() == CError::Kind::OsError &&
                         read.GetErrorCode() == ERROR_FILE_NOT_FOUND;
    HRESULT hr = S_OK;
    if (read.Succeeded() && length > 0) {
      svc::SecretKey replyKey;
      if (!svc::ReadReplyKey(replyKey) ||
          !svc::EncryptSecretReply(CString(value.data(), int(std::min<DWORD>(length, DWORD(kLongestSecret)))), replyKey,
                                   reply))
        hr = E_FAIL;
      kv::crypto::Wipe(replyKey.data(), replyKey.size());
    } else if (read.Failed() && !notKept) {
      hr = read.GetError()->GetKind() == CError::Kind::HResult ? HRESULT(read.GetErrorCode())
                                                              : HRESULT_FROM_WIN32(read.GetOsError());
    }
    // The name and why only: never the value.
    if (hr != S_OK) {
      std::cerr << "kvhost: the secret \"" << name.ToUtf8() << "\" could not be answered: 0x" << std::hex
                << DWORD(hr) << std::dec;
      if (read.Failed())
        for (const CString& insert : read.GetError()->GetInserts()) std::cerr << ": " << insert.ToUtf8();
      std::cerr << "\n";
    }
    kv::crypto::Wipe(value.data(), value.size() * sizeof(char16_t));
    if (hr != S_OK) return hr;
  } else if (rc != ERROR_FILE_NOT_FOUND) {
    return HRESULT_FROM_WIN32(DWORD(rc));
  }
  // A name that is not kept answers an empty reply: the caller decides what a missing secret means.
  output.assign(reply.begin(), reply.end());
  kv::crypto::Wipe(reply.data(), reply.size());
  return S_OK;
}
