// Object names in a container: the archive service's fragment names less their first path
// element, and the version fields that write strategy 1 appends to them.
#pragma once

#include <cstdint>

#include "Win/CString.h"

namespace cloud {

// A name without its first path element: everything after the first "\" or "/", or the whole
// name when it has neither.
CString WithoutFirstPathElement(const CString& name);

// True for a relative path of plain elements, "/" and "\" both separating: not empty, no
// leading separator, no empty element, no "." or ".." element. Names that come from a container
// are joined to an anchor or a restore folder; any other form could reach outside it.
bool IsPlainRelativePath(const CString& path);

struct VersionFields {
  std::uint32_t fragment = 0;
  std::uint32_t generation = 0;
  std::uint32_t version = 0;
};

// Splits "base-fragment-generation-version" (three hexadecimal numbers, each read as the leading
// hexadecimal digits of its field) into its base and fields. False when one of the three fields
// is missing or does not start with a hexadecimal digit; the fields read before the failure keep
// their values in `fields` and `base` is left unchanged.
bool SplitVersionedName(const CString& name, CString& base, VersionFields& fields);

}  // namespace cloud
