// Readers and writers against moto: the cases every store keeps (transfer_conformance.h) over an
// S3 object, and what only S3 has: a part number beyond the store's limit is refused at once, and
// a resumed multipart upload is found through ListParts and sends nothing but the missing part.
#include <mutex>

#include "moto_fixture.h"
#include "transfer_conformance.h"

using namespace pwtest;

namespace {

using transfertest::Meta;
using transfertest::WriteLog;
using Writer = CCloudInterface::CObjectWriter;

// Request lines seen by the log hook.
std::mutex g_logLock;
std::vector<std::string> g_lines;
void Capture(void*, const char* text) {
  std::lock_guard<std::mutex> g(g_logLock);
  g_lines.emplace_back(text);
}
int CountLines(const std::string& needle) {
  std::lock_guard<std::mutex> g(g_logLock);
  int n = 0;
  for (auto& l : g_lines) n += l.find(needle) != std::string::npos;
  return n;
}

// A fresh bucket per test; the cases reach it through object handles as the S3 back-end does.
class S3TransferBackend : public MotoTest {
 public:
  static constexpr const char16_t* kWholeObjectWord = u"upload object";
  static constexpr std::size_t kBlockSize = 5u << 20;  // the smallest part that is not the last

  bool Available(std::string& why) {
    why = "KV_MOTO_ENDPOINT is not set";
    return !MotoHost().empty();
  }
  void SetUp() override { MotoTest::SetUp(); }
  void TearDown() override {
    CAWSLogger::SetLogFunction(nullptr, nullptr);
    MotoTest::TearDown();
  }
  using MotoTest::Put;
  bool Get(const std::string& name, std::string& body) {
    bool exists = false;
    EXPECT_TRUE(Object(name)->Exists(exists));
    if (!exists) return false;
    CS3Result r = Object(name)->ReadAll(body);
    EXPECT_TRUE(r) << r.Message();
    return bool(r);
  }
  std::string Metadata(const std::string& name, const std::string& key) {
    auto o = Object(name);
    EXPECT_TRUE(o->Head());
    CString v;
    o->GetMetadata(v, CString::FromUtf8(key));
    return v.ToUtf8();
  }
  refcnt_ptr<CCloudInterface::CObjectReader> NewReader(const std::string& name, void* context) {
    refcnt_ptr<CCloudInterface::CObjectReader> r;
    EXPECT_TRUE(Object(name)->NewReader(r, context, 0));
    return r;
  }
  refcnt_ptr<Writer> NewWriter(const std::string& name, const Meta& metadata) {
    return WriterOf(Object(name), metadata);
  }
  // The upload goes on with the metadata it was started with: S3 keeps it with the upload, so
  // the metadata given here is left out, and the check afterwards proves it was kept.
  refcnt_ptr<Writer> ResumeWriter(const std::string& name, std::uint64_t first,
                                  const std::vector<std::uint64_t>& stored, std::size_t size, const Meta&) {
    CAWSLogger::SetLogFunction(Capture, nullptr);
    {
      std::lock_guard<std::mutex> g(g_logLock);
      g_lines.clear();
    }
    // A new handle finds the stored parts and enters them, as the write path does.
    EXPECT_TRUE(bucket->ListMultipartUploads());
    auto o = Object(name);
    refcnt_ptr<CCloudList<CAWSEndpoint::CUploadPart>> parts;
    CS3Result listed = o->ListParts(parts);
    EXPECT_TRUE(listed) << listed.Message();
    if (!parts) return {};
    std::vector<std::uint64_t> blocks;
    for (auto it = parts->begin(); it != parts->end(); ++it) {
      const std::uint64_t b = first + it->GetPartNumber() - 1;
      EXPECT_EQ(it->GetSize(), size);
      refcnt_ptr<CAWSEndpoint::CUploadPart> part(
          new CAWSEndpoint::CUploadPart(it->GetPartNumber(), it->GetSize(), it->GetETag()));
      o->AddPart(b, part);
      blocks.push_back(b);
    }
    EXPECT_EQ(blocks, stored);
    EXPECT_TRUE(o->PartMatches(stored.front(), nullptr, std::uint32_t(size)));
    EXPECT_FALSE(o->PartMatches(stored.front(), nullptr, std::uint32_t(size - 1)));
    EXPECT_FALSE(o->PartMatches(stored.back() + 1, nullptr, 123457));
    return WriterOf(o, {});
  }
  void ResumeEnded() {
    CAWSLogger::SetLogFunction(nullptr, nullptr);
    EXPECT_EQ(CountLines("partNumber="), 1);
    EXPECT_EQ(CountLines("partNumber=3"), 1);
    EXPECT_EQ(CountLines("?uploads -> "), 1);  // the list of uploads; no new upload was started
  }

  using MotoTest::Object;
  using MotoTest::bucket;

 private:
  void TestBody() override {}
  refcnt_ptr<Writer> WriterOf(const refcnt_ptr<CAWSEndpoint::CObject>& o, const Meta& metadata) {
    for (const auto& [key, value] : metadata) o->SetMetadata(CString::FromUtf8(key), CString::FromUtf8(value));
    refcnt_ptr<Writer> w;
    EXPECT_TRUE(o->NewWriter(w, nullptr, 0));
    return w;
  }
};

class Transfer : public MotoTest {};

}  // namespace

namespace transfertest {
INSTANTIATE_TYPED_TEST_SUITE_P(S3, TransferConformance, ::testing::Types<S3TransferBackend>);
}  // namespace transfertest

TEST_F(Transfer, APartNumberBeyondTheLimitIsRefusedAtOnce) {
  auto o = Object("refused");
  refcnt_ptr<Writer> w;
  ASSERT_TRUE(o->NewWriter(w, nullptr, 0));
  WriteLog log;
  char byte = 'x';
  EXPECT_FALSE(w->WriteBlockAsync(20001, 1, 1, &byte, 1, nullptr, &log, nullptr, {}, WriteLog::OnCompletion, nullptr,
                                  WriteLog::OnStart, WriteLog::OnFinished, 2, 9));
  EXPECT_FALSE(w->ErrorText().empty());
  EXPECT_FALSE(w->CommitAsync(1, 1, &log, WriteLog::OnStart, WriteLog::OnFinished, 2, 9));
  EXPECT_TRUE(log.Events().empty());
}
