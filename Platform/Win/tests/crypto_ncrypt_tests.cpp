// NCrypt machine keys in a real temporary key store: files, modes, the stored form and refusals.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Win/Crypto.h"

namespace {

namespace fs = std::filesystem;
using kv::crypto::Bytes;

// Runs the NCrypt calls against a key store that lives in a fresh temporary folder for each test.
// The fixture points KORVANE_KEYSTORE at a folder that does not exist yet and then opens a
// provider; the tests create keys through it, reopen them by name, and inspect the resulting files
// directly. The helpers wrap the two-call size and data protocol, so a test sees one status and
// one buffer. Key handles belong to the test that obtained them, while the provider handle belongs
// to the fixture.
constexpr DWORD kMachine = NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG;

// A missing folder gives the same empty list as an empty one, so a caller that must tell them
// apart checks existence itself. Sorting is needed because directory iteration has no fixed order.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// lstat reports on a link itself, not its target. The mask drops the file type but keeps the
// setuid, setgid and sticky bits, so a comparison with 0600 also fails if one of those is set.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class MachineKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kv-keystore-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and root_ is taken from it only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    store_ = root_ / "a" / "keys";  // missing: the provider must make it
    // Must come before the provider is opened, since that is when the store location is read.
    setenv("KORVANE_KEYSTORE", store_.c_str(), 1);
    ASSERT_EQ(NCryptOpenStorageProvider(&prov_, MS_KEY_STORAGE_PROVIDER, 0), S_OK);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, and prov_ is then still 0.
    if (prov_) {
      EXPECT_EQ(NCryptFreeObject(prov_), S_OK);
    }
    unsetenv("KORVANE_KEYSTORE");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Creates and finalizes in one go and hands the caller a handle to free. The checks are EXPECT
  // because the ASSERT macros need a function that returns void. A test that needs the state
  // between the two steps calls NCrypt directly.
  NCRYPT_KEY_HANDLE Create(LPCWSTR name, DWORD flags = kMachine) {
    NCRYPT_KEY_HANDLE key = 0;
    EXPECT_EQ(NCryptCreatePersistedKey(prov_, &key, NCRYPT_AES_ALGORITHM, name, 0, flags), S_OK);
    EXPECT_EQ(NCryptFinalizeKey(key, NCRYPT_SILENT_FLAG), S_OK);
    return key;
  }

  SECURITY_STATUS Open(LPCWSTR name, NCRYPT_KEY_HANDLE& key) { return NCryptOpenKey(prov_, &key, name, 0, kMachine); }

  // The first call passes no output buffer and only learns the size; the second fills the buffer.
  // The returned error can come from either call, and if the first one fails, out keeps its old
  // content.
  static SECURITY_STATUS Encrypt(NCRYPT_KEY_HANDLE key, const Bytes& in, Bytes& out, DWORD flags = 0x42) {
    DWORD size = 0;
    SECURITY_STATUS s = NCryptEncrypt(key, const_cast<PBYTE>(in.data()), DWORD(in.size()), nullptr, nullptr, 0, &size, flags);
    if (s != S_OK) return s;
    out.assign(size, 0);
    s = NCryptEncrypt(key, const_cast<PBYTE>(in.data()), DWORD(in.size()), nullptr, out.data(), size, &size, flags);
    // The second call rewrites size with the count it produced, so the buffer is cut to the real
    // length.
    out.resize(size);
    return s;
  }
  static SECURITY_STATUS Decrypt(NCRYPT_KEY_HANDLE key, const Bytes& in, Bytes& out, DWORD flags = 0x42) {
    DWORD size = 0;
    SECURITY_STATUS s = NCryptDecrypt(key, const_cast<PBYTE>(in.data()), DWORD(in.size()), nullptr, nullptr, 0, &size, flags);
    if (s != S_OK) return s;
    out.assign(size, 0);
    s = NCryptDecrypt(key, const_cast<PBYTE>(in.data()), DWORD(in.size()), nullptr, out.data(), size, &size, flags);
    out.resize(size);
    return s;
  }

  // The single key file in the store.
  fs::path OnlyKeyFile() {
    const auto names = Entries(store_);
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? fs::path() : store_ / names[0];
  }

  fs::path root_, store_;
  NCRYPT_PROV_HANDLE prov_ = 0;
};

TEST_F(MachineKeys, CreateOpenEncryptDecrypt) {
  NCRYPT_KEY_HANDLE created = Create(u"archive credentials");
  // The zero byte in the middle shows that the length counts, not a terminator.
  const Bytes plain = {'s', 'e', 'c', 'r', 'e', 't', 0, 1, 2};
  Bytes blobFromCreated;
  ASSERT_EQ(Encrypt(created, plain, blobFromCreated), S_OK);
  // The first handle is gone before the key is opened by name, so decrypting blobFromCreated later
  // shows that the file carries the same key.
  ASSERT_EQ(NCryptFreeObject(created), S_OK);

  // The store was made private, and holds one private file of 32 bytes.
  EXPECT_TRUE(fs::is_directory(store_));
  EXPECT_EQ(Mode(store_), 0700u);
  const fs::path file = OnlyKeyFile();
  // symlink_status does not follow links, so a link to a regular file would fail here.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(fs::file_size(file), 32u);
  EXPECT_EQ(file.filename().string().size(), 64u + 4u);

  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(Open(u"archive credentials", key), S_OK);
  for (DWORD flags : {DWORD(0), DWORD(0x42)}) {
    Bytes blob, back;
    ASSERT_EQ(Encrypt(key, plain, blob, flags), S_OK);
    // 12 bytes of nonce and 16 of tag are added: 9 bytes of plaintext become 37.
    EXPECT_EQ(blob.size(), plain.size() + 28);
    ASSERT_EQ(Decrypt(key, blob, back, flags), S_OK);
    EXPECT_EQ(back, plain);
  }
  Bytes back, empty;
  ASSERT_EQ(Decrypt(key, blobFromCreated, back), S_OK);
  EXPECT_EQ(back, plain);
  ASSERT_EQ(Encrypt(key, {}, empty), S_OK);
  EXPECT_EQ(empty.size(), 28u);
  ASSERT_EQ(Decrypt(key, empty, back), S_OK);
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(NCryptFreeObject(key), S_OK);
  EXPECT_EQ(NCryptFreeObject(key), NTE_INVALID_HANDLE);
}

// The stored form read back independently: nonce(12) || AES-256-GCM ciphertext || tag(16) under
// the 32 bytes of the key file, with a fresh nonce each time.
TEST_F(MachineKeys, StoredFormIsNonceCipherTag) {
  NCRYPT_KEY_HANDLE key = Create(u"layout");
  Bytes secret(32);
  {
    std::ifstream f(OnlyKeyFile(), std::ios::binary);
    f.read(reinterpret_cast<char*>(secret.data()), 32);
    // The stream turns false if fewer than 32 bytes could be read.
    ASSERT_TRUE(f);
  }
  const Bytes plain(40, 0x33);
  Bytes a, b;
  ASSERT_EQ(Encrypt(key, plain, a), S_OK);
  ASSERT_EQ(Encrypt(key, plain, b), S_OK);
  // Repeating a GCM nonce under one key breaks both its secrecy and its authentication, so two
  // encryptions of equal data must differ here.
  EXPECT_NE(Bytes(a.begin(), a.begin() + 12), Bytes(b.begin(), b.begin() + 12));
  // For 40 bytes of plaintext the blob has 68: nonce at 0 to 11, ciphertext at 12 to 51, tag at 52
  // to 67.
  const Bytes nonce(a.begin(), a.begin() + 12), cipher(a.begin() + 12, a.end() - 16), tag(a.end() - 16, a.end());
  // Decrypting outside NCrypt catches a layout change that NCryptEncrypt and NCryptDecrypt would
  // share and a round trip would miss.
  const auto r = kv::crypto::AesGcmDecrypt(secret, nonce, {}, cipher, tag);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, plain);
  NCryptFreeObject(key);
}

TEST_F(MachineKeys, DamagedBlobsAreBadData) {
  NCRYPT_KEY_HANDLE key = Create(u"k");
  const Bytes plain(33, 0x5C);
  Bytes blob, out;
  ASSERT_EQ(Encrypt(key, plain, blob), S_OK);
  // The blob is 33 + 28 = 61 bytes, so these offsets hit the first and last nonce byte, two
  // ciphertext bytes, and the first and last tag byte (45 and 60).
  for (std::size_t at : {std::size_t(0), std::size_t(11), std::size_t(12), std::size_t(30), blob.size() - 16,
                         blob.size() - 1}) {
    Bytes t = blob;
    t[at] ^= 0x80;
    EXPECT_EQ(Decrypt(key, t, out), NTE_BAD_DATA) << "byte " << at;
  }
  // 0 and 27 are too short for nonce and tag. 28 is the length of a valid empty message, so there
  // only the tag check can refuse it; 60 loses just the last tag byte.
  for (std::size_t len : {std::size_t(0), std::size_t(27), std::size_t(28), blob.size() - 1}) {
    EXPECT_EQ(Decrypt(key, Bytes(blob.begin(), blob.begin() + len), out), NTE_BAD_DATA) << "length " << len;
  }
  DWORD size = 0;
  // One byte short: 32 where 33 are needed. The refused call still reports 33, so a caller can
  // retry with the right size.
  out.assign(plain.size() - 1, 0);
  EXPECT_EQ(NCryptDecrypt(key, blob.data(), DWORD(blob.size()), nullptr, out.data(), DWORD(out.size()), &size, 0),
            NTE_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, plain.size());
  EXPECT_EQ(NCryptEncrypt(key, out.data(), DWORD(out.size()), nullptr, out.data(), DWORD(out.size()), &size, 0),
            NTE_BUFFER_TOO_SMALL);
  // A bad flag is refused even when only the size is asked for.
  EXPECT_EQ(NCryptEncrypt(key, out.data(), 1, nullptr, nullptr, 0, &size, 0x10000), NTE_BAD_FLAGS);
  NCryptFreeObject(key);
}

TEST_F(MachineKeys, MissingKeyAndOtherStores) {
  NCRYPT_KEY_HANDLE key = 0;
  EXPECT_EQ(Open(u"nobody made me", key), NTE_BAD_KEYSET);
  NCryptFreeObject(Create(u"here"));
  ASSERT_EQ(Open(u"here", key), S_OK);
  NCryptFreeObject(key);
  EXPECT_EQ(Open(u"HERE", key), NTE_BAD_KEYSET) << "names are exact";

  // The store is read again at each provider open.
  const fs::path other = root_ / "other";
  setenv("KORVANE_KEYSTORE", other.c_str(), 1);
  NCRYPT_PROV_HANDLE prov2 = 0;
  ASSERT_EQ(NCryptOpenStorageProvider(&prov2, nullptr, 0), S_OK);
  EXPECT_EQ(NCryptOpenKey(prov2, &key, u"here", 0, kMachine), NTE_BAD_KEYSET);
  NCryptFreeObject(prov2);
}

TEST_F(MachineKeys, NamesNeverBecomePaths) {
  const std::vector<std::u16string> names = {u"../x", u"../../../../etc/passwd", u"/abs", u"a/b", u".", u"..",
                                             u"name\u00e9\U0001F511"};
  for (const auto& name : names) NCryptFreeObject(Create(name.c_str()));
  // Nothing outside the store, and every file in it named by a hash.
  EXPECT_EQ(Entries(root_), std::vector<std::string>{"a"});
  EXPECT_EQ(Entries(root_ / "a"), std::vector<std::string>{"keys"});
  const auto files = Entries(store_);
  // Equal counts show that no two names ended up in the same file.
  EXPECT_EQ(files.size(), names.size());
  for (const auto& f : files) {
    EXPECT_EQ(f.size(), 68u) << f;
    EXPECT_EQ(f.find_first_not_of("0123456789abcdef"), 64u) << f;
    EXPECT_EQ(f.substr(64), ".key");
  }
  for (const auto& name : names) {
    NCRYPT_KEY_HANDLE key = 0;
    EXPECT_EQ(Open(name.c_str(), key), S_OK);
    NCryptFreeObject(key);
  }
  NCRYPT_KEY_HANDLE key = 0;
  // A high surrogate with no low one after it is not valid UTF-16, unlike the proper pair that
  // U+1F511 forms in the list above.
  const char16_t loneSurrogate[] = {u'k', char16_t(0xD800), 0};
  EXPECT_EQ(Open(loneSurrogate, key), NTE_INVALID_PARAMETER);
  EXPECT_EQ(Open(u"", key), NTE_INVALID_PARAMETER);
}

TEST_F(MachineKeys, UnsafeOrDamagedKeyFilesAreRefused) {
  NCryptFreeObject(Create(u"victim"));
  const fs::path file = OnlyKeyFile();
  NCRYPT_KEY_HANDLE key = 0;

  // One read bit for the group, then one for others, is enough to refuse the key. Opening it again
  // at 0600 shows that the mode alone was the reason.
  chmod(file.c_str(), 0640);
  EXPECT_EQ(Open(u"victim", key), NTE_PERM);
  chmod(file.c_str(), 0604);
  EXPECT_EQ(Open(u"victim", key), NTE_PERM);
  chmod(file.c_str(), 0600);
  ASSERT_EQ(Open(u"victim", key), S_OK);
  NCryptFreeObject(key);

  // The length must be exactly 32; a longer file is not cut to fit. The mode is still 0600, so
  // only the length can be at fault.
  fs::resize_file(file, 31);
  EXPECT_EQ(Open(u"victim", key), NTE_BAD_KEY);
  fs::resize_file(file, 33);
  EXPECT_EQ(Open(u"victim", key), NTE_BAD_KEY);

  // A link in place of the key file is not followed, even to a well-formed key.
  const fs::path elsewhere = root_ / "elsewhere";
  {
    std::ofstream(elsewhere, std::ios::binary) << std::string(32, 'k');
  }
  // With content and mode both acceptable, the link itself is the only thing left to refuse.
  chmod(elsewhere.c_str(), 0600);
  fs::remove(file);
  fs::create_symlink(elsewhere, file);
  EXPECT_EQ(Open(u"victim", key), NTE_PERM);
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(Open(u"victim", key), NTE_BAD_KEY);
}

TEST_F(MachineKeys, ExistingKeysAndDeletion) {
  NCRYPT_KEY_HANDLE first = Create(u"dup");
  Bytes blob, out;
  ASSERT_EQ(Encrypt(first, {1, 2, 3}, blob), S_OK);
  NCryptFreeObject(first);

  NCRYPT_KEY_HANDLE key = 0;
  // A duplicate name is refused at creation already, before any finalize.
  EXPECT_EQ(NCryptCreatePersistedKey(prov_, &key, NCRYPT_AES_ALGORITHM, u"dup", 0, kMachine), NTE_EXISTS);
  NCRYPT_KEY_HANDLE replaced = Create(u"dup", kMachine | NCRYPT_OVERWRITE_KEY_FLAG);
  EXPECT_EQ(Decrypt(replaced, blob, out), NTE_BAD_DATA) << "a new key, not the old one";
  NCryptFreeObject(replaced);
  EXPECT_EQ(Entries(store_).size(), 1u) << "no temporary files left behind";

  ASSERT_EQ(Open(u"dup", key), S_OK);
  ASSERT_EQ(NCryptDeleteKey(key, 0), S_OK);
  EXPECT_EQ(NCryptFreeObject(key), NTE_INVALID_HANDLE) << "delete frees the handle";
  EXPECT_TRUE(Entries(store_).empty());
  EXPECT_EQ(Open(u"dup", key), NTE_BAD_KEYSET);
}

TEST_F(MachineKeys, PropertiesAndStates) {
  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(NCryptCreatePersistedKey(prov_, &key, NCRYPT_AES_ALGORITHM, u"props", 0, kMachine), S_OK);
  Bytes out;
  // Create would have finalized the key, so this test makes the two calls itself.
  EXPECT_EQ(Encrypt(key, {1}, out), NTE_BAD_KEY_STATE) << "not finalized yet";
  ASSERT_EQ(NCryptFinalizeKey(key, 0), S_OK);
  EXPECT_EQ(NCryptFinalizeKey(key, 0), NTE_BAD_KEY_STATE);

  DWORD block = 0, size = 0;
  ASSERT_EQ(NCryptGetProperty(key, NCRYPT_BLOCK_LENGTH_PROPERTY, reinterpret_cast<PBYTE>(&block), sizeof block, &size, 0),
            S_OK);
  EXPECT_EQ(block, 16u);
  EXPECT_EQ(size, sizeof(DWORD));
  ASSERT_EQ(NCryptGetProperty(key, NCRYPT_ALGORITHM_PROPERTY, nullptr, 0, &size, 0), S_OK);
  EXPECT_EQ(size, 8u);  // u"AES" and its terminator
  char16_t alg[4] = {};
  // 6 bytes would hold the three letters but not the terminator; the call refuses instead of
  // returning an unterminated string.
  EXPECT_EQ(NCryptGetProperty(key, NCRYPT_ALGORITHM_PROPERTY, reinterpret_cast<PBYTE>(alg), 6, &size, 0),
            NTE_BUFFER_TOO_SMALL);
  ASSERT_EQ(NCryptGetProperty(key, NCRYPT_ALGORITHM_PROPERTY, reinterpret_cast<PBYTE>(alg), sizeof alg, &size, 0), S_OK);
  EXPECT_EQ(std::u16string(alg), u"AES");
  EXPECT_EQ(NCryptGetProperty(key, u"Export Policy", nullptr, 0, &size, 0), NTE_NOT_SUPPORTED);
  NCryptFreeObject(key);
}

// RSA keys exist in memory only and take one OAEP block per call.
TEST_F(MachineKeys, RsaKeysInMemory) {
  NCRYPT_KEY_HANDLE key = 0;
  EXPECT_EQ(NCryptCreatePersistedKey(prov_, &key, NCRYPT_RSA_ALGORITHM, u"named", 0, kMachine), NTE_NOT_SUPPORTED);
  ASSERT_EQ(NCryptCreatePersistedKey(prov_, &key, NCRYPT_RSA_ALGORITHM, nullptr, 0, 0), S_OK);
  ASSERT_EQ(NCryptFinalizeKey(key, 0), S_OK);
  EXPECT_TRUE(Entries(store_).empty()) << "nothing reaches the key store";
  DWORD block = 0, size = 0;
  ASSERT_EQ(NCryptGetProperty(key, NCRYPT_BLOCK_LENGTH_PROPERTY, reinterpret_cast<PBYTE>(&block), sizeof block, &size, 0),
            S_OK);
  EXPECT_EQ(block, 256u);

  BCRYPT_OAEP_PADDING_INFO sha256{BCRYPT_SHA256_ALGORITHM, nullptr, 0};
  // OAEP with a 32-byte digest leaves 256 - 2 * 32 - 2 = 190 bytes for the message in a 256-byte
  // block. tooLong, at 191, is the first size that must fail.
  Bytes plain(256 - 2 * 32 - 2, 0x41), cipher(256), back(256);
  EXPECT_EQ(NCryptEncrypt(key, plain.data(), DWORD(plain.size()), nullptr, cipher.data(), 256, &size, 0),
            NTE_INVALID_PARAMETER) << "no padding information";
  Bytes tooLong(plain.size() + 1, 0x41);
  EXPECT_EQ(NCryptEncrypt(key, tooLong.data(), DWORD(tooLong.size()), &sha256, cipher.data(), 256, &size,
                          NCRYPT_PAD_OAEP_FLAG),
            NTE_INVALID_PARAMETER);
  ASSERT_EQ(NCryptEncrypt(key, plain.data(), DWORD(plain.size()), &sha256, cipher.data(), 256, &size,
                          NCRYPT_PAD_OAEP_FLAG),
            S_OK);
  EXPECT_EQ(size, 256u);
  BCRYPT_OAEP_PADDING_INFO sha1{BCRYPT_SHA1_ALGORITHM, nullptr, 0};
  EXPECT_EQ(NCryptDecrypt(key, cipher.data(), 256, &sha1, back.data(), 256, &size, NCRYPT_PAD_OAEP_FLAG), NTE_BAD_DATA)
      << "another digest does not open it";
  EXPECT_EQ(NCryptDecrypt(key, cipher.data(), 255, &sha256, back.data(), 256, &size, NCRYPT_PAD_OAEP_FLAG), NTE_BAD_DATA);
  ASSERT_EQ(NCryptDecrypt(key, cipher.data(), 256, &sha256, back.data(), 256, &size, NCRYPT_PAD_OAEP_FLAG), S_OK);
  // back was given a full block; size now holds the 190 bytes recovered.
  back.resize(size);
  EXPECT_EQ(back, plain);
  NCryptFreeObject(key);
}

TEST_F(MachineKeys, ProviderAndArgumentRefusals) {
  NCRYPT_PROV_HANDLE p = 0;
  EXPECT_EQ(NCryptOpenStorageProvider(&p, u"Microsoft Smart Card Key Storage Provider", 0), NTE_BAD_PROVIDER);
  NCRYPT_KEY_HANDLE key = 0;
  EXPECT_EQ(NCryptCreatePersistedKey(prov_, &key, u"RSA", u"r", 0, kMachine), NTE_NOT_SUPPORTED);
  EXPECT_EQ(NCryptOpenKey(prov_, &key, u"x", 0, 0x1000), NTE_BAD_FLAGS);
  EXPECT_EQ(NCryptOpenKey(key, &key, u"x", 0, 0), NTE_INVALID_HANDLE);
  // SetUp has already opened a provider, so this also shows that opening one does not create the
  // folder.
  EXPECT_FALSE(fs::exists(store_)) << "nothing written by refused calls";

  // A key without a name lives only in memory.
  ASSERT_EQ(NCryptCreatePersistedKey(prov_, &key, NCRYPT_AES_ALGORITHM, nullptr, 0, 0), S_OK);
  ASSERT_EQ(NCryptFinalizeKey(key, 0), S_OK);
  Bytes blob, back;
  ASSERT_EQ(Encrypt(key, {9, 9}, blob), S_OK);
  ASSERT_EQ(Decrypt(key, blob, back), S_OK);
  EXPECT_EQ(back, (Bytes{9, 9}));
  NCryptFreeObject(key);
  EXPECT_FALSE(fs::exists(store_));
}

}  // namespace
