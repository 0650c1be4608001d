// The logger over real ".KVT" files: what is traced, marked and written, how files rotate by the
// line limit, and what a save leaves on disk. Files are read back by the independent reader.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LibService/ServiceLogger.h"
#include "LibService/TraceLogger.h"
#include "Win/ErrorCodes.h"
#include "trace_kvt_reader.h"

namespace fs = std::filesystem;
using svc::CTraceLine;
using svc::CTraceLogger;

namespace {

constexpr DWORD kError = 0xC0010001;    // "Failed %s1 code %d2"
constexpr DWORD kWarning = 0x80010002;  // "Slow %u1"
constexpr DWORD kInfo = 0x40010003;     // "Info %s1"
constexpr DWORD kSuccess = 0x00010004;  // "Done %s1"
constexpr DWORD kNoText = 0x00010006;
constexpr DWORD kErrorArea2 = 0xC0020001;

// A trace source that is just a name.
using Source = svc::CServiceLogger::CLoggedObject;

class Texts : public svc::CTraceMessageSource {
 public:
  bool GetMessageText(DWORD id, CString& text) const override {
    switch (id) {
      case kError:
      case kErrorArea2: text = CString(u"Failed %s1 code %d2"); return true;
      case kWarning: text = CString(u"Slow %u1"); return true;
      case kInfo: text = CString(u"Info %s1"); return true;
      case kSuccess: text = CString(u"Done %s1"); return true;
      default: return false;
    }
  }
};

std::uint64_t NowMs() {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class TraceLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/trace_logger_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    svc::SetTraceMessageSource(std::make_shared<Texts>());
  }
  void TearDown() override {
    svc::SetTraceMessageSource(nullptr);
    fs::remove_all(dir_);
  }

  std::unique_ptr<CTraceLogger> MakeLogger(const std::string& directory, const char16_t* name = u"KVTest") {
    auto logger = std::make_unique<CTraceLogger>();
    logger->SetName(CString(name));
    logger->SetDirectory(CString(directory));
    return logger;
  }

  // The name a logger's file must have, built from the naming rule rather than asked of it.
  static std::string ExpectedPath(const std::string& directory, const std::string& name, const CTraceLogger& logger,
                                  unsigned index) {
    std::tm local{};
    const std::time_t start = logger.GetStartTime();
    localtime_r(&start, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%.4X.KVT", index);
    return directory + "/" + name + stamp + suffix;
  }

  std::string dir_;
  Source source_{"Main"};
};

}  // namespace

TEST_F(TraceLoggerTest, LevelMaskDecidesWhatIsTracedAndSaved) {
  struct Case {
    const char* what;
    DWORD level;
    DWORD id;
    bool noFlush;
    bool traced;
    bool writtenAtOnce;
  };
  const Case cases[] = {
      {"informational, default mask", CTraceLogger::kDefaultLevel, kInfo, false, false, false},
      {"warning, default mask", CTraceLogger::kDefaultLevel, kWarning, false, true, false},
      {"error, default mask", CTraceLogger::kDefaultLevel, kError, false, true, true},
      {"error without the saving step", CTraceLogger::kDefaultLevel, kError, true, true, false},
      {"success of a saved area", 0xF00FFF0F, kSuccess, false, true, false},
      {"error of an area not traced", 0xF0002F0F, kError, false, false, false},
      {"error of the traced area", 0xF0002F0F, kErrorArea2, false, true, true},
      {"warning saved", 0x0F00FF0F, kWarning, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = dir_ + "/" + std::to_string(&c - cases);
    auto logger = MakeLogger(dir);
    logger->SetLevel(c.level);
    if (c.noFlush)
      logger->TraceNoFlush(&source_, c.id, u"disk", -1);
    else
      logger->Trace(&source_, c.id, u"disk", -1);
    EXPECT_EQ(logger->GetLineCount(), c.traced ? 1u : 0u);
    EXPECT_EQ(fs::exists(ExpectedPath(dir, "KVTest", *logger, 0)), c.writtenAtOnce);
  }
}

TEST_F(TraceLoggerTest, MarkedLinesWaitForTheNextSave) {
  // A success message of a saved area marks the recent lines but writes nothing; the next save
  // writes them, with the lines of their block traced since.
  const std::string dir = dir_ + "/logs";
  auto logger = MakeLogger(dir);
  logger->SetLevel(0xF00FFF0F);
  logger->Trace(&source_, kSuccess, u"first");
  logger->Trace(&source_, kWarning, 12u);
  const std::string path = ExpectedPath(dir, "KVTest", *logger, 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(logger->SaveFiles(), 0u);
  auto file = kvt::ReadFile(path);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->lines.size(), 2u);
  EXPECT_EQ(file->lines[0].messageId, kSuccess);
  EXPECT_EQ(file->lines[1].messageId, kWarning);
}

TEST_F(TraceLoggerTest, FileHoldsWhatWasTraced) {
  Source other("Worker");
  auto logger = MakeLogger(dir_);
  const std::uint64_t before = NowMs();
  logger->Trace(&source_, kSuccess, u"start");
  logger->Trace(&other, kWarning, 70000u);
  logger->Trace(nullptr, kNoText, 5, u"ignored");
  logger->Trace(&other, kError, "disk", -1);
  const std::uint64_t after = NowMs();

  auto file = kvt::ReadFile(ExpectedPath(dir_, "KVTest", *logger, 0));
  ASSERT_TRUE(file) << "no readable file after an error";
  EXPECT_EQ(file->sources, (std::vector<std::string>{"Main", "Worker", ""}));
  EXPECT_EQ(file->properties, (std::map<std::string, std::string>{{"ServiceName", "KVTest"}}));
  ASSERT_EQ(file->lines.size(), 4u);

  const std::vector<std::vector<std::uint8_t>> args = {
      {1, 0, 5, 's', 't', 'a', 'r', 't'},
      {14, 0x70, 0x11, 0x01},
      {},
      {1, 0, 4, 'd', 'i', 's', 'k', 4, 0xFF},
  };
  const DWORD ids[] = {kSuccess, kWarning, kNoText, kError};
  const std::uint8_t sources[] = {0, 1, 2, 1};
  std::uint64_t previous = 0;
  for (std::size_t n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    const kvt::Line& line = file->lines[n];
    EXPECT_EQ(line.number, n);
    EXPECT_EQ(line.messageId, ids[n]);
    EXPECT_EQ(line.sourceIndex, sources[n]);
    EXPECT_EQ(line.args, args[n]);
    EXPECT_GE(line.time, before);
    EXPECT_LE(line.time, after);
    EXPECT_GE(line.time, previous);
    previous = line.time;

    // The logger gives the same line back by number.
    const CTraceLine held = logger->ReadLine(n);
    ASSERT_FALSE(held.IsEmpty());
    EXPECT_EQ(held.GetTime(), line.time);
    EXPECT_EQ(held.GetRecordedMessageId(), ids[n]);
    DWORD length = 0;
    const BYTE* packed = held.GetArgs(length);
    EXPECT_EQ(std::vector<std::uint8_t>(packed, packed + length), args[n]);
  }
  // The first record of a block carries the whole time: six bytes for present dates.
  EXPECT_EQ(file->lines[0].timeBytes, 6u);

  EXPECT_EQ(logger->ReadLine(1).GetSource(), &other);
  EXPECT_EQ(logger->ReadLine(2).GetSource(), nullptr);
  EXPECT_EQ(logger->ReadLine(3).Format().Str(), u"Failed disk code -1");
  EXPECT_EQ(logger->ReadLine(3).GetMessageId(), kError);
  // A message without text is kept without arguments and reads back without an id.
  EXPECT_EQ(logger->ReadLine(2).GetMessageId(), 0xFFFFFFFFu);
  EXPECT_TRUE(logger->ReadLine(4).IsEmpty());
  EXPECT_EQ(logger->ReadLine(4).GetMessageId(), 0xFFFFFFFFu);
}

TEST_F(TraceLoggerTest, FilesRotateByTheLineLimit) {
  // Lines of 8000 characters: two to a block, sixteen to a file.
  const std::u16string text(8000, u'r');
  {
    auto logger = MakeLogger(dir_);
    logger->SetLevel(0xF00FFF0F);  // every success line marks the recent lines
    logger->SetSize(20);
    ULONGLONG mostHeld = 0;
    for (int n = 0; n < 50; ++n) {
      logger->Trace(&source_, kSuccess, text);
      mostHeld = std::max(mostHeld, logger->GetLineCount());
    }
    // Files go only when a new one starts, so more than the limit is held at times.
    EXPECT_EQ(mostHeld, 32u);
    EXPECT_EQ(logger->GetFirstLine(), 32u);
    EXPECT_EQ(logger->GetLineCount(), 18u);
    EXPECT_EQ(logger->GetFileCount(), 2u);
    EXPECT_TRUE(logger->ReadLine(31).IsEmpty());
    EXPECT_FALSE(logger->ReadLine(32).IsEmpty());
    // The dropped files were marked, so they were written as they went.
    EXPECT_TRUE(fs::exists(ExpectedPath(dir_, "KVTest", *logger, 0)));
    EXPECT_TRUE(fs::exists(ExpectedPath(dir_, "KVTest", *logger, 1)));
    EXPECT_FALSE(fs::exists(ExpectedPath(dir_, "KVTest", *logger, 2)));
  }  // the held files are written as the logger ends

  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(dir_)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  ASSERT_EQ(paths.size(), 4u) << "one file per 16 lines, nothing left over";
  std::uint64_t expected = 0;
  for (const fs::path& path : paths) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(path.extension(), ".KVT");
    auto file = kvt::ReadFile(path.string());
    ASSERT_TRUE(file);
    for (std::size_t b = 0; b < file->bufferFirstLines.size(); ++b)
      EXPECT_EQ(file->bufferFirstLines[b], expected + 2 * b) << "a new block every second line";
    for (const kvt::Line& line : file->lines) {
      EXPECT_EQ(line.number, expected++);
      ASSERT_EQ(line.args.size(), 3 + text.size());
      EXPECT_EQ(line.args[0], 1);
    }
  }
  EXPECT_EQ(expected, 50u);
}

TEST_F(TraceLoggerTest, BlockAndFileLimits) {
  {
    // The 256th message id of a block starts a new block.
    auto logger = MakeLogger(dir_ + "/ids");
    for (DWORD k = 0; k < 256; ++k) logger->TraceNoFlush(&source_, 0x00010100 + k);
    logger->Flush(1000);
    ASSERT_EQ(logger->SaveFiles(), 0u);
    auto file = kvt::ReadFile(ExpectedPath(dir_ + "/ids", "KVTest", *logger, 0));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->bufferFirstLines, (std::vector<std::uint64_t>{0, 255}));
    ASSERT_EQ(file->lines.size(), 256u);
    for (DWORD k = 0; k < 256; ++k) EXPECT_EQ(file->lines[k].messageId, 0x00010100 + k);
  }
  // The 256th entry of a file's header (sources and properties) starts a new file.
  struct Case {
    const char16_t* name;
    std::size_t sourcesInFirstFile;
  };
  for (const Case& c : {Case{u"KVTest", 254}, Case{u"", 255}}) {
    auto logger = MakeLogger(dir_, c.name);
    std::vector<std::unique_ptr<Source>> sources;
    for (int k = 0; k < 256; ++k) sources.push_back(std::make_unique<Source>("S" + std::to_string(k)));
    std::size_t k = 0;
    while (logger->GetFileCount() < 2 && k < sources.size()) logger->TraceNoFlush(sources[k++].get(), kSuccess, u"x");
    EXPECT_EQ(k, c.sourcesInFirstFile + 1);
    EXPECT_EQ(logger->GetLineCount(), k);
  }
}

TEST_F(TraceLoggerTest, LineTooBigForAnyBlockStartsNoFile) {
  auto logger = MakeLogger(dir_);
  EXPECT_EQ(logger->AppendLine(kSuccess, &source_, DWORD(svc::kMaxPackedArgs + 1)), nullptr);
  EXPECT_EQ(logger->AppendLine(kSuccess, &source_, 60000), nullptr);
  EXPECT_EQ(logger->GetFileCount(), 0u);
  EXPECT_EQ(logger->GetLineCount(), 0u);
  // The largest line fits an empty block, and the refused lines took no numbers.
  EXPECT_NE(logger->AppendLine(kSuccess, &source_, DWORD(svc::kMaxPackedArgs)), nullptr);
  EXPECT_EQ(logger->GetFirstLine(), 0u);
  EXPECT_EQ(logger->GetLineCount(), 1u);
  // A traced text far longer than a line is cut to fit, not dropped.
  logger->Trace(&source_, kSuccess, std::u16string(20000, u'y'));
  DWORD length = 0;
  logger->ReadLine(1).GetArgs(length);
  EXPECT_EQ(length, svc::kMaxPackedArgs);
}

TEST_F(TraceLoggerTest, SavesCreateTheFolderAndRewriteOnlyAfterNewMarks) {
  // A missing folder is made at the first save; a missing parent fails the save, and the marks
  // stay so that a later save writes the lines.
  const std::string parent = dir_ + "/parent";
  const std::string dir = parent + "/logs";
  auto logger = MakeLogger(parent + "\\logs");  // a setting written the Windows way
  const std::u16string text(8000, u's');
  for (int n = 0; n < 5; ++n) logger->TraceNoFlush(&source_, kSuccess, text);
  logger->Trace(&source_, kError, u"lost?", 1);
  EXPECT_EQ(logger->SaveFiles(), DWORD(ERROR_PATH_NOT_FOUND));
  fs::create_directory(parent);
  EXPECT_EQ(logger->SaveFiles(), 0u);
  const std::string path = ExpectedPath(dir, "KVTest", *logger, 0);
  auto file = kvt::ReadFile(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->lines.size(), 6u);
  EXPECT_EQ(file->lines.back().messageId, kError);

  // Without new marks a save writes nothing.
  fs::remove(path);
  EXPECT_EQ(logger->SaveFiles(), 0u);
  EXPECT_FALSE(fs::exists(path));

  // With new marks the whole file is written again, blocks saved before included.
  logger->TraceNoFlush(&source_, kSuccess, u"later");
  logger->Flush(1);
  EXPECT_EQ(logger->SaveFiles(), 0u);
  file = kvt::ReadFile(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->bufferFirstLines.front(), 0u);
  EXPECT_EQ(file->lines.size(), 7u);
  for (const auto& entry : fs::directory_iterator(dir)) EXPECT_EQ(entry.path().extension(), ".KVT") << "temporary left";
}

TEST_F(TraceLoggerTest, SaveCutShortKeepsThePreviousCopy) {
  // A save that cannot complete (here: the file-size limit, as a full disk would) must leave
  // the copy of the save before readable, not a file cut off in the middle.
  auto logger = MakeLogger(dir_);
  logger->Trace(&source_, kError, u"first", 1);
  const std::string path = ExpectedPath(dir_, "KVTest", *logger, 0);
  const auto saved = kvt::ReadFile(path);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->lines.size(), 1u);
  const auto size = fs::file_size(path);

  const std::u16string text(8000, u'g');
  for (int n = 0; n < 6; ++n) logger->TraceNoFlush(&source_, kSuccess, text);
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  struct rlimit small = old;
  small.rlim_cur = size + 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  logger->Trace(&source_, kError, u"second", 2);
  const DWORD failed = logger->SaveFiles();
  setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_NE(failed, 0u);
  auto after = kvt::ReadFile(path);
  ASSERT_TRUE(after) << "the saved copy was destroyed by the failed save";
  EXPECT_EQ(after->lines.size(), 1u);
  // The lines are still marked: the next save that can complete writes them all.
  EXPECT_EQ(logger->SaveFiles(), 0u);
  after = kvt::ReadFile(path);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->lines.size(), 8u);
}

TEST_F(TraceLoggerTest, ThreadsTraceConcurrentlyAndReadersWake) {
  auto logger = MakeLogger(dir_);
  EXPECT_FALSE(logger->WaitForNewLine(10));
  std::atomic<bool> woke{false};
  // Whether the line comes before or during the wait, the waiter gets it.
  std::thread waiter([&] { woke = logger->WaitForNewLine(10000); });
  logger->TraceNoFlush(&source_, kSuccess, u"wake");
  waiter.join();
  EXPECT_TRUE(woke);

  constexpr int kThreads = 4, kLines = 1000;
  std::vector<std::unique_ptr<Source>> sources;
  for (int t = 0; t < kThreads; ++t) sources.push_back(std::make_unique<Source>("T" + std::to_string(t)));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < kLines; ++n) logger->TraceNoFlush(sources[t].get(), kWarning, unsigned(n));
    });
  for (auto& thread : threads) thread.join();

  ASSERT_EQ(logger->GetLineCount(), 1u + kThreads * kLines);
  std::vector<int> next(kThreads, 0);
  for (ULONGLONG n = 1; n <= ULONGLONG(kThreads * kLines); ++n) {
    const CTraceLine line = logger->ReadLine(n);
    ASSERT_FALSE(line.IsEmpty()) << n;
    const int t = std::stoi(line.GetSource()->GetTraceName().substr(1));
    EXPECT_EQ(line.Format().Str(), CString(kv::Format(u"Slow %u", next[t]++)).Str()) << n;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);

  // Reads by number start from remembered positions inside a block; in whatever order lines
  // are read, each comes back with the time and arguments the file holds for it.
  logger->Flush(100000);
  ASSERT_EQ(logger->SaveFiles(), 0u);
  auto file = kvt::ReadFile(ExpectedPath(dir_, "KVTest", *logger, 0));
  ASSERT_TRUE(file);
  ASSERT_EQ(file->lines.size(), 1u + kThreads * kLines);
  EXPECT_GT(file->bufferFirstLines.size(), 1u);
  std::vector<std::uint64_t> order;
  for (std::uint64_t n = file->lines.size(); n-- > 0;) order.push_back(n);
  for (std::uint64_t n = 0; n < file->lines.size(); n += 7) order.push_back(n);
  for (std::uint64_t n : order) {
    const CTraceLine line = logger->ReadLine(n);
    DWORD length = 0;
    const BYTE* args = line.GetArgs(length);
    ASSERT_EQ(line.GetTime(), file->lines[n].time) << n;
    ASSERT_EQ(std::vector<std::uint8_t>(args, args + length), file->lines[n].args) << n;
  }
}
