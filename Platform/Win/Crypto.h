// The cryptography the system's code calls by its Windows names (BCrypt, NCrypt machine keys,
// CRYPT32 Base64), built on OpenSSL, plus the plain C++ helpers underneath them that the rest of
// the system may call directly.
//
// The Windows-named functions keep the Windows contracts the callers were written against: size
// queries with a null output, NTSTATUS from BCrypt, SECURITY_STATUS from NCrypt, BOOL from CRYPT32.
// All the cryptography itself lives once, in namespace kv::crypto; the Windows layer only checks
// arguments, keeps handles and maps results.
//
// Machine keys (NCrypt, "Microsoft Software Key Storage Provider"):
//   * The key store is the folder named by the environment variable KORVANE_KEYSTORE, read again
//     each time the provider is opened; when unset or empty it is /var/lib/korvane/keys. The folder
//     is created with mode 0700 the first time a key is written into it.
//   * Each key is one file of exactly 32 random bytes (an AES-256 key), mode 0600. Its file name is
//     the lower-case hex SHA-256 of the key name's UTF-8 bytes followed by ".key", so a key name
//     never takes part in a path (an administrator finds a key's file with
//     `printf '%s' NAME | sha256sum`). Names are compared exactly, case included; key names with an
//     unpaired UTF-16 surrogate are refused, since they have no UTF-8 form. User and machine keys
//     share the one store: this system only keeps machine keys.
//   * A key file that is not a regular file, or whose size is not 32, is refused with NTE_BAD_KEY;
//     one readable or writable by group or others, not owned by us or root, or reached through a
//     symbolic link is refused with NTE_PERM. Nothing is ever repaired silently.
//   * NCryptEncrypt with a machine key writes our own stored form, read back only by NCryptDecrypt:
//         nonce (12 random bytes) || AES-256-GCM ciphertext (same length as the plaintext) || tag (16)
//     with no associated data. Output length = input length + 28. A blob that is shorter than 28
//     bytes or fails authentication gives NTE_BAD_DATA. The padding flags are accepted and ignored:
//     the stored form needs none.
//
// BCrypt keys: AES with 16, 24 or 32-byte secrets, chaining modes CBC (default), ECB and GCM. With
// CBC and no IV passed the IV is sixteen zero bytes, on every call (stored data of the system was
// written that way). When an IV buffer is passed it is updated with the last cipher block, so that
// successive calls continue one CBC stream. The key object buffer a caller may pass is checked for
// size and otherwise unused: key material is kept in our own memory and wiped when the key is
// destroyed.
//
// Base64: kv::Base64Decode is strict (alphabet of RFC 4648 §4 only, '=' padding required and only
// at the end, length a multiple of 4, unused trailing bits zero, no white space at all).
// CryptStringToBinaryW tolerates CR and LF anywhere, because CryptBinaryToStringW itself writes
// 64-character lines ended by CR LF unless CRYPT_STRING_NOCRLF is given; everything else is the
// strict decoder. Empty input encodes to an empty text and decodes to no bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Win/ErrorCodes.h"
#include "Win/NtStatus.h"
#include "Win/WinTypes.h"

using UCHAR = unsigned char;
using PUCHAR = unsigned char*;
using PBYTE = BYTE*;
using ULONG_PTR = std::uintptr_t;
using SECURITY_STATUS = LONG;

// BCrypt returns the NT status codes of NtStatus.h: STATUS_SUCCESS, STATUS_INVALID_HANDLE,
// STATUS_INVALID_PARAMETER, STATUS_NO_MEMORY, STATUS_BUFFER_TOO_SMALL, STATUS_DATA_ERROR (bad
// padding), STATUS_NOT_SUPPORTED, STATUS_INVALID_BUFFER_SIZE, STATUS_NOT_FOUND,
// STATUS_AUTH_TAG_MISMATCH and STATUS_UNSUCCESSFUL.
constexpr bool BCRYPT_SUCCESS(NTSTATUS status) { return status >= 0; }

// ---------------------------------------------------------------------------------------------
// NCrypt (SECURITY_STATUS) codes.
// ---------------------------------------------------------------------------------------------
constexpr SECURITY_STATUS NTE_BAD_KEY = SECURITY_STATUS(0x80090003u);
constexpr SECURITY_STATUS NTE_BAD_DATA = SECURITY_STATUS(0x80090005u);
constexpr SECURITY_STATUS NTE_BAD_FLAGS = SECURITY_STATUS(0x80090009u);
constexpr SECURITY_STATUS NTE_BAD_KEY_STATE = SECURITY_STATUS(0x8009000Bu);
constexpr SECURITY_STATUS NTE_NO_MEMORY = SECURITY_STATUS(0x8009000Eu);
constexpr SECURITY_STATUS NTE_EXISTS = SECURITY_STATUS(0x8009000Fu);
constexpr SECURITY_STATUS NTE_PERM = SECURITY_STATUS(0x80090010u);
constexpr SECURITY_STATUS NTE_BAD_PROVIDER = SECURITY_STATUS(0x80090013u);
constexpr SECURITY_STATUS NTE_BAD_KEYSET = SECURITY_STATUS(0x80090016u);
constexpr SECURITY_STATUS NTE_FAIL = SECURITY_STATUS(0x80090020u);
constexpr SECURITY_STATUS NTE_INVALID_HANDLE = SECURITY_STATUS(0x80090026u);
constexpr SECURITY_STATUS NTE_INVALID_PARAMETER = SECURITY_STATUS(0x80090027u);
constexpr SECURITY_STATUS NTE_BUFFER_TOO_SMALL = SECURITY_STATUS(0x80090028u);
constexpr SECURITY_STATUS NTE_NOT_SUPPORTED = SECURITY_STATUS(0x80090029u);

// ---------------------------------------------------------------------------------------------
// BCrypt names, properties and flags. Names are arrays, not pointers, so that the usual
// `sizeof(BCRYPT_CHAIN_MODE_GCM)` gives the byte size with the terminator, as callers pass it.
// ---------------------------------------------------------------------------------------------
inline constexpr char16_t BCRYPT_AES_ALGORITHM[] = u"AES";
inline constexpr char16_t BCRYPT_SHA256_ALGORITHM[] = u"SHA256";
inline constexpr char16_t BCRYPT_SHA1_ALGORITHM[] = u"SHA1";
inline constexpr char16_t BCRYPT_RNG_ALGORITHM[] = u"RNG";
inline constexpr char16_t MS_PRIMITIVE_PROVIDER[] = u"Microsoft Primitive Provider";

inline constexpr char16_t BCRYPT_OBJECT_LENGTH[] = u"ObjectLength";
inline constexpr char16_t BCRYPT_BLOCK_LENGTH[] = u"BlockLength";
inline constexpr char16_t BCRYPT_HASH_LENGTH[] = u"HashDigestLength";
inline constexpr char16_t BCRYPT_HASH_BLOCK_LENGTH[] = u"HashBlockLength";
inline constexpr char16_t BCRYPT_CHAINING_MODE[] = u"ChainingMode";
inline constexpr char16_t BCRYPT_KEY_LENGTH[] = u"KeyLength";
inline constexpr char16_t BCRYPT_AUTH_TAG_LENGTH[] = u"AuthTagLength";
inline constexpr char16_t BCRYPT_ALGORITHM_NAME[] = u"AlgorithmName";

inline constexpr char16_t BCRYPT_CHAIN_MODE_CBC[] = u"ChainingModeCBC";
inline constexpr char16_t BCRYPT_CHAIN_MODE_ECB[] = u"ChainingModeECB";
inline constexpr char16_t BCRYPT_CHAIN_MODE_GCM[] = u"ChainingModeGCM";

constexpr ULONG BCRYPT_PROV_DISPATCH = 0x00000001;
constexpr ULONG BCRYPT_ALG_HANDLE_HMAC_FLAG = 0x00000008;
constexpr ULONG BCRYPT_HASH_REUSABLE_FLAG = 0x00000020;
constexpr ULONG BCRYPT_BLOCK_PADDING = 0x00000001;
constexpr ULONG BCRYPT_RNG_USE_ENTROPY_IN_BUFFER = 0x00000001;
constexpr ULONG BCRYPT_USE_SYSTEM_PREFERRED_RNG = 0x00000002;
constexpr ULONG BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG = 0x00000001;
constexpr ULONG BCRYPT_AUTH_MODE_IN_PROGRESS_FLAG = 0x00000002;
constexpr ULONG BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION = 1;

using BCRYPT_HANDLE = void*;
using BCRYPT_ALG_HANDLE = void*;
using BCRYPT_KEY_HANDLE = void*;
using BCRYPT_HASH_HANDLE = void*;

// In-memory argument of BCryptEncrypt/BCryptDecrypt in GCM mode (never stored or sent).
struct BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO {
  ULONG cbSize = 0;
  ULONG dwInfoVersion = 0;
  PUCHAR pbNonce = nullptr;
  ULONG cbNonce = 0;
  PUCHAR pbAuthData = nullptr;
  ULONG cbAuthData = 0;
  PUCHAR pbTag = nullptr;
  ULONG cbTag = 0;
  PUCHAR pbMacContext = nullptr;
  ULONG cbMacContext = 0;
  ULONG cbAAD = 0;
  ULONGLONG cbData = 0;
  ULONG dwFlags = 0;
};
using PBCRYPT_AUTHENTICATED_CIPHER_MODE_INFO = BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO*;

inline void BCRYPT_INIT_AUTH_MODE_INFO(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO& info) {
  info = BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO{};
  info.cbSize = sizeof(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO);
  info.dwInfoVersion = BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION;
}

// Value of the AuthTagLength property.
struct BCRYPT_AUTH_TAG_LENGTHS_STRUCT {
  ULONG dwMinLength = 0;
  ULONG dwMaxLength = 0;
  ULONG dwIncrement = 0;
};

KVWIN_API NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId,
                                               LPCWSTR pszImplementation, ULONG dwFlags);
KVWIN_API NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags);
KVWIN_API NTSTATUS BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput,
                                     ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);
KVWIN_API NTSTATUS BCryptSetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbInput,
                                     ULONG cbInput, ULONG dwFlags);
KVWIN_API NTSTATUS BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE* phKey,
                                              PUCHAR pbKeyObject, ULONG cbKeyObject, PUCHAR pbSecret,
                                              ULONG cbSecret, ULONG dwFlags);
KVWIN_API NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey);
KVWIN_API NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput,
                                 void* pPaddingInfo, PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput,
                                 ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);
KVWIN_API NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput,
                                 void* pPaddingInfo, PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput,
                                 ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);
KVWIN_API NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash,
                                    PUCHAR pbHashObject, ULONG cbHashObject, PUCHAR pbSecret,
                                    ULONG cbSecret, ULONG dwFlags);
KVWIN_API NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput,
                                  ULONG dwFlags);
// cbOutput must be exactly the digest length. Without BCRYPT_HASH_REUSABLE_FLAG the hash object
// can only be destroyed afterwards; with it, it starts again (same HMAC secret).
KVWIN_API NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput,
                                    ULONG dwFlags);
KVWIN_API NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash);
KVWIN_API NTSTATUS BCryptHash(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbSecret, ULONG cbSecret,
                              PUCHAR pbInput, ULONG cbInput, PUCHAR pbOutput, ULONG cbOutput);
// hAlgorithm is an "RNG" provider, or null together with BCRYPT_USE_SYSTEM_PREFERRED_RNG.
KVWIN_API NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer,
                                   ULONG dwFlags);

// ---------------------------------------------------------------------------------------------
// NCrypt machine keys.
// ---------------------------------------------------------------------------------------------
using NCRYPT_HANDLE = ULONG_PTR;
using NCRYPT_PROV_HANDLE = ULONG_PTR;
using NCRYPT_KEY_HANDLE = ULONG_PTR;

inline constexpr char16_t MS_KEY_STORAGE_PROVIDER[] = u"Microsoft Software Key Storage Provider";
inline constexpr char16_t NCRYPT_AES_ALGORITHM[] = u"AES";
inline constexpr char16_t NCRYPT_RSA_ALGORITHM[] = u"RSA";
inline constexpr char16_t NCRYPT_NAME_PROPERTY[] = u"Name";
inline constexpr char16_t NCRYPT_ALGORITHM_PROPERTY[] = u"Algorithm Name";
inline constexpr char16_t NCRYPT_BLOCK_LENGTH_PROPERTY[] = u"Block Length";
inline constexpr char16_t NCRYPT_LENGTH_PROPERTY[] = u"Length";

constexpr DWORD NCRYPT_NO_PADDING_FLAG = 0x00000001;
constexpr DWORD NCRYPT_PAD_PKCS1_FLAG = 0x00000002;
constexpr DWORD NCRYPT_PAD_OAEP_FLAG = 0x00000004;
constexpr DWORD NCRYPT_NO_KEY_VALIDATION = 0x00000008;
constexpr DWORD NCRYPT_MACHINE_KEY_FLAG = 0x00000020;
constexpr DWORD NCRYPT_SILENT_FLAG = 0x00000040;
constexpr DWORD NCRYPT_OVERWRITE_KEY_FLAG = 0x00000080;
constexpr DWORD NCRYPT_PERSIST_ONLY_FLAG = 0x40000000;

// Bytes our stored form adds around a plaintext: nonce in front, tag behind.
constexpr DWORD KV_MACHINE_KEY_NONCE_SIZE = 12;
constexpr DWORD KV_MACHINE_KEY_TAG_SIZE = 16;
constexpr DWORD KV_MACHINE_KEY_OVERHEAD = KV_MACHINE_KEY_NONCE_SIZE + KV_MACHINE_KEY_TAG_SIZE;

// Padding information of NCryptEncrypt/NCryptDecrypt with NCRYPT_PAD_OAEP_FLAG on an RSA key:
// pszAlgId is "SHA1" or "SHA256"; a label is not supported.
struct BCRYPT_OAEP_PADDING_INFO {
  LPCWSTR pszAlgId = nullptr;
  PUCHAR pbLabel = nullptr;
  ULONG cbLabel = 0;
};

// RSA keys (NCRYPT_RSA_ALGORITHM) are 2048-bit, live only as long as their handle (a named RSA key
// is refused with NTE_NOT_SUPPORTED) and encrypt one OAEP block per call: the "Block Length" is the
// modulus size, and a plaintext may hold at most that less twice the digest length less 2 bytes.
// They serve the readers of data that older systems sealed with RSA machine keys.

// pszProviderName null means the default provider, which is the only one.
KVWIN_API SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* phProvider,
                                                    LPCWSTR pszProviderName, DWORD dwFlags);
KVWIN_API SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey,
                                        LPCWSTR pszKeyName, DWORD dwLegacyKeyType, DWORD dwFlags);
// A null key name makes a key that lives only as long as its handle.
KVWIN_API SECURITY_STATUS NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE hProvider,
                                                   NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszAlgId,
                                                   LPCWSTR pszKeyName, DWORD dwLegacyKeyType,
                                                   DWORD dwFlags);
KVWIN_API SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags);
// On success the handle is freed as well, as on Windows.
KVWIN_API SECURITY_STATUS NCryptDeleteKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags);
KVWIN_API SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE hObject, LPCWSTR pszProperty,
                                            PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult,
                                            DWORD dwFlags);
KVWIN_API SECURITY_STATUS NCryptEncrypt(NCRYPT_KEY_HANDLE hKey, PBYTE pbInput, DWORD cbInput,
                                        void* pPaddingInfo, PBYTE pbOutput, DWORD cbOutput,
                                        DWORD* pcbResult, DWORD dwFlags);
KVWIN_API SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE hKey, PBYTE pbInput, DWORD cbInput,
                                        void* pPaddingInfo, PBYTE pbOutput, DWORD cbOutput,
                                        DWORD* pcbResult, DWORD dwFlags);
KVWIN_API SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE hObject);

// ---------------------------------------------------------------------------------------------
// CRYPT32 Base64. Failures return FALSE and set the thread's last error: ERROR_INVALID_PARAMETER,
// ERROR_MORE_DATA (buffer too small; the count receives the size needed) or ERROR_INVALID_DATA.
// ---------------------------------------------------------------------------------------------
constexpr DWORD CRYPT_STRING_BASE64 = 0x00000001;
constexpr DWORD CRYPT_STRING_STRICT = 0x20000000;
constexpr DWORD CRYPT_STRING_NOCRLF = 0x40000000;
constexpr DWORD CRYPT_STRING_NOCR = 0x80000000;

// pszString null: *pcchString receives the length including the terminator. Otherwise
// *pcchString gives the buffer size in characters and receives the length written without it.
KVWIN_API BOOL CryptBinaryToStringW(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags,
                                    LPWSTR pszString, DWORD* pcchString);
// cchString 0 means a zero-terminated text. pbBinary null: *pcbBinary receives the size.
KVWIN_API BOOL CryptStringToBinaryW(LPCWSTR pszString, DWORD cchString, DWORD dwFlags,
                                    BYTE* pbBinary, DWORD* pcbBinary, DWORD* pdwSkip,
                                    DWORD* pdwFlags);

namespace kv {

KVWIN_API std::string Base64Encode(std::span<const std::uint8_t> bytes);
// Strict; on failure `bytes` is left empty.
KVWIN_API bool Base64Decode(std::string_view text, std::vector<std::uint8_t>& bytes);

}  // namespace kv

// ---------------------------------------------------------------------------------------------
// The helpers everything above is built on.
// ---------------------------------------------------------------------------------------------
namespace kv::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

constexpr std::size_t kAesBlockSize = 16;
constexpr std::size_t kGcmNonceSize = 12;
constexpr std::size_t kGcmTagSize = 16;
constexpr std::size_t kGcmMinTagSize = 12;

enum class Status {
  Ok,
  InvalidParameter,  // wrong key, IV, nonce or tag size
  InvalidLength,     // unpadded data not a whole number of blocks
  BadPadding,        // PKCS#7 padding wrong after decryption
  AuthFailed,        // GCM tag does not match
  NoMemory,
  Failure,           // the library refused for another reason
};

template <class T>
struct Result {
  Status status = Status::Failure;
  T value{};
  bool ok() const { return status == Status::Ok; }
};

// The folder of the machine keys as the provider opened now would use it ($KORVANE_KEYSTORE, else
// the default, without a trailing '/'), for messages that must say which key store lacked a key.
KVWIN_API std::string MachineKeyStore();
// Why the machine key `keyName` did not unseal a value, in words naming that key store, for the
// NCrypt status the attempt ended with: NTE_BAD_KEYSET, the store has no such key; NTE_BAD_DATA,
// the key there does not open the value; any other, the key cannot be used.
KVWIN_API std::string MachineKeyFailure(SECURITY_STATUS status, const std::string& keyName);

// Overwrites memory that held secrets in a way the compiler cannot drop.
KVWIN_API void Wipe(void* data, std::size_t size);
inline void Wipe(Bytes& bytes) {
  Wipe(bytes.data(), bytes.size());
  bytes.clear();
}

enum class HashAlgorithm { Sha1, Sha256 };
KVWIN_API std::size_t DigestLength(HashAlgorithm algorithm);
KVWIN_API std::size_t HashBlockLength(HashAlgorithm algorithm);

// Incremental digest or HMAC. After Final it starts again with the same algorithm and key.
class KVWIN_API Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  Status Init(HashAlgorithm algorithm);
  Status InitHmac(HashAlgorithm algorithm, ByteView key);
  Status Update(ByteView data);
  // out.size() must equal DigestLength().
  Status Final(std::span<std::uint8_t> out);
  std::size_t DigestLength() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

KVWIN_API Result<Sha256Digest> Sha256(ByteView data);
KVWIN_API Result<Sha256Digest> HmacSha256(ByteView key, ByteView data);

// AES with a 16, 24 or 32-byte key. `pad` adds/removes PKCS#7 padding; without it the data must
// be a whole number of 16-byte blocks. The IV is 16 bytes.
KVWIN_API Result<Bytes> AesCbcEncrypt(ByteView key, ByteView iv, ByteView data, bool pad);
KVWIN_API Result<Bytes> AesCbcDecrypt(ByteView key, ByteView iv, ByteView data, bool pad);
KVWIN_API Result<Bytes> AesEcbEncrypt(ByteView key, ByteView data, bool pad);
KVWIN_API Result<Bytes> AesEcbDecrypt(ByteView key, ByteView data, bool pad);

// AES-GCM with a 16, 24 or 32-byte key (the system's own data uses 32) and a 12-byte nonce.
// Encrypt writes tag.size() bytes of tag (12 to 16). Decrypt gives nothing unless the tag matches.
KVWIN_API Result<Bytes> AesGcmEncrypt(ByteView key, ByteView nonce, ByteView aad, ByteView plain,
                                      std::span<std::uint8_t> tag);
KVWIN_API Result<Bytes> AesGcmDecrypt(ByteView key, ByteView nonce, ByteView aad, ByteView cipher,
                                      ByteView tag);

// RSA with OAEP padding (MGF1 over the same digest, no label). Keys live only in memory.
class KVWIN_API RsaKey {
 public:
  static Result<std::shared_ptr<RsaKey>> Generate(unsigned bits);
  ~RsaKey();
  RsaKey(const RsaKey&) = delete;
  RsaKey& operator=(const RsaKey&) = delete;
  std::size_t ModulusBytes() const;
  // The plaintext is at most ModulusBytes() - 2 * digest length - 2 bytes; the ciphertext is
  // exactly ModulusBytes() long.
  Result<Bytes> OaepEncrypt(HashAlgorithm hash, ByteView plain) const;
  Result<Bytes> OaepDecrypt(HashAlgorithm hash, ByteView cipher) const;

 private:
  explicit RsaKey(void* key) : key_(key) {}
  void* key_;  // EVP_PKEY
};

KVWIN_API Status RandomFill(std::span<std::uint8_t> out);
KVWIN_API Result<Bytes> RandomBytes(std::size_t n);

}  // namespace kv::crypto
