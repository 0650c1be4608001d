// The secret reader's blocks and layers, checked against blocks written out by hand from the
// command's layout and ciphertexts made with another AES implementation (openssl enc
// -aes-128-cbc, zero IV). The round trip through kvhost is in kvhost's own tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "LibService/EncryptedSecret.h"
#include "Win/NtStatus.h"
#include "Win/Registry.h"

namespace {

std::vector<std::uint8_t> Hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

const svc::SecretKey kKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The reply block: u32 little-endian length n, then the ciphertext, zero-filled to 268 bytes.
std::vector<std::uint8_t> Reply(std::uint32_t n, const std::string& cipherHex) {
  std::vector<std::uint8_t> block(svc::SecretReplySize, 0);
  block[0] = std::uint8_t(n);
  block[1] = std::uint8_t(n >> 8);
  block[2] = std::uint8_t(n >> 16);
  block[3] = std::uint8_t(n >> 24);
  const auto cipher = Hex(cipherHex);
  std::copy(cipher.begin(), cipher.end(), block.begin() + 4);
  return block;
}

class Secret : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = (std::filesystem::temp_directory_path() / ("secret-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(folder);
    kv::RegistrySetPath(folder + "/registry.db");
  }
  void TearDown() override {
    kv::RegistrySetPath("");
    std::filesystem::remove_all(folder);
  }
  void Setting(const char16_t* name, const char16_t* value) {
    CRegKey k;
    ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, svc::SecretKeysPath), 0);
    k.SetStringValue(name, value);
  }
  std::string folder;
};

TEST_F(Secret, RequestBlockIsTheNameInUtf16WithItsTerminatorAndZeros) {
  std::array<std::uint8_t, svc::SecretRequestSize> block;
  block.fill(0xEE);
  ASSERT_TRUE(svc::EncodeSecretRequest(CString(u"A\u00e9\\"), block).Succeeded());
  std::vector<std::uint8_t> expected(520, 0);
  // 'A' 0x0041, e-acute 0x00E9, '\' 0x005C, then the terminator and zeros.
  expected[0] = 0x41;
  expected[2] = 0xE9;
  expected[4] = 0x5C;
  EXPECT_EQ(std::vector<std::uint8_t>(block.begin(), block.end()), expected);

  // 259 characters fit with their terminator in the last unit; 260 do not.
  const CString longest(std::u16string(259, u'n'));
  ASSERT_TRUE(svc::EncodeSecretRequest(longest, block).Succeeded());
  EXPECT_EQ(block[516], 'n');
  EXPECT_EQ(block[518], 0);
  EXPECT_EQ(block[519], 0);
  CString back;
  ASSERT_TRUE(svc::DecodeSecretRequest(block.data(), block.size(), back));
  EXPECT_EQ(back, longest);
  svc::CStatus s = svc::EncodeSecretRequest(CString(std::u16string(260, u'n')), block);
  ASSERT_TRUE(s.Failed());
  EXPECT_EQ(s.GetErrorCode(), ERROR_INSUFFICIENT_BUFFER);
  // A block without a terminator names nothing.
  std::vector<std::uint8_t> full(520, 'x');
  EXPECT_FALSE(svc::DecodeSecretRequest(full.data(), full.size(), back));
}

TEST_F(Secret, ReplyBlocksDecryptToTheTextBeforeTheFirstNul) {
  struct Case {
    const char* what;
    std::uint32_t n;
    std::string cipher;
    DWORD error;  // 0: success
    std::string text;
  } cases[] = {
      // "pw" then NUL units to the block.
      {"short text", 16, "d3fd0f9fb2d6045aadc3e28c6a7bf5e5", 0, "pw"},
      {"nothing", 0, "", 0, ""},
      // The Base64 of a ciphertext under the wrap key, as an outer secret.
      {"wrapped text", 64,
       "d811c5579bce5b391bbbc80769db31c729297045c18694df71e8575ac5bedaf9"
       "307012a958b5df3f346843c88a70e7ddc7c19b76998f9a05bd632b28e7367e0f",
       0, "4mqzozihlYC0Y4TYF3w4Wg=="},
      {"other text", 32, "a29373de794ca6972d3b2516071a67c48b5416f7aeb558552e7cb0d37449f28f", 0, "not base64!"},
      // The provider's status for a length that is no whole number of blocks.
      {"not whole blocks", 17, "d3fd0f9fb2d6045aadc3e28c6a7bf5e500", DWORD(STATUS_INVALID_BUFFER_SIZE), ""},
      // The block holds no more than 264 bytes of ciphertext.
      {"longer than the block", 265, "", DWORD(STATUS_INVALID_PARAMETER), ""},
      {"length of all ones", 0xFFFFFFFFu, "", DWORD(STATUS_INVALID_PARAMETER), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto block = Reply(c.n, c.cipher);
    CString text(u"before");
    svc::CStatus s = svc::DecryptSecretReply(block.data(), block.size(), kKey, text);
    if (c.error) {
      ASSERT_TRUE(s.Failed());
      EXPECT_EQ(s.GetErrorCode(), c.error);
    } else {
      ASSERT_TRUE(s.Succeeded()) << s.GetError()->GetText().ToUtf8();
      EXPECT_EQ(text.ToUtf8(), c.text);
    }
  }
  // The reader's own encryption makes what the table's blocks are.
  std::array<std::uint8_t, svc::SecretReplySize> made;
  ASSERT_TRUE(svc::EncryptSecretReply(CString(u"pw"), kKey, made));
  EXPECT_EQ(std::vector<std::uint8_t>(made.begin(), made.end()), Reply(16, "d3fd0f9fb2d6045aadc3e28c6a7bf5e5"));
  // 128 characters fill the 256 bytes of whole blocks that fit, without a terminator; one more
  // does not fit.
  ASSERT_TRUE(svc::EncryptSecretReply(CString(std::u16string(128, u'x')), kKey, made));
  EXPECT_EQ(made[0], 0);
  EXPECT_EQ(made[1], 1);
  CString text;
  ASSERT_TRUE(svc::DecryptSecretReply(made.data(), made.size(), kKey, text).Succeeded());
  EXPECT_EQ(text, CString(std::u16string(128, u'x')));
  EXPECT_FALSE(svc::EncryptSecretReply(CString(std::u16string(129, u'x')), kKey, made));
}

TEST_F(Secret, TheInnerLayerGivesTheBase64OfItsPlainBytesOrNothing) {
  // Under the built-in wrap key, "4mqzozihlYC0Y4TYF3w4Wg==" is "inner secret" with its padding.
  struct Case {
    const char16_t* text;
    DWORD room;
    bool ok;
    const char* result;
  } cases[] = {
      {u"4mqzozihlYC0Y4TYF3w4Wg==", 24, true, "aW5uZXIgc2VjcmV0"},
      // Characters outside the alphabet are passed over.
      {u"4mqz ozih\r\nlYC0Y4TY*F3w4Wg==", 40, true, "aW5uZXIgc2VjcmV0"},
      {u"4mqzozihlYC0Y4TYF3w4Wg==", 15, false, ""},
      {u"not base64!", 11, false, ""},
      {u"", 8, false, ""},
      // Decodes to a whole block whose padding is wrong.
      {u"AAAAAAAAAAAAAAAAAAAAAA==", 24, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(CString(c.text).ToUtf8());
    std::u16string out(64, u'\0');
    DWORD length = c.room;
    EXPECT_EQ(svc::UnwrapAuthorizationKey(CString(c.text), out.data(), length), c.ok);
    if (c.ok) {
      EXPECT_EQ(CString(out.substr(0, length)).ToUtf8(), c.result);
    }
  }
  // A site's own wrap key replaces the built-in one; a malformed one unwraps nothing.
  Setting(svc::WrapKeySetting, u"000102030405060708090A0B0C0D0E0F");
  std::u16string out(64, u'\0');
  DWORD length = 24;
  EXPECT_FALSE(svc::UnwrapAuthorizationKey(CString(u"4mqzozihlYC0Y4TYF3w4Wg=="), out.data(), length));
  CString wrapped;
  ASSERT_TRUE(svc::WrapAuthorizationKey(CString(u"aW5uZXIgc2VjcmV0"), wrapped));
  length = 64;
  ASSERT_TRUE(svc::UnwrapAuthorizationKey(wrapped, out.data(), length));
  EXPECT_EQ(CString(out.substr(0, length)).ToUtf8(), "aW5uZXIgc2VjcmV0");
  Setting(svc::WrapKeySetting, u"not a key");
  length = 64;
  EXPECT_FALSE(svc::UnwrapAuthorizationKey(wrapped, out.data(), length));
}

TEST_F(Secret, KeysComeFromTheirSettings) {
  svc::SecretKey builtin, key;
  ASSERT_TRUE(svc::ReadReplyKey(builtin));
  Setting(svc::ReplyKeySetting, u"000102030405060708090a0b0c0d0e0f");
  ASSERT_TRUE(svc::ReadReplyKey(key));
  EXPECT_EQ(key, kKey);
  EXPECT_NE(builtin, kKey);
  for (const char16_t* bad : {u"00010203", u"000102030405060708090a0b0c0d0e0g", u"000102030405060708090a0b0c0d0e0f00"}) {
    Setting(svc::ReplyKeySetting, bad);
    EXPECT_FALSE(svc::ReadReplyKey(key)) << CString(bad).ToUtf8();
  }
}

}  // namespace
