#include "ObjectNames.h"

namespace cloud {

CString WithoutFirstPathElement(const CString& name) {
  const int sep = name.FindOneOf(u"\\/");
  return sep < 0 ? name : name.Mid(sep + 1);
}

bool IsPlainRelativePath(const CString& path) {
  const int length = path.GetLength();
  if (length == 0) return false;
  int start = 0;
  for (int i = 0; i <= length; ++i) {
    if (i < length && path[i] != u'/' && path[i] != u'\\') continue;
    const int n = i - start;
    if (n == 0) return false;
    if (path[start] == u'.' && (n == 1 || (n == 2 && path[start + 1] == u'.'))) return false;
    start = i + 1;
  }
  return true;
}

bool SplitVersionedName(const CString& name, CString& base, VersionFields& fields) {
  // Read from the end: the base itself may contain "-".
  std::uint32_t* const targets[3] = {&fields.version, &fields.generation, &fields.fragment};
  CString rest = name;
  for (std::uint32_t* target : targets) {
    const int dash = rest.ReverseFind(u'-');
    if (dash < 0) return false;
    std::uint32_t value = 0;
    if (kv::Scan(rest.Mid(dash + 1).GetString(), u"%X", &value) != 1) return false;
    *target = value;
    rest = rest.Left(dash);
  }
  base = rest;
  return true;
}

}  // namespace cloud
