// Protected registry values in a real registry file and a real key store. The stored form is built
// here layer by layer from its description (UTF-16LE text filled with zero characters to the
// block, AES-128-CBC from a zero IV without padding, then the machine key over the whole layer), not
// by the code under test.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "RegistrySecret.h"
#include "Win/Utf.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;

constexpr DWORD kMachine = NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG;
// The inner key the tests configure, so that the layout below does not depend on the built-in one.
const std::u16string kInnerHex = u"000102030405060708090a0b0c0d0e0f";
const Bytes kInner = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

Bytes Utf16Le(std::u16string_view text) {
  Bytes b;
  for (char16_t c : text) {
    b.push_back(BYTE(c));
    b.push_back(BYTE(c >> 8));
  }
  return b;
}

class ProtectedValues : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kv-secret-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("KORVANE_KEYSTORE", (root_ / "keys").c_str(), 1);
    kv::RegistrySetPath((root_ / "registry.db").string());
    ASSERT_EQ(key_.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Tessaline\\BLOBVAULT\\Storage Accounts\\a"),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    key_.Close();
    kv::RegistrySetPath("");
    unsetenv("KORVANE_KEYSTORE");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static void SetInnerKey(const std::u16string& hex) {
    CRegKey service;
    ASSERT_EQ(service.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Tessaline"), ERROR_SUCCESS);
    ASSERT_EQ(service.SetStringValue(CRegistrySecret::InnerKeySetting, hex.c_str()), ERROR_SUCCESS);
  }

  // The machine key as an administrator's tool would make it.
  static void MakeMachineKey() {
    NCRYPT_PROV_HANDLE prov = 0;
    NCRYPT_KEY_HANDLE key = 0;
    ASSERT_EQ(NCryptOpenStorageProvider(&prov, MS_KEY_STORAGE_PROVIDER, 0), S_OK);
    ASSERT_EQ(NCryptCreatePersistedKey(prov, &key, NCRYPT_AES_ALGORITHM, CRegistrySecret::MachineKeyName, 0, kMachine),
              S_OK);
    ASSERT_EQ(NCryptFinalizeKey(key, 0), S_OK);
    NCryptFreeObject(key);
    NCryptFreeObject(prov);
  }

  // Both layers through the machine key, or its inverse.
  static Bytes MachineKey(const Bytes& in, bool encrypt) {
    NCRYPT_PROV_HANDLE prov = 0;
    NCRYPT_KEY_HANDLE key = 0;
    EXPECT_EQ(NCryptOpenStorageProvider(&prov, MS_KEY_STORAGE_PROVIDER, 0), S_OK);
    EXPECT_EQ(NCryptOpenKey(prov, &key, CRegistrySecret::MachineKeyName, 0, kMachine), S_OK);
    Bytes out(in.size() + KV_MACHINE_KEY_OVERHEAD);
    DWORD size = 0;
    auto* p = const_cast<PBYTE>(in.data());
    const SECURITY_STATUS st = encrypt ? NCryptEncrypt(key, p, DWORD(in.size()), nullptr, out.data(), DWORD(out.size()), &size, 0x42)
                                       : NCryptDecrypt(key, p, DWORD(in.size()), nullptr, out.data(), DWORD(out.size()), &size, 0x42);
    EXPECT_EQ(st, S_OK);
    out.resize(size);
    NCryptFreeObject(key);
    NCryptFreeObject(prov);
    return out;
  }

  // A stored value built from the layout description: text, zero fill, inner layer, outer layer.
  static Bytes StoredForm(std::u16string_view text) {
    Bytes plain = Utf16Le(text);
    plain.resize((plain.size() + 15) / 16 * 16, 0);
    const Bytes iv(16, 0);
    auto middle = kv::crypto::AesCbcEncrypt(kInner, iv, plain, false);
    EXPECT_TRUE(middle.ok());
    return MachineKey(middle.value, true);
  }

  void Put(LPCWSTR name, const Bytes& data, DWORD type = REG_BINARY) {
    ASSERT_EQ(RegSetValueExW(key_, name, 0, type, data.data(), DWORD(data.size())), ERROR_SUCCESS);
  }

  fs::path root_;
  CRegKey key_;
};

TEST_F(ProtectedValues, ReadsTheDescribedLayoutAndWritesIt) {
  SetInnerKey(kInnerHex);
  MakeMachineKey();
  const std::u16string text = u"AccountKey==+/\u00e9\u4e2d";  // 15 characters: one zero character fills the block
  Put(u"Key", StoredForm(text));

  CRegistrySecret secret(key_);
  char16_t buffer[64];
  DWORD length = 64;
  ASSERT_EQ(secret.QuerySecret(u"Key", buffer, &length), 0u);
  EXPECT_EQ(std::u16string(buffer, length), text);
  EXPECT_EQ(buffer[length], 0);

  // The writer's value peels back to the same layers.
  ASSERT_EQ(secret.SetSecret(u"Written", text.data(), DWORD(text.size())), 0u);
  std::vector<BYTE> stored;
  DWORD type = 0;
  ASSERT_EQ(kv::RegQueryValueBytes(key_, u"Written", &type, &stored), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(stored.size(), 32u + KV_MACHINE_KEY_OVERHEAD);
  auto plain = kv::crypto::AesCbcDecrypt(kInner, Bytes(16, 0), MachineKey(stored, false), false);
  ASSERT_TRUE(plain.ok());
  Bytes expected = Utf16Le(text);
  expected.resize(32, 0);
  EXPECT_EQ(plain.value, expected);
}

// The zero characters that fill the last block are not part of the text: lengths and the buffer
// check count only what the writer stored.
TEST_F(ProtectedValues, LengthsAndBuffers) {
  SetInnerKey(kInnerHex);
  MakeMachineKey();
  const std::u16string thirtyTwo(32, u'k');
  const std::u16string thirteen = u"sig=a+b%2Fc==";
  Put(u"Full", StoredForm(thirtyTwo));
  Put(u"Short", StoredForm(thirteen));
  struct Case {
    const char16_t* name;
    DWORD room;  // 0: no buffer
    DWORD code;
    DWORD length;
    bool terminated;
  } cases[] = {
      {u"Full", 0, 0, 32, false},   {u"Full", 32, 0, 32, false},  {u"Full", 33, 0, 32, true},
      {u"Full", 31, 111, 0, false}, {u"Short", 0, 0, 13, false},  {u"Short", 13, 0, 13, false},
      {u"Short", 14, 0, 13, true},  {u"Short", 12, 111, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kv::Utf16ToUtf8(c.name) + " room " + std::to_string(c.room));
    CRegistrySecret secret(key_);
    std::u16string buffer(40, u'#');
    DWORD length = c.room;
    EXPECT_EQ(secret.QuerySecret(c.name, c.room ? buffer.data() : nullptr, &length), c.code);
    EXPECT_EQ(length, c.length);
    if (c.room && c.code == 0) {
      EXPECT_EQ(buffer.substr(0, length), std::u16string(c.name[0] == u'F' ? thirtyTwo : thirteen));
      EXPECT_EQ(buffer[length], c.terminated ? u'\0' : u'#');
    }
  }
}

TEST_F(ProtectedValues, FailuresAsCodes) {
  SetInnerKey(kInnerHex);
  Put(u"Text", Utf16Le(std::u16string(u"plain\0", 6)), REG_SZ);
  Put(u"Empty", {});
  Put(u"Sealed", Bytes(48, 0x5A));
  const DWORD badData = DWORD(NTE_BAD_DATA) & 0xFFFF;
  struct Case {
    const char16_t* name;
    bool machineKey;
    DWORD code;
  } cases[] = {
      {u"Text", false, ERROR_INVALID_DATA},
      {u"Missing", false, ERROR_FILE_NOT_FOUND},
      {u"Empty", false, 0},
      // Without the machine key the outer layer cannot be removed; the value is not treated as empty.
      {u"Sealed", false, DWORD(NTE_INVALID_HANDLE) & 0xFFFF},
      {u"Empty", true, 0},
      {u"Sealed", true, badData},
  };
  for (const Case& c : cases) {
    if (c.machineKey && !fs::exists(root_ / "keys")) MakeMachineKey();
    SCOPED_TRACE(kv::Utf16ToUtf8(c.name) + (c.machineKey ? " with key" : " without key"));
    CRegistrySecret secret(key_);
    char16_t buffer[8];
    DWORD length = 8;
    EXPECT_EQ(secret.QuerySecret(c.name, buffer, &length), c.code);
    EXPECT_EQ(length, 0u);
  }
}

TEST_F(ProtectedValues, ValuePathCreatesItsSubkeys) {
  MakeMachineKey();
  const std::u16string text = u"secret";
  {
    CRegistrySecret writer;
    ASSERT_EQ(writer.Create(key_, u"Vault"), ERROR_SUCCESS);
    ASSERT_EQ(writer.SetSecret(u"ClientSecret", text.data(), DWORD(text.size())), 0u);
  }
  CRegistrySecret secret(key_);
  char16_t buffer[16];
  for (const char16_t* path : {u"Vault\\ClientSecret", u"Vault/ClientSecret"}) {
    DWORD length = 16;
    EXPECT_EQ(secret.QuerySecret(path, buffer, &length), 0u);
    EXPECT_EQ(std::u16string(buffer, length), text);
  }
  DWORD length = 16;
  EXPECT_EQ(secret.QuerySecret(u"New\\Deeper\\Value", buffer, &length), DWORD(ERROR_FILE_NOT_FOUND));
  CRegKey created;
  EXPECT_EQ(created.Open(key_, u"New\\Deeper", KEY_READ), ERROR_SUCCESS);
}

TEST_F(ProtectedValues, InnerKeySetting) {
  MakeMachineKey();
  const std::u16string text = u"AccountKey";
  {
    // Written and read with the built-in key: no setting anywhere.
    CRegistrySecret writer(key_);
    ASSERT_EQ(writer.SetSecret(u"Default", text.data(), DWORD(text.size())), 0u);
    char16_t buffer[16];
    DWORD length = 16;
    ASSERT_EQ(writer.QuerySecret(u"Default", buffer, &length), 0u);
    EXPECT_EQ(std::u16string(buffer, length), text);
  }
  for (const std::u16string bad : {u"00", u"zz0102030405060708090a0b0c0d0e0f"}) {
    SetInnerKey(bad);
    CRegistrySecret secret(key_);
    DWORD length = 0;
    EXPECT_EQ(secret.QuerySecret(u"Default", nullptr, &length), DWORD(ERROR_INVALID_DATA));
    EXPECT_EQ(secret.SetSecret(u"Other", text.data(), DWORD(text.size())), DWORD(ERROR_INVALID_DATA));
  }
}

TEST_F(ProtectedValues, StatusFormAndMissingMachineKey) {
  SetInnerKey(kInnerHex);
  Put(u"Text", Utf16Le(u"plain"), REG_SZ);
  Put(u"Sealed", Bytes(48, 0x5A));
  CRegistrySecret secret(key_);
  char16_t buffer[8] = {u'#', u'#'};
  DWORD length = 8;
  // No machine key: nothing can be read, and that is success with nothing in the buffer.
  CStatus status = secret.ReadProtectedValue(u"Sealed", buffer, &length);
  EXPECT_TRUE(status.Succeeded());
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(buffer[0], u'#');

  MakeMachineKey();
  Put(u"Long", StoredForm(u"0123456789"));
  struct Case {
    const char16_t* name;
    CError::Kind kind;
    DWORD code;
  } cases[] = {
      {u"Text", CError::Kind::OsError, ERROR_INVALID_DATA},
      {u"Missing", CError::Kind::OsError, ERROR_FILE_NOT_FOUND},
      {u"Long", CError::Kind::OsError, ERROR_BUFFER_OVERFLOW},
      {u"Sealed", CError::Kind::HResult, DWORD(NTE_BAD_DATA)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kv::Utf16ToUtf8(c.name));
    length = 8;
    CStatus failed = secret.ReadProtectedValue(c.name, buffer, &length);
    ASSERT_TRUE(failed.Failed());
    EXPECT_EQ(failed.GetError()->GetKind(), c.kind);
    EXPECT_EQ(failed.GetErrorCode(), c.code);
    EXPECT_STREQ(failed.GetError()->GetFile(), "RegistrySecret");
    failed.Discard();
  }
}

#ifdef KVREG_PATH
// The administrator's way in: the text comes on standard input, never on the command line.
TEST_F(ProtectedValues, KvregWritesAProtectedValue) {
  const std::string command = "printf '%s\\n' 'Key+With/Odd=Chars' | KORVANE_REGISTRY='" +
                              (root_ / "registry.db").string() + "' " KVREG_PATH
                              " protect 'HKLM\\Software\\Korvane\\Tessaline\\BLOBVAULT\\Storage Accounts\\a' Secret";
  ASSERT_EQ(std::system(command.c_str()), 0);
  CRegistrySecret secret(key_);
  char16_t buffer[32];
  DWORD length = 32;
  ASSERT_EQ(secret.QuerySecret(u"Secret", buffer, &length), 0u);
  EXPECT_EQ(std::u16string(buffer, length), u"Key+With/Odd=Chars");
}
#endif

}  // namespace

namespace {

// The engine for RSA machine keys, driven directly: this platform's own machine key is AES.
// One key for the suite: making an RSA key is the slow part.
class RsaEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(NCryptOpenStorageProvider(&prov_, MS_KEY_STORAGE_PROVIDER, 0), S_OK);
    ASSERT_EQ(NCryptCreatePersistedKey(prov_, &key_, NCRYPT_RSA_ALGORITHM, nullptr, 0, 0), S_OK);
    ASSERT_EQ(NCryptFinalizeKey(key_, 0), S_OK);
  }
  static void TearDownTestSuite() {
    if (key_) NCryptFreeObject(key_);
    if (prov_) NCryptFreeObject(prov_);
    key_ = prov_ = 0;
  }
  static inline NCRYPT_PROV_HANDLE prov_ = 0;
  static inline NCRYPT_KEY_HANDLE key_ = 0;
  CRegistrySecret::CRSAEncryptionEngine engine_;
};

TEST_F(RsaEngine, OneBlockPerHalfBlockPieceAndBack) {
  // 2048-bit key: blocks of 256 bytes, pieces of 128; 300 bytes are two whole pieces and a short one.
  for (std::size_t size : {std::size_t(16), std::size_t(128), std::size_t(300)}) {
    SCOPED_TRACE(size);
    Bytes middle(size);
    for (std::size_t i = 0; i < size; ++i) middle[i] = BYTE(i * 7 + 1);
    Bytes outer;
    ASSERT_EQ(engine_.Encrypt(key_, middle.data(), DWORD(size), outer), 0u);
    EXPECT_EQ(outer.size(), (size + 127) / 128 * 256);
    Bytes back;
    ASSERT_EQ(engine_.Decrypt(key_, outer.data(), DWORD(outer.size()), back), 0u);
    EXPECT_EQ(back, middle);

    // Each block is OAEP with SHA-1 on its own: the first one opens alone with those parameters.
    BCRYPT_OAEP_PADDING_INFO sha1{BCRYPT_SHA1_ALGORITHM, nullptr, 0};
    Bytes first(256);
    DWORD got = 0;
    ASSERT_EQ(NCryptDecrypt(key_, outer.data(), 256, &sha1, first.data(), 256, &got, NCRYPT_PAD_OAEP_FLAG), S_OK);
    first.resize(got);
    EXPECT_EQ(first, Bytes(middle.begin(), middle.begin() + std::min<std::size_t>(size, 128)));
  }
}

TEST_F(RsaEngine, RefusesWhatItCannotHaveWritten) {
  Bytes middle(200, 0x33), outer;
  ASSERT_EQ(engine_.Encrypt(key_, middle.data(), DWORD(middle.size()), outer), 0u);
  const DWORD badData = DWORD(NTE_BAD_DATA) & 0xFFFF;
  // A partial last block is refused before anything is decrypted; the stored bytes are copied into
  // a buffer of exactly their length so that a read past them would be seen by the sanitizers.
  for (std::size_t size : {outer.size() - 1, outer.size() + 1, std::size_t(100)}) {
    SCOPED_TRACE(size);
    Bytes stored(outer.begin(), outer.begin() + std::min(size, outer.size()));
    stored.resize(size, 0);
    Bytes back;
    EXPECT_EQ(engine_.Decrypt(key_, stored.data(), DWORD(stored.size()), back), badData);
  }
  Bytes tampered = outer;
  tampered[300] ^= 1;
  Bytes back;
  EXPECT_EQ(engine_.Decrypt(key_, tampered.data(), DWORD(tampered.size()), back), badData);
}

}  // namespace
