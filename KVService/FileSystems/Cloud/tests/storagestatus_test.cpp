/*
 * Checks how failures of storage calls become CStatus errors and trace entries. An HTTP status is
 * mapped to an error code, a failed call is wrapped with three inserts, and a failed read is
 * traced under one of two messages depending on its code. The tests share no state; those that
 * build statuses inspect them first and call Discard last.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "StorageStatus.h"

namespace {

TEST(StorageStatus, HttpStatusTable) {
  struct Case {
    unsigned http;
    DWORD code;
  } cases[] = {
      {400, 0xC00032FB}, {501, 0xC00032FB}, {401, 0xC0003300}, {402, 0xC0003300}, {403, 0xC0003300},
      {404, 0xC00032FA}, {405, 0xC0003302}, {406, 0xC0003302}, {407, 0xC0003302}, {408, 0xC0003301},
      {504, 0xC0003301}, {409, 0xC00032FC}, {507, 0xC00032FE}, {410, 0xC00032FF}, {416, 0xC00032FF},
      {500, 0xC00032FF}, {200, 0xC00032FF}, {0, 0xC00032FF},
      {0x10000 + 404, 0xC00032FA},  // only the low 16 bits are the status
  };
  // Statuses without an entry of their own, even 200 and 0, are expected to give 0xC00032FF.
  // Streaming c.http names the failing row.
  for (const auto& c : cases) EXPECT_EQ(cloud::HttpStatusCode(c.http), c.code) << c.http;
}

TEST(StorageStatus, StorageCallFailuresCarryTextWordAndName) {
  // The exception's what() text must become the first insert, just as the plain error word does in
  // the overload below.
  CStatus thrown = cloud::StorageCallFailed(__FILE__, __LINE__, std::runtime_error("connection reset"),
                                            CString(u"head object"), CString(u"dir/file-0-1-2"));
  CStatus told = cloud::StorageCallFailed(__FILE__, __LINE__, CString(u"SlowDown"), CString(u"list fragments"),
                                          CString(u"bucket-1"));
  CStatus ranged = cloud::RangedDownloadFailed(__FILE__, __LINE__, 410, CString(u"Gone"), CString(u"3/dir/file"));
  // No answer came: the ranged download says why, never a status the store did not give.
  CStatus unanswered = cloud::RangedDownloadFailed(__FILE__, __LINE__, 0, CString(u"transport failure"),
                                                   CString(u"f"), "connection refused at h:1");
  // Status 0 still leaves a store answer on the error, whose description carries the transport's
  // reason; the inserts checked below stay at three.
  ASSERT_TRUE(unanswered.GetError()->HasStoreAnswer());
  EXPECT_EQ(unanswered.GetError()->DescribeStoreAnswer(), CString(u"the store did not answer: connection refused at h:1"));
  struct Case {
    // Pointers let the loop discard the statuses themselves rather than copies.
    CStatus* s;
    DWORD code;
    const char16_t* inserts[3];
  } cases[] = {
      {&thrown, 0xC00032C9, {u"connection reset", u"head object", u"dir/file-0-1-2"}},
      {&told, 0xC00032C9, {u"SlowDown", u"list fragments", u"bucket-1"}},
      {&ranged, 0xC00032FF, {u"Gone", u"download", u"3/dir/file"}},
      {&unanswered, 0xC00032FF, {u"transport failure", u"download", u"f"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.s->GetErrorCode(), c.code);
    const auto& inserts = c.s->GetError()->GetInserts();
    ASSERT_EQ(inserts.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(inserts[i], CString(c.inserts[i]));
    c.s->Discard();
  }
}

TEST(StorageStatus, TransferRate) {
  // 3145728 bytes in 1500 ms are 2097152 bytes a second, so 2048 KiB.
  EXPECT_EQ(cloud::KiBPerSecond(3 * 0x100000, 1500), 2048u);
  // A zero duration must yield 0 instead of dividing by zero.
  EXPECT_EQ(cloud::KiBPerSecond(3 * 0x100000, 0), 0u);
  EXPECT_EQ(cloud::KiBPerSecond(1023, 1), 999u);  // 1023000 >> 10, whole numbers throughout
}

struct Connection : CTraceLoggable {
  CString GetTraceName() const override { return CString(u"conn"); }
};

TEST(StorageStatus, ReadRefusalsAreWarningsOtherFailuresAlerts) {
  CTrace trace;
  Connection conn;
  CStatus denied = cloud::RangedDownloadFailed(__FILE__, __LINE__, 403, CString(u"AccessDenied"), CString(u"f"));
  CStatus conflict = cloud::RangedDownloadFailed(__FILE__, __LINE__, 409, CString(u"Conflict"), CString(u"f"));
  CStatus missing = cloud::RangedDownloadFailed(__FILE__, __LINE__, 404, CString(u"NoSuchKey"), CString(u"f"));
  for (CStatus* s : {&denied, &conflict, &missing}) {
    cloud::TraceReadFailure(trace, &conn, *s);
    s->Discard();
  }
  // Of the three failures, 403 and 409 land here in the order traced, while 404 is the single
  // kTraceReadFailed entry.
  const auto warnings = trace.Find(cloud::kTraceReadRefused);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].inserts.at(0), CString(u"AccessDenied"));
  EXPECT_EQ(warnings[1].inserts.at(0), CString(u"Conflict"));
  EXPECT_EQ(warnings[0].source, CString(u"conn"));
  EXPECT_EQ(trace.Find(cloud::kTraceReadFailed).size(), 1u);
}

}  // namespace
