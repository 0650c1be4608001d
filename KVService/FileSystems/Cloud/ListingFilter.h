// The name filter of object listings: which listed names are objects of the file being listed.
#pragma once

#include <cstdint>

#include "Win/CString.h"

namespace cloud {

// True when a listed `name` is delivered for a listing of `prefix` with group count `groups` and
// name format `format`:
//   - the name must begin with the prefix (the store lists by prefix, so this only guards);
//   - groups 0: every such name;
//   - format 1: the rest of the name after the prefix must be exactly `groups` groups, each a "-"
//     and hexadecimal digits of either case (the versioned objects of write strategy 1);
//   - any other format: only the name that equals the prefix.
bool PassesNameFilter(const CString& name, const CString& prefix, std::uint32_t groups, std::uint32_t format);

}  // namespace cloud
