// Reading and writing protected registry values; the stored form is described in the header.
//
// Every deliverable that reads protected values carries its own copy of this code, so it keeps to
// the platform's Win32, NCrypt and BCrypt calls and holds nothing between calls: the provider and
// the machine key are opened and released within each read.
#include "RegistrySecret.h"

#include <algorithm>
#include <new>

#include "KVService/Configuration.h"
#include "Win/NtStatus.h"
#include "Win/Utf.h"

namespace {

// Seals text into registry values and unseals it again. Read is the common path of the three
// public readers: it opens the machine key, finds the value, undoes the outer layer through the
// engine and the inner one through InnerCipher, then drops the fill; SetSecret runs the same
// layers the other way. The constructor settles the inner key first, and an error it records there
// stops later reads and writes. Failures travel twice, as a short code returned and as a Failure
// holding the full status, from which the status-reporting readers build their answer.
constexpr DWORD kAesFlags = 0x42;  // NCRYPT_SILENT_FLAG | 0x2, as the stored values were written
constexpr DWORD kKeyFlags = NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG;
// FindValue asks for these rights on each subkey of a value's path. Creating is among them because
// a missing part is made even during a read, so reading by path needs more than read access.
constexpr REGSAM kPathAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;

// NTE_BAD_DATA, 0x80090005, becomes 5, the same number as the Win32 code ERROR_ACCESS_DENIED. The
// short code alone therefore does not tell its origin; Failure::kind does.
DWORD Low16(SECURITY_STATUS status) { return DWORD(status) & 0xFFFF; }

// NCrypt statuses all lie in the 0x8009xxxx range, so a code the engines cut to 16 bits names the
// same status again for the callers that report full statuses.
HRESULT FullNCryptStatus(DWORD low) { return HRESULT(0x80090000u | (low & 0xFFFF)); }

// Only these two statuses mean that there is no key. OpenMachineKey reports any other failure as
// it is, so a key that exists but cannot be opened never leads to creating one.
bool IsMissingKey(SECURITY_STATUS status) {
  return status == NTE_BAD_KEYSET || status == SECURITY_STATUS(0x80090011u) /* NTE_NOT_FOUND */;
}

// The key built into the system, assembled at run time from four words so that it does not stand
// in the binary as one run of bytes.
std::array<std::uint8_t, 16> BuiltInInnerKey() {
  // Each word is laid out lowest byte first, so a word 0x11223344 would give 44 33 22 11. Changing
  // a word or this order makes values sealed under the built-in key unreadable.
  const std::uint32_t words[4] = {0x6B3E91D4u, 0x20C75AF8u, 0x9D14E36Bu, 0x57A0C21Fu};
  std::array<std::uint8_t, 16> key{};
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 4; ++b) key[i * 4 + b] = std::uint8_t(words[i] >> (8 * b));
  return key;
}

// Answers -1 for anything but a hexadecimal digit, which the constructor tests before it combines
// two digits into a byte.
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Frees both handles on every way out of Read and SetSecret, the key before the provider it came
// from. Zero means nothing to free, so OpenMachineKey must leave key at 0 when it has released the
// handle itself.
class ProviderAndKey {
 public:
  NCRYPT_PROV_HANDLE provider = 0;
  NCRYPT_KEY_HANDLE key = 0;
  ~ProviderAndKey() {
    if (key) NCryptFreeObject(key);
    if (provider) NCryptFreeObject(provider);
  }
};

// The inner layer through the platform's BCrypt, so that its failures carry NT statuses.
NTSTATUS InnerCipher(const std::array<std::uint8_t, 16>& innerKey, bool encrypt, const std::vector<BYTE>& input,
                     std::vector<BYTE>& output) {
  // Both handles start null, so the cleanup at the end releases just what was opened, whichever
  // step failed.
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;
  // BCrypt keeps its working state for the key in this buffer, so it must stay alive and in place
  // until BCryptDestroyKey has run.
  std::vector<BYTE> keyObject;
  // BCryptGenerateSymmetricKey takes a pointer to non-const bytes, hence a local copy, wiped
  // before returning.
  std::array<std::uint8_t, 16> secret = innerKey;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_AES_ALGORITHM, nullptr, 0);
  if (BCRYPT_SUCCESS(status)) {
    DWORD objectLength = 0;
    ULONG got = 0;
    status = BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                               sizeof objectLength, &got, 0);
    if (BCRYPT_SUCCESS(status)) {
      keyObject.resize(objectLength);
      status = BCryptGenerateSymmetricKey(algorithm, &key, keyObject.data(), objectLength, secret.data(),
                                          ULONG(secret.size()), 0);
    }
  }
  if (BCRYPT_SUCCESS(status)) {
    auto* in = const_cast<PUCHAR>(input.data());
    const ULONG inLength = ULONG(input.size());
    ULONG size = 0;
    // The first call has no output buffer and only asks for the size. No padding flag is passed,
    // so the input must be a whole number of 16-byte blocks; any other length comes back as a
    // failing status.
    status = encrypt ? BCryptEncrypt(key, in, inLength, nullptr, nullptr, 0, nullptr, 0, &size, 0)
                     : BCryptDecrypt(key, in, inLength, nullptr, nullptr, 0, nullptr, 0, &size, 0);
    if (BCRYPT_SUCCESS(status)) {
      output.resize(size);
      status = encrypt ? BCryptEncrypt(key, in, inLength, nullptr, nullptr, 0, output.data(), size, &size, 0)
                       : BCryptDecrypt(key, in, inLength, nullptr, nullptr, 0, output.data(), size, &size, 0);
      output.resize(size);
    }
  }
  if (key) BCryptDestroyKey(key);
  if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
  kv::crypto::Wipe(secret.data(), secret.size());
  return status;
}

}  // namespace

// Which step failed, so that the status form can say it in the service's own terms.
struct CRegistrySecret::Failure {
  // NoMachineKey: the key store has no machine key, and the value is not empty.
  enum class Kind { None, NCrypt, Os, BCrypt, NoMachineKey } kind = Kind::None;
  DWORD code = 0;  // full NCrypt status, Win32 code or NTSTATUS
  // Records the full code and passes result through, so a caller can note the failure and return
  // in one statement. The two may differ: a missing machine key is recorded as NTE_BAD_KEYSET
  // while Read returns the short form of NTE_INVALID_HANDLE.
  DWORD Set(Kind k, DWORD c, DWORD result) {
    kind = k;
    code = c;
    return result;
  }
};

// ---------------------------------------------------------------------------------------------
// Engines.
// ---------------------------------------------------------------------------------------------
namespace {

using NCryptCall = SECURITY_STATUS (*)(NCRYPT_KEY_HANDLE, PBYTE, DWORD, void*, PBYTE, DWORD, DWORD*, DWORD);

// One call to learn the size, one to produce the result.
DWORD SizeThenRun(NCryptCall call, NCRYPT_KEY_HANDLE key, const BYTE* input, DWORD length, std::vector<BYTE>& output) {
  auto* in = const_cast<PBYTE>(input);
  DWORD size = 0;
  SECURITY_STATUS status = call(key, in, length, nullptr, nullptr, 0, &size, kAesFlags);
  if (status != ERROR_SUCCESS) return Low16(status);
  output.resize(size);
  status = call(key, in, length, nullptr, output.data(), size, &size, kAesFlags);
  if (status != ERROR_SUCCESS) return Low16(status);
  // The size asked for first is an upper limit; the second call sets size to the bytes really
  // produced.
  output.resize(size);
  return 0;
}

}  // namespace

DWORD CRegistrySecret::CAESEncryptionEngine::Encrypt(NCRYPT_KEY_HANDLE key, const BYTE* input, DWORD length,
                                                     std::vector<BYTE>& output) {
  return SizeThenRun(NCryptEncrypt, key, input, length, output);
}

DWORD CRegistrySecret::CAESEncryptionEngine::Decrypt(NCRYPT_KEY_HANDLE key, const BYTE* input, DWORD length,
                                                     std::vector<BYTE>& output) {
  return SizeThenRun(NCryptDecrypt, key, input, length, output);
}

namespace {

// Gives the RSA engine the B of the stored form. Both of its loops step by a value derived from
// it, so neither may start before this has succeeded.
SECURITY_STATUS BlockLength(NCRYPT_KEY_HANDLE key, DWORD& block) {
  DWORD got = 0;
  block = 0;
  SECURITY_STATUS status = NCryptGetProperty(key, NCRYPT_BLOCK_LENGTH_PROPERTY, reinterpret_cast<PBYTE>(&block),
                                             sizeof block, &got, 0);
  // A block that cannot hold a piece of at least one byte would loop forever below.
  if (status == ERROR_SUCCESS && block < 2) status = NTE_BAD_KEY;
  return status;
}

}  // namespace

// With a 256-byte block, 300 bytes are cut into pieces of 128, 128 and 44 and become three blocks,
// 768 bytes. Empty input gives empty output.
DWORD CRegistrySecret::CRSAEncryptionEngine::Encrypt(NCRYPT_KEY_HANDLE key, const BYTE* input, DWORD length,
                                                     std::vector<BYTE>& output) {
  DWORD block = 0;
  SECURITY_STATUS status = BlockLength(key, block);
  if (status != ERROR_SUCCESS) return Low16(status);
  const DWORD piece = block / 2;
  // Rounds up in 64 bits, since adding piece - 1 to a length near the DWORD limit would wrap: (300
  // + 127) / 128 = 3.
  const std::uint64_t blocks = (std::uint64_t(length) + piece - 1) / piece;
  // The total must fit the DWORD lengths used here and in the registry call. The limit also keeps
  // offset in the loop below from wrapping.
  if (blocks * block > 0xFFFFFFFFu) return Low16(NTE_INVALID_PARAMETER);
  output.resize(std::size_t(blocks * block));
  BCRYPT_OAEP_PADDING_INFO padding{BCRYPT_SHA1_ALGORITHM, nullptr, 0};
  DWORD written = 0;
  for (DWORD offset = 0; offset < length; offset += piece) {
    const DWORD n = std::min(piece, length - offset);
    DWORD size = 0;
    status = NCryptEncrypt(key, const_cast<PBYTE>(input + offset), n, &padding, output.data() + written, block,
                           &size, NCRYPT_PAD_OAEP_FLAG);
    if (status != ERROR_SUCCESS) return Low16(status);
    written += size;
  }
  output.resize(written);
  return 0;
}

// Undoes Encrypt block by block: 768 bytes with a 256-byte block give 128, 128 and 44, joined to
// 300. Nothing marks where a piece ends; the size reported for each block tells it.
DWORD CRegistrySecret::CRSAEncryptionEngine::Decrypt(NCRYPT_KEY_HANDLE key, const BYTE* input, DWORD length,
                                                     std::vector<BYTE>& output) {
  DWORD block = 0;
  SECURITY_STATUS status = BlockLength(key, block);
  if (status != ERROR_SUCCESS) return Low16(status);
  if (length % block) return Low16(NTE_BAD_DATA);
  // Each block opens to fewer bytes than it holds, so the stored length is room enough for the
  // joined pieces.
  output.resize(length);
  BCRYPT_OAEP_PADDING_INFO padding{BCRYPT_SHA1_ALGORITHM, nullptr, 0};
  DWORD total = 0;
  for (DWORD offset = 0; offset < length; offset += block) {
    DWORD size = 0;
    status = NCryptDecrypt(key, const_cast<PBYTE>(input + offset), block, &padding, output.data() + total,
                           DWORD(output.size()) - total, &size, NCRYPT_PAD_OAEP_FLAG);
    if (status != ERROR_SUCCESS) return Low16(status);
    total += size;
  }
  output.resize(total);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The registry object.
// ---------------------------------------------------------------------------------------------
CRegistrySecret::CRegistrySecret() {
  // This platform always has the AES form of the machine key; the RSA engine stays for values an
  // older system wrote and is reached through Engine() where a caller holds such a key.
  m_engine = &m_aesEngine;
  m_algorithm = u"AES";
  // Set before the setting is looked up, so an empty setting simply leaves the built-in key in
  // place.
  m_innerKey = BuiltInInnerKey();
  CString text;
  CStatus status = CConfiguration().GetValue(CString(InnerKeySetting), text);
  if (status.Failed()) {
    // A failure without an operating system code still needs a non-zero value here, because zero
    // means that the inner key is good.
    m_innerKeyError = status.GetOsError() ? status.GetOsError() : ERROR_INVALID_DATA;
    status.Discard();
    return;
  }
  if (text.IsEmpty()) return;
  const std::u16string_view digits(text.GetString(), text.GetLength());
  // Sixteen bytes at two digits each. A setting of the wrong length is an error and does not fall
  // back to the built-in key, which would seal values under a key other than the one intended.
  if (digits.size() != 32) {
    m_innerKeyError = ERROR_INVALID_DATA;
    return;
  }
  // The digits "3C" give 3 * 16 + 12 = 60. A bad digit may leave the key half replaced, but
  // m_innerKeyError then keeps Read and SetSecret from using it.
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = HexDigit(digits[2 * i]), lo = HexDigit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      m_innerKeyError = ERROR_INVALID_DATA;
      return;
    }
    m_innerKey[i] = std::uint8_t(hi * 16 + lo);
  }
}

// The default constructor settles engine and inner key first; the caller's handle is only
// borrowed, which m_attached records for the destructor.
CRegistrySecret::CRegistrySecret(HKEY attached) : CRegistrySecret() {
  m_hKey = attached;
  m_attached = true;
}

CRegistrySecret::~CRegistrySecret() {
  // Clearing the handle before the base class destructor runs keeps it from closing a key that
  // belongs to the caller.
  if (m_attached) m_hKey = nullptr;
  kv::crypto::Wipe(m_innerKey.data(), m_innerKey.size());
}

// Returns the short code and leaves the full one in status. With ReadOrMissing a missing key is
// success with key 0, so the caller must test the handle too. The provider may be open even on
// failure, and the caller frees it.
DWORD CRegistrySecret::OpenMachineKey(KeyUse use, NCRYPT_PROV_HANDLE& provider, NCRYPT_KEY_HANDLE& key,
                                      SECURITY_STATUS& status, bool* made) {
  status = NCryptOpenStorageProvider(&provider, MS_KEY_STORAGE_PROVIDER, 0);
  if (status != ERROR_SUCCESS) return Low16(status);
  status = NCryptOpenKey(provider, &key, MachineKeyName, 0, kKeyFlags);
  if (status == ERROR_SUCCESS) return 0;
  key = 0;
  if (!IsMissingKey(status)) return Low16(status);
  if (use == KeyUse::Create) {
    status = NCryptCreatePersistedKey(provider, &key, NCRYPT_AES_ALGORITHM, MachineKeyName, 0, kKeyFlags);
    // A created key cannot be used until it is finalized, so *made is set only after this has
    // succeeded.
    if (status == ERROR_SUCCESS) status = NCryptFinalizeKey(key, NCRYPT_SILENT_FLAG);
    if (status != ERROR_SUCCESS) {
      if (key) NCryptFreeObject(key);
      key = 0;
      return Low16(status);
    }
    if (made) *made = true;
    return 0;
  }
  status = ERROR_SUCCESS;  // go on without a key; the outer layer then fails unless the value is empty
  return 0;
}

// Walks the value name's path: each leading part is a subkey, created when missing and closed again
// when the walk leaves it.
DWORD CRegistrySecret::FindValue(HKEY key, std::u16string_view name, std::vector<BYTE>& data, Failure& failure) {
  // For "Accounts\Main\Key" the walk opens Accounts, then Main below it, and queries Key there. A
  // name without a separator is queried directly on the given key.
  const std::size_t separator = name.find_first_of(u"\\/");
  if (separator != std::u16string_view::npos) {
    CRegKey below;
    const LONG rc = kv::RegCreatePath(key, name.substr(0, separator), kPathAccess, &below.m_hKey, nullptr);
    if (rc != ERROR_SUCCESS) return failure.Set(Failure::Kind::Os, DWORD(rc), DWORD(rc));
    return FindValue(below, name.substr(separator + 1), data, failure);
  }
  DWORD type = 0;
  const LONG rc = kv::RegQueryValueBytes(key, name, &type, &data);
  if (rc != ERROR_SUCCESS) return failure.Set(Failure::Kind::Os, DWORD(rc), DWORD(rc));
  // Protected values are written as REG_BINARY, so a value of another type is refused before
  // anything tries to decrypt it.
  if (type != REG_BINARY) return failure.Set(Failure::Kind::Os, ERROR_INVALID_DATA, ERROR_INVALID_DATA);
  return 0;
}

// Every failure leaves *length at 0, including a buffer that is too small; a caller learns the
// needed size by calling with a null buffer.
DWORD CRegistrySecret::Read(LPCWSTR name, LPWSTR buffer, DWORD* length, bool missingKeyIsEmpty, Failure& failure) {
  if (!length) return failure.Set(Failure::Kind::Os, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER);
  const DWORD room = *length;
  *length = 0;
  if (m_innerKeyError) return failure.Set(Failure::Kind::Os, m_innerKeyError, m_innerKeyError);
  try {
    ProviderAndKey handles;
    SECURITY_STATUS opened = ERROR_SUCCESS;
    DWORD rc = OpenMachineKey(KeyUse::ReadOrMissing, handles.provider, handles.key, opened);
    if (rc) return failure.Set(Failure::Kind::NCrypt, DWORD(opened), rc);
    // Answered before the registry is touched, so ReadProtectedValue reports success here even for
    // a value that does not exist.
    if (!handles.key && missingKeyIsEmpty) return 0;

    std::vector<BYTE> stored;
    rc = FindValue(m_hKey, name ? std::u16string_view(name, kv::WcsLen(name)) : std::u16string_view(), stored,
                   failure);
    if (rc) return rc;
    // An empty value is an empty text and needs no key, which is why a missing machine key is not
    // yet an error at this point.
    if (stored.empty()) return 0;

    std::vector<BYTE> middle;
    rc = handles.key ? m_engine->Decrypt(handles.key, stored.data(), DWORD(stored.size()), middle)
                     : Low16(NTE_INVALID_HANDLE);
    if (rc && !handles.key) return failure.Set(Failure::Kind::NoMachineKey, DWORD(NTE_BAD_KEYSET), rc);
    // The engine answers 16 bits only; 5 becomes 0x80090005 again, so that the status form can
    // report it in full.
    if (rc) return failure.Set(Failure::Kind::NCrypt, DWORD(FullNCryptStatus(rc)), rc);

    std::vector<BYTE> plain;
    const NTSTATUS status = InnerCipher(m_innerKey, false, middle, plain);
    // The middle layer has served its purpose once the inner cipher has run, and is wiped whether
    // or not that succeeded.
    kv::crypto::Wipe(middle);
    if (!BCRYPT_SUCCESS(status)) {
      const DWORD code = RtlNtStatusToDosError(status);
      return failure.Set(Failure::Kind::BCrypt, DWORD(status), code);
    }

    // The writer fills the last block with zero characters; they are not part of the text.
    DWORD n = DWORD(plain.size() / 2);
    while (n && !plain[2 * n - 1] && !plain[2 * n - 2]) --n;
    if (!buffer) {
      *length = n;
    } else if (room < n) {
      rc = failure.Set(Failure::Kind::Os, ERROR_BUFFER_OVERFLOW, ERROR_BUFFER_OVERFLOW);
    } else {
      // Puts each character together from its low byte and high byte, the order in which SetSecret
      // took it apart.
      for (DWORD i = 0; i < n; ++i) buffer[i] = char16_t(plain[2 * i] | (plain[2 * i + 1] << 8));
      // A text that fills the buffer exactly is a success without a terminating zero, so callers
      // must go by *length.
      if (room > n) buffer[n] = 0;
      *length = n;
    }
    kv::crypto::Wipe(plain);
    return rc;
  } catch (const std::bad_alloc&) {
    return failure.Set(Failure::Kind::Os, ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_ENOUGH_MEMORY);
  }
}

// Drops the Failure and returns the bare code; a missing machine key is an error here unless the
// stored value is empty.
DWORD CRegistrySecret::QuerySecret(LPCWSTR name, LPWSTR buffer, DWORD* length) {
  Failure failure;
  return Read(name, buffer, length, false, failure);
}

CStatus CRegistrySecret::ReadProtectedValue(LPCWSTR name, LPWSTR buffer, DWORD* length) {
  constexpr const char* kSource = "RegistrySecret";
  Failure failure;
  if (Read(name, buffer, length, true, failure) == 0) return CStatus();
  switch (failure.kind) {
    case Failure::Kind::NCrypt: return CErrorHRESULT(kSource, __LINE__, HRESULT(failure.code));
    case Failure::Kind::BCrypt: return CErrorGenBCrypt(kSource, __LINE__, NTSTATUS(failure.code));
    // Only Os failures arrive here: with missingKeyIsEmpty set, Read returns success before it
    // could report NoMachineKey.
    default: return CErrorNumber::OsError(kSource, __LINE__, failure.code);
  }
}

std::string CRegistrySecret::MadeKeyNote(const char* program) {
  return std::string(program) + ": note: made the machine key \"" + kv::Utf16ToUtf8(MachineKeyName) +
         "\" in the key store " + kv::crypto::MachineKeyStore() +
         ": values protected with another key store open only with that one\n";
}

CStatus CRegistrySecret::ReadSecret(LPCWSTR name, LPWSTR buffer, DWORD* length, const CString& shown) {
  constexpr const char* kSource = "RegistrySecret";
  Failure failure;
  if (Read(name, buffer, length, false, failure) == 0) return CStatus();
  const CString value = !shown.IsEmpty() ? shown : name ? CString(name) : CString();
  const CString sealed = u"the protected value " + value + u" cannot be unsealed: ";
  CStatus status;
  CString why;
  switch (failure.kind) {
    // Read records NTE_BAD_KEYSET for a missing machine key, so both kinds carry a full NCrypt
    // status and MachineKeyFailure can word either.
    case Failure::Kind::NoMachineKey:
    case Failure::Kind::NCrypt:
      status = CErrorHRESULT(kSource, __LINE__, HRESULT(failure.code));
      why = sealed + CString::FromUtf8(kv::crypto::MachineKeyFailure(SECURITY_STATUS(failure.code),
                                                                     kv::Utf16ToUtf8(MachineKeyName)));
      break;
    case Failure::Kind::BCrypt:
      status = CErrorGenBCrypt(kSource, __LINE__, NTSTATUS(failure.code));
      why = sealed + u"its inner layer does not open with the setting \"" + InnerKeySetting + u"\"";
      break;
    default:
      status = CErrorNumber::OsError(kSource, __LINE__, failure.code);
      why = u"the protected value " + value + u" cannot be read";
      break;
  }
  // Each branch above has made status an error, so there is an error object to take the insert.
  status.GetError()->AddInsert(why);
  return status;
}

// Both keys' layers are finished in memory before the registry is written, so a failure in either
// leaves the stored value as it was.
DWORD CRegistrySecret::SetSecret(LPCWSTR name, const char16_t* text, DWORD length, bool* madeKey) {
  if (madeKey) *madeKey = false;
  if (!name || (!text && length)) return ERROR_INVALID_PARAMETER;
  if (m_innerKeyError) return m_innerKeyError;
  try {
    // Fill the last block with zero characters: the inner layer has no padding of its own.
    std::vector<BYTE> plain((std::size_t(length) * 2 + 15) / 16 * 16, 0);
    for (DWORD i = 0; i < length; ++i) {
      // Low byte first, as UTF-16LE. Nine characters take 18 bytes and the buffer 32, leaving 14
      // zero bytes of fill; eight fill one block exactly.
      plain[2 * i] = BYTE(text[i]);
      plain[2 * i + 1] = BYTE(text[i] >> 8);
    }
    std::vector<BYTE> stored;
    // An empty text skips both layers and creates no machine key; it is stored as a value without
    // data, which Read takes as empty.
    if (!plain.empty()) {
      std::vector<BYTE> middle;
      const NTSTATUS status = InnerCipher(m_innerKey, true, plain, middle);
      kv::crypto::Wipe(plain);
      if (!BCRYPT_SUCCESS(status)) return RtlNtStatusToDosError(status);
      ProviderAndKey handles;
      SECURITY_STATUS opened = ERROR_SUCCESS;
      // Opened only after the inner layer has succeeded, so a failure there never creates a key.
      // *madeKey can be true even when a later step fails, so it is worth checking whatever the
      // result.
      if (const DWORD rc = OpenMachineKey(KeyUse::Create, handles.provider, handles.key, opened, madeKey)) return rc;
      if (const DWORD rc = m_engine->Encrypt(handles.key, middle.data(), DWORD(middle.size()), stored)) return rc;
    }
    return DWORD(RegSetValueExW(m_hKey, name, 0, REG_BINARY, stored.data(), DWORD(stored.size())));
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}
