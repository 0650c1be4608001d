/*
 * Turns a Windows security descriptor into text items that can be stored as a file's metadata, and
 * reads such items back. On the way out the descriptor is split into parts, each part becomes SDDL
 * text, and the text is stored under the key of its part with the information bits in front. On
 * the way back the bits and the SDDL are separated again and a binary descriptor is rebuilt. The
 * table of bits and keys ties both directions together, so changing a key cuts off items already
 * stored under it.
 */
#include "SecurityMetadata.h"

#include "Win/LastError.h"

namespace cloud {

namespace {

struct PartKey {
  DWORD bit;
  const char16_t* key;
};

// In bit order, so that the first match is the lowest bit set.
constexpr PartKey kPartKeys[] = {
    {OWNER_SECURITY_INFORMATION, u"Korvane_Owner"},
    {GROUP_SECURITY_INFORMATION, u"Korvane_Group"},
    {DACL_SECURITY_INFORMATION, u"Korvane_Dacl"},
    {SACL_SECURITY_INFORMATION, u"Korvane_Sacl"},
    {LABEL_SECURITY_INFORMATION, u"Korvane_SaclLabel"},
    {ATTRIBUTE_SECURITY_INFORMATION, u"Korvane_SaclAttribute"},
    {SCOPE_SECURITY_INFORMATION, u"Korvane_SaclScope"},
};

constexpr const char16_t* kKeys[] = {kPartKeys[0].key, kPartKeys[1].key, kPartKeys[2].key, kPartKeys[3].key,
                                     kPartKeys[4].key, kPartKeys[5].key, kPartKeys[6].key};
// The list of keys is written out by hand; this stops the build if a row is added to the table but
// not to the list.
static_assert(std::size(kKeys) == std::size(kPartKeys));

constexpr DWORD kDaclProtection = PROTECTED_DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION;
constexpr DWORD kSaclProtection = PROTECTED_SACL_SECURITY_INFORMATION | UNPROTECTED_SACL_SECURITY_INFORMATION;

// BACKUP_SECURITY_INFORMATION asks for what the descriptor carries; a defaulted ACL was never set
// on the file, so it is not stored.
DWORD ExpandBackup(DWORD information, WORD control) {
  // The request bit itself has to go, or the loop that splits the parts would take it for a part.
  information &= ~BACKUP_SECURITY_INFORMATION;
  if ((control & SE_DACL_PRESENT) && !(control & SE_DACL_DEFAULTED))
    information |= DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                             : UNPROTECTED_DACL_SECURITY_INFORMATION);
  if ((control & SE_SACL_PRESENT) && !(control & SE_SACL_DEFAULTED))
    information |= SACL_SECURITY_INFORMATION | ((control & SE_SACL_PROTECTED) ? PROTECTED_SACL_SECURITY_INFORMATION
                                                                             : UNPROTECTED_SACL_SECURITY_INFORMATION);
  return information;
}

}  // namespace

DWORD SplitSecurityDescriptor(DWORD information, std::span<const BYTE> descriptor, SecurityDescriptorParts& parts) {
  WORD control = 0;
  DWORD revision = 0;
  if (!kv::GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    if (const DWORD error = GetLastError()) return error;
  } else if (information & BACKUP_SECURITY_INFORMATION) {
    information = ExpandBackup(information, control);
  }
  DWORD remaining = information;
  while (remaining) {
    // For owner and DACL, 0x5, this gives 0x1 first and 0x4 on the next round.
    DWORD part = remaining & (~remaining + 1);  // the lowest bit left
    // A part carries its own protection bits, so that its item says whether it was protected.
    if (part == DACL_SECURITY_INFORMATION) part |= remaining & kDaclProtection;
    // The protection bits are the highest ones, so the ACL's own bit always comes up first and
    // takes them along: 0x80000004 is handled as one part, not as two.
    if (part & SACL_SECURITY_INFORMATION) part |= remaining & kSaclProtection;
    LPWSTR text = nullptr;
    if (!kv::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, revision, part, &text, nullptr))
      return GetLastError();
    if (text && *text) {
      CString sddl(text);
      // A bare prefix means an ACL without entries or flags. It is kept as an empty text, so that
      // AddSecurityItems can treat it apart; a text such as "D:P" stays as it is.
      if (sddl == u"D:" || sddl == u"S:") sddl.Empty();
      parts.emplace(part, std::move(sddl));
    }
    LocalFree(text);
    // This also clears the protection bits that were taken along, and since each round clears at
    // least one bit, the loop ends.
    remaining &= ~part;
  }
  return 0;
}

std::span<const char16_t* const> SecurityMetadataKeys() { return kKeys; }

// Extra bits do no harm: 0x80000004 still finds the DACL's key. Without a known bit the result is
// empty, and AddSecurityItems skips such a part.
CString SecurityMetadataKey(DWORD information) {
  for (const PartKey& p : kPartKeys)
    if (information & p.bit) return p.key;
  return {};
}

// The bits always take eight digits, as in "80000004;D:P".
CString FormatSecurityItem(DWORD information, const CString& text) {
  return kv::Format(u"%8.8X;%s", information, text);
}

void AddSecurityItems(const SecurityDescriptorParts& parts, EmptySecurityPart empty,
                      std::map<CString, CString>& items) {
  for (const auto& [information, text] : parts) {
    const CString key = SecurityMetadataKey(information);
    if (key.IsEmpty()) continue;
    // With Clear, an empty part is stored as an empty value, which ReadSecurityItem does not
    // accept as an item; otherwise it keeps its bits, as in "00000004;". An earlier entry under
    // the same key is replaced.
    items[key] = text.IsEmpty() && empty == EmptySecurityPart::Clear ? CString() : FormatSecurityItem(information, text);
  }
}

// If the split fails, its error is returned and items is left untouched.
DWORD FileSecurityItems(DWORD information, std::span<const BYTE> descriptor, std::map<CString, CString>& items) {
  SecurityDescriptorParts parts;
  if (const DWORD code = SplitSecurityDescriptor(information, descriptor, parts); code != 0) return code;
  AddSecurityItems(parts, EmptySecurityPart::Clear, items);
  return 0;
}

bool ReadSecurityItem(const CString& key, const CString& value, SecurityItem& item) {
  bool known = false;
  for (const PartKey& p : kPartKeys) known = known || key == p.key;
  if (!known || value.IsEmpty()) return false;
  // The first semicolon is the separator; SDDL has more of them inside its entries, as in
  // "D:(A;;FA;;;SY)".
  const int semicolon = value.Find(u';');
  if (semicolon < 0) return false;
  DWORD information = 0;
  if (kv::Scan(value.Left(semicolon).GetString(), u"%X", &information) != 1) return false;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ULONG size = 0;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(value.Mid(semicolon + 1).GetString(), SDDL_REVISION_1,
                                                            &descriptor, &size))
    return false;
  const BYTE* bytes = static_cast<const BYTE*>(descriptor);
  // The item is filled only after every check has passed, so a false result leaves the caller's
  // item unchanged.
  item.information = information;
  // The conversion yields a self-relative descriptor in one block of size bytes, so a plain copy
  // is complete, and it must be made before the block is freed.
  item.descriptor.assign(bytes, bytes + size);
  LocalFree(descriptor);
  return true;
}

}  // namespace cloud
