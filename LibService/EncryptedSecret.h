// Secrets that the archive service keeps for the companion services, and the protected keys of
// the document-store account.
//
// A service that finds a protected marker in its settings in place of a value asks the archive
// service for the named secret (command 618888 of the system object's command interface) and
// decrypts the reply here. The reply is AES-128-CBC with a zero IV and no padding under the reply
// key, holding UTF-16LE text up to its first NUL. That text may itself be protected once more:
// Base64 of AES-128-CBC (zero IV, PKCS#7 padding) under the wrap key, whose plain bytes are the
// secret in Base64. The same inner form protects the document-store account's authorization
// keys, so both readers share UnwrapAuthorizationKey.
//
// Both keys are settings of HKLM "Software\Korvane\Tessaline" (REG_SZ, 32 hex digits), read where
// the archive service reads them, so that the side that encrypts and the side that decrypts agree;
// without the setting each has its built-in value. A setting that is not 32 hex digits is refused
// (the reader fails) rather than silently replaced by the built-in key.
#pragma once

#include <array>
#include <cstdint>

#include "LibService/Status.h"
#include "Win/CString.h"

namespace svc {

using SecretKey = std::array<std::uint8_t, 16>;

inline constexpr const char16_t* SecretKeysPath = u"Software\\Korvane\\Tessaline";
// The key of the archive service's replies to command 618888.
inline constexpr const char16_t* ReplyKeySetting = u"Secret Reply Key";
// The key of the inner protection of secrets and authorization keys.
inline constexpr const char16_t* WrapKeySetting = u"Authorization Wrap Key";

// Byte layouts of command 618888.
inline constexpr std::uint32_t SecretCommand = 618888;
inline constexpr std::size_t SecretRequestSize = 520;
inline constexpr std::size_t SecretReplySize = 268;
inline constexpr std::size_t SecretCipherMax = 264;
// The longest name that fits the request with its terminator.
inline constexpr std::size_t SecretNameMax = 259;
// The longest secret a reply carries: 256 bytes of whole AES blocks hold 128 UTF-16 units.
inline constexpr std::size_t SecretLongest = SecretCipherMax / 16 * 16 / 2;

// The key from its setting, else the built-in one. False when the setting is there but is not 32
// hex digits.
bool ReadReplyKey(SecretKey& key);
bool ReadWrapKey(SecretKey& key);

// The request block: the name as UTF-16LE, NUL-terminated, zero-filled. ERROR_INSUFFICIENT_BUFFER
// (as a CErrorNumber) for a name of more than SecretNameMax characters.
CStatus EncodeSecretRequest(const CString& name, std::array<std::uint8_t, SecretRequestSize>& block);
// The name a request block carries; false when it has no terminator within the block.
bool DecodeSecretRequest(const std::uint8_t* block, std::size_t length, CString& name);

// The outer layer: decrypts the reply block under the key into the outer secret (text up to the
// first NUL; empty for a zero length). A length field above SecretCipherMax, a length that is
// not a multiple of the AES block, or any failure of the cipher is a CErrorNumber carrying an
// NTSTATUS (STATUS_INVALID_PARAMETER, STATUS_INVALID_BUFFER_SIZE, ...). Intermediate plaintext
// is cleared before the call returns.
CStatus DecryptSecretReply(const std::uint8_t* reply, std::size_t length, const SecretKey& key, CString& text);
// The archive service's side: the reply block of a secret under the key (length 0 for an empty
// one). False when the secret's UTF-16 form, filled to whole AES blocks, does not fit
// SecretCipherMax bytes: SecretLongest characters fit.
bool EncryptSecretReply(const CString& secret, const SecretKey& key, std::array<std::uint8_t, SecretReplySize>& reply);

// The inner layer. text is Base64 (characters outside the alphabet are skipped, decoding stops at
// a NUL) of the AES ciphertext; buffer receives Base64 of its plain bytes. False when the text
// yields no bytes, the decryption or its padding fails, or the result needs more than length
// characters; length comes out as the characters written. The key: the given one, or the wrap
// key setting (false when that is malformed).
bool UnwrapAuthorizationKey(const CString& text, char16_t* buffer, DWORD& length, const SecretKey& key);
bool UnwrapAuthorizationKey(const CString& text, char16_t* buffer, DWORD& length);
// The inverse for tools and tests: key must be Base64; false when it is not.
bool WrapAuthorizationKey(const CString& key, CString& wrapped, const SecretKey& wrapKey);
bool WrapAuthorizationKey(const CString& key, CString& wrapped);

// Asks the archive service for the named secret (the calling thread has COM ready) and decrypts
// it. text is written only when a non-empty secret came back; a zero-length reply is success
// with text unchanged. Errors: CErrorHRESULT for the system object, its command interface and the
// command; CErrorNumber for a name that is too long and for the outer layer. A failing inner
// layer is no error: the outer secret is the result.
CStatus GetEncryptedSecret(const CString& name, CString& text);

}  // namespace svc
