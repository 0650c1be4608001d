// Security descriptors kept as object metadata: one item per part of the descriptor (owner,
// group, DACL, SACL and the three SACL-borne kinds), each holding the part's SDDL text behind the
// security information it answers.
#pragma once

#include <map>
#include <span>
#include <vector>

#include "Win/CString.h"
#include "Win/Security.h"

namespace cloud {

// The parts of one descriptor: security information of the part -> its SDDL text, ordered by the
// information value.
using SecurityDescriptorParts = std::map<DWORD, CString>;

// Splits a self-relative descriptor into the parts that `information` asks for; 0, or the Win32
// error of the conversion that failed (the parts split before it stay in `parts`).
// BACKUP_SECURITY_INFORMATION stands for the DACL and SACL that the descriptor really carries
// (present and not defaulted), with their protection stated either way. A part whose text is
// only "D:" or "S:" gets the empty text.
DWORD SplitSecurityDescriptor(DWORD information, std::span<const BYTE> descriptor, SecurityDescriptorParts& parts);

// The metadata key of a part: chosen by the lowest of the seven part bits set in its
// information ("Korvane_Owner" ... "Korvane_SaclScope"); empty when it holds none of them.
CString SecurityMetadataKey(DWORD information);

// The seven keys, in the order of their bits (owner first).
std::span<const char16_t* const> SecurityMetadataKeys();

// The value of an item: "%8.8X;%s" of the part's information and text.
CString FormatSecurityItem(DWORD information, const CString& text);

// What an item of a part with empty text holds: files clear the item (an empty value), directories
// keep the digits and the semicolon.
enum class EmptySecurityPart { Clear, Keep };

// The items of one split, added to `items` (key -> value) in the parts' order. A part that has no
// key (none of the seven bits) is not written: it would otherwise land under an empty key.
void AddSecurityItems(const SecurityDescriptorParts& parts, EmptySecurityPart empty,
                      std::map<CString, CString>& items);

// The items a file's objects keep for the parts of `descriptor` that `information` asks for (an
// empty part clears its item), added to `items`; 0, or the Win32 error of the split.
DWORD FileSecurityItems(DWORD information, std::span<const BYTE> descriptor, std::map<CString, CString>& items);

// One stored item read back.
struct SecurityItem {
  DWORD information = 0;
  std::vector<BYTE> descriptor;  // self-relative, holding the part
};

// Reads the item `value` stored under `key`. False when the key is not one of the seven, when the
// value is empty (the part is not stored), or when it does not parse: no semicolon, no
// hexadecimal number before the first one, or SDDL after it that does not convert. Such a value is
// not applied.
bool ReadSecurityItem(const CString& key, const CString& value, SecurityItem& item);

}  // namespace cloud
