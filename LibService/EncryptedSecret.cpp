// The secret reader and the inner protection it shares with the document-store account.
//
// Every buffer that held a secret in clear (decrypted bytes, the outer text, the Base64 forms) is
// overwritten before it is freed: these run in long-lived services whose memory may end up in a
// crash dump.
#include "LibService/EncryptedSecret.h"

#include <cstdio>
#include <string>
#include <vector>

#include "ComApi.h"
#include "Win/Coding.h"
#include "Win/Crypto.h"
#include "Win/Registry.h"

namespace svc {
namespace {

// Clears a text before it goes.
struct WipedU16 {
  std::u16string text;
  ~WipedU16() { kv::crypto::Wipe(text.data(), text.size() * sizeof(char16_t)); }
};
struct WipedBytes {
  std::vector<std::uint8_t> bytes;
  ~WipedBytes() { kv::crypto::Wipe(bytes.data(), bytes.size()); }
};
struct WipedText {
  std::string text;
  ~WipedText() { kv::crypto::Wipe(text.data(), text.size()); }
};

// Built at run time from words in the code, so that the key is not one run of bytes in the file.
void BuiltinReplyKey(SecretKey& key) {
  const std::uint32_t words[4] = {0x7672'6F4Bu, 0x5365'6E61u, 0x6572'6372u, 0x796C'7065u};
  for (int i = 0; i < 4; ++i) kv::PutU32(key.data() + 4 * i, words[i]);
}

// The value that administrators' tools have always protected authorization keys with.
void BuiltinWrapKey(SecretKey& key) {
  key = {0x4b, 0x6f, 0x72, 0x76, 0x61, 0x6e, 0x65, 0x2d, 0x44, 0x6f, 0x63, 0x56, 0x61, 0x75, 0x6c, 0x74};
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool ReadKeySetting(const char16_t* name, void (*builtin)(SecretKey&), SecretKey& key) {
  builtin(key);
  HKEY settings = nullptr;
  if (kv::RegOpenPath(HKEY_LOCAL_MACHINE, SecretKeysPath, KEY_READ, &settings) != 0) return true;
  DWORD type = 0;
  WipedBytes data;
  const LSTATUS rc = kv::RegQueryValueBytes(settings, name, &type, &data.bytes);
  RegCloseKey(settings);
  if (rc != 0) return true;
  if (type != REG_SZ) return false;
  const WipedU16 text{kv::RegDataText(data.bytes)};
  if (text.text.size() != 2 * key.size()) return false;
  SecretKey parsed{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = HexDigit(text.text[2 * i]), low = HexDigit(text.text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    parsed[i] = std::uint8_t(high * 16 + low);
  }
  key = parsed;
  kv::crypto::Wipe(parsed.data(), parsed.size());
  return true;
}

// Base64 as the archive service's tools write it: characters outside the alphabet (line breaks,
// padding) are passed over and the text ends at a NUL; a last group of one character carries no
// whole byte and is dropped.
void LenientBase64Decode(const CString& text, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  std::uint32_t group = 0;
  int count = 0;
  for (int i = 0; i < text.GetLength(); ++i) {
    const char16_t c = text[i];
    if (c == u'\0') break;
    int v;
    if (c >= u'A' && c <= u'Z') v = c - u'A';
    else if (c >= u'a' && c <= u'z') v = c - u'a' + 26;
    else if (c >= u'0' && c <= u'9') v = c - u'0' + 52;
    else if (c == u'+') v = 62;
    else if (c == u'/') v = 63;
    else continue;
    group = (group << 6) | std::uint32_t(v);
    if (++count == 4) {
      bytes.push_back(std::uint8_t(group >> 16));
      bytes.push_back(std::uint8_t(group >> 8));
      bytes.push_back(std::uint8_t(group));
      group = 0;
      count = 0;
    }
  }
  if (count == 2) {
    bytes.push_back(std::uint8_t(group >> 4));
  } else if (count == 3) {
    bytes.push_back(std::uint8_t(group >> 10));
    bytes.push_back(std::uint8_t(group >> 2));
  }
  group = 0;
}

// One AES-128-CBC pass through the CNG interface, zero IV: the statuses are the provider's, which
// is what a failure reports.
NTSTATUS AesCbc(bool encrypt, const SecretKey& key, const std::uint8_t* input, std::size_t length, bool pad,
                std::vector<std::uint8_t>& output) {
  output.clear();
  BCRYPT_ALG_HANDLE provider = nullptr;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&provider, BCRYPT_AES_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) return status;
  BCRYPT_KEY_HANDLE handle = nullptr;
  DWORD objectLength = 0;
  ULONG got = 0;
  status = BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                             sizeof objectLength, &got, 0);
  std::vector<std::uint8_t> keyObject;
  SecretKey secret = key;
  if (BCRYPT_SUCCESS(status)) {
    keyObject.resize(objectLength);
    status = BCryptGenerateSymmetricKey(provider, &handle, keyObject.data(), ULONG(keyObject.size()), secret.data(),
                                        ULONG(secret.size()), 0);
  }
  kv::crypto::Wipe(secret.data(), secret.size());
  const ULONG flags = pad ? BCRYPT_BLOCK_PADDING : 0;
  auto* in = const_cast<PUCHAR>(input);
  ULONG size = 0;
  if (BCRYPT_SUCCESS(status))
    status = encrypt ? BCryptEncrypt(handle, in, ULONG(length), nullptr, nullptr, 0, nullptr, 0, &size, flags)
                     : BCryptDecrypt(handle, in, ULONG(length), nullptr, nullptr, 0, nullptr, 0, &size, flags);
  if (BCRYPT_SUCCESS(status)) {
    output.resize(size);
    status = encrypt ? BCryptEncrypt(handle, in, ULONG(length), nullptr, nullptr, 0, output.data(), size, &size, flags)
                     : BCryptDecrypt(handle, in, ULONG(length), nullptr, nullptr, 0, output.data(), size, &size, flags);
    if (BCRYPT_SUCCESS(status)) output.resize(size);
  }
  if (!BCRYPT_SUCCESS(status)) {
    kv::crypto::Wipe(output.data(), output.size());
    output.clear();
  }
  if (handle) BCryptDestroyKey(handle);
  kv::crypto::Wipe(keyObject.data(), keyObject.size());
  BCryptCloseAlgorithmProvider(provider, 0);
  return status;
}

CStatus NtError(const char* file, unsigned line, NTSTATUS status) {
  return CStatus(new CErrorNumber(file, line, MSG_OS_ERROR, DWORD(status)));
}

// The archive service answers a secret its key store cannot unseal with the key store's own
// status and nothing more: the reader names the secret it asked for and the key store it would be
// in, so that nobody has to match a bare number with the archive service's log.
CStatus CommandFailed(const CString& name, HRESULT hr) {
  if ((DWORD(hr) & 0xFFFF0000u) != 0x80090000u) return SVC_HRESULT_ERROR(hr);
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", unsigned(hr));
  return SVC_MESSAGE_ERROR(MSG_SECRET_NOT_UNSEALED, name, code,
                           kv::crypto::MachineKeyFailure(SECURITY_STATUS(hr), "Korvane Service"));
}

}  // namespace

bool ReadReplyKey(SecretKey& key) { return ReadKeySetting(ReplyKeySetting, BuiltinReplyKey, key); }
bool ReadWrapKey(SecretKey& key) { return ReadKeySetting(WrapKeySetting, BuiltinWrapKey, key); }

CStatus EncodeSecretRequest(const CString& name, std::array<std::uint8_t, SecretRequestSize>& block) {
  block.fill(0);
  if (std::size_t(name.GetLength()) > SecretNameMax) return SVC_OS_ERROR(ERROR_INSUFFICIENT_BUFFER);
  for (int i = 0; i < name.GetLength(); ++i) kv::PutU16(block.data() + 2 * i, name[i]);
  return {};
}

bool DecodeSecretRequest(const std::uint8_t* block, std::size_t length, CString& name) {
  std::u16string text;
  for (std::size_t at = 0; block && at + 2 <= length; at += 2) {
    const char16_t c = char16_t(kv::GetU16(block + at));
    if (c == u'\0') {
      name = CString(text);
      return true;
    }
    text.push_back(c);
  }
  return false;
}

CStatus DecryptSecretReply(const std::uint8_t* reply, std::size_t length, const SecretKey& key, CString& text) {
  text.Empty();
  if (!reply || length < 4) return NtError(__FILE__, __LINE__, STATUS_INVALID_PARAMETER);
  const std::uint32_t n = kv::GetU32(reply);
  // The length field is the only size trusted, and it may not reach past the block.
  if (n > SecretCipherMax || 4 + std::size_t(n) > length) return NtError(__FILE__, __LINE__, STATUS_INVALID_PARAMETER);
  if (n == 0) return {};
  WipedBytes plain;
  const NTSTATUS status = AesCbc(false, key, reply + 4, n, false, plain.bytes);
  if (!BCRYPT_SUCCESS(status)) return NtError(__FILE__, __LINE__, status);
  // UTF-16LE up to the first NUL unit; an odd last byte is no unit.
  WipedU16 outer;
  for (std::size_t at = 0; at + 2 <= plain.bytes.size(); at += 2) {
    const char16_t c = char16_t(kv::GetU16(plain.bytes.data() + at));
    if (c == u'\0') break;
    outer.text.push_back(c);
  }
  text = CString(outer.text);
  return {};
}

bool EncryptSecretReply(const CString& secret, const SecretKey& key, std::array<std::uint8_t, SecretReplySize>& reply) {
  reply.fill(0);
  // The text zero-filled to whole blocks: the reader stops at the first NUL or at the end, so a
  // text that fills its blocks needs no terminator.
  const std::size_t size = (std::size_t(secret.GetLength()) * 2 + 15) / 16 * 16;
  if (size == 0) return true;
  if (size > SecretCipherMax) return false;
  WipedBytes plain;
  plain.bytes.assign(size, 0);
  for (int i = 0; i < secret.GetLength(); ++i) kv::PutU16(plain.bytes.data() + 2 * i, secret[i]);
  WipedBytes cipher;
  if (!BCRYPT_SUCCESS(AesCbc(true, key, plain.bytes.data(), plain.bytes.size(), false, cipher.bytes)) ||
      cipher.bytes.size() != size)
    return false;
  kv::PutU32(reply.data(), std::uint32_t(size));
  std::copy(cipher.bytes.begin(), cipher.bytes.end(), reply.begin() + 4);
  return true;
}

bool UnwrapAuthorizationKey(const CString& text, char16_t* buffer, DWORD& length, const SecretKey& key) {
  WipedBytes wrapped;
  LenientBase64Decode(text, wrapped.bytes);
  if (wrapped.bytes.empty()) return false;
  WipedBytes plain;
  if (!BCRYPT_SUCCESS(AesCbc(false, key, wrapped.bytes.data(), wrapped.bytes.size(), true, plain.bytes))) return false;
  WipedText encoded;
  encoded.text = kv::Base64Encode(plain.bytes);
  if (encoded.text.size() > length || (!buffer && !encoded.text.empty())) return false;
  for (std::size_t i = 0; i < encoded.text.size(); ++i) buffer[i] = char16_t(encoded.text[i]);
  length = DWORD(encoded.text.size());
  return true;
}

bool UnwrapAuthorizationKey(const CString& text, char16_t* buffer, DWORD& length) {
  SecretKey key;
  if (!ReadWrapKey(key)) return false;
  const bool ok = UnwrapAuthorizationKey(text, buffer, length, key);
  kv::crypto::Wipe(key.data(), key.size());
  return ok;
}

bool WrapAuthorizationKey(const CString& key, CString& wrapped, const SecretKey& wrapKey) {
  WipedBytes plain;
  if (!kv::Base64Decode(key.ToUtf8(), plain.bytes)) return false;
  WipedBytes sealed;
  if (!BCRYPT_SUCCESS(AesCbc(true, wrapKey, plain.bytes.data(), plain.bytes.size(), true, sealed.bytes))) return false;
  wrapped = CString::FromUtf8(kv::Base64Encode(sealed.bytes));
  return true;
}

bool WrapAuthorizationKey(const CString& key, CString& wrapped) {
  SecretKey wrapKey;
  if (!ReadWrapKey(wrapKey)) return false;
  const bool ok = WrapAuthorizationKey(key, wrapped, wrapKey);
  kv::crypto::Wipe(wrapKey.data(), wrapKey.size());
  return ok;
}

CStatus GetEncryptedSecret(const CString& name, CString& text) {
  ISystem* system = nullptr;
  HRESULT hr = CreateSystem(&system);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  ICommandInterface* command = nullptr;
  hr = system->QueryInterface(IID_ICommandInterface, reinterpret_cast<void**>(&command));
  CStatus status;
  if (FAILED(hr) || !command) status = SVC_HRESULT_ERROR(FAILED(hr) ? hr : E_NOINTERFACE);
  std::array<std::uint8_t, SecretRequestSize> request{};
  std::array<std::uint8_t, SecretReplySize> reply{};
  if (status.Succeeded()) status = EncodeSecretRequest(name, request);
  if (status.Succeeded()) {
    hr = command->ExecuteCommand(SecretCommand, request.data(), DWORD(request.size()), reply.data(),
                                 DWORD(reply.size()));
    if (FAILED(hr)) status = CommandFailed(name, hr);
  }
  CString outer;
  if (status.Succeeded()) {
    SecretKey key;
    if (!ReadReplyKey(key))
      status = NtError(__FILE__, __LINE__, STATUS_INVALID_PARAMETER);
    else
      status = DecryptSecretReply(reply.data(), reply.size(), key, outer);
    kv::crypto::Wipe(key.data(), key.size());
  }
  if (status.Succeeded() && !outer.IsEmpty()) {
    WipedU16 inner;
    inner.text.assign(std::size_t(outer.GetLength()), u'\0');
    DWORD length = DWORD(inner.text.size());
    if (UnwrapAuthorizationKey(outer, inner.text.data(), length) && length > 0)
      text = CString(inner.text.data(), int(length));
    else
      text = outer;
  }
  kv::crypto::Wipe(reply.data(), reply.size());
  kv::crypto::Wipe(request.data(), request.size());
  // A CString holds its own copy of the characters: clearing this one touches no other text.
  if (!outer.IsEmpty()) kv::crypto::Wipe(const_cast<char16_t*>(outer.GetString()), std::size_t(outer.GetLength()) * 2);
  if (command) command->Release();
  system->Release();
  return status;
}

}  // namespace svc
