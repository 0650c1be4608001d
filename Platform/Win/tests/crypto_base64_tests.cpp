// Base64: RFC 4648 §10 answers, the CRYPT32 line and size rules, and the strict decoder's refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Win/Crypto.h"
#include "Win/LastError.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::u16string Wide(std::string_view s) { return std::u16string(s.begin(), s.end()); }

struct Rfc4648Case {
  const char* plain;
  const char* text;
};

const Rfc4648Case kRfc4648[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

std::u16string ToStringW(const Bytes& b, DWORD flags) {
  DWORD n = 0;
  EXPECT_TRUE(CryptBinaryToStringW(b.data(), DWORD(b.size()), flags, nullptr, &n));
  std::u16string s(n, u'#');
  DWORD m = n;
  EXPECT_TRUE(CryptBinaryToStringW(b.data(), DWORD(b.size()), flags, s.data(), &m));
  EXPECT_EQ(m + 1, n) << "size query counts the terminator, the result does not";
  EXPECT_EQ(s[m], u'\0');
  s.resize(m);
  return s;
}

bool FromStringW(const std::u16string& s, Bytes& out) {
  DWORD n = 0;
  if (!CryptStringToBinaryW(s.c_str(), DWORD(s.size()), CRYPT_STRING_BASE64, nullptr, &n, nullptr, nullptr)) return false;
  out.assign(n, 0);
  DWORD skip = 99, fmt = 99;
  if (!CryptStringToBinaryW(s.c_str(), DWORD(s.size()), CRYPT_STRING_BASE64, out.data(), &n, &skip, &fmt)) return false;
  EXPECT_EQ(skip, 0u);
  EXPECT_EQ(fmt, CRYPT_STRING_BASE64);
  out.resize(n);
  return true;
}

TEST(CryptoBase64, Rfc4648Vectors) {
  for (const auto& c : kRfc4648) {
    SCOPED_TRACE(c.plain);
    const Bytes plain = Ascii(c.plain);
    EXPECT_EQ(kv::Base64Encode(plain), c.text);
    Bytes back{0xFF};
    ASSERT_TRUE(kv::Base64Decode(c.text, back));
    EXPECT_EQ(back, plain);

    EXPECT_EQ(ToStringW(plain, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF), Wide(c.text));
    ASSERT_TRUE(FromStringW(Wide(c.text), back));
    EXPECT_EQ(back, plain);
  }
}

// Without NOCRLF, lines of 64 characters each ended by CR LF, the last one as well.
TEST(CryptoBase64, LinesAsCrypt32WritesThem) {
  for (std::size_t n : {std::size_t(3), std::size_t(48), std::size_t(49), std::size_t(100), std::size_t(144)}) {
    SCOPED_TRACE(n);
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = std::uint8_t(i * 37 + 11);
    const std::u16string flat = Wide(kv::Base64Encode(data));
    std::u16string crlf, lf;
    for (std::size_t i = 0; i < flat.size(); i += 64) {
      crlf += flat.substr(i, 64) + u"\r\n";
      lf += flat.substr(i, 64) + u"\n";
    }
    EXPECT_EQ(ToStringW(data, CRYPT_STRING_BASE64), crlf);
    EXPECT_EQ(ToStringW(data, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCR), lf);
    Bytes back;
    ASSERT_TRUE(FromStringW(crlf, back));
    EXPECT_EQ(back, data);
    ASSERT_TRUE(FromStringW(lf, back));
    EXPECT_EQ(back, data);
  }
}

TEST(CryptoBase64, Crypt32SizesAndArguments) {
  const Bytes data = Ascii("foobar");
  char16_t buf[16];
  DWORD n = 8;  // needs 9 with the terminator
  EXPECT_FALSE(CryptBinaryToStringW(data.data(), 6, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, buf, &n));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(n, 9u);
  n = 16;
  EXPECT_FALSE(CryptBinaryToStringW(data.data(), 6, 0x4 /* hex */, buf, &n));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(CryptBinaryToStringW(data.data(), 6, CRYPT_STRING_BASE64, buf, nullptr));

  BYTE out[8];
  DWORD cb = 5;
  EXPECT_FALSE(CryptStringToBinaryW(u"Zm9vYmFy", 0, CRYPT_STRING_BASE64, out, &cb, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 6u);
  cb = sizeof out;
  EXPECT_FALSE(CryptStringToBinaryW(u"Zm9v!", 0, CRYPT_STRING_BASE64, out, &cb, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  cb = sizeof out;
  ASSERT_TRUE(CryptStringToBinaryW(u"Zm9vYmFyXYZ", 8, CRYPT_STRING_BASE64, out, &cb, nullptr, nullptr))
      << "a count limits the text";
  EXPECT_EQ(Bytes(out, out + cb), data);
  cb = sizeof out;
  EXPECT_FALSE(CryptStringToBinaryW(u"Zm9v", 0, 0x4, out, &cb, nullptr, nullptr));
}

TEST(CryptoBase64, StrictRefusals) {
  const char* bad[] = {
      "Zg",          // not a multiple of 4
      "Zg=",         // padding cut short
      "Zm9vY",       // stray character
      "Zh==",        // trailing bits not zero
      "Zm9=",        // trailing bits not zero
      "Zg==Zg==",    // padding in the middle
      "Z===",        // three pads
      "====",        // nothing but pads
      "Zm9v====",    // a quantum of pads
      "Zm-v",        // URL alphabet is another encoding
      "Zm_v",
      "Zm8 ",        // white space
      "Zm\r\n8=",    // even CR LF, for the strict helper
      "Zm9v\x80\x80\x80\x80",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Bytes out{1, 2, 3};
    EXPECT_FALSE(kv::Base64Decode(text, out));
    EXPECT_TRUE(out.empty());
  }
  Bytes out{1};
  EXPECT_FALSE(kv::Base64Decode(std::string_view("Zm9v\0Zm9v", 9), out));

  // CRYPT32 form: CR and LF are skipped, anything else stays refused.
  ASSERT_TRUE(FromStringW(u"Zm\r\n8=", out));
  EXPECT_EQ(out, Ascii("fo"));
  for (const std::u16string& text : {std::u16string(u"Zm8 "), std::u16string(u"Zm8\t="), std::u16string(u"Zh=="),
                                     std::u16string(u"Zm9\u0176")}) {
    EXPECT_FALSE(FromStringW(text, out)) << std::string(text.begin(), text.end());
  }
  // With a length given, text after a NUL is not dropped unseen; NULs alone after the text are
  // the terminator a caller counted in.
  EXPECT_FALSE(FromStringW(std::u16string(u"QUJD\0!!!", 8), out));
  EXPECT_FALSE(FromStringW(std::u16string(u"QUJD\0QUJD", 9), out));
  ASSERT_TRUE(FromStringW(std::u16string(u"QUJD\0\0", 6), out));
  EXPECT_EQ(out, Ascii("ABC"));
}

}  // namespace
