// What the service reads out of an event before it reaches a volume: the container and blob path
// of the subject, the numbers in a strategy-1 object name, the tier request it sends, and which
// failures belong to the event itself (passed over) rather than to its surroundings (retried).
#include <gtest/gtest.h>

#include "BlobTideService.h"
#include "Lib/ISOTime.h"
#include "Win/Coding.h"

namespace {

// The last test lists both numbers among the event's own faults, so an event refused with either
// is passed over and not tried again.
constexpr DWORD kBadSubject = 0xC00003EA;
constexpr DWORD kBadObjectName = 0xC00003EC;

// Success gives 0, so comparing with an expected number fails both when the call succeeded and
// when it failed with another message. The error is read only from a failed status.
DWORD MessageOf(const svc::CStatus& s) { return s.Failed() ? s.GetError()->GetMessageId() : 0; }

}  // namespace

// The fixed elements match in any letter case and repeated slashes before them are tolerated,
// while the container keeps its case. Behind "blobs/" the rules are strict: an empty element
// refuses the subject, though one trailing slash stays in the path. Dots are refused only as a
// whole element, so "..c" and "d.." pass.
TEST(ServiceEvent, SubjectToContainerAndPath) {
  struct Case {
    const char16_t* subject;
    const char16_t* container;  // null: refused
    const char16_t* path;
  } cases[] = {
      {u"/blobServices/default/containers/photos/blobs/2026/a.jpg", u"photos", u"2026/a.jpg"},
      {u"blobservices/DEFAULT/Containers/photos/BLOBS/dir/sub/", u"photos", u"dir/sub/"},
      {u"//blobServices//default/containers///Photos/blobs/a b.txt", u"Photos", u"a b.txt"},
      {u"/blobServices/default/containers/photos/blobs/a.b/..c/d..", u"photos", u"a.b/..c/d.."},
      // Nothing behind "blobs", or a part that does not fit.
      {u"/blobServices/default/containers/photos/blobs/", nullptr, nullptr},
      {u"/blobServices/default/containers/photos/blobs", nullptr, nullptr},
      {u"/blobServices/default/containers/photos", nullptr, nullptr},
      {u"/blobServices/default/containers/photos/blob/a", nullptr, nullptr},
      {u"/blobServices/other/containers/photos/blobs/a", nullptr, nullptr},
      {u"/fileServices/default/containers/photos/blobs/a", nullptr, nullptr},
      // Elements that would leave the container's tree, or name nothing.
      {u"/blobServices/default/containers/photos/blobs/../etc/passwd", nullptr, nullptr},
      {u"/blobServices/default/containers/photos/blobs/a/../../b", nullptr, nullptr},
      {u"/blobServices/default/containers/photos/blobs/a/./b", nullptr, nullptr},
      {u"/blobServices/default/containers/photos/blobs/a/..", nullptr, nullptr},
      {u"/blobServices/default/containers/photos/blobs/a//b", nullptr, nullptr},
      {u"/blobServices/default/containers/photos/blobs//a", nullptr, nullptr},
      {u"/blobServices/default/containers/photos/blobs/a//", nullptr, nullptr},
      {u"/blobServices/default/containers/photos/blobs/.", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    CString container, path;
    const svc::CStatus s = CBlobTideService::ParseSubject(c.subject, &container, &path);
    SCOPED_TRACE(CString(c.subject).ToUtf8());
    if (!c.container) {
      EXPECT_EQ(MessageOf(s), kBadSubject);
      // EXPECT_EQ does not end the test, so a subject wrongly accepted still gets here, and its
      // status has no error to read.
      if (s.Failed()) {
        // The error carries the subject exactly as it was given.
        EXPECT_EQ(s.GetError()->GetParameter(0), CString(c.subject));
      }
      continue;
    }
    ASSERT_TRUE(s.Succeeded());
    EXPECT_EQ(container, c.container);
    EXPECT_EQ(path, c.path);
  }
}

// The three numbers are hexadecimal and taken from the right, so dashes further left stay in the
// path: "a-b-ffffffff-0-1f" gives "a-b", 0xFFFFFFFF, 0 and 0x1F.
TEST(ServiceEvent, StrategyOneObjectNames) {
  CString path;
  // 9 differs from the values expected of the first name (1, 2 and 10), so an output left
  // unwritten shows.
  DWORD fragment = 9, generation = 9, version = 9;
  ASSERT_TRUE(CBlobTideService::ParseObjectName(u"dir/file.txt-1-2-A", &path, &fragment, &generation, &version)
                  .Succeeded());
  EXPECT_EQ(path, u"dir/file.txt");
  EXPECT_EQ(fragment, 1u);
  EXPECT_EQ(generation, 2u);
  EXPECT_EQ(version, 10u);
  ASSERT_TRUE(CBlobTideService::ParseObjectName(u"a-b-ffffffff-0-1f", &path, &fragment, &generation, &version)
                  .Succeeded());
  EXPECT_EQ(path, u"a-b");
  EXPECT_EQ(fragment, 0xFFFFFFFFu);
  EXPECT_EQ(version, 0x1Fu);
  // Refused are names with fewer than three numbers, a digit that is not hexadecimal, an empty
  // middle or last number, and 100000000, which is one more than 32 bits hold and must not wrap to
  // 0.
  for (const char16_t* bad : {u"file-1-2", u"file", u"file-1-2-x", u"file-1--2", u"file-100000000-1-2", u"f-1-2-"}) {
    const svc::CStatus s = CBlobTideService::ParseObjectName(bad, &path, &fragment, &generation, &version);
    EXPECT_EQ(MessageOf(s), kBadObjectName) << CString(bad).ToUtf8();
  }
}

// The block as the archive service reads it (offsets and values from its definition).
TEST(ServiceEvent, TierRequestLayout) {
  const CString tier = u"Cool";
  const std::vector<BYTE> b = CBlobTideService::TierRequest(tier, 1, 2, 10);
  // The size grows by two bytes for each character of the tier: "Cool" gives 872 + 8 = 880.
  ASSERT_EQ(b.size(), 872u + 2 * 4);
  EXPECT_EQ(kv::GetU32(&b[0]), 614772u);
  EXPECT_EQ(kv::GetU32(&b[24]), 8u);
  const char16_t name[] = u"StorageTier[0]";
  for (int i = 0; i < 14; ++i) EXPECT_EQ(kv::GetU16(&b[30 + 2 * i]), name[i]) << i;
  EXPECT_EQ(kv::GetU16(&b[58]), 0u) << "no terminator is needed, the rest is zero";
  // The three numbers differ, so two of them written in swapped order would be noticed.
  EXPECT_EQ(kv::GetU32(&b[160]), 1u);
  EXPECT_EQ(kv::GetU32(&b[164]), 2u);
  EXPECT_EQ(kv::GetU32(&b[168]), 10u);
  EXPECT_EQ(kv::GetU16(&b[172]), 176u + 8);
  // The 152 bytes from 8 to 159, name included, appear again from 174 to 325, just before the
  // tier's byte length at 326.
  EXPECT_TRUE(std::equal(b.begin() + 8, b.begin() + 160, b.begin() + 174));
  EXPECT_EQ(kv::GetU16(&b[326]), 8u);
  // The block holds the address of its own byte 350, where the tier's text starts. A copy of the
  // vector would still point into the first buffer, so the block must be used from the buffer it
  // was built in.
  EXPECT_EQ(kv::GetU64(&b[334]), std::uint64_t(reinterpret_cast<std::uintptr_t>(&b[350])));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(kv::GetU16(&b[350 + 2 * i]), tier.GetAt(i));
  // The four characters end at 358. ASSERT stops at the first stray byte instead of reporting
  // hundreds.
  for (std::size_t i = 358; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;
  // Samples from the gaps between the fields, where a value written too wide or at a wrong offset
  // would show.
  for (std::size_t i : {4u, 20u, 28u, 159u, 324u, 328u, 333u, 342u, 349u}) EXPECT_EQ(b[i], 0) << i;
}

// Failures of the event's own content are passed over; all others leave the event for the next
// pass.
TEST(ServiceEvent, WhichFailuresBelongToTheEvent) {
  ULONGLONG time = 0;
  // Both time errors come from the real parser, one for text that is no time and one for a
  // well-formed date that does not exist, so the table tests the statuses an event would really
  // produce.
  const svc::CStatus badTime = svc::ISOStringToFileTime(u"yesterday", false, &time);
  ASSERT_TRUE(badTime.Failed());
  const svc::CStatus impossibleTime = svc::ISOStringToFileTime(u"2026-02-30T10:00:00Z", false, &time);
  ASSERT_TRUE(impossibleTime.Failed());
  struct Case {
    svc::CStatus status;
    bool eventFault;
  } cases[] = {
      {SVC_MESSAGE_ERROR(0xC00003EA, "x"), true},
      {SVC_MESSAGE_ERROR(0xC00003EB, "x"), true},
      {SVC_MESSAGE_ERROR(0xC00003EC, "x"), true},
      {SVC_MESSAGE_ERROR(0xC0000069, "7"), true},
      {SVC_HRESULT_ERROR(HRESULT(0x80070002u)), true},
      {badTime, true},
      {impossibleTime, true},
      {svc::CStatus(), false},
      {SVC_HRESULT_ERROR(HRESULT(0x80070490u)), false},
      {SVC_HRESULT_ERROR(HRESULT(0x800706BAu)), false},
      {SVC_MESSAGE_ERROR(0xC0000078, "timeout", "download blob attributes", "a"), false},
      {svc::CStatus(new svc::CErrorNumber(__FILE__, __LINE__, 0xC000006A, ERROR_NOT_READY, u"a")), false},
      {svc::CStatus(new svc::CErrorNumber(__FILE__, __LINE__, 0xC000006A, ERROR_INVALID_DATA, u"a")), false},
  };
  // Only the index names a failing case: 0 to 6 are the event's own faults, 7 to 12 are not.
  // Success counts as no fault, and HRESULTs fall on both sides, so the kind of error alone does
  // not decide.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(CBlobTideService::IsEventFault(cases[i].status), cases[i].eventFault) << i;
}
