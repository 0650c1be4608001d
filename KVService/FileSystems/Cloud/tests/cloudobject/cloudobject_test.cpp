// Cloud objects: the transfer helpers over the S3 library against moto (the cases every store
// keeps, cloudobject_conformance.h, and the requests only S3 refuses at once), and over a reader
// and writer that throw or record (no exception gets out, a failed creation starts nothing, the
// archive progress is that of the whole file).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "CloudConnection.h"
#include "CloudObject.h"
#include "KVService/BlockBuffer.h"
#include "KVService/UserFile.h"
#include "KvTestSystem.h"
#include "S3Object.h"
#include "StorageStatus.h"
#include "cloudobject_conformance.h"
#include "moto_fixture.h"

using namespace pwtest;

namespace {

using Reader = CCloudInterface::CObjectReader;
using Writer = CCloudInterface::CObjectWriter;
using cloudobjecttest::Inserts;
using cloudobjecttest::RecordingConnection;
using cloudobjecttest::RecordingContext;

// ---------------------------------------------------------------------------------------------
// A reader and writer that throw on demand or hand back what they were given.

enum class Fault { None, StdException, OtherThrow };

// The fakes hold this record by reference and write to it even from their destructors, so a test
// must declare it before the object under test and keep it alive longer.
struct FakeLog {
  Fault fault = Fault::None;
  // Counts calls that go on to throw as well as those that return, because Raise adds to it first.
  int calls = 0;
  // The reporter handed to the last write that did not throw. It stays here after the call, so a
  // test can play the library and report bytes through it; it is empty if the helper passed none.
  CCloudInterface::ProgressReporter progress;
  std::vector<std::string> destroyed;
};

// Counting before throwing lets a test tell a helper that reached the library and failed there
// (calls is 1) from one that gave up earlier (calls is 0).
void Raise(FakeLog& log) {
  ++log.calls;
  if (log.fault == Fault::StdException) throw std::runtime_error("library broke");
  // An int does not derive from std::exception, so only a catch-all handler stops it and there is
  // no message to take over; the tests expect the text "unknown exception" instead.
  if (log.fault == Fault::OtherThrow) throw 42;
}

// Starts of a read succeed without running a callback, so nothing here reaches the caller's
// context by way of the library.
class FakeReader : public Reader {
 public:
  explicit FakeReader(FakeLog& log) : m_log(log) {}
  ~FakeReader() override { m_log.destroyed.push_back("reader"); }
  void SetContext(void*) override {}
  bool HasFailed() override { return false; }
  bool ReadAsync(void*, std::uint64_t, std::uint64_t, void*, CCloudInterface::RateCallback, RangeCallback, void*,
                 DoneCallback) override {
    Raise(m_log);
    return true;
  }
  bool ReadAsyncTo(const CCloudInterface::CReadSink&, std::uint64_t, std::uint64_t, void*, CCloudInterface::RateCallback,
                   RangeCallback, void*, DoneCallback) override {
    Raise(m_log);
    return true;
  }
  std::optional<std::int32_t> Finish(void*, DoneCallback) override {
    Raise(m_log);
    return std::nullopt;
  }
  std::string ErrorText() override { return {}; }
  void RequireMetadata(const std::string&, const std::string&) override {}
  std::string OtherMetadata() override { return {}; }

 private:
  FakeLog& m_log;
};

// Like the reader, it accepts requests without running a callback. What it adds is keeping the
// progress reporter, which the progress test calls by hand.
class FakeWriter : public Writer {
 public:
  explicit FakeWriter(FakeLog& log) : m_log(log) {}
  ~FakeWriter() override { m_log.destroyed.push_back("writer"); }
  void SetContext(void*) override {}
  bool WriteAsync(std::uint64_t, const void*, std::uint64_t, const std::uint8_t*, void*, CCloudInterface::RateCallback,
                  CCloudInterface::ProgressReporter progress, CompletionCallback, void*, BackgroundStart,
                  BackgroundCompletion, std::uint32_t, std::uint32_t) override {
    Raise(m_log);
    // Stored only once Raise has returned, so a faulting write leaves the log's reporter as it
    // was.
    m_log.progress = std::move(progress);
    return true;
  }
  bool WriteBlockAsync(std::uint64_t, std::uint64_t, std::uint64_t, const void*, std::uint64_t, const std::uint8_t*,
                       void*, CCloudInterface::RateCallback, CCloudInterface::ProgressReporter progress,
                       CompletionCallback, void*, BackgroundStart, BackgroundCompletion, std::uint32_t,
                       std::uint32_t) override {
    Raise(m_log);
    m_log.progress = std::move(progress);
    return true;
  }
  // There is no return value here, so throwing is the one way this call can tell its caller of a
  // failure.
  void AddBlock(std::uint64_t) override { Raise(m_log); }
  bool CommitAsync(std::uint64_t, std::uint64_t, void*, BackgroundStart, BackgroundCompletion, std::uint32_t,
                   std::uint32_t) override {
    Raise(m_log);
    return true;
  }
  std::string ErrorText() override { return {}; }

 private:
  FakeLog& m_log;
};

// The S3 object itself, with a look at the reader and writer it holds.
class CS3ObjectView : public CS3Object {
 public:
  using CS3Object::CS3Object;
  // A borrowed pointer, null as long as no creation has succeeded; the object keeps the ownership.
  CCloudInterface::CObjectReader* Reader() const { return m_pObjectReader.get(); }
  CCloudInterface::CObjectWriter* Writer() const { return m_pObjectWriter.get(); }
};

// An S3 object whose library reader and writer are the fakes above; the handle never talks to a
// server (its endpoint points at a closed port), it only names the object.
class FakeObject : public CS3ObjectView {
 public:
  enum class Creation { Works, Fails, Throws };

  // The base is built before m_log and m_creation, so the handle has to come from a static
  // function that cannot touch those members.
  FakeObject(FakeLog& log, Creation creation) : CS3ObjectView(OpenHandle()), m_log(log), m_creation(creation) {}

  CStatus CreateObjectReader(CCloudTransferContext* pContext, DWORD) override {
    // The word given here becomes the second insert of the error when the lambda throws, in place
    // of the word of the helper that asked for the reader.
    return CreateObjectReaderOnce(pContext, u"create object reader", [&](refcnt_ptr<CCloudInterface::CObjectReader>& reader) -> CStatus {
      // Made decides before the out parameter is set, so a creation that fails or throws leaves
      // the pointer null and no fake is ever constructed.
      if (CStatus s = Made(); s.Failed()) return s;
      reader = refcnt_ptr<CCloudInterface::CObjectReader>(new FakeReader(m_log));
      return {};
    });
  }
  CStatus CreateObjectWriter(CCloudTransferContext* pContext, DWORD) override {
    return CreateObjectWriterOnce(pContext, u"create object writer", [&](refcnt_ptr<CCloudInterface::CObjectWriter>& writer) -> CStatus {
      if (CStatus s = Made(); s.Failed()) return s;
      writer = refcnt_ptr<CCloudInterface::CObjectWriter>(new FakeWriter(m_log));
      return {};
    });
  }

  // It carries the same code, 0xC00032C9, as a wrapped library exception, so the code alone cannot
  // show that a helper passed it on unchanged. It is public so that a test can compare the error
  // itself.
  CStatus creationFailure = CErrorGenMessage(__FILE__, __LINE__, 0xC00032C9, u"no room", u"create object writer",
                                             u"dir/f-1-1");

 private:
  static refcnt_ptr<CAWSEndpoint::CObject> OpenHandle() {
    // Made on the first call and shared by the fake objects of the whole run; the bucket and
    // object handles are new on each call.
    static CAWSEndpoint endpoint(MotoConfig("127.0.0.1:1"));
    refcnt_ptr<CAWSEndpoint::CBucket> bucket;
    endpoint.NewBucket(bucket);
    bucket->Bind(u"offline", CString());
    refcnt_ptr<CAWSEndpoint::CObject> object;
    bucket->OpenObject(object, u"dir/f-1-1");
    return object;
  }
  // The one place where the creation mode takes effect: a returned error, an exception, or
  // success, which lets the caller go on to make its fake.
  CStatus Made() {
    if (m_creation == Creation::Fails) return creationFailure;
    if (m_creation == Creation::Throws) throw std::runtime_error("cannot make one");
    return {};
  }

  FakeLog& m_log;
  Creation m_creation;
};

// One call of each helper with harmless arguments.
struct HelperCase {
  const char* name;
  // The second insert expected in an error raised by this helper. Adding a block and committing
  // share "write block".
  const char* word;
  std::function<CStatus(CCloudObject&, CCloudTransferContext*, CCloudConnection*)> call;
};

// One table for both failure tests, so a helper added here is checked for failed creation and for
// exceptions alike. The buffer is static because the lambdas outlive this function and use it
// without a capture.
std::vector<HelperCase> AllHelpers() {
  static BYTE data[16];
  return {
      {"Download", "download",
       [](CCloudObject& o, CCloudTransferContext* c, CCloudConnection* k) { return o.Download(c, data, 0, 16, k, nullptr); }},
      {"DownloadByteRange", "download byte range",
       [](CCloudObject& o, CCloudTransferContext* c, CCloudConnection* k) { return o.DownloadByteRange(c, k); }},
      {"UploadObject", "upload object",
       [](CCloudObject& o, CCloudTransferContext* c, CCloudConnection* k) {
         return o.UploadObject(c, 1, data, 16, nullptr, k, nullptr, 2, 0);
       }},
      {"UploadBlock", "upload block",
       [](CCloudObject& o, CCloudTransferContext* c, CCloudConnection* k) {
         // Block 2 of a run of three that starts at block 1. The closing 2 and 0 are the strategy
         // and keep values that a completion would hand to the connection.
         return o.UploadBlock(c, 2, 1, 3, data, 16, nullptr, k, nullptr, 2, 0);
       }},
      {"AddUploadedBlock", "write block",
       [](CCloudObject& o, CCloudTransferContext* c, CCloudConnection*) { return o.AddUploadedBlock(c, 2); }},
      {"CommitBlocks", "write block",
       [](CCloudObject& o, CCloudTransferContext* c, CCloudConnection* k) { return o.CommitBlocks(c, 1, 3, k, 2, 0); }},
  };
}

// ---------------------------------------------------------------------------------------------
// Failures stay inside the helpers.

TEST(CloudObjectHelpers, FailedCreationIsReturnedAsItIsAndStartsNothing) {
  for (const auto& helper : AllHelpers()) {
    SCOPED_TRACE(helper.name);
    // Log, object and records are new for each helper, since an object keeps the reader or writer
    // it made and would carry it into the next case.
    FakeLog log;
    FakeObject object(log, FakeObject::Creation::Fails);
    RecordingConnection connection;
    RecordingContext context;
    CStatus s = helper.call(object, &context, &connection);
    // The very error of the creation, not a copy with other inserts.
    EXPECT_EQ(s.GetError(), object.creationFailure.GetError());
    EXPECT_EQ(log.calls, 0);
    EXPECT_EQ(object.Reader(), nullptr);
    EXPECT_EQ(object.Writer(), nullptr);
    EXPECT_TRUE(context.Quiet());
    s.Discard();
    object.creationFailure.Discard();
  }
}

// Two kinds of exception times six helpers. Creation works here, so the throw comes from the
// library call itself and the error must carry the helper's word, not the creation's.
TEST(CloudObjectHelpers, WhatTheLibraryThrowsBecomesStorageCallFailedWithTheHelpersWord) {
  for (Fault fault : {Fault::StdException, Fault::OtherThrow}) {
    for (const auto& helper : AllHelpers()) {
      SCOPED_TRACE(std::string(helper.name) + (fault == Fault::StdException ? " std" : " other"));
      FakeLog log;
      log.fault = fault;
      FakeObject object(log, FakeObject::Creation::Works);
      RecordingConnection connection;
      RecordingContext context;
      // Declared outside the assertion because the assignment happens inside the macro's own block
      // and the checks below still need the status.
      CStatus s;
      ASSERT_NO_THROW(s = helper.call(object, &context, &connection));
      EXPECT_EQ(s.GetErrorCode(), 0xC00032C9u);
      const auto inserts = Inserts(s);
      ASSERT_EQ(inserts.size(), 3u);
      EXPECT_EQ(inserts[0], fault == Fault::StdException ? "library broke" : "unknown exception");
      EXPECT_EQ(inserts[1], helper.word);
      EXPECT_EQ(inserts[2], "dir/f-1-1");
      // Exactly one call: the helper did reach the library, and it did not try again after the
      // exception.
      EXPECT_EQ(log.calls, 1);
      EXPECT_TRUE(context.Quiet());
      s.Discard();
    }
  }
}

TEST(CloudObjectHelpers, ALibraryThatThrowsWhileMakingTheWriterGivesTheCreationWord) {
  FakeLog log;
  FakeObject object(log, FakeObject::Creation::Throws);
  RecordingContext context;
  // Adding a block needs a writer, so the exception leaves Made before there is one. The word is
  // therefore "create object writer" and not "write block".
  CStatus s = object.AddUploadedBlock(&context, 4);
  EXPECT_EQ(s.GetErrorCode(), 0xC00032C9u);
  EXPECT_EQ(Inserts(s), (std::vector<std::string>{"cannot make one", "create object writer", "dir/f-1-1"}));
  EXPECT_EQ(object.Writer(), nullptr);
  s.Discard();
}

TEST(CloudObjectHelpers, TheWriterIsReleasedBeforeTheReader) {
  FakeLog log;
  {
    // The inner scope destroys the object while the log still lives, so both destructors can
    // record themselves before the check.
    FakeObject object(log, FakeObject::Creation::Works);
    RecordingContext context;
    // The reader is made first and the writer second, so the expected list is the reverse of the
    // order of creation.
    ASSERT_TRUE(object.DownloadByteRange(&context, nullptr).Succeeded());
    ASSERT_TRUE(object.AddUploadedBlock(&context, 1).Succeeded());
  }
  EXPECT_EQ(log.destroyed, (std::vector<std::string>{"writer", "reader"}));
}

// ---------------------------------------------------------------------------------------------
// The archive progress of an upload is that of the whole file.

class FailingGeneration : public CUserGeneration {
 public:
  using CUserGeneration::CUserGeneration;
  // Stands for a generation whose information cannot be read. The cases show that this matters
  // only for a fragment other than 0, whose place in the file depends on that information.
  CStatus GetGenerationInfo(BYTE*, DWORD) override { return CErrorNumber::OsError(__FILE__, __LINE__, 5); }
};

// The base is the start of the fragment in the file plus the start of the block in the fragment.
// Block 7 of a run from 5 starts at 2 * 4096 = 8192; in fragment 2 that makes 2 * 1048576 + 8192 =
// 2105344. A whole object starts at its fragment, whatever its block number.
TEST(CloudObjectProgress, UploadsReportTheirOffsetInTheFile) {
  constexpr DWORD kBlock = 4096;
  constexpr ULONGLONG kFragmentSize = 1ull << 20;
  // Zero cannot mean "no reporter", because it is the true base of a whole object in fragment 0.
  constexpr ULONGLONG kNone = ~0ull;
  enum class Source { Generation, LinkedGeneration, FragmentFile, FailingGeneration, UserFragment, NoBuffer };
  struct Case {
    const char* name;
    Source source;
    DWORD fragment;
    bool wholeObject;  // UploadObject, else UploadBlock of block 7 of an object starting at 5
    ULONGLONG base;    // kNone: no reporter
  };
  const Case cases[] = {
      {"block 7 of 5, fragment 2", Source::Generation, 2, false, 2 * kBlock + 2 * kFragmentSize},
      {"block 7 of 5, fragment 0", Source::Generation, 0, false, 2 * kBlock},
      {"whole object, fragment 2", Source::Generation, 2, true, 2 * kFragmentSize},
      {"whole object, fragment 0", Source::Generation, 0, true, 0},
      {"linked name beyond the fixed record", Source::LinkedGeneration, 3, false, 2 * kBlock + 3 * kFragmentSize},
      {"fragment file without generation, fragment 2", Source::FragmentFile, 2, false, kNone},
      {"fragment file without generation, fragment 0", Source::FragmentFile, 0, false, 2 * kBlock},
      {"generation information unreadable", Source::FailingGeneration, 2, false, kNone},
      {"generation information unused for fragment 0", Source::FailingGeneration, 0, false, 2 * kBlock},
      {"not a fragment file", Source::UserFragment, 2, false, kNone},
      {"no block buffer", Source::NoBuffer, 2, false, kNone},
  };
  KvTestSystem t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CUserFragment> fragment;
    switch (c.source) {
      case Source::Generation:
      case Source::LinkedGeneration: {
        // The plain pointer keeps the derived type at hand for SetGenerationInfo; ownership passes
        // to the fragment pointer below.
        auto* g = new CUserGeneration(u"3\\big.bin", c.fragment, 1, 1);
        if (c.source == Source::LinkedGeneration) {
          _KV_GENERATION_INFO info;
          info.Flags = _KV_GENERATION_INFO::VersionLink;
          // The link name makes the information longer than its fixed part, and the base must
          // still come out right: 3 * 1048576 + 8192 = 3153920.
          info.LinkName = u"3\\some\\other\\name.bin";
          g->SetGenerationInfo(info);
        }
        fragment.reset(g);
        break;
      }
      case Source::FragmentFile: fragment.reset(new CFragmentFile(u"3\\big.bin", c.fragment, 1, 1)); break;
      case Source::FailingGeneration: fragment.reset(new FailingGeneration(u"3\\big.bin", c.fragment, 1, 1)); break;
      case Source::UserFragment:
      // Both sources build the same fragment; they differ only in the context below, which gets a
      // null buffer for NoBuffer.
      case Source::NoBuffer: fragment.reset(new CUserFragment(u"3\\big.bin", c.fragment, 1, 1)); break;
    }
    // The expected bases multiply the fragment number by this size, so it has to be set before the
    // upload works out its offset.
    fragment->SetFragmentSize(kFragmentSize);
    fragment->SetByteCount(kFragmentSize);
    // Declared after the fragment and so destroyed before it; Append is given a plain pointer
    // while the fragment pointer stays the owner.
    CBlockBuffer buffer(&t.System(), kBlock, 0, 4 * kBlock, nullptr);
    ASSERT_TRUE(buffer.Append(fragment.get(), nullptr, false).Succeeded());
    RecordingContext context(0, c.source == Source::NoBuffer ? nullptr : &buffer);

    FakeLog log;
    FakeObject object(log, FakeObject::Creation::Works);
    static BYTE data[8];
    CStatus s = c.wholeObject ? object.UploadObject(&context, 5, data, 8, nullptr, nullptr, nullptr, 2, 0)
                              : object.UploadBlock(&context, 7, 5, 4, data, 8, nullptr, nullptr, nullptr, 2, 0);
    ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
    // An upload whose place in the file is unknown still succeeds, as asserted above; it just
    // hands the library an empty reporter.
    if (c.base == kNone) {
      EXPECT_FALSE(log.progress);
      continue;
    }
    ASSERT_TRUE(log.progress);
    // The library reports the bytes it reported before and the bytes of this call; the file's
    // total runs to the end of this fragment.
    const ULONGLONG fragmentBase = c.base - (c.wholeObject ? 0 : 2 * kBlock);
    const ULONGLONG fileTotal = fragmentBase + buffer.GetByteCount();
    // 100 bytes from before and 50 from this call make 150, so block 7 in fragment 2 must stand at
    // 2105494.
    log.progress(100, 50);
    ULONGLONG done = 0, total = 0;
    buffer.GetArchiveProgress(done, total);
    EXPECT_EQ(done, c.base + 150);
    EXPECT_EQ(total, fileTotal);
    // The report must reach the fragment as well as the buffer that holds it.
    fragment->GetArchiveProgress(done, total);
    EXPECT_EQ(done, c.base + 150);
    log.progress(1ull << 40, 1);  // never more done than there is
    buffer.GetArchiveProgress(done, total);
    EXPECT_EQ(done, fileTotal);
  }
}

// ---------------------------------------------------------------------------------------------
// Against moto through the S3 library.

// A fresh bucket per test; the cases reach it through S3 objects as the S3 back-end makes them.
class S3ObjectBackend : public MotoTest {
 public:
  // Compared with the word the context records when a whole-object upload completes.
  static constexpr const char16_t* kWholeObjectWord = u"upload object";
  // The block case uploads two of these and 12345 bytes more, 10498105 in total, so only the last
  // part is below the minimum.
  static constexpr std::size_t kBlockSize = 5u << 20;  // the smallest part that is not the last
  // Makes the block case upload its blocks in the order 2, 0, 1, with the short last one first.
  static constexpr bool kBlocksInAnyOrder = true;      // parts are put together by number

  bool Available(std::string& why) {
    why = "KV_MOTO_ENDPOINT is not set";
    return !MotoHost().empty();
  }
  // Public because BackendTest holds this class as a plain member and calls it from outside; gtest
  // does not run it as a test.
  void SetUp() override { MotoTest::SetUp(); }
  void TearDown() override { MotoTest::TearDown(); }
  // Each call gives an object with no reader or writer yet, so a case reads back through another
  // object than the one it uploaded with.
  std::unique_ptr<CCloudObject> NewObject(const std::string& key) { return std::make_unique<CS3Object>(Object(key)); }

 private:
  // gtest leaves this pure virtual in its fixture base; without a body the back-end could not be
  // created as a member.
  void TestBody() override {}
};

class CloudObjectMoto : public MotoTest {
 protected:
  std::unique_ptr<CS3ObjectView> NewObject(const std::string& key) {
    return std::make_unique<CS3ObjectView>(Object(key));
  }
  // Shared by the cases of one test, so a count read at the end covers them together.
  RecordingConnection connection;
};

}  // namespace

namespace cloudobjecttest {
// The macro refers to names that the suite's registration defined in this namespace, so it has to
// be used inside it.
INSTANTIATE_TYPED_TEST_SUITE_P(S3, CloudObjectConformance, ::testing::Types<S3ObjectBackend>);
}  // namespace cloudobjecttest

namespace {

// The refusal must come back as the status of the call itself, with nothing reported to the
// context or the connection.
TEST_F(CloudObjectMoto, RequestsTheLibraryRefusesAreStorageCallFailed) {
  struct Case {
    const char* name;
    const char* word;
    const char* text;  // part of the library's message
    std::function<CStatus(CS3ObjectView&, RecordingContext&, CCloudConnection&)> run;
  };
  static const BYTE byte = 0;
  const Case cases[] = {
      {"a block entered as stored that is not", "write block", "99",
       [](CS3ObjectView& o, RecordingContext& c, CCloudConnection& k) {
         // The unknown block may be refused on entry or only at the commit. Both steps carry the
         // word "write block", so the expected inserts hold either way.
         CStatus s = o.AddUploadedBlock(&c, 99);
         if (s.Failed()) return s;
         return o.CommitBlocks(&c, 99, 2, &k, 2, 0);
       }},
      {"a block beyond the parts an upload may have", "upload block", "10000",
       [](CS3ObjectView& o, RecordingContext& c, CCloudConnection& k) {
         // S3 allows part numbers up to 10000, so this is the first number beyond the limit.
         return o.UploadBlock(&c, 10001, 1, 2, &byte, 1, nullptr, &k, nullptr, 2, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, because a writer that has failed answers later requests with its
    // first failure's text.
    auto object = NewObject("dir/refused-1-1");
    RecordingContext context;
    CStatus s = c.run(*object, context, connection);
    EXPECT_EQ(s.GetErrorCode(), 0xC00032C9u);
    const auto inserts = Inserts(s);
    ASSERT_EQ(inserts.size(), 3u);
    EXPECT_NE(inserts[0].find(c.text), std::string::npos) << inserts[0];
    EXPECT_EQ(inserts[1], c.word);
    EXPECT_EQ(inserts[2], "dir/refused-1-1");
    EXPECT_TRUE(context.Quiet());
    s.Discard();
  }
  EXPECT_EQ(connection.finishedLatch.Count(), 0);
}

}  // namespace
