#include "ListingFilter.h"

namespace cloud {

namespace {

bool IsHexDigit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Every "-" opens a group and every other character must be a hex digit, so the objects of another
// file whose name merely starts with the prefix ("F.old-0-1-1", or "F-1-0-1-1" of a file named
// "F-1") are never taken for versions of this one.
bool HasExactGroups(std::u16string_view rest, std::uint32_t groups) {
  if (rest.empty() || rest.front() != u'-') return false;
  std::uint32_t used = 0;
  for (char16_t c : rest) {
    if (c == u'-') {
      if (used == groups) return false;
      ++used;
    } else if (!IsHexDigit(c)) {
      return false;
    }
  }
  return used == groups;
}

}  // namespace

bool PassesNameFilter(const CString& name, const CString& prefix, std::uint32_t groups, std::uint32_t format) {
  if (!name.View().starts_with(prefix.View())) return false;
  if (groups == 0) return true;
  const std::u16string_view rest = name.View().substr(prefix.View().size());
  return format == 1 ? HasExactGroups(rest, groups) : rest.empty();
}

}  // namespace cloud
