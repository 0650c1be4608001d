// Protected registry values: secrets (account keys, shared access signatures, application keys)
// kept in the registry as REG_BINARY values that hold the text encrypted twice.
//
// Stored form, from the outside in:
//   outer  the machine key "Korvane Service" of the key storage provider encrypts the middle layer
//          (the AES engine: one NCrypt call over the whole layer; the RSA engine: one OAEP/SHA-1
//          block of the key's block length B per piece of B/2 bytes);
//   middle AES-128-CBC under the inner key, all-zero IV, no padding: a whole number of 16-byte
//          blocks, as long as the plaintext;
//   plain  the text as UTF-16LE without a terminator, filled up to the block with zero characters.
//
// The fill is not part of the text: trailing zero characters are dropped when a value is read, so
// a text's length is what its writer meant and not rounded up to the block. A text can therefore
// not end in a zero character, which no key, signature or password does.
//
// The inner key is the same for every reader and writer of protected values. It is the setting
// "Protected Value Key" of the service's own key (HKLM\Software\Korvane\Tessaline, REG_SZ of 32
// hexadecimal digits); without it the key built into the system is used, so values written on a
// machine where nobody set it read back everywhere the setting is equally absent.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "KVService/Status.h"
#include "Win/Crypto.h"
#include "Win/Registry.h"

class CRegistrySecret : public CRegKey {
 public:
  // The engines turn the middle layer into the outer one and back with the machine key. Both
  // answer 0 or the low 16 bits of the failing NCrypt status.
  class CEncryptionEngine {
   public:
    virtual ~CEncryptionEngine() = default;
    virtual DWORD Encrypt(NCRYPT_KEY_HANDLE key, const BYTE* input, DWORD length, std::vector<BYTE>& output) = 0;
    virtual DWORD Decrypt(NCRYPT_KEY_HANDLE key, const BYTE* input, DWORD length, std::vector<BYTE>& output) = 0;
  };
  class CAESEncryptionEngine : public CEncryptionEngine {
   public:
    DWORD Encrypt(NCRYPT_KEY_HANDLE key, const BYTE* input, DWORD length, std::vector<BYTE>& output) override;
    DWORD Decrypt(NCRYPT_KEY_HANDLE key, const BYTE* input, DWORD length, std::vector<BYTE>& output) override;
  };
  class CRSAEncryptionEngine : public CEncryptionEngine {
   public:
    DWORD Encrypt(NCRYPT_KEY_HANDLE key, const BYTE* input, DWORD length, std::vector<BYTE>& output) override;
    // A stored layer that is not a whole number of blocks cannot have been written by this engine:
    // it is refused (NTE_BAD_DATA) before any block is decrypted.
    DWORD Decrypt(NCRYPT_KEY_HANDLE key, const BYTE* input, DWORD length, std::vector<BYTE>& output) override;
  };

  static constexpr const char16_t* MachineKeyName = u"Korvane Service";
  static constexpr const char16_t* InnerKeySetting = u"Protected Value Key";

  CRegistrySecret();
  // Over a key the caller keeps open: the object never closes it.
  explicit CRegistrySecret(HKEY attached);
  virtual ~CRegistrySecret();
  CRegistrySecret(const CRegistrySecret&) = delete;
  CRegistrySecret& operator=(const CRegistrySecret&) = delete;

  // Reads one protected value. With a buffer, *length goes in as its size in characters and comes
  // out as the characters stored (a terminating zero follows when there is room); without one it
  // comes out as the text's length. Answers a Win32 code, or the low 16 bits of an NCrypt status.
  DWORD QuerySecret(LPCWSTR name, LPWSTR buffer, DWORD* length);
  // The same read for the builds that report statuses. A machine key that does not exist is
  // success with *length 0 and the buffer untouched.
  CStatus ReadProtectedValue(LPCWSTR name, LPWSTR buffer, DWORD* length);
  // The same read as QuerySecret for a caller that tells a person why a value could not be read: a
  // machine key missing from the key store is a failure (NTE_BAD_KEYSET), never an empty value, and
  // is told apart from a key there that does not open the value (NTE_BAD_DATA). The status's insert
  // says it in words, naming the value as `shown` names it (the value's name when empty) and the
  // key store's folder.
  CStatus ReadSecret(LPCWSTR name, LPWSTR buffer, DWORD* length, const CString& shown = CString());
  // Stores text as a protected value of the object's key, creating the machine key when it does
  // not exist yet (*madeKey then true, so that the caller can say so: values protected with
  // another key store do not open with the new key). A key that exists is never replaced.
  // Answers as QuerySecret.
  DWORD SetSecret(LPCWSTR name, const char16_t* text, DWORD length, bool* madeKey = nullptr);

  // The line a program prints when SetSecret made the machine key, naming the key store.
  static std::string MadeKeyNote(const char* program);

  CEncryptionEngine& Engine() { return *m_engine; }
  const char16_t* AlgorithmName() const { return m_algorithm; }

 private:
  enum class KeyUse { ReadOrMissing, Create };
  struct Failure;

  DWORD OpenMachineKey(KeyUse use, NCRYPT_PROV_HANDLE& provider, NCRYPT_KEY_HANDLE& key, SECURITY_STATUS& status,
                       bool* made = nullptr);
  static DWORD FindValue(HKEY key, std::u16string_view name, std::vector<BYTE>& data, Failure& failure);
  DWORD Read(LPCWSTR name, LPWSTR buffer, DWORD* length, bool missingKeyIsEmpty, Failure& failure);

  bool m_attached = false;
  const char16_t* m_algorithm = u"AES";
  std::array<std::uint8_t, 16> m_innerKey{};
  // The setting could not be read or is not a key: every read and write fails with it.
  DWORD m_innerKeyError = 0;
  CEncryptionEngine* m_engine = nullptr;
  CAESEncryptionEngine m_aesEngine;
  CRSAEncryptionEngine m_rsaEngine;
};

// The authorization key of a document-store account held in the protected value `name` of `key`
// (longestData: the key's longest value data, in bytes), as every reader of those accounts takes
// it: the value unsealed as ReadSecret reads it, then opened once more when it carries the inner
// protection of authorization keys (svc::UnwrapAuthorizationKey), else taken as it is. A key store
// without the machine key is a key that cannot be unsealed, never an empty key: the failure's
// insert says why, naming the value as `shown` names it. text is set only on success.
CStatus ReadProtectedAuthorizationKey(HKEY key, LPCWSTR name, DWORD longestData, CString& text,
                                      const CString& shown = CString());
