// The Base64 "Data" of another site's document, decoded by the same call the document-store file
// system makes, its length given: the decoded size it reports first is what it then writes, a NUL
// ends the text only where nothing but NULs follow, and what it decodes is encoded and decoded
// again to the same bytes. Each input byte is one UTF-16 unit of the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Fuzz.h"
#include "Win/Crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 1u << 20) return 0;  // a length of 0 means "up to the NUL" instead
  const std::u16string text(data, data + size);
  DWORD needed = 0;
  const BOOL sized = CryptStringToBinaryW(text.c_str(), DWORD(size), CRYPT_STRING_BASE64, nullptr, &needed, nullptr,
                                          nullptr);
  std::vector<BYTE> out(needed ? needed : 1);
  DWORD written = needed;
  const BOOL decoded = CryptStringToBinaryW(text.c_str(), DWORD(size), CRYPT_STRING_BASE64, out.data(), &written,
                                            nullptr, nullptr);
  KV_FUZZ_CHECK(sized == decoded, "sizing and decoding disagree on the text");
  if (!decoded) return 0;
  KV_FUZZ_CHECK(written == needed, "decoded another size than it reported");
  out.resize(written);

  const std::size_t nul = text.find(u'\0');
  if (nul != std::u16string::npos)
    KV_FUZZ_CHECK(text.find_first_not_of(u'\0', nul) == std::u16string::npos, "text after a NUL was taken");

  // Encoded again and decoded: the same bytes.
  DWORD chars = 0;
  KV_FUZZ_CHECK(CryptBinaryToStringW(out.data(), DWORD(out.size()), CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, nullptr,
                                     &chars),
                "no size for the encoding");
  std::u16string encoded(chars, u'\0');
  KV_FUZZ_CHECK(CryptBinaryToStringW(out.data(), DWORD(out.size()), CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF,
                                     encoded.data(), &chars),
                "no encoding");
  encoded.resize(chars);
  DWORD again = 0;
  KV_FUZZ_CHECK(!out.empty() || encoded.empty(), "nothing encoded as something");
  if (encoded.empty()) return 0;
  std::vector<BYTE> back(out.size() + 1);
  again = DWORD(back.size());
  KV_FUZZ_CHECK(CryptStringToBinaryW(encoded.c_str(), DWORD(encoded.size()), CRYPT_STRING_BASE64, back.data(), &again,
                                     nullptr, nullptr),
                "its own encoding refused");
  back.resize(again);
  KV_FUZZ_CHECK(back == out, "encoded and decoded again to other bytes");
  return 0;
}
