// What the transfer helpers of a cloud object delivered, recorded for tests of every store: the
// connection's callbacks, the caller's record of a transfer and the background context it hands
// out, a look at the writer an object holds, and a whole object read back by ranges.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "CloudConnection.h"
#include "CloudObject.h"
#include "conformance_support.h"

namespace cloudobjecttest {

using conformance::Latch;
using Writer = CCloudInterface::CObjectWriter;
using BgContext = Writer::CBackgroundOperationContext;

inline std::vector<std::string> Inserts(const CStatus& s) {
  std::vector<std::string> out;
  if (s.GetError()) {
    for (const auto& i : s.GetError()->GetInserts()) out.push_back(i.ToUtf8());
  }
  return out;
}

// What the connection's callbacks delivered.
class RecordingConnection : public CCloudConnection {
 public:
  struct Finished {
    std::string name, error;
    std::uint64_t key, first, count;
    std::uint32_t strategy, keep;
  };
  std::atomic<std::uint64_t> downloaded{0}, uploaded{0};
  Latch finishedLatch;
  std::mutex lock;
  std::vector<Finished> finished;

  // Only the callbacks are exercised here: no system, no drive operations.
  RecordingConnection() : CCloudConnection(nullptr, 0) {}
  CString GetTypeName() override { return CString(u"Recording"); }
  CString GetTraceName() const override { return CString(u"Recording"); }
  CStatus GetDefaultBlockSize(DWORD&) override { return {}; }
  CStatus GetDefaultBlockSize(CMedium*, DWORD&) override { return {}; }
  CStatus InitialiseDeviceIdentity() override { return {}; }

 protected:
  void ThrottleUploadRate(ULONGLONG n, ULONGLONG, void*) override { uploaded += n; }
  void ThrottleDownloadRate(ULONGLONG n, ULONGLONG, void*) override { downloaded += n; }
  void BackgroundUploadCompleted(const CString& name, const char* error, CBackgroundOperationContext context,
                                 std::uint64_t first, std::uint64_t count, std::uint32_t strategy,
                                 std::uint32_t keep) override {
    {
      std::lock_guard<std::mutex> g(lock);
      finished.push_back({name.ToUtf8(), error ? error : "", context.Key(), first, count, strategy, keep});
    }
    finishedLatch.Add();
  }
};

// The caller's record of a transfer: what reached it, and the background context it hands out.
class RecordingContext : public CCloudTransferContext {
 public:
  explicit RecordingContext(std::uint64_t key = 0, CBlockBuffer* buffer = nullptr)
      : CCloudTransferContext(buffer), m_key(key) {}

  struct Range {
    void* range;
    std::string error;
    std::uint16_t status;
  };
  struct Upload {
    void* upload;
    std::string word, error;
  };
  std::mutex lock;
  std::vector<Range> ranges;
  std::vector<Upload> uploads;
  std::vector<std::string> starts;  // errors, "" for none
  Latch rangeLatch, doneLatch, uploadLatch;
  std::atomic<int> done{0};

  void ByteRangeDownloaded(CCloudConnection*, void* range, const char* error, std::uint16_t status) override {
    {
      std::lock_guard<std::mutex> g(lock);
      ranges.push_back({range, error ? error : "", status});
    }
    rangeLatch.Add();
  }
  std::int32_t ObjectDownloaded(CCloudConnection*) override {
    ++done;
    doneLatch.Add();
    return 0;
  }
  void BlockUploaded(CCloudConnection*, void* upload, const char16_t* word, const char* error) override {
    {
      std::lock_guard<std::mutex> g(lock);
      uploads.push_back({upload, CString(word).ToUtf8(), error ? error : ""});
    }
    uploadLatch.Add();
  }
  BgContext BackgroundUploadStarted(CCloudConnection*, const char16_t*, const char* error) override {
    std::lock_guard<std::mutex> g(lock);
    starts.push_back(error ? error : "");
    return BgContext(m_key, nullptr);
  }
  bool Quiet() {
    std::lock_guard<std::mutex> g(lock);
    return ranges.empty() && uploads.empty() && starts.empty() && done == 0;
  }

 private:
  std::uint64_t m_key;
};

// The writer an object holds, without a back-end's own view class.
struct WriterPeek : CCloudObject {
  static Writer* Of(CCloudObject& object) { return (object.*(&WriterPeek::m_pObjectWriter)).get(); }
};

// Reads the whole object back by ranges of the given size through the helpers.
inline std::vector<std::uint8_t> ReadBack(CCloudObject& object, CCloudConnection& connection, std::uint64_t size,
                                          std::uint64_t chunk) {
  RecordingContext context;
  std::vector<std::uint8_t> out(size);
  std::vector<std::uint64_t> offsets;
  for (std::uint64_t off = 0; off < size; off += chunk) offsets.push_back(off);
  for (std::uint64_t& off : offsets) {
    CStatus s = object.Download(&context, out.data() + off, off, std::min(chunk, size - off), &connection, &off);
    EXPECT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
  }
  CStatus s = object.DownloadByteRange(&context, &connection);
  EXPECT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
  EXPECT_TRUE(context.doneLatch.WaitFor(1));
  EXPECT_EQ(context.done.load(), 1);
  std::lock_guard<std::mutex> g(context.lock);
  EXPECT_EQ(context.ranges.size(), offsets.size());
  for (const auto& r : context.ranges) {
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
  }
  return out;
}

}  // namespace cloudobjecttest
