// UTF-8 <-> UTF-16 at the boundaries where text leaves or enters the system (files, sockets,
// SQLite, libraries that speak UTF-8).
#pragma once

#include <string>
#include <string_view>

#include "Win/WinTypes.h"

namespace kv {

// Invalid sequences become U+FFFD rather than failing: text from outside must never stop a
// conversion half-way.
KVWIN_API std::u16string Utf8ToUtf16(std::string_view s);
KVWIN_API std::string Utf16ToUtf8(std::u16string_view s);

// True when s is UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing past
// U+10FFFF. Any other bytes would not come back as the same text from a UTF-16 round trip.
KVWIN_API bool IsUtf8(std::string_view s);

// True when every surrogate is paired: only such text has an exact UTF-8 form, so a name with a
// lone surrogate would otherwise fold onto U+FFFD and collide with another name.
KVWIN_API bool IsWellFormedUtf16(std::u16string_view s);

// Length of a zero-terminated UTF-16 text (wcslen).
inline std::size_t WcsLen(const char16_t* s) {
  std::size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

}  // namespace kv
