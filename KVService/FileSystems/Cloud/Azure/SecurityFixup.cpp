// Objects written before security descriptors were kept one part per metadata item carry a whole
// descriptor in one item. A listing that changes such an object's metadata moves it to the
// per-part layout first, so that the items it writes back agree with each other.
#include <bit>

#include "BlobGate.h"
#include "SecurityMetadata.h"
#include "Win/LocalMemory.h"
#include "Win/Security.h"

namespace blobgate {

std::map<CString, CString> FixupExistingSecurityDescriptors(void* context, CCloudInterface::MetadataGetter getter) {
  static const char16_t* const kKeys[] = {u"Korvane_Owner", u"Korvane_Group", u"Korvane_Dacl", u"Korvane_Sacl"};
  std::map<CString, CString> items;
  for (const char16_t* key : kKeys) {
    const CString value(getter(context, key));
    const int semicolon = value.Find(u';');
    DWORD information = 0;
    if (kv::Scan(value.Left(semicolon < 0 ? value.GetLength() : semicolon).View(), u"%X", &information) != 1)
      continue;
    // One part's bit (with the protection and scope bits cleared) is already the per-part layout.
    if (std::popcount(information & 0x0FFEFFFFu) < 2) continue;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ULONG size = 0;
    const CString sddl = semicolon < 0 ? CString() : value.Mid(semicolon + 1);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, &size)) continue;
    cloud::SecurityDescriptorParts parts;
    const DWORD rc = cloud::SplitSecurityDescriptor(
        information, std::span<const BYTE>(static_cast<const BYTE*>(descriptor), size), parts);
    LocalFree(descriptor);
    if (rc != 0) continue;
    for (const auto& [partInformation, text] : parts) {
      if (text.IsEmpty()) continue;
      const CString partKey = cloud::SecurityMetadataKey(partInformation);
      // A part none of the seven keys names has nowhere to go: an item without a name could not
      // be stored with the object.
      if (partKey.IsEmpty()) continue;
      const CString item = cloud::FormatSecurityItem(partInformation, text);
      auto it = items.find(partKey);
      if (it == items.end())
        items.emplace(partKey, item);
      else if (partKey == CString(key))
        it->second = item;
    }
  }
  return items;
}

}  // namespace blobgate
