// BCrypt by its Windows names over kv::crypto: argument checks, handles, size queries and the
// mapping of results to NTSTATUS. No cryptography is done here.
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "Win/Crypto.h"
#include "Win/Utf.h"

using namespace kv::crypto;

namespace {

// Carries BCrypt calls over to kv::crypto through one process-wide handle table. An algorithm
// handle records the algorithm, the HMAC and reuse choices and a chaining mode; keys and hashes
// made from it copy what they need and stand on their own afterwards. A call that works on a
// handle first looks it up, which gives it a shared reference, then checks its arguments, then
// passes byte views down and turns the resulting Status into an NTSTATUS. Callers open an
// algorithm, set its chaining mode if CBC does not suit, make a key or hash, use it and destroy
// it. Only chaining modes, running hashes and the table itself change once shared, so these are
// atomic or locked.
enum class Kind { Alg, Key, Hash };
enum class AlgId { Aes, Sha1, Sha256, Rng };
enum class ChainMode { Cbc, Ecb, Gcm };

// What a caller may see as the key or hash object size. We keep our own objects, so the caller's
// buffer is only checked against this, never written.
constexpr ULONG kKeyObjectLength = 64;
constexpr ULONG kHashObjectLength = 64;

// Everything but the mode is filled in before the handle is published and stays fixed, so it is
// read without a lock. The mode is atomic because BCryptSetProperty may change it while another
// thread generates a key from it.
struct AlgObject {
  AlgId id = AlgId::Aes;
  bool hmac = false;
  bool reusable = false;
  std::atomic<ChainMode> mode{ChainMode::Cbc};
};

// The array has room for the longest AES key and size says how much of it is used: a 16-byte key
// fills the first half, and Secret() shows only that half. Neither changes once the handle exists,
// so several threads can encrypt with one key without a lock.
struct KeyObject {
  std::array<std::uint8_t, 32> secret{};
  std::size_t size = 0;
  std::atomic<ChainMode> mode{ChainMode::Cbc};
  // Runs when the last reference goes. If a call is still using the key when it is destroyed, that
  // is at the end of the call, not inside BCryptDestroyKey.
  ~KeyObject() { Wipe(secret.data(), secret.size()); }
  // The view points into this object, so it must not outlive the shared_ptr through which the key
  // was reached.
  ByteView Secret() const { return {secret.data(), size}; }
};

// The algorithm and reusable members are set before the handle is published and may be read
// without the lock, as BCryptGetProperty does. The hasher and finished change with use and need
// it.
struct HashObject {
  std::mutex lock;  // a hash is one running state; two threads feeding it must not tear it
  Hasher hasher;
  HashAlgorithm algorithm = HashAlgorithm::Sha256;
  bool reusable = false;
  // Set by a successful finish of a hash that is not reusable. The handle then stays in the table
  // until destroyed, but further data or a second finish gets STATUS_INVALID_HANDLE.
  bool finished = false;
};

// Handles are numbers from a counter, never addresses: a stale or made-up handle finds nothing
// instead of touching freed memory, and a handle value is never handed out twice.
class HandleTable {
 public:
  // The pointer has lost its type, so kind is the only record of what it leads to: check kind
  // before any cast, and add an object only under its own kind. The shared_ptr still remembers the
  // right destructor.
  struct Entry {
    Kind kind;
    std::shared_ptr<void> object;
  };

  // The counter moves before it is used, so the first handle is 0x4B560010 and the second
  // 0x4B560020. If the insertion throws, that number is merely skipped.
  void* Add(Kind kind, std::shared_ptr<void> object) {
    std::lock_guard<std::mutex> g(lock_);
    next_ += 0x10;
    entries_.emplace(next_, Entry{kind, std::move(object)});
    return reinterpret_cast<void*>(next_);
  }
  // The returned reference keeps the object alive for the call even if another thread destroys
  // the handle meanwhile.
  bool Find(void* handle, Entry& out) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = entries_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == entries_.end()) return false;
    out = it->second;
    return true;
  }
  // A live handle of another kind gives null just as an unknown one does, so passing a hash handle
  // to BCryptEncrypt ends in STATUS_INVALID_HANDLE and not in a wrong cast.
  template <class T>
  std::shared_ptr<T> Get(void* handle, Kind kind) {
    Entry e;
    if (!Find(handle, e) || e.kind != kind) return nullptr;
    return std::static_pointer_cast<T>(e.object);
  }
  bool Remove(void* handle, Kind kind) {
    // Must stay declared before the guard: locals are destroyed in reverse order, so the mutex is
    // released first and the object after it.
    std::shared_ptr<void> last;  // released outside the lock; destructors wipe secrets
    std::lock_guard<std::mutex> g(lock_);
    auto it = entries_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == entries_.end() || it->second.kind != kind) return false;
    last = std::move(it->second.object);
    entries_.erase(it);
    return true;
  }

 private:
  std::mutex lock_;
  std::unordered_map<std::uintptr_t, Entry> entries_;
  std::uintptr_t next_ = 0x4B560000;
};

HandleTable& Handles() {
  // The first call creates the table, and the language makes that initialization safe against
  // several threads arriving at once.
  static HandleTable* table = new HandleTable;  // outlives every static destructor that may call us
  return *table;
}

NTSTATUS ToNtStatus(Status s) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new Status. Without a case of its own, a value ends as STATUS_UNSUCCESSFUL.
  switch (s) {
    case Status::Ok: return STATUS_SUCCESS;
    case Status::InvalidParameter: return STATUS_INVALID_PARAMETER;
    case Status::InvalidLength: return STATUS_INVALID_BUFFER_SIZE;
    case Status::BadPadding: return STATUS_DATA_ERROR;
    case Status::AuthFailed: return STATUS_AUTH_TAG_MISMATCH;
    case Status::NoMemory: return STATUS_NO_MEMORY;
    case Status::Failure: break;
  }
  return STATUS_UNSUCCESSFUL;
}

// A null string becomes an empty view. The view borrows the caller's characters and is good only
// for the length of the call.
std::u16string_view Text(LPCWSTR s) { return s ? std::u16string_view(s, kv::WcsLen(s)) : std::u16string_view(); }

// Folds only ASCII letters, so "aes" matches "AES" whatever the locale. Algorithm and provider
// names are compared this way; property and chaining mode names must match exactly.
bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = char16_t(x - 32);
    if (y >= u'a' && y <= u'z') y = char16_t(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Anything that is not Sha1 comes out as Sha256, AES and RNG included, so callers must rule those
// out first.
HashAlgorithm ToHash(AlgId id) { return id == AlgId::Sha1 ? HashAlgorithm::Sha1 : HashAlgorithm::Sha256; }

std::u16string_view ModeName(ChainMode m) {
  switch (m) {
    case ChainMode::Ecb: return BCRYPT_CHAIN_MODE_ECB;
    case ChainMode::Gcm: return BCRYPT_CHAIN_MODE_GCM;
    case ChainMode::Cbc: break;
  }
  return BCRYPT_CHAIN_MODE_CBC;
}

// Property values are produced whole, then handed out with the usual size-query rules.
NTSTATUS Deliver(const void* value, ULONG size, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult) {
  *pcbResult = size;
  // The size is already stored here, so both a query and a caller with too small a buffer learn
  // it. A 4-byte value with cbOutput 2 gives STATUS_BUFFER_TOO_SMALL and a result of 4.
  if (!pbOutput) return STATUS_SUCCESS;
  if (cbOutput < size) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(pbOutput, value, size);
  return STATUS_SUCCESS;
}

NTSTATUS DeliverUlong(ULONG v, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult) {
  return Deliver(&v, sizeof v, pbOutput, cbOutput, pcbResult);
}

NTSTATUS DeliverText(std::u16string_view s, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult) {
  std::u16string z(s);  // with its terminator, as Windows returns names
  // The size is in bytes and counts the terminator: "AES" is 3 characters and reports 8.
  return Deliver(z.c_str(), ULONG((z.size() + 1) * sizeof(char16_t)), pbOutput, cbOutput, pcbResult);
}

// An increment of 1 offers every whole byte length between the two bounds, the same range that
// GcmCrypt accepts for cbTag.
NTSTATUS DeliverTagLengths(PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult) {
  BCRYPT_AUTH_TAG_LENGTHS_STRUCT t;
  t.dwMinLength = ULONG(kGcmMinTagSize);
  t.dwMaxLength = ULONG(kGcmTagSize);
  t.dwIncrement = 1;
  return Deliver(&t, sizeof t, pbOutput, cbOutput, pcbResult);
}

// Serves both algorithm and key handles. An algorithm passes a null key and isAlg true, which
// opens the object length; a key passes itself, which opens the key length.
NTSTATUS AesProperty(std::u16string_view name, ChainMode mode, const KeyObject* key, bool isAlg,
                     PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult) {
  if (name == BCRYPT_BLOCK_LENGTH) return DeliverUlong(ULONG(kAesBlockSize), pbOutput, cbOutput, pcbResult);
  if (name == BCRYPT_CHAINING_MODE) return DeliverText(ModeName(mode), pbOutput, cbOutput, pcbResult);
  if (name == BCRYPT_ALGORITHM_NAME) return DeliverText(BCRYPT_AES_ALGORITHM, pbOutput, cbOutput, pcbResult);
  // Depends on the current mode: under CBC or ECB the name falls through to STATUS_NOT_SUPPORTED.
  if (name == BCRYPT_AUTH_TAG_LENGTH && mode == ChainMode::Gcm)
    return DeliverTagLengths(pbOutput, cbOutput, pcbResult);
  if (isAlg && name == BCRYPT_OBJECT_LENGTH) return DeliverUlong(kKeyObjectLength, pbOutput, cbOutput, pcbResult);
  // Key length is reported in bits, so a 32-byte secret gives 256.
  if (key && name == BCRYPT_KEY_LENGTH) return DeliverUlong(ULONG(key->size * 8), pbOutput, cbOutput, pcbResult);
  return STATUS_NOT_SUPPORTED;
}

// Whether the provider was opened for HMAC is not visible here: the name and lengths are those of
// the underlying digest. The object length is offered on the algorithm handle only.
NTSTATUS HashProperty(std::u16string_view name, HashAlgorithm a, bool isAlg, PUCHAR pbOutput,
                      ULONG cbOutput, ULONG* pcbResult) {
  if (name == BCRYPT_HASH_LENGTH) return DeliverUlong(ULONG(DigestLength(a)), pbOutput, cbOutput, pcbResult);
  if (name == BCRYPT_HASH_BLOCK_LENGTH) return DeliverUlong(ULONG(HashBlockLength(a)), pbOutput, cbOutput, pcbResult);
  if (name == BCRYPT_ALGORITHM_NAME)
    return DeliverText(a == HashAlgorithm::Sha1 ? BCRYPT_SHA1_ALGORITHM : BCRYPT_SHA256_ALGORITHM, pbOutput,
                       cbOutput, pcbResult);
  if (isAlg && name == BCRYPT_OBJECT_LENGTH) return DeliverUlong(kHashObjectLength, pbOutput, cbOutput, pcbResult);
  return STATUS_NOT_SUPPORTED;
}

// A null pointer gives an empty view whatever n says, so callers reject a null pointer with a
// nonzero length before coming here; otherwise the data would be silently skipped.
ByteView View(const UCHAR* p, ULONG n) { return p ? ByteView(p, n) : ByteView(); }

// GCM: the whole message in one call. Chained calls are not offered; the system never splits a
// message.
NTSTATUS GcmCrypt(const KeyObject& key, bool encrypt, PUCHAR pbInput, ULONG cbInput, void* pPaddingInfo,
                  PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
  auto* info = static_cast<BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO*>(pPaddingInfo);
  // The order counts: cbSize is checked before the later fields are read, since a smaller
  // structure might not contain them. Block padding is refused because GCM output is as long as
  // its input.
  if (!info || info->cbSize < sizeof(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO) ||
      info->dwInfoVersion != BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION || (dwFlags & BCRYPT_BLOCK_PADDING))
    return STATUS_INVALID_PARAMETER;
  if (info->dwFlags & (BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG | BCRYPT_AUTH_MODE_IN_PROGRESS_FLAG))
    return STATUS_NOT_SUPPORTED;
  // The nonce must have exactly one length while the tag may be shortened within its range.
  // Authenticated data may be null only if its length is zero.
  if (!info->pbNonce || info->cbNonce != kGcmNonceSize || !info->pbTag || info->cbTag < kGcmMinTagSize ||
      info->cbTag > kGcmTagSize || (!info->pbAuthData && info->cbAuthData))
    return STATUS_INVALID_PARAMETER;
  *pcbResult = cbInput;
  // With no data there is nothing to size: a null output then still makes or checks the tag,
  // which is how a tag over the authenticated data alone is computed.
  if (!pbOutput && cbInput) return STATUS_SUCCESS;
  // Only the data has to fit, because the tag travels separately through pbTag. A null output gets
  // here only with cbInput 0, so it passes.
  if (cbOutput < cbInput) return STATUS_BUFFER_TOO_SMALL;
  const ByteView nonce(info->pbNonce, info->cbNonce);
  const ByteView aad = View(info->pbAuthData, info->cbAuthData);
  // The result is built in a buffer of its own. Input and output may therefore overlap, and a
  // failed tag check returns before anything is written to pbOutput.
  Result<Bytes> r;
  if (encrypt) {
    // The tag is made locally and copied only on success, so a failed encryption leaves the
    // caller's tag buffer as it was.
    std::array<std::uint8_t, kGcmTagSize> tag{};
    r = AesGcmEncrypt(key.Secret(), nonce, aad, View(pbInput, cbInput), {tag.data(), info->cbTag});
    if (r.ok()) std::memcpy(info->pbTag, tag.data(), info->cbTag);
  } else {
    r = AesGcmDecrypt(key.Secret(), nonce, aad, View(pbInput, cbInput), {info->pbTag, info->cbTag});
  }
  if (!r.ok()) return ToNtStatus(r.status);
  // The test matters for a message without data, where pbOutput may be null and must not reach
  // memcpy.
  if (!r.value.empty()) std::memcpy(pbOutput, r.value.data(), r.value.size());
  Wipe(r.value);
  return STATUS_SUCCESS;
}

NTSTATUS BlockCrypt(const KeyObject& key, ChainMode mode, bool encrypt, PUCHAR pbInput, ULONG cbInput,
                    PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
  const bool pad = dwFlags & BCRYPT_BLOCK_PADDING;
  // The IV length matters only in CBC with an IV given; ECB ignores both IV arguments.
  if (mode == ChainMode::Cbc && pbIV && cbIV != kAesBlockSize) return STATUS_INVALID_PARAMETER;
  // Kept in 64 bits so that rounding up cannot wrap: padding 0xFFFFFFF0 bytes gives 0x100000000,
  // which is rejected below instead of becoming 0.
  std::uint64_t size = cbInput;
  // Padding always adds at least one byte, so 20 bytes become 32 and a full 16 also become 32.
  if (encrypt && pad) size = (std::uint64_t(cbInput) / kAesBlockSize + 1) * kAesBlockSize;
  // Only padded encryption may take a partial block; the other three combinations need whole ones.
  if ((!pad || !encrypt) && cbInput % kAesBlockSize != 0) return STATUS_INVALID_BUFFER_SIZE;
  // Padded ciphertext holds at least one block, so empty input cannot be valid here.
  if (pad && !encrypt && cbInput == 0) return STATUS_INVALID_BUFFER_SIZE;
  if (size > 0xFFFFFFFFu) return STATUS_INVALID_BUFFER_SIZE;
  // Decrypting with padding, the size is not known before decrypting; the input size is the bound.
  *pcbResult = ULONG(size);
  if (!pbOutput) return STATUS_SUCCESS;
  // Padded decryption is let through: 32 bytes of input may hold only 20 of text, and a 20-byte
  // buffer is then enough. The check after decrypting decides with the real size.
  if (!(pad && !encrypt) && cbOutput < size) return STATUS_BUFFER_TOO_SMALL;

  // With no IV passed, every call starts from sixteen zero bytes.
  std::array<std::uint8_t, kAesBlockSize> iv{};
  if (pbIV && mode == ChainMode::Cbc) std::memcpy(iv.data(), pbIV, kAesBlockSize);
  // Input and output may be the same buffer: take the last cipher block before writing.
  std::array<std::uint8_t, kAesBlockSize> lastInput{};
  // The length test keeps the subtraction from pointing before the buffer. For 48 bytes of input
  // this saves bytes 32 to 47.
  if (cbInput >= kAesBlockSize) std::memcpy(lastInput.data(), pbInput + cbInput - kAesBlockSize, kAesBlockSize);

  const ByteView in = View(pbInput, cbInput);
  Result<Bytes> r = mode == ChainMode::Ecb
                        ? (encrypt ? AesEcbEncrypt(key.Secret(), in, pad) : AesEcbDecrypt(key.Secret(), in, pad))
                        : (encrypt ? AesCbcEncrypt(key.Secret(), iv, in, pad) : AesCbcDecrypt(key.Secret(), iv, in, pad));
  if (!r.ok()) return ToNtStatus(r.status);
  *pcbResult = ULONG(r.value.size());
  // The exact size is already in pcbResult and the IV buffer is still untouched, so the caller can
  // repeat the same call with a larger buffer.
  if (cbOutput < r.value.size()) {
    Wipe(r.value);
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (!r.value.empty()) std::memcpy(pbOutput, r.value.data(), r.value.size());
  // The IV buffer carries the chain on to the next call: the last cipher block of this one.
  if (pbIV && mode == ChainMode::Cbc && cbInput > 0) {
    // When encrypting, the last cipher block is the end of the result; when decrypting, it was the
    // end of the input, saved above because pbOutput may have overwritten it.
    if (encrypt)
      std::memcpy(pbIV, r.value.data() + r.value.size() - kAesBlockSize, kAesBlockSize);
    else
      std::memcpy(pbIV, lastInput.data(), kAesBlockSize);
  }
  // Only decrypted text is wiped; after encryption the buffer holds ciphertext.
  if (!encrypt) Wipe(r.value);
  return STATUS_SUCCESS;
}

NTSTATUS Crypt(bool encrypt, BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, void* pPaddingInfo,
               PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
  try {
    // Held until return, so destroying the handle on another thread cannot take the secret away in
    // the middle of the operation.
    auto key = Handles().Get<KeyObject>(hKey, Kind::Key);
    if (!key) return STATUS_INVALID_HANDLE;
    // The result pointer is required even from callers that do not want a size, since both paths
    // below write through it unchecked.
    if (!pcbResult || (!pbInput && cbInput) || (dwFlags & ~BCRYPT_BLOCK_PADDING)) return STATUS_INVALID_PARAMETER;
    // Read once, so a mode change on another thread affects the next call and cannot split this
    // one between two modes.
    const ChainMode mode = key->mode.load();
    if (mode == ChainMode::Gcm)
      return GcmCrypt(*key, encrypt, pbInput, cbInput, pPaddingInfo, pbOutput, cbOutput, pcbResult, dwFlags);
    return BlockCrypt(*key, mode, encrypt, pbInput, cbInput, pbIV, cbIV, pbOutput, cbOutput, pcbResult, dwFlags);
  } catch (const std::bad_alloc&) {
    return STATUS_NO_MEMORY;
  }
}

}  // namespace

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId, LPCWSTR pszImplementation,
                                     ULONG dwFlags) {
  if (!phAlgorithm || !pszAlgId) return STATUS_INVALID_PARAMETER;
  if (dwFlags & ~(BCRYPT_PROV_DISPATCH | BCRYPT_ALG_HANDLE_HMAC_FLAG | BCRYPT_HASH_REUSABLE_FLAG))
    return STATUS_INVALID_PARAMETER;
  // A null implementation means the default provider; any name but the Microsoft primitive one is
  // not found.
  if (pszImplementation && !SameName(Text(pszImplementation), MS_PRIMITIVE_PROVIDER)) return STATUS_NOT_FOUND;
  try {
    auto alg = std::make_shared<AlgObject>();
    const std::u16string_view id = Text(pszAlgId);
    if (SameName(id, BCRYPT_AES_ALGORITHM))
      alg->id = AlgId::Aes;
    else if (SameName(id, BCRYPT_SHA256_ALGORITHM))
      alg->id = AlgId::Sha256;
    else if (SameName(id, BCRYPT_SHA1_ALGORITHM))
      alg->id = AlgId::Sha1;
    else if (SameName(id, BCRYPT_RNG_ALGORITHM))
      alg->id = AlgId::Rng;
    else
      return STATUS_NOT_FOUND;
    const bool isHash = alg->id == AlgId::Sha1 || alg->id == AlgId::Sha256;
    // HMAC and reuse make sense for digests only. Asking for them with AES or RNG is answered as
    // if no such provider existed.
    if (!isHash && (dwFlags & (BCRYPT_ALG_HANDLE_HMAC_FLAG | BCRYPT_HASH_REUSABLE_FLAG))) return STATUS_NOT_FOUND;
    alg->hmac = dwFlags & BCRYPT_ALG_HANDLE_HMAC_FLAG;
    alg->reusable = dwFlags & BCRYPT_HASH_REUSABLE_FLAG;
    *phAlgorithm = Handles().Add(Kind::Alg, std::move(alg));
    return STATUS_SUCCESS;
  } catch (const std::bad_alloc&) {
    return STATUS_NO_MEMORY;
  }
}

// Keys and hashes already made keep working, as they hold their own copies of the mode, algorithm
// and reuse choice.
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags) {
  if (dwFlags) return STATUS_INVALID_PARAMETER;
  return Handles().Remove(hAlgorithm, Kind::Alg) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput, ULONG cbOutput,
                           ULONG* pcbResult, ULONG dwFlags) {
  try {
    HandleTable::Entry e;
    // Uses Find and not Get because a handle of any kind is welcome here; the switch on kind then
    // makes each cast valid.
    if (!Handles().Find(hObject, e)) return STATUS_INVALID_HANDLE;
    if (!pszProperty || !pcbResult || dwFlags) return STATUS_INVALID_PARAMETER;
    const std::u16string_view name = Text(pszProperty);
    switch (e.kind) {
      case Kind::Alg: {
        auto* alg = static_cast<AlgObject*>(e.object.get());
        if (alg->id == AlgId::Aes)
          return AesProperty(name, alg->mode.load(), nullptr, true, pbOutput, cbOutput, pcbResult);
        if (alg->id == AlgId::Rng) {
          if (name == BCRYPT_ALGORITHM_NAME) return DeliverText(BCRYPT_RNG_ALGORITHM, pbOutput, cbOutput, pcbResult);
          return STATUS_NOT_SUPPORTED;
        }
        return HashProperty(name, ToHash(alg->id), true, pbOutput, cbOutput, pcbResult);
      }
      case Kind::Key: {
        auto* key = static_cast<KeyObject*>(e.object.get());
        return AesProperty(name, key->mode.load(), key, false, pbOutput, cbOutput, pcbResult);
      }
      case Kind::Hash: {
        auto* hash = static_cast<HashObject*>(e.object.get());
        return HashProperty(name, hash->algorithm, false, pbOutput, cbOutput, pcbResult);
      }
    }
    return STATUS_NOT_SUPPORTED;
  } catch (const std::bad_alloc&) {
    return STATUS_NO_MEMORY;
  }
}

// Chaining mode is the only property that can be set. On an algorithm handle it affects keys
// generated later, not existing ones; on a key handle it takes effect from the next encrypt or
// decrypt.
NTSTATUS BCryptSetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbInput, ULONG cbInput,
                           ULONG dwFlags) {
  HandleTable::Entry e;
  if (!Handles().Find(hObject, e)) return STATUS_INVALID_HANDLE;
  if (!pszProperty || !pbInput || dwFlags) return STATUS_INVALID_PARAMETER;
  if (Text(pszProperty) != BCRYPT_CHAINING_MODE) return STATUS_NOT_SUPPORTED;
  std::atomic<ChainMode>* target = nullptr;
  if (e.kind == Kind::Key) {
    target = &static_cast<KeyObject*>(e.object.get())->mode;
  } else if (e.kind == Kind::Alg && static_cast<AlgObject*>(e.object.get())->id == AlgId::Aes) {
    target = &static_cast<AlgObject*>(e.object.get())->mode;
  } else {
    return STATUS_NOT_SUPPORTED;
  }
  // The value is a UTF-16 name; callers pass its byte size with or without the terminator.
  if (cbInput % sizeof(char16_t) != 0) return STATUS_INVALID_PARAMETER;
  std::u16string value;
  try {
    // Characters are put together from byte pairs, low byte first, so pbInput needs no alignment.
    // "ChainingModeCBC" works as 30 bytes or as 32 with its terminator, where the loop stops.
    for (ULONG i = 0; i + 1 < cbInput; i += 2) {
      const char16_t c = char16_t(pbInput[i] | (pbInput[i + 1] << 8));
      if (c == u'\0') break;
      value.push_back(c);
    }
  } catch (const std::bad_alloc&) {
    return STATUS_NO_MEMORY;
  }
  if (value == BCRYPT_CHAIN_MODE_CBC)
    target->store(ChainMode::Cbc);
  else if (value == BCRYPT_CHAIN_MODE_ECB)
    target->store(ChainMode::Ecb);
  else if (value == BCRYPT_CHAIN_MODE_GCM)
    target->store(ChainMode::Gcm);
  else
    return STATUS_NOT_SUPPORTED;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE* phKey, PUCHAR pbKeyObject,
                                    ULONG cbKeyObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags) {
  try {
    auto alg = Handles().Get<AlgObject>(hAlgorithm, Kind::Alg);
    if (!alg) return STATUS_INVALID_HANDLE;
    if (alg->id != AlgId::Aes) return STATUS_NOT_SUPPORTED;
    if (!phKey || !pbSecret || dwFlags) return STATUS_INVALID_PARAMETER;
    // These are the three AES key sizes. The check also guards the copy below, as the secret array
    // holds 32 bytes.
    if (cbSecret != 16 && cbSecret != 24 && cbSecret != 32) return STATUS_INVALID_PARAMETER;
    // A null key object is accepted whatever cbKeyObject says; one that is passed must have at
    // least the advertised 64 bytes.
    if (pbKeyObject && cbKeyObject < kKeyObjectLength) return STATUS_BUFFER_TOO_SMALL;
    auto key = std::make_shared<KeyObject>();
    std::memcpy(key->secret.data(), pbSecret, cbSecret);
    key->size = cbSecret;
    // Copies the mode as it is now; the key and the algorithm go separate ways from here.
    key->mode.store(alg->mode.load());
    *phKey = Handles().Add(Kind::Key, std::move(key));
    return STATUS_SUCCESS;
  } catch (const std::bad_alloc&) {
    return STATUS_NO_MEMORY;
  }
}

NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey) {
  return Handles().Remove(hKey, Kind::Key) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, void* pPaddingInfo, PUCHAR pbIV,
                       ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
  return Crypt(true, hKey, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput, pcbResult, dwFlags);
}

NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, void* pPaddingInfo, PUCHAR pbIV,
                       ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags) {
  return Crypt(false, hKey, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput, pcbResult, dwFlags);
}

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash, PUCHAR pbHashObject,
                          ULONG cbHashObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags) {
  try {
    auto alg = Handles().Get<AlgObject>(hAlgorithm, Kind::Alg);
    if (!alg) return STATUS_INVALID_HANDLE;
    if (alg->id != AlgId::Sha1 && alg->id != AlgId::Sha256) return STATUS_NOT_SUPPORTED;
    // A null secret with a nonzero length is refused even for a plain digest, which would not use
    // it.
    if (!phHash || (dwFlags & ~BCRYPT_HASH_REUSABLE_FLAG) || (!pbSecret && cbSecret)) return STATUS_INVALID_PARAMETER;
    if (pbHashObject && cbHashObject < kHashObjectLength) return STATUS_BUFFER_TOO_SMALL;
    // The hasher is started before the handle is added, so a failed start simply drops the object
    // and leaves *phHash alone.
    auto hash = std::make_shared<HashObject>();
    hash->algorithm = ToHash(alg->id);
    // Either source is enough: the flag given when the algorithm was opened or the one given for
    // this hash.
    hash->reusable = alg->reusable || (dwFlags & BCRYPT_HASH_REUSABLE_FLAG);
    // A secret given to a plain digest provider is ignored, as Windows does.
    const Status s = alg->hmac ? hash->hasher.InitHmac(hash->algorithm, View(pbSecret, cbSecret))
                               : hash->hasher.Init(hash->algorithm);
    if (s != Status::Ok) return ToNtStatus(s);
    *phHash = Handles().Add(Kind::Hash, std::move(hash));
    return STATUS_SUCCESS;
  } catch (const std::bad_alloc&) {
    return STATUS_NO_MEMORY;
  }
}

NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags) {
  auto hash = Handles().Get<HashObject>(hHash, Kind::Hash);
  if (!hash) return STATUS_INVALID_HANDLE;
  if ((!pbInput && cbInput) || dwFlags) return STATUS_INVALID_PARAMETER;
  // The reference in hash was taken first and is released last, so the mutex outlives this guard
  // even if the handle is destroyed meanwhile.
  std::lock_guard<std::mutex> g(hash->lock);
  // A finished one-use hash has nothing left to add to; the caller may only destroy it.
  if (hash->finished) return STATUS_INVALID_HANDLE;
  return ToNtStatus(hash->hasher.Update(View(pbInput, cbInput)));
}

NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG dwFlags) {
  auto hash = Handles().Get<HashObject>(hHash, Kind::Hash);
  if (!hash) return STATUS_INVALID_HANDLE;
  std::lock_guard<std::mutex> g(hash->lock);
  if (hash->finished) return STATUS_INVALID_HANDLE;
  // The length must match exactly, 20 for SHA-1 or 32 for SHA-256; a larger buffer is refused too.
  // A refusal here leaves the running hash as it was, so the caller can try again.
  if (!pbOutput || cbOutput != hash->hasher.DigestLength() || dwFlags) return STATUS_INVALID_PARAMETER;
  const Status s = hash->hasher.Final({pbOutput, cbOutput});
  // A failed Final does not mark the hash as finished.
  if (s == Status::Ok && !hash->reusable) hash->finished = true;
  return ToNtStatus(s);
}

NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash) {
  return Handles().Remove(hHash, Kind::Hash) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

// Does create, update and finish in one call with a local hasher. Nothing enters the handle table
// and no lock is needed, so threads can share one algorithm handle.
NTSTATUS BCryptHash(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbSecret, ULONG cbSecret, PUCHAR pbInput, ULONG cbInput,
                    PUCHAR pbOutput, ULONG cbOutput) {
  try {
    auto alg = Handles().Get<AlgObject>(hAlgorithm, Kind::Alg);
    if (!alg) return STATUS_INVALID_HANDLE;
    if (alg->id != AlgId::Sha1 && alg->id != AlgId::Sha256) return STATUS_NOT_SUPPORTED;
    const HashAlgorithm a = ToHash(alg->id);
    if ((!pbSecret && cbSecret) || (!pbInput && cbInput) || !pbOutput || cbOutput != DigestLength(a))
      return STATUS_INVALID_PARAMETER;
    Hasher h;
    // Each step runs only if the one before succeeded, and the first failure is what the caller
    // gets. Empty input is allowed and gives the digest of an empty message.
    Status s = alg->hmac ? h.InitHmac(a, View(pbSecret, cbSecret)) : h.Init(a);
    if (s == Status::Ok) s = h.Update(View(pbInput, cbInput));
    if (s == Status::Ok) s = h.Final({pbOutput, cbOutput});
    return ToNtStatus(s);
  } catch (const std::bad_alloc&) {
    return STATUS_NO_MEMORY;
  }
}

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer, ULONG dwFlags) {
  if (dwFlags & ~(BCRYPT_USE_SYSTEM_PREFERRED_RNG | BCRYPT_RNG_USE_ENTROPY_IN_BUFFER))
    return STATUS_INVALID_PARAMETER;
  // The system generator is chosen by flag and a null handle together; a handle passed along with
  // the flag is an error. Without the flag an open RNG handle is required.
  if (dwFlags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) {
    if (hAlgorithm) return STATUS_INVALID_PARAMETER;
  } else {
    auto alg = Handles().Get<AlgObject>(hAlgorithm, Kind::Alg);
    if (!alg) return STATUS_INVALID_HANDLE;
    // Another algorithm's handle counts as invalid here, where the key and hash calls answer
    // STATUS_NOT_SUPPORTED.
    if (alg->id != AlgId::Rng) return STATUS_INVALID_HANDLE;
  }
  // A null buffer with length zero passes and becomes an empty request.
  if (!pbBuffer && cbBuffer) return STATUS_INVALID_PARAMETER;
  // Entropy offered in the buffer is not needed: the system generator is always seeded.
  return ToNtStatus(RandomFill({pbBuffer, pbBuffer ? cbBuffer : 0}));
}
