// Settings, persistence and properties of the cloud file system.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "KVService/UIObject.h"
#include "cloudfs_backend.h"

namespace {

// Starts each test with a file system that has no volume. The one test that needs a volume id in
// the saved document binds a volume itself.
struct Settings : ::testing::Test {
  KvTestSystem t;
  CTestCloudFileSystem fs{&t.System()};
};

TEST_F(Settings, ConstructionGivesTheDocumentedStartingValues) {
  EXPECT_EQ(fs.GetWriteStrategy(), 0u);
  EXPECT_EQ(fs.GetWritableBuckets(), 0u);
  EXPECT_EQ(fs.GetFileSystemBlockSize(), 0u);
  EXPECT_EQ(fs.GetMaxBlocksPerObject(), 0u);
  EXPECT_EQ(fs.GetBlockUploadThreshold(), 0u);
  // The transfer unit is the only read setting that does not start at 0; it starts at 0x40000
  // bytes, which is 256 KiB.
  EXPECT_EQ(fs.GetReadTransferUnitSize(), 0x40000u);
  EXPECT_EQ(fs.GetStreamingReadThreshold(), 0u);
  EXPECT_EQ(fs.GetReadTransferSize(), 0u);
  EXPECT_EQ(fs.GetReadDispatchSizeSetting(), 0u);
  EXPECT_EQ(fs.GetReadDispatchCount(), 0u);
  EXPECT_EQ(fs.GetKeepOldFileVersions(), 0u);
  // All bits set means that the next block is not known yet. It must not be taken for a block
  // number, and 0 would not serve as the mark.
  EXPECT_EQ(fs.GetNextBlock(), ~0ull);
  EXPECT_EQ(fs.GetPrimaryWrittenBytes(), 0u);
  EXPECT_EQ(fs.ReservedBytes(), 0u);
  EXPECT_EQ(fs.GetPendingReservations(), 0u);
  EXPECT_FALSE(fs.GetAlertOverride());
  EXPECT_EQ(fs.GetSectionName(), CString(u"TestCloud"));
  EXPECT_EQ(fs.GetFileSystemTypeName(), CString(u"TestCloudFS"));
}

// Takes the settings through the text form and back, so both the names in the document and the
// parsing are covered, not just the node in memory.
TEST_F(Settings, SavedSettingsSurviveTheDocumentAndLoadBack) {
  CVolume* v = t.MakeVolume(u"V1", 3, 7);
  ASSERT_TRUE(fs.SetVolume(v).Succeeded());
  fs.SetWriteStrategy(2);
  // 0x6400000 is 100 times 1048576, which is the 104857600 looked for in the document.
  fs.SetFileSystemBlockSize(0x6400000);
  CPersistanceEngine::CNode node;
  ASSERT_TRUE(fs.Save(&t.System(), node).Succeeded());
  const std::string doc = node.SaveDocument();
  // Both are 32-bit values of the node, beside the base's volume id.
  EXPECT_NE(doc.find("D WriteStrategy=2\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("D BlockSize=104857600\n"), std::string::npos) << doc;

  CPersistanceEngine::CNode reread;
  ASSERT_TRUE(reread.LoadDocument(doc).Succeeded());
  CTestCloudFileSystem other(&t.System());
  ASSERT_TRUE(other.Load(&t.System(), reread).Succeeded());
  EXPECT_EQ(other.GetWriteStrategy(), 2u);
  EXPECT_EQ(other.GetFileSystemBlockSize(), 0x6400000u);
  // The volume id comes back through the base's part of Load. This second file system was never
  // given the volume itself.
  EXPECT_EQ(other.GetVolumeID(), v->GetID());
}

// Load reads the volume id, then the strategy, then the block size, and ends at the first failure.
// A missing strategy becomes 1, but one of the wrong type is an error, and a missing block size is
// always an error.
TEST_F(Settings, LoadDefaultsAndFailures) {
  struct Case {
    const char* document;
    DWORD code;
    DWORD strategy;
    DWORD blockSize;
  } cases[] = {
      // Saved before the strategy was kept: such volumes were written one object per version.
      {"D BlockSize=1048576\n", 0, 1, 0x100000},
      {"D WriteStrategy=3\nD BlockSize=1048576\n", 0, 3, 0x100000},
      // Stops at the first value it cannot read, keeping what it had.
      {"D WriteStrategy=3\n", kvcode::PropertyNotFound, 3, 0x200},
      {"S WriteStrategy=two\nD BlockSize=1048576\n", kvcode::PropertyNotFound, 9, 0x200},
      {"S VolumeID=junk\nD WriteStrategy=3\nD BlockSize=1\n", kvcode::BadRecord, 9, 0x200},
  };
  for (const Case& c : cases) {
    CTestCloudFileSystem f(&t.System());
    // 9 and 0x200 occur in none of the documents, so finding them afterwards proves that Load left
    // the field alone. With only a strategy of 3 in the document, the strategy becomes 3 and the
    // block size is still 0x200.
    f.SetWriteStrategy(9);
    f.SetFileSystemBlockSize(0x200);
    CPersistanceEngine::CNode node;
    ASSERT_TRUE(node.LoadDocument(c.document).Succeeded()) << c.document;
    CStatus s = f.Load(&t.System(), node);
    EXPECT_EQ(s.GetErrorCode(), c.code) << c.document;
    EXPECT_EQ(f.GetWriteStrategy(), c.strategy) << c.document;
    EXPECT_EQ(f.GetFileSystemBlockSize(), c.blockSize) << c.document;
    s.Discard();
  }
}

TEST_F(Settings, CopyMediaAttributesTakesOnlyTheWriteStrategy) {
  CTestCloudFileSystem other(&t.System());
  other.SetWriteStrategy(1);
  other.SetFileSystemBlockSize(0x100000);
  fs.SetWriteStrategy(2);
  ASSERT_TRUE(fs.CopyMediaAttributes(&other).Succeeded());
  EXPECT_EQ(fs.GetWriteStrategy(), 1u);
  // The block size stays at its starting 0 although the other file system has 0x100000.
  EXPECT_EQ(fs.GetFileSystemBlockSize(), 0u);
}

// --- properties

_KV_PROPERTY_VALUE NumberValue(const char16_t* name, ULONGLONG n, DWORD valueType = 0) {
  _KV_PROPERTY_VALUE v;
  v.Head.ObjectType = _KV_PROPERTY::FileSystemProperty;
  // The value type can be set apart from Kind, which stays Number32. The refusal test uses this to
  // send a number under a text heading.
  v.Head.ValueType = valueType;
  v.Head.Name = name;
  v.Kind = _KV_PROPERTY_VALUE::Number32;
  v.Number = n;
  return v;
}

// Counts the interface updates recorded for this one object that have the expected code, the flag
// set and parameter 0. The record is static and shared by all objects, so a test clears it before
// counting.
std::size_t UiUpdates(const CCloudFileSystem& f) {
  std::size_t n = 0;
  // The cast gives the address of the CUIObject part, which is what the recorded updates are
  // looked up by.
  for (const CUIUpdate& u : CUIObject::RecordedUpdates(static_cast<const CUIObject*>(&f)))
    if (u.code == 0x9719C && u.flag && u.parameter == 0) ++n;
  return n;
}

TEST_F(Settings, CountAddsTheThreeFileSystemProperties) {
  // Starts at 99 to show that the call replaces the count rather than adding to what the caller
  // had.
  DWORD count = 99;
  ASSERT_TRUE(fs.CountProperties(count).Succeeded());
  EXPECT_EQ(count, 3u);
}

// Each record is 152 bytes: u32 kind 2 @0, the template's u64 @8 and u32 @16, byte 20 = 0,
// the UTF-16 name with its terminator from byte 22.
void ExpectRecord(const BYTE* r, const char16_t* name, const char* what) {
  // Numbers are stored low byte first: the template value 0x1122334455667788 appears as 88 77 and
  // so on up to 11, and 0xAABBCCDD as DD CC BB AA.
  const BYTE head[21] = {2, 0, 0, 0, 0xCC, 0xCC, 0xCC, 0xCC, 0x88, 0x77, 0x66, 0x55, 0x44,
                         0x33, 0x22, 0x11, 0xDD, 0xCC, 0xBB, 0xAA, 0};
  for (int i = 0; i < 21; ++i) {
    if (i >= 4 && i < 8) continue;  // padding the record leaves to the service
    EXPECT_EQ(r[i], head[i]) << what << " byte " << i;
  }
  const std::size_t n = std::char_traits<char16_t>::length(name);
  // Runs to n inclusive, so the terminating zero is checked as well.
  for (std::size_t i = 0; i <= n; ++i) {
    const char16_t c = char16_t(r[22 + 2 * i] | (r[23 + 2 * i] << 8));
    EXPECT_EQ(c, i < n ? name[i] : u'\0') << what << " name unit " << i;
  }
}

TEST_F(Settings, EnumerateWritesRecordsWhileTheyFitAndAtMostThree) {
  _KV_PROPERTY templ;
  // The object type 9 and the flag 7 must not reach the records, which hold kind 2 and a zero byte
  // 20. Only the value and the value type are copied from the template.
  templ.ObjectType = 9;
  templ.Value = 0x1122334455667788ull;
  templ.ValueType = 0xAABBCCDDu;
  templ.Flag = 7;

  struct Case {
    DWORD room;
    // Room for 455 bytes holds two records and leaves 151 over, one byte too few for a third. Room
    // for five records still yields three, and too little room is no error.
    int records;
  } cases[] = {{152 * 3 + 100, 3}, {152 * 5, 3}, {152 * 2 + 151, 2}, {151, 0}};
  const char16_t* names[] = {u"ReadTransferSize", u"ReadDispatchCount", u"WriteStrategy"};
  for (const Case& c : cases) {
    // Filled with a known byte so that any write outside the records shows up.
    std::vector<BYTE> buffer(c.room, 0xCC);
    BYTE* cursor = buffer.data();
    DWORD remaining = c.room;
    ASSERT_TRUE(fs.EnumerateProperties(templ, remaining, cursor).Succeeded());
    // The cursor and the remaining size must move by the same amount, as a caller that goes on
    // appending needs both.
    EXPECT_EQ(cursor - buffer.data(), 152 * c.records) << c.room;
    EXPECT_EQ(remaining, c.room - 152u * c.records) << c.room;
    for (int i = 0; i < c.records; ++i) ExpectRecord(buffer.data() + 152 * i, names[i], "record");
    // Nothing is written past the records.
    for (std::size_t i = 152 * c.records; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xCC) << c.room;
  }
}

TEST_F(Settings, GetAnswersTheThreePropertiesIgnoringCase) {
  fs.m_dwReadTransferSize = 0x2000000;
  fs.m_dwReadDispatchCount = 8;
  fs.m_dwWriteStrategy = 2;
  // Given a real value so that the PropertyNotFound expected below cannot come from an unset
  // field.
  fs.m_dwReadDispatchSize = 1000000;
  struct Case {
    const char16_t* name;
    DWORD code;
    ULONGLONG value;
  } cases[] = {
      {u"ReadTransferSize", 0, 0x2000000},
      {u"readtransfersize", 0, 0x2000000},
      {u"READDISPATCHCOUNT", 0, 8},
      {u"WriteStrategy", 0, 2},
      // Settable, but neither enumerated nor answered here.
      {u"ReadDispatchSize", kvcode::PropertyNotFound, 0},
      {u"Unknown", kvcode::PropertyNotFound, 0},
  };
  for (const Case& c : cases) {
    _KV_PROPERTY p;
    p.Name = c.name;
    _KV_PROPERTY_VALUE v;
    CStatus s = fs.GetProperty(p, v);
    EXPECT_EQ(s.GetErrorCode(), c.code) << CString(c.name).ToUtf8();
    if (s.Succeeded()) {
      EXPECT_EQ(v.Kind, DWORD(_KV_PROPERTY_VALUE::Number32));
      EXPECT_EQ(v.Number, c.value) << CString(c.name).ToUtf8();
    }
    s.Discard();
  }
}

TEST_F(Settings, UpdateSetsTheReadSettingsAndTellsTheInterface) {
  // Needed because updates recorded by earlier tests would otherwise be counted here.
  CUIObject::ClearRecordedUpdates();
  ASSERT_TRUE(fs.UpdateProperty(NumberValue(u"readTRANSFERsize", 0x1000000), false).Succeeded());
  ASSERT_TRUE(fs.UpdateProperty(NumberValue(u"ReadDispatchCount", 4), false).Succeeded());
  ASSERT_TRUE(fs.UpdateProperty(NumberValue(u"ReadDispatchSize", 1000000), false).Succeeded());
  EXPECT_EQ(fs.GetReadTransferSize(), 0x1000000u);
  EXPECT_EQ(fs.GetReadDispatchCount(), 4u);
  EXPECT_EQ(fs.GetReadDispatchSizeSetting(), 1000000u);
  // One update for each accepted change. A refused change sends none, as the next test checks.
  EXPECT_EQ(UiUpdates(fs), 3u);
}

TEST_F(Settings, UpdateRefusals) {
  fs.m_dwWriteStrategy = 2;
  fs.m_dwReadTransferSize = 0x2000000;
  fs.m_dwReadDispatchCount = 8;
  CUIObject::ClearRecordedUpdates();
  struct Case {
    _KV_PROPERTY_VALUE value;
    DWORD code;
    const char16_t* insert;
  } cases[] = {
      // The objects in the store are named by the strategy they were written with.
      {NumberValue(u"WriteStrategy", 1), kvcode::ReadOnlyProperty, u"WriteStrategy"},
      {NumberValue(u"wRITEsTRATEGY", 1), kvcode::ReadOnlyProperty, u"wRITEsTRATEGY"},
      // Reads are counted and split in units of the transfer size.
      {NumberValue(u"ReadTransferSize", 0), kvcode::ReadOnlyProperty, u"ReadTransferSize"},
      // A text-valued request is for a property of another set: the base answers it.
      {NumberValue(u"ReadDispatchCount", 3, _KV_PROPERTY::TextValueType), kvcode::PropertyNotFound,
       u"ReadDispatchCount"},
      {NumberValue(u"Other", 3), kvcode::PropertyNotFound, u"Other"},
  };
  for (const Case& c : cases) {
    CStatus s = fs.UpdateProperty(c.value, false);
    EXPECT_EQ(s.GetErrorCode(), c.code) << c.value.Head.Name.ToUtf8();
    // The error repeats the name as the caller spelled it, even though names are matched without
    // regard to case.
    EXPECT_EQ(s.GetFirstInsert(), CString(c.insert)) << c.value.Head.Name.ToUtf8();
    s.Discard();
  }
  // A refused update must leave every setting as it was; the values set at the top differ from the
  // ones requested.
  EXPECT_EQ(fs.GetWriteStrategy(), 2u);
  EXPECT_EQ(fs.GetReadTransferSize(), 0x2000000u);
  EXPECT_EQ(fs.GetReadDispatchCount(), 8u);
  EXPECT_EQ(UiUpdates(fs), 0u);
}

TEST_F(Settings, ReadSettingsThatWouldBreakTheReadArithmeticAreRefused) {
  ASSERT_TRUE(fs.SetReadTransferUnitSize(0x80000).Succeeded());
  ASSERT_TRUE(fs.SetReadTransferSize(0x2000000).Succeeded());
  // Zero is refused, and so are two sizes that are neither a power of two nor a multiple of
  // 0x40000. The accepted 0x80000 is both.
  for (DWORD unit : {0u, 0x30000u, 0x40001u}) {
    CStatus s = fs.SetReadTransferUnitSize(unit);
    EXPECT_EQ(s.GetErrorCode(), kvcode::ReadOnlyProperty) << unit;
    s.Discard();
  }
  CStatus s = fs.SetReadTransferSize(0);
  EXPECT_EQ(s.GetErrorCode(), kvcode::ReadOnlyProperty);
  s.Discard();
  // The refusals must not disturb the values accepted before them.
  EXPECT_EQ(fs.GetReadTransferUnitSize(), 0x80000u);
  EXPECT_EQ(fs.GetReadTransferSize(), 0x2000000u);
}

}  // namespace
