// The label handler asks the records collection for the names sites gave their objects: what one
// site wrote another reads, and an object no site named has the empty name.
#include <gtest/gtest.h>

#include <filesystem>

#include "LabelHandler.h"
#include <unistd.h>

namespace catmirror {
namespace {

// The caller keeps ownership: the string is only copied out as UTF-8, by its stored length, and b
// is neither freed nor reset. A null BSTR reads as empty text.
std::string Take(BSTR& b) {
  std::string s = b ? CString(std::u16string(b, SysStringLen(b))).ToUtf8() : std::string();
  return s;
}

TEST(LabelHandler, ReadsTheNamesAnySiteGaveAndEmptyForNone) {
  // The process id keeps test runs going on at the same time out of each other's store.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("catmirror-label-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const CString endpoint = CString::FromUtf8("sqlite:" + (folder / "records.db").string());

  CCosmosDB writer;
  ASSERT_FALSE(writer.Connect(u"Records", u"0000000A", endpoint, u"key", 16).Failed());
  ASSERT_FALSE(writer.CreateCollection(400).Failed());
  ASSERT_FALSE(writer.UpdateVolumeRecord(u"0000000A-00000008-00000001", u"Photos").Failed());
  ASSERT_FALSE(writer.UpdateVolumeSetRecord(u"0000000A-00000008", u"Archive set").Failed());
  ASSERT_FALSE(writer.UpdateCartridgeRecord(u"0000000A-00000008-00000001-1", u"Tape 1").Failed());

  // Connects as site 0x2A to the store that site 0000000A wrote, so each name found has crossed
  // from one site to another.
  CLabelHandler labels;
  ASSERT_FALSE(labels.Connect(0x2A, endpoint, u"key", 400).Failed());
  // One BSTR serves every call and starts non-empty, so text left over from before shows as a
  // mismatch: the fourth case must turn "Tape 1" into "".
  BSTR name = SysAllocString(u"previous text");
  const struct {
    const char16_t* kind;
    const char16_t* id;
    const char* name;
  } cases[] = {
      {u"VolumeName", u"0000000A-00000008-00000001", "Photos"},
      {u"VolumeSetName", u"0000000A-00000008", "Archive set"},
      {u"CartridgeName", u"0000000A-00000008-00000001-1", "Tape 1"},
      {u"VolumeName", u"0000000A-00000008-00000002", ""},
      {u"CartridgeName", u"0000000A-00000008-00000001", ""},
  };
  // The last case asks for a cartridge under an identifier written only as a volume, so the kind
  // must count too.
  for (const auto& c : cases) {
    ASSERT_FALSE(labels.GetObjectName(c.kind, c.id, name).Failed());
    EXPECT_EQ(Take(name), c.name) << CString(c.id).ToUtf8();
  }
  SysFreeString(name);
  // With an error code passed, a failed removal does not throw and fail the test.
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace
}  // namespace catmirror
