// A file's permission bits as the security descriptor its catalogue keeps, and back: the
// descriptor read by the descriptor library as SDDL, every mode through both ways, and what
// descriptors made elsewhere give.
#include <gtest/gtest.h>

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
