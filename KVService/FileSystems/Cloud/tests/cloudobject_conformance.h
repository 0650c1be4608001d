// The cloud object's transfer helpers over a real store, written once: blocks uploaded in any
// order and committed, and a whole object, read back byte for byte by ranges with every callback
// of the connection and the caller's record wired as the framework expects; the first writer and
// its context kept; a request the library refuses after a failed block made 0xC00032C9.
//
// A back-end joins the suite by instantiating it with a type that provides a fresh, empty
// container per test:
//
//   struct Backend {
//     static constexpr const char16_t* kWholeObjectWord;  // completion word of a whole-object upload
//     static constexpr std::size_t kBlockSize;            // a block that is not the last of its object
//     static constexpr bool kBlocksInAnyOrder;  // the store orders blocks by number, not by arrival
//     bool Available(std::string& why);   // false: the test is skipped (no server)
//     void SetUp();                       // makes the container (gtest assertions allowed)
//     void TearDown();
//     // A cloud object of the container, named and not yet fetched (an owning pointer).
//     std::unique_ptr<CCloudObject> NewObject(const std::string& name);
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(S3, CloudObjectConformance, ::testing::Types<Backend>);
//
// The recording connection and transfer record (transfer_records.h) serve a back-end's own tests too.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "transfer_records.h"

namespace cloudobjecttest {

template <class Backend>
class CloudObjectConformance : public conformance::BackendTest<Backend> {
 protected:
  RecordingConnection connection;
};

TYPED_TEST_SUITE_P(CloudObjectConformance);

TYPED_TEST_P(CloudObjectConformance, BlocksUploadedAndCommittedReadBackByteForByte) {
  const std::size_t block = TypeParam::kBlockSize;
  const auto data = conformance::RandomBytes(2 * block + 12345, 11);
  auto object = this->backend.NewObject("dir/multi-1-1");
  auto& connection = this->connection;
  RecordingContext context(77);
  int uploadRecords[3];
  // Blocks 5, 6 and 7 of a run that starts at 5; the last one first where the store orders them by
  // number, as uploads may end in any order.
  const std::vector<int> order = TypeParam::kBlocksInAnyOrder ? std::vector<int>{2, 0, 1} : std::vector<int>{0, 1, 2};
  for (int i : order) {
    const std::size_t off = std::size_t(i) * block;
    CStatus s = object->UploadBlock(&context, 5 + i, 5, 3, data.data() + off, std::min(block, data.size() - off),
                                    nullptr, &connection, &uploadRecords[i], 2, 9);
    ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
  }
  ASSERT_TRUE(object->CommitBlocks(&context, 5, 3, &connection, 2, 9).Succeeded());
  ASSERT_TRUE(connection.finishedLatch.WaitFor(1));
  {
    std::lock_guard<std::mutex> g(connection.lock);
    ASSERT_EQ(connection.finished.size(), 1u);
    const auto& f = connection.finished[0];
    EXPECT_EQ(f.name, "dir/multi-1-1");
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.key, 77u);  // the context the start callback of this record returned
    EXPECT_EQ(f.first, 5u);
    EXPECT_EQ(f.count, 3u);
    EXPECT_EQ(f.strategy, 2u);
    EXPECT_EQ(f.keep, 9u);
  }
  {
    std::lock_guard<std::mutex> g(context.lock);
    EXPECT_EQ(context.starts, std::vector<std::string>{""});
    ASSERT_EQ(context.uploads.size(), 3u);
    std::set<void*> records;
    for (const auto& u : context.uploads) {
      EXPECT_EQ(u.word, "upload block");
      EXPECT_EQ(u.error, "");
      records.insert(u.upload);
    }
    EXPECT_EQ(records, (std::set<void*>{&uploadRecords[0], &uploadRecords[1], &uploadRecords[2]}));
  }
  EXPECT_GT(connection.uploaded.load(), 0u);

  auto reader = this->backend.NewObject("dir/multi-1-1");
  ULONGLONG size = 0;
  ASSERT_TRUE(reader->DownloadAttributes(size).Succeeded());
  ASSERT_EQ(size, data.size());
  EXPECT_TRUE(ReadBack(*reader, connection, size, 1u << 20) == data);
  EXPECT_GT(connection.downloaded.load(), 0u);
}

TYPED_TEST_P(CloudObjectConformance, AWholeObjectUploadedReadsBackByteForByte) {
  const auto data = conformance::RandomBytes(300000, 12);
  auto object = this->backend.NewObject("dir/whole-1-1");
  auto& connection = this->connection;
  RecordingContext context(5);
  int uploadRecord = 0;
  ASSERT_TRUE(object->UploadObject(&context, 40, data.data(), data.size(), nullptr, &connection, &uploadRecord, 1, 0)
                  .Succeeded());
  ASSERT_TRUE(connection.finishedLatch.WaitFor(1));
  {
    std::lock_guard<std::mutex> g(context.lock);
    ASSERT_EQ(context.uploads.size(), 1u);
    EXPECT_EQ(context.uploads[0].upload, &uploadRecord);
    EXPECT_EQ(context.uploads[0].word, CString(TypeParam::kWholeObjectWord).ToUtf8());
    std::lock_guard<std::mutex> g2(connection.lock);
    EXPECT_EQ(connection.finished[0].first, 40u);
    EXPECT_EQ(connection.finished[0].count, 1u);
    EXPECT_EQ(connection.finished[0].strategy, 1u);
  }
  auto reader = this->backend.NewObject("dir/whole-1-1");
  EXPECT_TRUE(ReadBack(*reader, connection, data.size(), 65536 + 3) == data);
}

TYPED_TEST_P(CloudObjectConformance, ASecondWriterRequestKeepsTheFirstWriterAndItsContext) {
  auto object = this->backend.NewObject("dir/twice-1-1");
  auto& connection = this->connection;
  RecordingContext first(1), second(2);
  ASSERT_TRUE(object->CreateObjectWriter(&first).Succeeded());
  Writer* writer = WriterPeek::Of(*object);
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(object->CreateObjectWriter(&second).Succeeded());
  EXPECT_EQ(WriterPeek::Of(*object), writer);

  // An upload started for the second caller still reports to the first record.
  static const BYTE data[] = "abc";
  ASSERT_TRUE(object->UploadObject(&second, 1, data, 3, nullptr, &connection, nullptr, 2, 0).Succeeded());
  EXPECT_EQ(WriterPeek::Of(*object), writer);
  ASSERT_TRUE(connection.finishedLatch.WaitFor(1));
  EXPECT_EQ(first.uploadLatch.Count(), 1);
  EXPECT_TRUE(second.Quiet());
  std::lock_guard<std::mutex> g(connection.lock);
  EXPECT_EQ(connection.finished[0].key, 1u);
}

// A block the store refuses fails the writer; the next block and the commit are refused at once
// as 0xC00032C9 with the failure's text, the helper's word and the object's name, and no
// callback runs for them.
TYPED_TEST_P(CloudObjectConformance, AFailedWriterRefusesTheNextRequestsAsStorageCallFailed) {
  auto object = this->backend.NewObject("dir/failed-1-1");
  auto& connection = this->connection;
  RecordingContext context;
  static const BYTE byte = 0;
  const BYTE wrong[16] = {};
  ASSERT_TRUE(object->UploadBlock(&context, 1, 1, 2, &byte, 1, wrong, &connection, nullptr, 2, 0).Succeeded());
  ASSERT_TRUE(connection.finishedLatch.WaitFor(1));
  std::string failure;
  {
    std::lock_guard<std::mutex> g(connection.lock);
    failure = connection.finished[0].error;
  }
  ASSERT_FALSE(failure.empty());
  const auto seen = [&] {
    std::lock_guard<std::mutex> g(context.lock);
    return context.uploads.size() + context.starts.size();
  };
  const std::size_t before = seen();
  struct Case {
    const char* word;
    CStatus (*run)(CCloudObject&, RecordingContext&, CCloudConnection&);
  };
  const Case cases[] = {
      {"upload block",
       [](CCloudObject& o, RecordingContext& c, CCloudConnection& k) {
         return o.UploadBlock(&c, 2, 1, 2, &byte, 1, nullptr, &k, nullptr, 2, 0);
       }},
      {"write block",
       [](CCloudObject& o, RecordingContext& c, CCloudConnection& k) { return o.CommitBlocks(&c, 1, 2, &k, 2, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // The writer keeps reporting to the record it was made for; a second record changes nothing.
    RecordingContext later;
    CStatus s = c.run(*object, later, connection);
    EXPECT_EQ(s.GetErrorCode(), 0xC00032C9u);
    EXPECT_EQ(Inserts(s), (std::vector<std::string>{failure, c.word, "dir/failed-1-1"}));
    EXPECT_TRUE(later.Quiet());
    EXPECT_EQ(seen(), before);
    s.Discard();
  }
  EXPECT_EQ(connection.finishedLatch.Count(), 1);
}

REGISTER_TYPED_TEST_SUITE_P(CloudObjectConformance, BlocksUploadedAndCommittedReadBackByteForByte,
                            AWholeObjectUploadedReadsBackByteForByte,
                            ASecondWriterRequestKeepsTheFirstWriterAndItsContext,
                            AFailedWriterRefusesTheNextRequestsAsStorageCallFailed);

}  // namespace cloudobjecttest
