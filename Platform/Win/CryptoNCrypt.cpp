// NCrypt machine keys: one 32-byte file per key in the key store folder, used through
// kv::crypto's AES-256-GCM. The stored form and the file rules are described in Crypto.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "Win/Crypto.h"
#include "Win/Utf.h"

using namespace kv::crypto;

namespace {

// Used when KORVANE_KEYSTORE is unset or empty; see MachineKeyStore.
constexpr char kDefaultKeyStore[] = "/var/lib/korvane/keys";
constexpr std::size_t kKeySize = 32;
// 32 * 8 = 256, the value the length property reports for an AES key.
constexpr DWORD kKeyBits = kKeySize * 8;
// 2048 bits give an OAEP block of 256 bytes. NCryptGetProperty derives its answers from this
// constant, so they are available before the key has been generated.
constexpr unsigned kRsaBits = 2048;

// Keys copy the folder out of the provider, so a key goes on working after its provider handle has
// been freed.
struct Provider {
  std::string store;  // folder, fixed when the provider was opened
};

// A key starts unfinalized in NCryptCreatePersistedKey, or complete from NCryptOpenKey. The store,
// name, path and mode flags are set before the handle is given out and stay fixed, so they are
// read without the lock; the lock covers `finalized` and the key material. Calls hold the key by
// shared_ptr, so freeing the handle during a call does not destroy it.
struct Key {
  std::mutex lock;
  std::string store;
  std::u16string name;  // empty for a key that lives only in memory
  std::string path;
  // Says that the key is meant to have a file, not that the file exists. For a created key the
  // file appears at finalizing, so NCryptDeleteKey tests both flags.
  bool persisted = false;
  // Decides in WriteKeyFile between replacing an existing file and failing with NTE_EXISTS.
  bool overwrite = false;
  // Goes from false to true once and never back. This is why RsaCrypt may read `rsaKey` without
  // the lock after UsableKey has seen it set.
  bool finalized = false;
  bool rsa = false;                   // an RSA key, in memory only; `secret` is then unused
  std::shared_ptr<RsaKey> rsaKey;     // set when finalized
  std::array<std::uint8_t, kKeySize> secret{};
  // Runs when the last shared_ptr goes, which may be that of a call still in progress rather than
  // the table's.
  ~Key() { Wipe(secret.data(), secret.size()); }
};

// The table stores objects as void pointers, so this tag is the only record of the real type. It
// must match the object given to Add, or the casts back are undefined.
enum class Kind { Provider, Key };

// Handles are counter values, never addresses, so a stale or invented handle is refused instead of
// reaching freed memory.
class HandleTable {
 public:
  struct Entry {
    Kind kind;
    std::shared_ptr<void> object;
  };
  // The first handle is 0x4E430000 + 0x10 = 0x4E430010, the next 0x4E430020. Remove does not give
  // a number back, so a freed handle does not come to mean the next object created.
  NCRYPT_HANDLE Add(Kind kind, std::shared_ptr<void> object) {
    std::lock_guard<std::mutex> g(lock_);
    next_ += 0x10;
    entries_.emplace(next_, Entry{kind, std::move(object)});
    return next_;
  }
  // Copies the entry out under the lock. The copy shares ownership, so the object stays alive even
  // if another thread removes the handle right afterwards.
  bool Find(NCRYPT_HANDLE h, Entry& out) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = entries_.find(h);
    if (it == entries_.end()) return false;
    out = it->second;
    return true;
  }
  // Gives null both for an unknown handle and for one of the other kind, so a provider handle
  // passed where a key is expected ends as NTE_INVALID_HANDLE. The kind test must come before the
  // cast, which checks nothing itself.
  template <class T>
  std::shared_ptr<T> Get(NCRYPT_HANDLE h, Kind kind) {
    Entry e;
    if (!Find(h, e) || e.kind != kind) return nullptr;
    return std::static_pointer_cast<T>(e.object);
  }
  // Drops only the table's reference: calls that already fetched the object finish with it. A
  // second removal of the same handle returns false. `last` must stay declared before the guard,
  // because locals are destroyed in reverse order.
  bool Remove(NCRYPT_HANDLE h) {
    std::shared_ptr<void> last;  // destroyed after the lock is released; key destructors wipe
    std::lock_guard<std::mutex> g(lock_);
    auto it = entries_.find(h);
    if (it == entries_.end()) return false;
    last = std::move(it->second.object);
    entries_.erase(it);
    return true;
  }

 private:
  std::mutex lock_;
  std::unordered_map<NCRYPT_HANDLE, Entry> entries_;
  NCRYPT_HANDLE next_ = 0x4E430000;
};

HandleTable& Handles() {
  static HandleTable* table = new HandleTable;  // outlives every static destructor that may call us
  return *table;
}

// Null becomes an empty view. The view does not own the text, so a name that must outlast the call
// is copied, as into Key::name.
std::u16string_view Text(LPCWSTR s) { return s ? std::u16string_view(s, kv::WcsLen(s)) : std::u16string_view(); }

// Folds ASCII letters only, so the result does not depend on the locale: u'a' (97) becomes 97 - 32
// = 65, u'A'. It serves provider and algorithm names; property names are compared exactly.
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

// The key name is outside input: it is hashed, so nothing in it ever reaches the path.
bool KeyFilePath(const std::string& store, std::u16string_view name, std::string& path) {
  // The name is hashed as given, with no case folding, so "Main" and "main" are two different
  // keys. Changing this conversion or the hash would make existing key files impossible to find.
  const std::string utf8 = kv::Utf16ToUtf8(name);
  const auto digest = Sha256({reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()});
  if (!digest.ok()) return false;
  static const char kHex[] = "0123456789abcdef";
  path = store;
  // MachineKeyStore strips trailing slashes except from "/" itself, so a separator is normally
  // added here but not doubled for the root.
  if (path.empty() || path.back() != '/') path.push_back('/');
  // The 32 digest bytes become 64 hex digits, high half first: 0xA7 gives "a7". File names
  // therefore have a fixed length whatever the length of the key name.
  for (std::uint8_t b : digest.value) {
    path.push_back(kHex[b >> 4]);
    path.push_back(kHex[b & 15]);
  }
  path += ".key";
  return true;
}

// A missing file and a missing folder both become NTE_BAD_KEYSET, which MachineKeyFailure explains
// as "no machine key". ELOOP is what open reports when O_NOFOLLOW meets a symbolic link, hence its
// place among the permission errors.
SECURITY_STATUS FromErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR: return NTE_BAD_KEYSET;
    case EACCES:
    case EPERM:
    case ELOOP: return NTE_PERM;
    case ENOMEM: return NTE_NO_MEMORY;
    default: return NTE_FAIL;
  }
}

// Creates the store and any missing parents. Only the store itself must be private; the folders
// above it are the system's ordinary data folders.
SECURITY_STATUS EnsureStore(const std::string& store) {
  struct stat st;
  // stat follows links, so the store may itself be a link to a folder. An existing folder is taken
  // as it is, without changing its mode.
  if (stat(store.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? S_OK : NTE_FAIL;
  // Starts at 1 to skip the leading slash. For "/var/lib/korvane/keys" the loop makes "/var",
  // "/var/lib" and "/var/lib/korvane"; the last part has no slash after it and is left to the 0700
  // mkdir below. EEXIST is normal for parents that are already there, or that another process has
  // just made.
  for (std::size_t pos = 1; pos < store.size(); ++pos) {
    if (store[pos] != '/') continue;
    const std::string parent = store.substr(0, pos);
    if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return FromErrno(errno);
  }
  if (mkdir(store.c_str(), 0700) != 0 && errno != EEXIST) return FromErrno(errno);
  return S_OK;
}

// read may return fewer bytes than asked, so the loop goes on until n reaches 0. A return of 0
// means the file ended early and counts as failure, possibly with part of the buffer filled.
bool ReadAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n) {
    const ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

// The counterpart of ReadAll for short writes and interrupted calls. On failure part of the data
// may be written; WriteKeyFile then removes the temporary file.
bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n) {
    const ssize_t r = write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

// All checks use fstat on the open descriptor, not the path, so they describe the very file that
// is read. O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test then
// refuses.
SECURITY_STATUS LoadKeyFile(const std::string& path, std::array<std::uint8_t, kKeySize>& secret) {
  // O_NOFOLLOW: a link planted in place of a key file must not lead us to another file.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return FromErrno(errno);
  struct stat st;
  SECURITY_STATUS status = S_OK;
  // The order matters: type, then mode and owner, then size, and only then the read. Group and
  // other bits must all be clear: 0600 passes, while 0640 & 077 = 040 gives NTE_PERM. The owner
  // must be the effective user or root, and the size exactly 32 bytes.
  if (fstat(fd, &st) != 0)
    status = NTE_FAIL;
  else if (!S_ISREG(st.st_mode))
    status = NTE_BAD_KEY;
  else if ((st.st_mode & 077) != 0 || (st.st_uid != geteuid() && st.st_uid != 0))
    status = NTE_PERM;
  else if (st.st_size != off_t(kKeySize) || !ReadAll(fd, secret.data(), kKeySize))
    status = NTE_BAD_KEY;
  close(fd);
  // A read that failed halfway may have left part of the secret in the caller's array.
  if (status != S_OK) Wipe(secret.data(), secret.size());
  return status;
}

// A new or removed name is a change to the folder, so syncing the file alone does not make it
// durable. This is best effort: failures are not reported, since the key operation itself has
// already succeeded.
void SyncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// Written to a private temporary file first and then linked into place, so a key file is either
// absent or whole; without overwrite, link() fails on an existing key instead of replacing it.
SECURITY_STATUS WriteKeyFile(const Key& key) {
  SECURITY_STATUS status = EnsureStore(key.store);
  if (status != S_OK) return status;
  // Eight random bytes give a 16-digit suffix, so writers of the same key do not share a temporary
  // file. O_EXCL turns a name that exists after all into an error.
  std::array<std::uint8_t, 8> salt{};
  if (RandomFill(salt) != Status::Ok) return NTE_FAIL;
  std::string tmp = key.path + ".tmp-";
  static const char kHex[] = "0123456789abcdef";
  for (std::uint8_t b : salt) {
    tmp.push_back(kHex[b >> 4]);
    tmp.push_back(kHex[b & 15]);
  }
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return FromErrno(errno);
  // The process umask can only take bits away; fchmod makes sure the owner can read it back.
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, key.secret.data(), kKeySize) && fsync(fd) == 0;
  // close stands first so that it runs even when an earlier step failed; with the operands
  // swapped, a failed write would leak the descriptor. An error from close also counts as a failed
  // write.
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(tmp.c_str());
    return NTE_FAIL;
  }
  // rename replaces the old file in one step, so a reader sees either the old key or the new one.
  // The file is already synced at this point, so the final name never leads to unwritten contents.
  if (key.overwrite) {
    if (rename(tmp.c_str(), key.path.c_str()) != 0) status = FromErrno(errno);
  } else if (link(tmp.c_str(), key.path.c_str()) != 0) {
    status = errno == EEXIST ? NTE_EXISTS : FromErrno(errno);
  }
  // After link the file has two names and the temporary one must go. After a successful rename
  // that name no longer exists and the unlink simply fails, which is ignored.
  unlink(tmp.c_str());
  if (status == S_OK) SyncFolder(key.store);
  return status;
}

// The size convention of the property calls: the size is stored first, so a null buffer is a
// successful size query and a buffer that is too small still learns what it needs.
SECURITY_STATUS DeliverBytes(const void* value, DWORD size, PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult) {
  *pcbResult = size;
  if (!pbOutput) return S_OK;
  if (cbOutput < size) return NTE_BUFFER_TOO_SMALL;
  std::memcpy(pbOutput, value, size);
  return S_OK;
}

SECURITY_STATUS DeliverText(std::u16string_view s, PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult) {
  // A view need not end in a zero, so the text is copied to get one. The size counts bytes
  // including the terminator: three characters give (3 + 1) * 2 = 8.
  const std::u16string z(s);
  return DeliverBytes(z.c_str(), DWORD((z.size() + 1) * sizeof(char16_t)), pbOutput, cbOutput, pcbResult);
}

SECURITY_STATUS DeliverDword(DWORD v, PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult) {
  return DeliverBytes(&v, sizeof v, pbOutput, cbOutput, pcbResult);
}

// Accepted for both kinds of key. The AES path ignores the padding flags and the padding info;
// RsaCrypt insists on the OAEP flag.
constexpr DWORD kCryptFlags = NCRYPT_SILENT_FLAG | NCRYPT_NO_PADDING_FLAG | NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_OAEP_FLAG;

// Shared checks of NCryptEncrypt/NCryptDecrypt; gives the key's secret once it is usable.
SECURITY_STATUS UsableKey(NCRYPT_KEY_HANDLE hKey, PBYTE pbInput, DWORD cbInput, DWORD* pcbResult, DWORD dwFlags,
                          std::shared_ptr<Key>& key) {
  // The lock is held only for the state check and released on return. The AES callers take it
  // again around the cipher call, and std::mutex must not be locked twice by one thread. A null
  // input is allowed only with length 0.
  key = Handles().Get<Key>(hKey, Kind::Key);
  if (!key) return NTE_INVALID_HANDLE;
  if (!pcbResult || (!pbInput && cbInput)) return NTE_INVALID_PARAMETER;
  if (dwFlags & ~kCryptFlags) return NTE_BAD_FLAGS;
  std::lock_guard<std::mutex> g(key->lock);
  return key->finalized ? S_OK : NTE_BAD_KEY_STATE;
}

// One OAEP block with an RSA key; the size rules are those of Crypto.h.
SECURITY_STATUS RsaCrypt(const Key& key, bool encrypt, PBYTE pbInput, DWORD cbInput, void* pPaddingInfo,
                         PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags) {
  // Relies on UsableKey having succeeded, which guarantees that `rsaKey` is set.
  if (!(dwFlags & NCRYPT_PAD_OAEP_FLAG) || !pPaddingInfo) return NTE_INVALID_PARAMETER;
  const auto* padding = static_cast<const BCRYPT_OAEP_PADDING_INFO*>(pPaddingInfo);
  // A label takes part in the OAEP padding, so it is refused rather than silently dropped.
  if (padding->cbLabel) return NTE_NOT_SUPPORTED;
  HashAlgorithm hash;
  if (SameName(Text(padding->pszAlgId), BCRYPT_SHA1_ALGORITHM))
    hash = HashAlgorithm::Sha1;
  else if (SameName(Text(padding->pszAlgId), BCRYPT_SHA256_ALGORITHM))
    hash = HashAlgorithm::Sha256;
  else
    return NTE_NOT_SUPPORTED;
  const DWORD block = DWORD(key.rsaKey->ModulusBytes());
  if (encrypt) {
    // OAEP costs two digests and two bytes. With the 256-byte block, SHA-1 leaves 256 - 40 - 2 =
    // 214 bytes of input and SHA-256 leaves 256 - 64 - 2 = 190. The check precedes the size query,
    // so input that is too long fails even without an output buffer.
    if (cbInput > block - 2 * DigestLength(hash) - 2) return NTE_INVALID_PARAMETER;
    *pcbResult = block;
    if (!pbOutput) return S_OK;
    if (cbOutput < block) return NTE_BUFFER_TOO_SMALL;
    auto r = key.rsaKey->OaepEncrypt(hash, {pbInput, cbInput});
    if (!r.ok() || r.value.size() != block) return r.status == Status::NoMemory ? NTE_NO_MEMORY : NTE_FAIL;
    std::memcpy(pbOutput, r.value.data(), block);
    return S_OK;
  }
  if (cbInput != block) return NTE_BAD_DATA;
  // The plaintext length is known only once the padding is removed, so even a size query performs
  // the whole decryption.
  auto r = key.rsaKey->OaepDecrypt(hash, {pbInput, cbInput});
  if (!r.ok()) return r.status == Status::NoMemory ? NTE_NO_MEMORY : NTE_BAD_DATA;
  const DWORD size = DWORD(r.value.size());
  *pcbResult = size;
  // The status is kept in a variable instead of returning early, so that the plaintext is wiped on
  // the too-small path as well.
  SECURITY_STATUS status = S_OK;
  if (pbOutput && cbOutput < size)
    status = NTE_BUFFER_TOO_SMALL;
  else if (pbOutput && size)
    std::memcpy(pbOutput, r.value.data(), size);
  Wipe(r.value);
  return status;
}

}  // namespace

std::string kv::crypto::MachineKeyStore() {
  const char* env = std::getenv("KORVANE_KEYSTORE");
  // An empty variable counts as unset. The loop below stops at one character, so "/" stays "/"
  // instead of becoming empty.
  std::string store = env && *env ? env : kDefaultKeyStore;
  // "/x/keys/" and "/x/keys" are one store; a trailing slash would also defeat the check that
  // the folder we create is the private one.
  while (store.size() > 1 && store.back() == '/') store.pop_back();
  return store;
}

std::string kv::crypto::MachineKeyFailure(SECURITY_STATUS status, const std::string& keyName) {
  const std::string store = MachineKeyStore();
  if (status == NTE_BAD_DATA)
    return "the machine key in the key store " + store + " does not open it (it was protected with another machine key)";
  if (status != NTE_BAD_KEYSET) return "the machine key in the key store " + store + " cannot be used";
  std::string why = "there is no machine key \"" + keyName + "\" in the key store " + store +
                    " (is KORVANE_KEYSTORE right? a value opens only with the key store it was protected with)";
  // A missing folder and a missing key file arrive as the same status, so the folder is looked up
  // here to tell the user which it is.
  if (struct stat st {}; ::stat(store.c_str(), &st) != 0) why += "; there is no folder " + store;
  return why;
}

// A null name selects this same provider. The folder is neither created nor checked here: a
// missing one shows up in NCryptOpenKey, and NCryptFinalizeKey creates it when it writes a named
// key.
SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName, DWORD dwFlags) {
  if (!phProvider) return NTE_INVALID_PARAMETER;
  if (dwFlags) return NTE_BAD_FLAGS;
  if (pszProviderName && !SameName(Text(pszProviderName), MS_KEY_STORAGE_PROVIDER)) return NTE_BAD_PROVIDER;
  try {
    auto provider = std::make_shared<Provider>();
    // Read at every open, so a test (or a tool) can point one process at different stores.
    provider->store = MachineKeyStore();
    *phProvider = Handles().Add(Kind::Provider, std::move(provider));
    return S_OK;
  } catch (const std::bad_alloc&) {
    return NTE_NO_MEMORY;
  }
}

SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszKeyName,
                              DWORD dwLegacyKeyType, DWORD dwFlags) {
  try {
    auto provider = Handles().Get<Provider>(hProvider, Kind::Provider);
    if (!provider) return NTE_INVALID_HANDLE;
    if (!phKey || !pszKeyName || !*pszKeyName || dwLegacyKeyType > 2) return NTE_INVALID_PARAMETER;
    if (dwFlags & ~(NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG)) return NTE_BAD_FLAGS;
    const std::u16string_view name = Text(pszKeyName);
    // A lone surrogate has no valid UTF-8 form, so such a name is refused before it is converted
    // and hashed.
    if (!kv::IsWellFormedUtf16(name)) return NTE_INVALID_PARAMETER;
    auto key = std::make_shared<Key>();
    key->store = provider->store;
    key->name = name;
    if (!KeyFilePath(key->store, name, key->path)) return NTE_FAIL;
    // The handle is created only after the secret has loaded, so on failure *phKey is left
    // untouched and the unfinished Key is destroyed with its wipe.
    const SECURITY_STATUS status = LoadKeyFile(key->path, key->secret);
    if (status != S_OK) return status;
    key->persisted = true;
    key->finalized = true;
    *phKey = Handles().Add(Kind::Key, std::move(key));
    return S_OK;
  } catch (const std::bad_alloc&) {
    return NTE_NO_MEMORY;
  }
}

// Only prepares the key: the secret and the file are made by NCryptFinalizeKey, and until then
// encrypting gives NTE_BAD_KEY_STATE. A null or empty name makes a key that lives only in memory.
SECURITY_STATUS NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszAlgId,
                                         LPCWSTR pszKeyName, DWORD dwLegacyKeyType, DWORD dwFlags) {
  try {
    auto provider = Handles().Get<Provider>(hProvider, Kind::Provider);
    if (!provider) return NTE_INVALID_HANDLE;
    if (!phKey || !pszAlgId || dwLegacyKeyType > 2) return NTE_INVALID_PARAMETER;
    if (dwFlags & ~(NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG | NCRYPT_OVERWRITE_KEY_FLAG)) return NTE_BAD_FLAGS;
    const bool rsa = SameName(Text(pszAlgId), NCRYPT_RSA_ALGORITHM);
    if (!rsa && !SameName(Text(pszAlgId), NCRYPT_AES_ALGORITHM)) return NTE_NOT_SUPPORTED;
    // The key files hold AES secrets only.
    if (rsa && pszKeyName && *pszKeyName) return NTE_NOT_SUPPORTED;
    auto key = std::make_shared<Key>();
    key->rsa = rsa;
    key->store = provider->store;
    key->overwrite = dwFlags & NCRYPT_OVERWRITE_KEY_FLAG;
    if (pszKeyName && *pszKeyName) {
      const std::u16string_view name = Text(pszKeyName);
      if (!kv::IsWellFormedUtf16(name)) return NTE_INVALID_PARAMETER;
      key->name = name;
      key->persisted = true;
      if (!KeyFilePath(key->store, name, key->path)) return NTE_FAIL;
      // Told early for the caller's sake; NCryptFinalizeKey checks again without a race.
      struct stat st;
      // lstat does not follow links, so even a dangling link counts as an existing key, just as it
      // does for link() later. Other lstat errors are left to surface at finalizing.
      if (!key->overwrite && lstat(key->path.c_str(), &st) == 0) return NTE_EXISTS;
    }
    *phKey = Handles().Add(Kind::Key, std::move(key));
    return S_OK;
  } catch (const std::bad_alloc&) {
    return NTE_NO_MEMORY;
  }
}

SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags) {
  try {
    auto key = Handles().Get<Key>(hKey, Kind::Key);
    if (!key) return NTE_INVALID_HANDLE;
    if (dwFlags & ~(NCRYPT_SILENT_FLAG | NCRYPT_NO_KEY_VALIDATION)) return NTE_BAD_FLAGS;
    // Held through generation and writing, so of two threads finalizing the same handle one does
    // the work and the other gets NTE_BAD_KEY_STATE.
    std::lock_guard<std::mutex> g(key->lock);
    if (key->finalized) return NTE_BAD_KEY_STATE;
    if (key->rsa) {
      auto made = RsaKey::Generate(kRsaBits);
      if (!made.ok()) return made.status == Status::NoMemory ? NTE_NO_MEMORY : NTE_FAIL;
      key->rsaKey = std::move(made.value);
      key->finalized = true;
      return S_OK;
    }
    if (RandomFill(key->secret) != Status::Ok) return NTE_FAIL;
    if (key->persisted) {
      const SECURITY_STATUS status = WriteKeyFile(*key);
      if (status != S_OK) {
        // The key stays unfinalized, so the caller may try again and gets a new random secret.
        // This covers NTE_EXISTS, when another process created the same name after the early
        // check.
        Wipe(key->secret.data(), key->secret.size());
        return status;
      }
    }
    // Set last, so a key never counts as usable before its file is in place.
    key->finalized = true;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return NTE_NO_MEMORY;
  }
}

// Success also frees the handle, so the caller must not free it again. If unlink fails, the handle
// stays valid. Other handles to the same key hold their own copy of the secret and go on working.
SECURITY_STATUS NCryptDeleteKey(NCRYPT_KEY_HANDLE hKey, DWORD dwFlags) {
  auto key = Handles().Get<Key>(hKey, Kind::Key);
  if (!key) return NTE_INVALID_HANDLE;
  if (dwFlags & ~NCRYPT_SILENT_FLAG) return NTE_BAD_FLAGS;
  {
    std::lock_guard<std::mutex> g(key->lock);
    // An unfinalized key has written no file, so whatever lies at its path belongs to another key
    // and is left alone.
    if (key->persisted && key->finalized) {
      if (unlink(key->path.c_str()) != 0) return FromErrno(errno);
      SyncFolder(key->store);
    }
  }
  // `key` still holds a reference here, so the mutex was released while the object was alive; the
  // secret is wiped on return at the earliest.
  Handles().Remove(hKey);
  return S_OK;
}

SECURITY_STATUS NCryptGetProperty(NCRYPT_HANDLE hObject, LPCWSTR pszProperty, PBYTE pbOutput, DWORD cbOutput,
                                  DWORD* pcbResult, DWORD dwFlags) {
  try {
    HandleTable::Entry e;
    if (!Handles().Find(hObject, e)) return NTE_INVALID_HANDLE;
    if (!pszProperty || !pcbResult) return NTE_INVALID_PARAMETER;
    if (dwFlags & ~(NCRYPT_SILENT_FLAG | NCRYPT_PERSIST_ONLY_FLAG)) return NTE_BAD_FLAGS;
    const std::u16string_view name = Text(pszProperty);
    if (e.kind == Kind::Provider) {
      if (name == NCRYPT_NAME_PROPERTY) return DeliverText(MS_KEY_STORAGE_PROVIDER, pbOutput, cbOutput, pcbResult);
      return NTE_NOT_SUPPORTED;
    }
    // Find accepts both kinds. Providers have returned above and Kind has no third value, so the
    // cast is sound; `e` keeps the object alive. No lock is needed, because the answers are
    // constants or fields fixed at creation.
    auto* key = static_cast<Key*>(e.object.get());
    if (key->rsa) {
      if (name == NCRYPT_BLOCK_LENGTH_PROPERTY) return DeliverDword(kRsaBits / 8, pbOutput, cbOutput, pcbResult);
      if (name == NCRYPT_ALGORITHM_PROPERTY) return DeliverText(NCRYPT_RSA_ALGORITHM, pbOutput, cbOutput, pcbResult);
      if (name == NCRYPT_LENGTH_PROPERTY) return DeliverDword(kRsaBits, pbOutput, cbOutput, pcbResult);
      return NTE_NOT_SUPPORTED;
    }
    if (name == NCRYPT_BLOCK_LENGTH_PROPERTY) return DeliverDword(DWORD(kAesBlockSize), pbOutput, cbOutput, pcbResult);
    if (name == NCRYPT_ALGORITHM_PROPERTY) return DeliverText(NCRYPT_AES_ALGORITHM, pbOutput, cbOutput, pcbResult);
    if (name == NCRYPT_LENGTH_PROPERTY) return DeliverDword(kKeyBits, pbOutput, cbOutput, pcbResult);
    // A key that lives only in memory has no name and falls through to NTE_NOT_SUPPORTED.
    if (name == NCRYPT_NAME_PROPERTY && key->persisted) return DeliverText(key->name, pbOutput, cbOutput, pcbResult);
    return NTE_NOT_SUPPORTED;
  } catch (const std::bad_alloc&) {
    return NTE_NO_MEMORY;
  }
}

SECURITY_STATUS NCryptEncrypt(NCRYPT_KEY_HANDLE hKey, PBYTE pbInput, DWORD cbInput, void* pPaddingInfo,
                              PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags) {
  try {
    std::shared_ptr<Key> key;
    SECURITY_STATUS status = UsableKey(hKey, pbInput, cbInput, pcbResult, dwFlags, key);
    if (status != S_OK) return status;
    if (key->rsa) return RsaCrypt(*key, true, pbInput, cbInput, pPaddingInfo, pbOutput, cbOutput, pcbResult, dwFlags);
    // Keeps the addition below from wrapping around, which would report a tiny size for a huge
    // input.
    if (cbInput > 0xFFFFFFFFu - KV_MACHINE_KEY_OVERHEAD) return NTE_INVALID_PARAMETER;
    const DWORD size = cbInput + KV_MACHINE_KEY_OVERHEAD;
    *pcbResult = size;
    if (!pbOutput) return S_OK;
    if (cbOutput < size) return NTE_BUFFER_TOO_SMALL;

    std::array<std::uint8_t, KV_MACHINE_KEY_NONCE_SIZE> nonce{};
    std::array<std::uint8_t, KV_MACHINE_KEY_TAG_SIZE> tag{};
    // Drawn anew for each message, because GCM loses its protection when a nonce repeats under one
    // key. Size queries have returned before this point and use no randomness.
    if (RandomFill(nonce) != Status::Ok) return NTE_FAIL;
    Result<Bytes> r;
    {
      std::lock_guard<std::mutex> g(key->lock);
      r = AesGcmEncrypt(key->secret, nonce, {}, {pbInput, pbInput ? cbInput : 0}, tag);
    }
    if (!r.ok()) return r.status == Status::NoMemory ? NTE_NO_MEMORY : NTE_FAIL;
    // nonce || ciphertext || tag
    std::memcpy(pbOutput, nonce.data(), nonce.size());
    // Skipped for empty input, where the result may have no data pointer to copy from. The message
    // is then just nonce and tag.
    if (cbInput) std::memcpy(pbOutput + nonce.size(), r.value.data(), cbInput);
    std::memcpy(pbOutput + nonce.size() + cbInput, tag.data(), tag.size());
    return S_OK;
  } catch (const std::bad_alloc&) {
    return NTE_NO_MEMORY;
  }
}

SECURITY_STATUS NCryptDecrypt(NCRYPT_KEY_HANDLE hKey, PBYTE pbInput, DWORD cbInput, void* pPaddingInfo,
                              PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags) {
  try {
    std::shared_ptr<Key> key;
    SECURITY_STATUS status = UsableKey(hKey, pbInput, cbInput, pcbResult, dwFlags, key);
    if (status != S_OK) return status;
    if (key->rsa) return RsaCrypt(*key, false, pbInput, cbInput, pPaddingInfo, pbOutput, cbOutput, pcbResult, dwFlags);
    // Anything shorter cannot hold nonce and tag, and the subtraction below would wrap around.
    // Input of exactly this length is valid and stands for an empty plaintext.
    if (cbInput < KV_MACHINE_KEY_OVERHEAD) return NTE_BAD_DATA;
    // The length follows from the input alone, so a size query succeeds without decrypting;
    // whether the data is genuine shows only in the real call.
    const DWORD size = cbInput - KV_MACHINE_KEY_OVERHEAD;
    *pcbResult = size;
    if (!pbOutput) return S_OK;
    if (cbOutput < size) return NTE_BUFFER_TOO_SMALL;

    const ByteView blob(pbInput, cbInput);
    const ByteView nonce = blob.first(KV_MACHINE_KEY_NONCE_SIZE);
    const ByteView cipher = blob.subspan(KV_MACHINE_KEY_NONCE_SIZE, size);
    const ByteView tag = blob.last(KV_MACHINE_KEY_TAG_SIZE);
    Result<Bytes> r;
    {
      std::lock_guard<std::mutex> g(key->lock);
      r = AesGcmDecrypt(key->secret, nonce, {}, cipher, tag);
    }
    if (!r.ok()) {
      if (r.status == Status::NoMemory) return NTE_NO_MEMORY;
      // A failed tag check means another key or altered data, and the two cannot be told apart.
      // MachineKeyFailure words NTE_BAD_DATA as a value protected with another machine key.
      return r.status == Status::AuthFailed ? NTE_BAD_DATA : NTE_FAIL;
    }
    if (size) std::memcpy(pbOutput, r.value.data(), size);
    // The caller has its copy; this clears the plaintext left in our own buffer.
    Wipe(r.value);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return NTE_NO_MEMORY;
  }
}

// Serves providers and keys alike and never touches a key file. Freeing an unfinalized key simply
// discards it.
SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE hObject) {
  return Handles().Remove(hObject) ? S_OK : NTE_INVALID_HANDLE;
}
