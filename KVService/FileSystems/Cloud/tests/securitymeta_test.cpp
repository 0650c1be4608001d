// Security descriptors as object metadata: the split into parts, the items written for them and
// the items read back.
#include <gtest/gtest.h>

#include "SecurityMetadata.h"
#include "Win/Coding.h"
#include "Win/ErrorCodes.h"

namespace {

using Bytes = std::vector<BYTE>;
using Items = std::map<CString, CString>;

Bytes Descriptor(const char16_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ULONG size = 0;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, &size)) << CString(sddl);
  Bytes bytes(static_cast<BYTE*>(sd), static_cast<BYTE*>(sd) + size);
  LocalFree(sd);
  return bytes;
}

cloud::SecurityDescriptorParts Split(DWORD information, const Bytes& sd, DWORD expectedResult = 0) {
  cloud::SecurityDescriptorParts parts;
  EXPECT_EQ(cloud::SplitSecurityDescriptor(information, sd, parts), expectedResult);
  return parts;
}

Items ItemsOf(const cloud::SecurityDescriptorParts& parts, cloud::EmptySecurityPart empty) {
  Items items;
  cloud::AddSecurityItems(parts, empty, items);
  return items;
}

const char16_t kProtectedDacl[] = u"O:BAG:SYD:P(A;OICI;FA;;;SY)(A;;0x1200a9;;;BU)";

TEST(SecurityMetadata, OwnerAndDaclWithAndWithoutBackupInformation) {
  const Bytes sd = Descriptor(kProtectedDacl);
  EXPECT_EQ(Split(0x5, sd), (cloud::SecurityDescriptorParts{{0x1, u"O:BA"}, {0x4, u"D:P(A;OICI;FA;;;SY)(A;;0x1200a9;;;BU)"}}));
  const auto parts = Split(0x10005, sd);
  EXPECT_EQ(parts, (cloud::SecurityDescriptorParts{{0x1, u"O:BA"},
                                                    {0x80000004, u"D:P(A;OICI;FA;;;SY)(A;;0x1200a9;;;BU)"}}));
  EXPECT_EQ(ItemsOf(parts, cloud::EmptySecurityPart::Clear),
            (Items{{u"Korvane_Owner", u"00000001;O:BA"},
                   {u"Korvane_Dacl", u"80000004;D:P(A;OICI;FA;;;SY)(A;;0x1200a9;;;BU)"}}));
  // Backup information alone: the DACL that is present and not defaulted, stated as unprotected.
  EXPECT_EQ(Split(0x10000, Descriptor(u"O:BAD:(A;;FA;;;WD)")),
            (cloud::SecurityDescriptorParts{{0x20000004, u"D:(A;;FA;;;WD)"}}));
  // A defaulted DACL is not what the file was given: backup information leaves it out.
  Bytes defaulted = Descriptor(u"D:(A;;FA;;;WD)S:(AU;SA;FA;;;WD)");
  defaulted[2] |= BYTE(SE_DACL_DEFAULTED);
  EXPECT_EQ(Split(0x10000, defaulted), (cloud::SecurityDescriptorParts{{0x10000008, u"S:(AU;SA;FA;;;WD)"}}));
}

TEST(SecurityMetadata, EveryPartGoesUnderItsOwnKey) {
  const Bytes sd = Descriptor(
      u"O:BAG:SYD:PAI(A;;FA;;;WD)S:P(AU;SA;FA;;;WD)(ML;;NW;;;HI)(RA;;;;;WD;(\"Dept\",TS,0x0,\"Sales\"))"
      u"(SP;;;;;S-1-17-1)");
  EXPECT_EQ(ItemsOf(Split(0x7F | BACKUP_SECURITY_INFORMATION, sd), cloud::EmptySecurityPart::Clear),
            (Items{{u"Korvane_Owner", u"00000001;O:BA"},
                   {u"Korvane_Group", u"00000002;G:SY"},
                   {u"Korvane_Dacl", u"80000004;D:PAI(A;;FA;;;WD)"},
                   {u"Korvane_Sacl", u"40000008;S:P(AU;SA;FA;;;WD)"},
                   {u"Korvane_SaclLabel", u"00000010;S:(ML;;NW;;;HI)"},
                   {u"Korvane_SaclAttribute", u"00000020;S:(RA;;;;;WD;(\"Dept\",TS,0x0,\"Sales\"))"},
                   {u"Korvane_SaclScope", u"00000040;S:(SP;;;;;S-1-17-1)"}}));
  // The label goes under its own key even without the SACL bit.
  EXPECT_EQ(ItemsOf(Split(LABEL_SECURITY_INFORMATION, sd), cloud::EmptySecurityPart::Keep),
            (Items{{u"Korvane_SaclLabel", u"00000010;S:(ML;;NW;;;HI)"}}));
  // Keys follow the lowest part bit, whatever else the information holds.
  EXPECT_EQ(cloud::SecurityMetadataKey(0x18), u"Korvane_Sacl");
  EXPECT_EQ(cloud::SecurityMetadataKey(0x80000004), u"Korvane_Dacl");
  EXPECT_EQ(cloud::SecurityMetadataKey(0x40000030), u"Korvane_SaclLabel");
}

TEST(SecurityMetadata, AnEmptyAclClearsFileItemsAndKeepsDirectoryItems) {
  const auto parts = Split(DACL_SECURITY_INFORMATION, Descriptor(u"O:BAD:"));
  EXPECT_EQ(parts, (cloud::SecurityDescriptorParts{{0x4, u""}}));
  EXPECT_EQ(ItemsOf(parts, cloud::EmptySecurityPart::Clear), (Items{{u"Korvane_Dacl", u""}}));
  EXPECT_EQ(ItemsOf(parts, cloud::EmptySecurityPart::Keep), (Items{{u"Korvane_Dacl", u"00000004;"}}));
  // A part the descriptor lacks gives no entry at all, so its item is left as it is.
  EXPECT_EQ(Split(OWNER_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION, Descriptor(u"D:")),
            cloud::SecurityDescriptorParts{});
}

TEST(SecurityMetadata, PartsWithoutAKeyAreNotWritten) {
  const Bytes sd = Descriptor(kProtectedDacl);
  EXPECT_EQ(Split(PROCESS_TRUST_LABEL_SECURITY_INFORMATION, sd), cloud::SecurityDescriptorParts{});
  EXPECT_EQ(cloud::SecurityMetadataKey(PROCESS_TRUST_LABEL_SECURITY_INFORMATION), CString());
  const cloud::SecurityDescriptorParts parts{{0x1, u"O:BA"}, {0x80, u"S:(TL;;;;;S-1-19-512-8192)"}};
  EXPECT_EQ(ItemsOf(parts, cloud::EmptySecurityPart::Keep), (Items{{u"Korvane_Owner", u"00000001;O:BA"}}));
}

TEST(SecurityMetadata, AFailingConversionEndsTheSplitKeepingEarlierParts) {
  // A callback ACE in the DACL: valid, but without an SDDL form here.
  Bytes sd = Descriptor(kProtectedDacl);
  sd[kv::GetU32(sd.data() + 16) + 8] = ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
  EXPECT_EQ(Split(0x7, sd, ERROR_NOT_SUPPORTED), (cloud::SecurityDescriptorParts{{0x1, u"O:BA"}, {0x2, u"G:SY"}}));
  // A damaged header fails before any part.
  Bytes wrongRevision = Descriptor(kProtectedDacl);
  wrongRevision[0] = 2;
  EXPECT_EQ(Split(0x5, wrongRevision, ERROR_UNKNOWN_REVISION), cloud::SecurityDescriptorParts{});
  EXPECT_EQ(Split(0x5, Bytes(sd.begin(), sd.begin() + 12), ERROR_INVALID_SECURITY_DESCR),
            cloud::SecurityDescriptorParts{});
  // A part pointing outside the buffer.
  Bytes truncated = Descriptor(kProtectedDacl);
  truncated.resize(truncated.size() - 4);
  EXPECT_EQ(Split(0x1, truncated, ERROR_INVALID_SECURITY_DESCR), cloud::SecurityDescriptorParts{});
}

TEST(SecurityMetadata, ItemsReadBackIntoTheirParts) {
  const Bytes sd = Descriptor(
      u"O:BAG:SYD:PAI(A;OICI;FA;;;SY)(D;;0x1200a9;;;BU)S:(AU;SA;FA;;;WD)(ML;;NW;;;HI)");
  const auto parts = Split(0x1F | BACKUP_SECURITY_INFORMATION, sd);
  ASSERT_EQ(parts.size(), 5u);
  for (const auto& [key, value] : ItemsOf(parts, cloud::EmptySecurityPart::Keep)) {
    SCOPED_TRACE(key);
    cloud::SecurityItem item;
    ASSERT_TRUE(cloud::ReadSecurityItem(key, value, item));
    EXPECT_EQ(cloud::SecurityMetadataKey(item.information), key);
    // The descriptor read holds the part as it was split.
    LPWSTR text = nullptr;
    ASSERT_TRUE(kv::ConvertSecurityDescriptorToStringSecurityDescriptorW(item.descriptor, SDDL_REVISION_1,
                                                                         item.information, &text, nullptr));
    EXPECT_EQ(CString(text), parts.at(item.information));
    LocalFree(text);
  }
}

TEST(SecurityMetadata, ValuesThatDoNotParseAreNotApplied) {
  struct Case {
    const char16_t* key;
    const char16_t* value;
    bool read;
    DWORD information;
  } cases[] = {
      {u"Korvane_Dacl", u"80000004;D:P(A;OICI;FA;;;SY)", true, 0x80000004},
      {u"Korvane_Dacl", u"8000000a;D:P", true, 0x8000000A},  // "%X" takes either case
      {u"Korvane_Owner", u"1;O:BA", true, 0x1},
      {u"Korvane_Dacl", u"00000004;", true, 0x4},  // a directory's empty part
      // A whole descriptor under one key, as an earlier layout stored it: read as it stands.
      {u"Korvane_Owner", u"0000000F;O:BAG:SYD:(A;;FA;;;WD)", true, 0xF},
      {u"Korvane_Dacl", u"", false, 0},
      {u"Korvane_Dacl", u"D:P(A;OICI;FA;;;SY)", false, 0},
      {u"Korvane_Dacl", u"zz;D:P", false, 0},
      {u"Korvane_Dacl", u";D:P", false, 0},
      {u"Korvane_Dacl", u"00000004;D:(A;;FA;;;XY)", false, 0},
      {u"Korvane_Dacl", u"00000004;D:(A;;FA;;WD)", false, 0},
      {u"Korvane_Version", u"00000004;D:", false, 0},
      {u"korvane_dacl", u"00000004;D:", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << CString(c.key) << "=" << CString(c.value));
    cloud::SecurityItem item;
    ASSERT_EQ(cloud::ReadSecurityItem(c.key, c.value, item), c.read);
    if (!c.read) continue;
    EXPECT_EQ(item.information, c.information);
    EXPECT_TRUE(kv::IsValidSecurityDescriptor(item.descriptor));
  }
  // The SDDL holds semicolons of its own: only the first one ends the number.
  cloud::SecurityItem item;
  ASSERT_TRUE(cloud::ReadSecurityItem(u"Korvane_Sacl", u"00000008;S:(AU;SA;FA;;;WD)", item));
  LPWSTR text = nullptr;
  ASSERT_TRUE(kv::ConvertSecurityDescriptorToStringSecurityDescriptorW(item.descriptor, SDDL_REVISION_1, 0x8, &text,
                                                                       nullptr));
  EXPECT_EQ(CString(text), u"S:(AU;SA;FA;;;WD)");
  LocalFree(text);
}

}  // namespace
