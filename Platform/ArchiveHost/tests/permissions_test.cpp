// A file's permission bits as the security descriptor its catalogue keeps, and back: the
// descriptor read by the descriptor library as SDDL, every mode through both ways, and what
// descriptors made elsewhere give.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "HostPermissions.h"
#include "Win/Security.h"
#include "Win/Utf.h"

namespace {

using namespace hostpermissions;

std::string Sddl(const std::vector<BYTE>& d) {
  LPWSTR text = nullptr;
  if (!kv::ConvertSecurityDescriptorToStringSecurityDescriptorW(d, SDDL_REVISION_1, kInformation, &text, nullptr))
    return "invalid";
  const std::string out = kv::Utf16ToUtf8(text);
  LocalFree(text);
  return out;
}

std::vector<BYTE> FromSddl(const std::string& sddl) {
  PSECURITY_DESCRIPTOR d = nullptr;
  ULONG size = 0;
  const std::u16string text = kv::Utf8ToUtf16(sddl);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                            &d, &size))
    return {};
  std::vector<BYTE> out(static_cast<BYTE*>(d), static_cast<BYTE*>(d) + size);
  LocalFree(d);
  return out;
}

// Owner, group and Everyone, each allowed the file's generic read (0x120089), write (0x120116)
// and execute (0x1200A0) rights that the bits give.
TEST(Permissions, AModeIsAnOwnerGroupAndEveryoneDaclAndComesBackWhole) {
  EXPECT_EQ(Sddl(DescriptorOfMode(0100755, 1000, 100)),
            "O:S-1-22-1-1000G:S-1-22-2-100D:(A;;0x1201bf;;;S-1-22-1-1000)(A;;0x1200a9;;;S-1-22-2-100)"
            "(A;;0x1200a9;;;WD)");
  EXPECT_EQ(Sddl(DescriptorOfMode(0640, 0, 0)),
            "O:S-1-22-1-0G:S-1-22-2-0D:(A;;0x12019f;;;S-1-22-1-0)(A;;FR;;;S-1-22-2-0)(A;;;;;WD)");
  for (mode_t mode = 0; mode <= 0777; ++mode) {
    bool exact = false;
    const std::vector<BYTE> d = DescriptorOfMode(mode | 04000, 501, 20);
    ASSERT_EQ(ModeOfDescriptor(d, &exact), int(mode)) << std::oct << mode;
    EXPECT_TRUE(exact);
  }
}

// A folder's sticky and set-group-ID bits travel in a fourth entry that grants nothing, of the SID
// that carries a whole mode (S-1-5-88-3-<mode>); a folder without them and any file have the
// three entries alone, and a file's set-id bits never travel.
TEST(Permissions, AFoldersStickyAndSetGroupBitsTravelInAnEntryThatGrantsNothing) {
  EXPECT_EQ(Sddl(DescriptorOfMode(S_IFDIR | 01777, 0, 0)),
            "O:S-1-22-1-0G:S-1-22-2-0D:(A;;0x1201bf;;;S-1-22-1-0)(A;;0x1201bf;;;S-1-22-2-0)(A;;0x1201bf;;;WD)"
            "(A;;;;;S-1-5-88-3-1023)");
  EXPECT_EQ(DescriptorOfMode(S_IFDIR | 0755, 7, 8), DescriptorOfMode(0755, 7, 8));
  EXPECT_EQ(DescriptorOfMode(S_IFREG | 07755, 7, 8), DescriptorOfMode(0755, 7, 8));
  const struct Case {
    mode_t mode;
    int back;
  } cases[] = {
      {S_IFDIR | 01777, 01777}, {S_IFDIR | 02775, 02775}, {S_IFDIR | 03700, 03700},
      {S_IFDIR | 04755, 0755},  {S_IFREG | 06755, 0755},  {S_IFREG | 01644, 0644},
  };
  for (const Case& c : cases) {
    bool exact = false;
    EXPECT_EQ(ModeOfDescriptor(DescriptorOfMode(c.mode, 501, 20), &exact), c.back) << std::oct << c.mode;
    EXPECT_TRUE(exact) << std::oct << c.mode;
  }
  // Made elsewhere: the mode's entry gives its sticky and set-group-ID bits, the others the rest.
  EXPECT_EQ(ModeOfDescriptor(FromSddl("O:BAG:SYD:(A;;FA;;;BA)(A;;FR;;;WD)(A;;;;;S-1-5-88-3-2047)")), 03744);
}

TEST(Permissions, ADescriptorMadeElsewhereGivesWhatItsEntriesForOwnerGroupAndEveryoneSay) {
  struct Case {
    const char* sddl;
    int mode;
  } cases[] = {
      // Everyone's rights count for the owner and the group too.
      {"O:BAG:SYD:(A;;FA;;;BA)(A;;FR;;;SY)(A;;FR;;;WD)", 0744},
      {"O:BAG:SYD:(A;;GA;;;WD)", 0777},
      {"O:BAG:SYD:(A;;GR;;;BA)(A;;FX;;;SY)", 0410},
      // Deny entries and other accounts say nothing; nothing said, no bits.
      {"O:BAG:SYD:(D;;FA;;;WD)(A;;FA;;;AU)", -1},
      {"O:BAG:SYD:(A;;FA;;;BA)(D;;FW;;;BA)", 0700},
      {"O:BA", -1},
      {"O:BAG:SYD:NO_ACCESS_CONTROL", -1},
      {"O:BAG:SYD:", -1},
  };
  for (const Case& c : cases) {
    const std::vector<BYTE> d = FromSddl(c.sddl);
    ASSERT_FALSE(d.empty()) << c.sddl;
    bool exact = true;
    EXPECT_EQ(ModeOfDescriptor(d, &exact), c.mode) << c.sddl;
    EXPECT_FALSE(exact) << c.sddl;
  }
  // A descriptor that is not one.
  EXPECT_EQ(ModeOfDescriptor(std::vector<BYTE>{1, 0, 4, 0x80, 0, 0}), -1);
}

}  // namespace
