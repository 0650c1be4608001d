// The change-feed reader against azurite: which segments are due, the order of events across
// segments and chunks, the cursor in the registry and a restart from it, chunks that grow while
// they are read, and the failures after which a segment must not be left.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "BlobTide.h"
#include "BlobTideService.h"
#include "Lib/ISOTime.h"
#include "Win/Ascii.h"
#include "Win/Registry.h"
#include "feed_fixture.h"

using feedtest::ChangeFeed;
using feedtest::Event;

namespace {

// One registry and one configured account for the whole program, as the service has them.
class ReaderEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("KV_AZURITE_BLOB_ENDPOINT")) return;
    dir = std::filesystem::temp_directory_path() / ("blobtide-reader-" + feedtest::Suffix());
    std::filesystem::create_directories(dir);
    kv::RegistrySetPath(dir + "/registry.db");
    // Two accounts of the one azurite account: two readers of the same feed, with cursors of
    // their own.
    for (const char16_t* name : {u"feedaccount", u"feedaccount2"}) {
      CRegKey k;
      ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE,
                         (std::u16string(u"Software\\Korvane\\Tessaline\\BLOBVAULT\\Storage Accounts\\") + name).c_str()),
                0);
      k.SetStringValue(u"DefaultEndpointsProtocol", u"http");
      k.SetStringValue(u"AccountName", CString(feedtest::kAccount));
      k.SetStringValue(u"AccountKey", CString(feedtest::kKey));
      k.SetStringValue(u"BlobEndpoint",
                       CString(std::string(std::getenv("KV_AZURITE_BLOB_ENDPOINT")) + "/" + feedtest::kAccount));
    }
    // Every configured account is a provider of one account.
    ASSERT_EQ(CStorageAccount::InitialiseProviders(), 0);
    ASSERT_EQ(CStorageAccount::CountProviders(), 2u);
    ready = true;
  }
  void TearDown() override {
    if (dir.empty()) return;
    kv::RegistryReset();
    kv::RegistrySetPath("");
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  bool ready = false;
};

ReaderEnvironment* g_env = static_cast<ReaderEnvironment*>(::testing::AddGlobalTestEnvironment(new ReaderEnvironment));

constexpr const char16_t* kSegmentsKey = u"Software\\Korvane\\Korvane BlobTide\\Segments";

class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    if (feed.Endpoint().empty()) GTEST_SKIP() << "azurite is not running (scripts/test starts it)";
    feed.Reset();
    container = "feed" + feedtest::Suffix();
    feed.Client().CreateContainer(container);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSegmentsKey);
    ASSERT_EQ(segments.Create(HKEY_LOCAL_MACHINE, kSegmentsKey), 0);
    ASSERT_TRUE(g_env->ready);
    account = CStorageAccount::NewAccount(0, 0);
    account->Initialise();
  }
  void TearDown() override {
    reader.reset();
    if (!container.empty()) try {
        feed.Client().DeleteContainer(container);
      } catch (const std::exception&) {
      }
  }

  // A reader as the service makes one after a start.
  // Two finished hours, of one chunk each: the first of the bytes given, the second of the events
  // given; the reader is started over them.
  void TwoFinishedHours(const std::vector<std::uint8_t>& first, const std::vector<Event>& second);
  void Start() {
    reader.reset();
    reader = MakeReader(account);
  }
  std::unique_ptr<CBlobTide> MakeReader(const refcnt_ptr<CStorageAccount>& of) {
    auto c = of->CreateBlobContainer();
    c->Initialise(u"$blobchangefeed");
    EXPECT_TRUE(c->Exists());
    auto made = std::make_unique<CBlobTide>(of, u"$blobchangefeed", c, 8);
    const svc::CStatus s = made->RestoreCursor(segments, of->GetAccountName());
    EXPECT_TRUE(s.Succeeded()) << s.GetError()->GetText().ToUtf8();
    return made;
  }

  // One pass as the service runs it; answers the subjects of the events applied. `apply` false
  // for an event leaves it unapplied and ends the pass.
  std::vector<std::string> Pass(svc::CStatus* failure = nullptr, std::size_t most = SIZE_MAX) {
    std::vector<std::string> subjects;
    svc::CStatus s = reader->Refresh();
    if (s.Succeeded()) {
      reader->ListingDone().Lock();
      while (subjects.size() < most && reader->NextEvent(&s)) {
        subjects.push_back(reader->Event().subject);
        reader->DropEvent();
        const svc::CStatus saved = reader->SaveCount();
        EXPECT_TRUE(saved.Succeeded());
      }
    }
    if (failure)
      *failure = s;
    else
      EXPECT_TRUE(s.Succeeded()) << s.GetError()->GetText().ToUtf8();
    return subjects;
  }

  std::vector<Event> Blobs(const std::string& stem, int n) {
    std::vector<Event> events;
    for (int i = 0; i < n; ++i)
      events.push_back(feed.Created(container, stem + std::to_string(i), std::string(std::size_t(i) * 7, 'x')));
    return events;
  }
  static std::vector<std::string> Subjects(std::initializer_list<std::vector<Event>> groups) {
    std::vector<std::string> s;
    for (const auto& g : groups)
      for (const Event& e : g) s.push_back(e.subject);
    return s;
  }

  CString Cursor(const char16_t* value) {
    CRegKey k;
    if (k.Open(segments, account->GetAccountName()) != 0) return u"<no key>";
    wchar_t buffer[512];
    ULONG chars = 512;
    if (k.QueryStringValue(value, reinterpret_cast<LPWSTR>(buffer), &chars) != 0) return u"<none>";
    return CString(reinterpret_cast<const char16_t*>(buffer));
  }
  long Count(const std::string& chunkPath, const CString& accountName = {}) {
    CRegKey k;
    if (k.Open(segments, accountName.IsEmpty() ? account->GetAccountName() : accountName) != 0) return -2;
    std::string name = chunkPath;
    for (char& c : name)
      if (c == '/') c = '_';
    DWORD v = 0;
    return k.QueryDWORDValue(CString(name), v) == 0 ? long(v) : -1;
  }
  void SetCount(const std::string& chunkPath, DWORD v) {
    CRegKey k;
    ASSERT_EQ(k.Create(segments, account->GetAccountName()), 0);
    std::string name = chunkPath;
    for (char& c : name)
      if (c == '/') c = '_';
    ASSERT_EQ(k.SetDWORDValue(CString(name), v), 0);
  }

  ChangeFeed feed;
  std::string container;
  CRegKey segments;
  refcnt_ptr<CStorageAccount> account;
  std::unique_ptr<CBlobTide> reader;
};

const std::string kHour10 = "2026/12/15/1000";
const std::string kHour11 = "2026/12/15/1100";
const std::string kHour13 = "2026/12/15/1300";
std::string Dir(const std::string& hour, int shard) { return "log/0" + std::to_string(shard) + "/" + hour + "/"; }
std::string ChunkOf(const std::string& hour, int shard) { return Dir(hour, shard) + "00000.avro"; }

void Reader::TwoFinishedHours(const std::vector<std::uint8_t>& first, const std::vector<Event>& second) {
  feed.Append(ChunkOf(kHour10, 0), first);
  feed.PutChunk(ChunkOf(kHour11, 0), second);
  feed.PutManifest(kHour10, "Finalized", {Dir(kHour10, 0)});
  feed.PutManifest(kHour11, "Finalized", {Dir(kHour11, 0)});
  feed.SetLastConsumable("2026-12-15T11:59:00.000Z");
  Start();
}

}  // namespace

TEST(ReaderNames, SegmentNameAndListingPrefix) {
  CString name;
  ULONGLONG fileTime = 0;
  ASSERT_TRUE(svc::ISOStringToFileTime(u"2026-12-15T14:37:12.5Z", false, &fileTime).Succeeded());
  ASSERT_TRUE(CBlobTide::SegmentName(fileTime, &name).Succeeded());
  EXPECT_EQ(name, u"idx/segments/2026/12/15/1400/meta.json");
  const svc::CStatus before1970 = CBlobTide::SegmentName(100, &name);
  ASSERT_TRUE(before1970.Failed());
  EXPECT_EQ(before1970.GetError()->GetHRESULT(), E_INVALIDARG);

  struct Case {
    const char16_t* hour;
    const char16_t* current;
    const char16_t* prefix;
  } cases[] = {
      {u"idx/segments/2026/12/15/1500/meta.json", u"", u"idx/"},
      {u"idx/segments/2026/12/15/1500/meta.json", u"idx/segments/2026/12/15/1400/meta.json", u"idx/segments/2026/12/15"},
      {u"idx/segments/2026/12/16/0100/meta.json", u"idx/segments/2026/12/15/1400/meta.json", u"idx/segments/2026/12"},
      {u"idx/segments/2027/01/01/0000/meta.json", u"idx/segments/2026/12/31/2300/meta.json", u"idx/segments"},
      {u"idx/segments/2026/12/15/1400/meta.json", u"idx/segments/2026/12/15/1400/meta.json",
       u"idx/segments/2026/12/15/1400"},
  };
  for (const Case& c : cases) EXPECT_EQ(CBlobTide::ListingPrefix(c.hour, c.current), c.prefix) << CString(c.current).ToUtf8();
}

// Two finished segments of two chunks each (null and deflate), a later one that is not yet due:
// every event once, in segment and chunk order; the cursor names the last segment and its counts,
// and a restart applies nothing again.
TEST_F(Reader, FinishedSegmentsInOrderAndARestartFromTheCursor) {
  const auto a = Blobs("a", 3), b = Blobs("b", 2), c = Blobs("c", 2), d = Blobs("d", 3), late = Blobs("late", 1);
  feed.PutChunk(ChunkOf(kHour10, 0), a);
  feed.PutChunk(ChunkOf(kHour10, 1), b, "deflate");
  feed.PutChunk(ChunkOf(kHour11, 0), c, "deflate");
  feed.PutChunk(ChunkOf(kHour11, 1), d);
  feed.PutChunk(ChunkOf(kHour13, 0), late);
  feed.PutManifest(kHour10, "Finalized", {Dir(kHour10, 0), Dir(kHour10, 1)});
  feed.PutManifest(kHour11, "Finalized", {Dir(kHour11, 0), Dir(kHour11, 1)});
  feed.PutManifest(kHour13, "Finalized", {Dir(kHour13, 0)});
  feed.SetLastConsumable("2026-12-15T12:10:00.000Z");

  Start();
  EXPECT_EQ(Pass(), Subjects({a, b, c, d}));
  EXPECT_EQ(Cursor(u"Segment"), CString(ChangeFeed::Manifest(kHour11)));
  EXPECT_EQ(Count(ChunkOf(kHour11, 0)), 2);
  EXPECT_EQ(Count(ChunkOf(kHour11, 1)), 3);
  EXPECT_EQ(Count(ChunkOf(kHour10, 0)), -1) << "the counts of a segment left behind go";
  EXPECT_EQ(Pass(), std::vector<std::string>{}) << "the same run offers nothing again";

  Start();
  EXPECT_EQ(Pass(), std::vector<std::string>{}) << "a restart skips what was applied";
  feed.SetLastConsumable("2026-12-15T13:00:00.000Z");
  EXPECT_EQ(Pass(), Subjects({late}));
  EXPECT_EQ(Cursor(u"Segment"), CString(ChangeFeed::Manifest(kHour13)));
}

// Stopped in the middle of a chunk: a new run goes on with the next event.
TEST_F(Reader, RestartInsideAChunk) {
  const auto a = Blobs("a", 4), b = Blobs("b", 2);
  feed.PutChunk(ChunkOf(kHour10, 0), a, "deflate");
  feed.PutChunk(ChunkOf(kHour11, 0), b);
  feed.PutManifest(kHour10, "Finalized", {Dir(kHour10, 0)});
  feed.PutManifest(kHour11, "Finalized", {Dir(kHour11, 0)});
  feed.SetLastConsumable("2026-12-15T11:59:00.000Z");
  Start();
  EXPECT_EQ(Pass(nullptr, 3), Subjects({{a[0], a[1], a[2]}}));
  EXPECT_EQ(Count(ChunkOf(kHour10, 0)), 3);
  Start();
  EXPECT_EQ(Pass(), Subjects({{a[3]}, b}));
}

// A segment still being written: its chunk grows (header alone, then a block cut in two), each
// event comes once and in order, and the feed moves on only once the segment is finished.
TEST_F(Reader, AGrowingChunkOfAnUnfinishedSegment) {
  const auto a = Blobs("a", 4), b = Blobs("b", 1);
  const std::vector<std::uint8_t> bytes = ChangeFeed::Encode(a, "deflate", 2);
  // An empty file of the same schema and codec is the header alone (its sync marker differs).
  const std::vector<std::uint8_t> header = ChangeFeed::Encode({}, "deflate");
  const std::string chunk = ChunkOf(kHour10, 0);
  ASSERT_LT(header.size(), bytes.size());
  feed.Append(chunk, bytes, 0, header.size());
  feed.PutChunk(ChunkOf(kHour11, 0), b);
  feed.PutManifest(kHour10, "Written", {Dir(kHour10, 0)});
  feed.PutManifest(kHour11, "Finalized", {Dir(kHour11, 0)});
  feed.SetLastConsumable("2026-12-15T11:30:00.000Z");
  Start();
  EXPECT_EQ(Pass(), std::vector<std::string>{});

  // The first block and half of the second.
  const std::size_t cut = header.size() + (bytes.size() - header.size()) * 3 / 4;
  feed.Append(chunk, bytes, header.size(), cut);
  const auto first = Pass();
  ASSERT_LE(first.size(), 2u);
  const std::vector<std::string> whole = Subjects({a});
  EXPECT_EQ(first, std::vector<std::string>(whole.begin(), whole.begin() + std::ptrdiff_t(first.size())));
  feed.Append(chunk, bytes, cut);
  std::vector<std::string> all = first;
  for (const auto& s : Pass()) all.push_back(s);
  EXPECT_EQ(all, Subjects({a})) << "not yet finished: the next segment waits";

  feed.PutManifest(kHour10, "Finalized", {Dir(kHour10, 0)});
  EXPECT_EQ(Pass(), Subjects({b}));
}

// Only the segment in progress is fetched: a segment that is due but not yet reached has neither
// manifest nor chunks in memory.
TEST_F(Reader, OnlyTheCurrentSegmentIsFetched) {
  const auto a = Blobs("a", 2), b = Blobs("b", 2);
  TwoFinishedHours(ChangeFeed::Encode(a), b);
  ASSERT_TRUE(reader->Refresh().Succeeded());
  reader->ListingDone().Lock();
  EXPECT_EQ(reader->KnownSegments(), 2u);
  CBlobTide::CSegment* later = reader->FindSegment(CString(ChangeFeed::Manifest(kHour11)));
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->GetStatus(), u"") << "its manifest is read when the feed reaches it";
  EXPECT_EQ(later->KnownChunks(), 0u);
  svc::CStatus s;
  std::vector<std::string> got;
  while (reader->NextEvent(&s)) {
    got.push_back(reader->Event().subject);
    reader->DropEvent();
  }
  EXPECT_EQ(got, Subjects({a, b}));
}

// A finished segment whose manifest names a chunk directory outside the container, or one of
// whose chunks cannot be restored to its saved count, is not left: the reader stops there, says
// why, and reads the segment again in the next pass. Nothing of it, nor of the segments after
// it, is skipped.
TEST_F(Reader, ASegmentIsLeftOnlyWhenAllOfItWasRead) {
  const auto a = Blobs("a", 2), b = Blobs("b", 2), c = Blobs("c", 1);
  feed.PutChunk(ChunkOf(kHour10, 0), a);
  feed.PutChunk(ChunkOf(kHour10, 1), b);
  feed.PutChunk(ChunkOf(kHour11, 0), c);
  feed.PutManifest(kHour11, "Finalized", {Dir(kHour11, 0)});
  feed.SetLastConsumable("2026-12-15T11:59:00.000Z");

  // The second path lacks the container name.
  {
    nlohmann::json paths = {std::string(feedtest::kFeed) + "/" + Dir(kHour10, 0), Dir(kHour10, 1)};
    feed.Put(feedtest::kFeed, ChangeFeed::Manifest(kHour10),
             nlohmann::json{{"status", "Finalized"}, {"chunkFilePaths", paths}}.dump());
  }
  Start();
  EXPECT_EQ(Pass(), std::vector<std::string>{});
  EXPECT_EQ(Cursor(u"Segment"), u"<none>");
  feed.PutManifest(kHour10, "Finalized", {Dir(kHour10, 0), Dir(kHour10, 1)});
  EXPECT_EQ(Pass(), Subjects({a, b, c}));

  // A restart whose saved count exceeds what the chunk holds.
  RegDeleteTreeW(segments, account->GetAccountName());
  SetCount(ChunkOf(kHour10, 1), 5);
  Start();
  EXPECT_EQ(Pass(), Subjects({a})) << "the other chunk is read; the segment is not left";
  EXPECT_EQ(Pass(), std::vector<std::string>{});
  SetCount(ChunkOf(kHour10, 1), 1);
  EXPECT_EQ(Pass(), Subjects({{b[1]}, c}));
}

namespace {

// The archive service as the service's dispatch meets it: no volume maps any container, and the
// first `failures` lookups fail as when the archive service is away.
class ArchiveService : public ISystem {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_ISystem) return E_NOINTERFACE;
    *object = static_cast<ISystem*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetVolumeSetById(BSTR, IVolumeSet** set) override {
    *set = nullptr;
    return KV_E_NOT_FOUND;
  }
  HRESULT GetVolumeByName(BSTR name, IVolume** volume) override {
    *volume = nullptr;
    asked.push_back(CString(name, int(SysStringLen(name))).ToUtf8());
    return failures-- > 0 ? HRESULT(0x800706BAu) : KV_E_NOT_FOUND;
  }
  // The dispatch asks nothing else.
  HRESULT GetIdentity(ISystemIdentity**) override { return E_NOTIMPL; }
  HRESULT GetVolumeSets(SAFEARRAY**) override { return E_NOTIMPL; }
  HRESULT GetDevices(SAFEARRAY**) override { return E_NOTIMPL; }
  HRESULT FindVolumeSets(BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
  HRESULT FindVolumes(BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
  HRESULT FindFile(BSTR, ULONG, IFile**) override { return E_NOTIMPL; }
  static HRESULT Provide(void* context, ISystem** system) {
    *system = static_cast<ArchiveService*>(context);
    return S_OK;
  }

  std::vector<std::string> asked;
  int failures = 0;
};

}  // namespace

// Two readers of one feed: the archive service fails the first lookup. That event stays first
// for the reader it failed in, whose pass ends there; the other reader's pass goes on. An event
// whose subject names no blob is reported and passed over by both.
TEST_F(Reader, AFailureOutsideTheEventHoldsBackOnlyItsOwnFeed) {
  const std::string second = "feed" + feedtest::Suffix();
  feed.Client().CreateContainer(second);
  Event bad = feed.Created(container, "x", "bad");
  bad.subject = feedtest::Subject(container, "a/../../x");
  const Event one = feed.Created(container, "one", "1");
  const Event two = feed.Created(second, "two", "22");
  feed.PutChunk(ChunkOf(kHour10, 0), {bad, one, two});
  feed.PutManifest(kHour10, "Finalized", {Dir(kHour10, 0)});
  feed.SetLastConsumable("2026-12-15T10:59:00.000Z");

  ArchiveService archive;
  archive.failures = 1;
  SetSystemProvider(&ArchiveService::Provide, &archive);
  {
    CBlobTideService service;
    ASSERT_TRUE(service.CreateRoot().Succeeded());
    refcnt_ptr<CStorageAccount> other = CStorageAccount::NewAccount(1, 0);
    other->Initialise();
    service.AddReader(MakeReader(account));
    service.AddReader(MakeReader(other));
    const std::string upper1 = kv::AsciiUpper(container), upper2 = kv::AsciiUpper(second);

    service.Pass();
    EXPECT_EQ(archive.asked, (std::vector<std::string>{upper1, upper1, upper2}));
    const long counts = Count(ChunkOf(kHour10, 0)) + Count(ChunkOf(kHour10, 0), other->GetAccountName());
    EXPECT_EQ(counts, 1 + 3) << "the failed event is not counted as applied";

    service.Pass();
    EXPECT_EQ(archive.asked, (std::vector<std::string>{upper1, upper1, upper2, upper1, upper2}));
    EXPECT_EQ(Count(ChunkOf(kHour10, 0)), 3);
    EXPECT_EQ(Count(ChunkOf(kHour10, 0), other->GetAccountName()), 3);
  }
  SetSystemProvider(nullptr, nullptr);
  feed.Client().DeleteContainer(second);
}

// A finished segment whose chunk ends inside a block: the reader says so, stays at that chunk and
// goes on once the rest of the chunk is there; a chunk that is no Avro file is reported in the
// same way. Neither lets the feed move past it.
TEST_F(Reader, ACutOrCorruptChunkHoldsTheFeedAtItself) {
  const auto a = Blobs("a", 3), b = Blobs("b", 1);
  const std::vector<std::uint8_t> bytes = ChangeFeed::Encode(a, "deflate", 2);
  const std::string chunk = ChunkOf(kHour10, 0);
  TwoFinishedHours(std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 5), b);
  svc::CStatus failure;
  EXPECT_EQ(Pass(&failure), Subjects({{a[0], a[1]}}));
  ASSERT_TRUE(failure.Failed());
  EXPECT_EQ(failure.GetError()->GetMessageId(), 0xC0000078u);
  EXPECT_EQ(failure.GetError()->GetParameter(1), u"read blob");
  EXPECT_EQ(failure.GetError()->GetParameter(2), CString(chunk));
  EXPECT_EQ(Pass(&failure), std::vector<std::string>{});
  EXPECT_TRUE(failure.Failed());

  feed.Append(chunk, bytes, bytes.size() - 5);
  EXPECT_EQ(Pass(), Subjects({{a[2]}, b}));

  // A chunk that is no Avro file at all.
  const auto c = Blobs("c", 1);
  const std::string hour12 = "2026/12/15/1200";
  feed.Append(ChunkOf(hour12, 0), std::vector<std::uint8_t>(100, 'z'));
  feed.PutManifest(hour12, "Finalized", {Dir(hour12, 0)});
  feed.SetLastConsumable("2026-12-15T12:59:00.000Z");
  EXPECT_EQ(Pass(&failure), std::vector<std::string>{});
  ASSERT_TRUE(failure.Failed());
  EXPECT_EQ(failure.GetError()->GetMessageId(), 0xC0000078u);
  EXPECT_EQ(failure.GetError()->GetParameter(2), CString(ChunkOf(hour12, 0)));
  EXPECT_EQ(Cursor(u"Segment"), CString(ChangeFeed::Manifest(hour12))) << "the feed stands at that segment";
}

// A chunk that does not decode holds the feed at itself, pass after pass; once the store holds
// readable bytes for it (the chunk replaced whole), the next pass reads it again from the store
// and goes on from the event after the last one handed out, without a restart.
TEST_F(Reader, ADamagedChunkIsReadAgainOnceTheStoreHoldsItWhole) {
  const auto a = Blobs("a", 4), b = Blobs("b", 1);
  const std::vector<std::uint8_t> good = ChangeFeed::Encode(a, "null", 2);
  std::vector<std::uint8_t> bad = good;
  bad[bad.size() - 3] ^= 0xFF;  // the sync marker after the second block
  const std::string chunk = ChunkOf(kHour10, 0);
  TwoFinishedHours(bad, b);
  svc::CStatus failure;
  EXPECT_EQ(Pass(&failure), Subjects({{a[0], a[1]}}));
  ASSERT_TRUE(failure.Failed());
  EXPECT_EQ(failure.GetError()->GetParameter(2), CString(chunk));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Pass(&failure), std::vector<std::string>{});
    EXPECT_TRUE(failure.Failed()) << "the failure is told at every pass";
  }

  feed.Append(chunk, good);  // made again, whole
  EXPECT_EQ(Pass(&failure), Subjects({{a[2], a[3]}, b}));
  EXPECT_TRUE(failure.Succeeded());
}

// A damaged chunk met while it is being written again: the store holds it empty, then its header
// and part of its first block, fewer events than were handed out of it. Such a reading again
// neither hands out those events a second time nor lets the segment's next chunk go first; the
// chunk is read again at each pass until the store holds it whole.
TEST_F(Reader, ADamagedChunkReadAgainWhileItIsRewrittenHoldsTheFeedUntilItIsWhole) {
  const auto a = Blobs("a", 4), b = Blobs("b", 1), c = Blobs("c", 1);
  const std::vector<std::uint8_t> good = ChangeFeed::Encode(a, "null", 2);
  std::vector<std::uint8_t> bad = good;
  bad[bad.size() - 3] ^= 0xFF;  // the sync marker after the second block
  const std::vector<std::uint8_t> sync(good.end() - 16, good.end());
  const auto header = std::search(good.begin(), good.end(), sync.begin(), sync.end()) + 16;
  const std::size_t inFirstBlock = std::size_t(header - good.begin()) + 10;
  const std::string chunk = ChunkOf(kHour10, 0);
  feed.Append(chunk, bad);
  feed.PutChunk(ChunkOf(kHour10, 1), b);
  feed.PutManifest(kHour10, "Finalized", {Dir(kHour10, 0), Dir(kHour10, 1)});
  feed.PutChunk(ChunkOf(kHour11, 0), c);
  feed.PutManifest(kHour11, "Finalized", {Dir(kHour11, 0)});
  feed.SetLastConsumable("2026-12-15T11:59:00.000Z");
  Start();
  svc::CStatus failure;
  EXPECT_EQ(Pass(&failure), Subjects({{a[0], a[1]}}));
  ASSERT_TRUE(failure.Failed());

  for (const std::size_t held : {std::size_t(0), inFirstBlock}) {
    feed.Append(chunk, good, 0, held);
    EXPECT_EQ(Pass(), std::vector<std::string>{}) << held << " bytes";
  }
  feed.Append(chunk, good, inFirstBlock);
  EXPECT_EQ(Pass(), Subjects({{a[2], a[3]}, b, c}));
  EXPECT_EQ(Count(ChunkOf(kHour11, 0)), 1);
}

namespace {

// The feed's container with chunk listings as a busy worker pool may run them: the listing of
// shard 00 has ended before its start returns, and that of shard 01 starts a moment later. With
// failOnce, the first listing of shard 01 fails instead.
class LateListings : public CStorageAccount::CBlobContainer {
 public:
  explicit LateListings(refcnt_ptr<CStorageAccount::CBlobContainer> inner, bool failOnce = false)
      : m_inner(std::move(inner)), m_failOnce(failOnce) {}
  ~LateListings() override {
    for (std::thread& t : m_late) t.join();
  }
  refcnt_ptr<CStorageAccount::CBlockBlob> CreateBlockBlob() override { return m_inner->CreateBlockBlob(); }
  refcnt_ptr<CStorageAccount::CAppendBlob> CreateAppendBlob() override { return m_inner->CreateAppendBlob(); }
  void ThrottleOperations(std::uint64_t limit) override { m_inner->ThrottleOperations(limit); }
  void ListBlobsAsync(const CString& prefix, std::uint32_t groups, bool metadata, std::uint32_t format, void* user,
                      CCloudInterface::ListCallback callback, void* context) override {
    if (prefix.Find(u"log/00/") == 0) {
      Relay relay{user, context, callback, {}};
      std::future<void> ended = relay.ended.get_future();
      m_inner->ListBlobsAsync(prefix, groups, metadata, format, &relay, &Relay::Call, nullptr);
      ended.wait();
    } else if (prefix.Find(u"log/01/") == 0 && m_failOnce) {
      m_failOnce = false;
      callback(user, context, u"list blobs", u"$blobchangefeed", "connection reset", format, 0, nullptr, nullptr,
               nullptr, nullptr, nullptr);
    } else if (prefix.Find(u"log/01/") == 0) {
      m_late.emplace_back([=, this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_inner->ListBlobsAsync(prefix, groups, metadata, format, user, callback, context);
      });
    } else {
      m_inner->ListBlobsAsync(prefix, groups, metadata, format, user, callback, context);
    }
  }

 private:
  struct Relay {
    void* user;
    void* context;
    CCloudInterface::ListCallback callback;
    std::promise<void> ended;
    static bool Call(void* r, void*, const char16_t* word, const char16_t* name, const char* error, std::uint32_t f,
                     std::uint64_t v, CCloudInterface::TimesGetter t, CCloudInterface::MetadataGetter g,
                     CCloudInterface::MetadataSetter s, CCloudInterface::MetadataUploader u, void* item) {
      auto* relay = static_cast<Relay*>(r);
      const bool stop = relay->callback(relay->user, relay->context, word, name, error, f, v, t, g, s, u, item);
      if (!name || error) relay->ended.set_value();
      return stop;
    }
  };

  refcnt_ptr<CStorageAccount::CBlobContainer> m_inner;
  bool m_failOnce;
  std::vector<std::thread> m_late;
};

}  // namespace

// A finished segment of two shards and a segment after it, read by a reader whose listings run
// as LateListings runs them.
class ReaderOfLateListings : public Reader {
 protected:
  std::vector<std::vector<Event>> ShardsThrough(bool failOnce) {
    const auto a = Blobs("a", 2), b = Blobs("b", 2), c = Blobs("c", 1);
    feed.PutChunk(ChunkOf(kHour10, 0), a);
    feed.PutChunk(ChunkOf(kHour10, 1), b);
    feed.PutChunk(ChunkOf(kHour11, 0), c);
    feed.PutManifest(kHour10, "Finalized", {Dir(kHour10, 0), Dir(kHour10, 1)});
    feed.PutManifest(kHour11, "Finalized", {Dir(kHour11, 0)});
    feed.SetLastConsumable("2026-12-15T11:59:00.000Z");
    auto inner = account->CreateBlobContainer();
    inner->Initialise(u"$blobchangefeed");
    wrapped = refcnt_ptr<CStorageAccount::CBlobContainer>(new LateListings(inner, failOnce));
    reader = std::make_unique<CBlobTide>(account, u"$blobchangefeed", wrapped, 8);
    EXPECT_TRUE(reader->RestoreCursor(segments, account->GetAccountName()).Succeeded());
    return {a, b, c};
  }
  void TearDown() override {
    reader.reset();
    wrapped = {};
    Reader::TearDown();
  }
  refcnt_ptr<CStorageAccount::CBlobContainer> wrapped;
};

// A segment's chunk listings are all counted before the first starts: one that ends before the
// next has started does not make the segment look listed.
TEST_F(ReaderOfLateListings, ASegmentIsReadOnlyWhenAllItsListingsEnded) {
  const auto events = ShardsThrough(false);
  EXPECT_EQ(Pass(), Subjects({events[0], events[1], events[2]}));
}

// A chunk listing that fails does not count as a listing of the whole segment: the reader stops
// at the end of what it has and lists the segment again in the next pass.
TEST_F(ReaderOfLateListings, AFailedChunkListingIsListedAgain) {
  const auto events = ShardsThrough(true);
  EXPECT_EQ(Pass(), Subjects({events[0]}));
  EXPECT_EQ(Pass(), Subjects({events[1], events[2]}));
}
