// Percent coding shared by every service's signing and addressing.
#include "Http/Http.h"

namespace http {

namespace {
// Gives -1 for anything but a hex digit, which is how PercentDecode recognises a malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string PercentEncode(std::string_view text, bool keepSlash) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, a byte above 127 would be negative and index outside hex below.
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (keepSlash && c == '/')) {
      out += char(c);
    } else {
      out += '%';
      // High nibble first: '/' is 0x2F, so it becomes "%2F" unless keepSlash is set.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%" or "%4" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int h = HexValue(text[i + 1]), l = HexValue(text[i + 2]);
      if (h >= 0 && l >= 0) {
        out += char(h * 16 + l);
        // The loop's own increment steps over the third character.
        i += 2;
        continue;
      }
    }
    // A '+' also lands here and stays a plus, not a space.
    out += text[i];
  }
  return out;
}

}  // namespace http
