// Little-endian coding of the numeric fields of catalogue records and the catalogue header.
// The catalogue file is read on machines other than the one that wrote it (it travels to the
// cloud and back), so every field is put and got byte by byte at its fixed offset; a struct laid
// over the bytes would tie the file to one compiler's packing and one machine's byte order.
#pragma once

#include "Win/Coding.h"

namespace catcoding {

using kv::GetU16;
using kv::GetU32;
using kv::GetU64;
using kv::GetU8;
using kv::PutU16;
using kv::PutU32;
using kv::PutU64;
using kv::PutU8;

}  // namespace catcoding
