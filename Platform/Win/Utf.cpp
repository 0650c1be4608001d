/*
 * Converts text between UTF-8 and UTF-16 and tests whether either form is well formed. Utf8ToUtf16
 * and IsUtf8 share DecodeUtf8, so the input that one replaces is exactly what the other rejects.
 * The conversions carry on past bad input, while the two tests stop at the first fault and accept
 * empty text.
 */
#include "Win/Utf.h"

namespace kv {

namespace {

// The scalar value of the UTF-8 sequence at p[i] and its length in bytes; 0 when the bytes there
// are not UTF-8: a stray or missing continuation byte, an overlong form, a surrogate or a value
// past U+10FFFF.
std::size_t DecodeUtf8(const unsigned char* p, std::size_t n, std::size_t i, char32_t& cp) {
  const unsigned char c = p[i];
  std::size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    cp = c & 0x1F;
    len = 2;
  } else if ((c & 0xF0) == 0xE0) {
    cp = c & 0x0F;
    len = 3;
  } else if ((c & 0xF8) == 0xF0) {
    cp = c & 0x07;
    len = 4;
  } else {
    return 0;
  }
  // Checked before the loop, so a sequence cut short by the end of the text is not read past it.
  if (i + len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i + k] & 0x3F);
  }
  // The smallest value that needs each length, indexed by len. The bytes C0 80 decode to 0 with
  // length 2, below 0x80, and are refused as overlong.
  static const char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // Enough for the whole result: no sequence yields more UTF-16 units than it has bytes.
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(p, n, i, cp);
    if (len == 0) {
      out.push_back(u'\uFFFD');
      // Only one byte is skipped, so decoding resumes at the next possible start. A truncated E2
      // 82 gives two replacement characters.
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the upper ten bits give D83D and the lower ten DE00.
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
    i += len;
  }
  return out;
}

bool IsUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  char32_t cp = 0;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len)
    if ((len = DecodeUtf8(p, s.size(), i, cp)) == 0) return false;
  return true;
}

bool IsWellFormedUtf16(std::u16string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      // Steps over the low surrogate, which would otherwise be rejected as unpaired.
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  // Only a starting size; one unit can need three bytes.
  out.reserve(s.size());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    char32_t cp = s[i];
    // The bound is tested before the next unit is read, so a high surrogate at the end counts as
    // lone.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
    }
    // The shortest form is chosen for each value, as DecodeUtf8 requires.
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace kv
