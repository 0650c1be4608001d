// The S3 endpoint and the endpoint set against moto: buckets become media (the metadata buckets
// kept apart) and keep their slots, new bucket media, a store that cannot be reached, and the
// endpoint set made from the providers in the registry.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KVService/BlockBuffer.h"
#include "KVService/Factory.h"
#include "KVService/Drive.h"
#include "KVService/EventLog.h"
#include "KVService/Medium.h"
#include "KVService/Records.h"
#include "KVService/System.h"
#include "KVService/UserFile.h"
#include "KVService/Volume.h"
#include "KvTestSystem.h"
#include "PailLink.h"
#include "S3Bucket.h"
#include "S3Endpoint.h"
#include "S3EndpointSet.h"
#include "S3FileSystem.h"
#include "Win/Registry.h"
#include "moto_fixture.h"
#include "s3_moto_support.h"

namespace {

constexpr const char16_t* MediumType = u"Core S3";
constexpr const char16_t* SetMediumType = u"Core S3 Set";

class CCoreBucket : public CS3Bucket {
 public:
  explicit CCoreBucket(CSystem* system) : CS3Bucket(system, CMediumType(CString(MediumType), CMediumType::Cloud)) {}
};
class CSetBucket : public CS3Bucket {
 public:
  explicit CSetBucket(CSystem* system) : CS3Bucket(system, CMediumType(CString(SetMediumType), CMediumType::Cloud)) {}
};

// The bucket classes as a vendor plug-in registers them, once for the process.
void RegisterBucketTypes() {
  static bool done = [] {
    CFactory<CMedium>::Get().Register(CString(MediumType), new CInstance<CMedium, CCoreBucket>(CString(MediumType)));
    CFactory<CMedium>::Get().Register(CString(SetMediumType),
                                      new CInstance<CMedium, CSetBucket>(CString(SetMediumType)));
    return true;
  }();
  (void)done;
}

// Event-log datagrams of the process while it lives, drained as they come: an inventory over
// every bucket of a shared server can log more than a socket's buffer holds, and a full socket
// would hold the sender up.
class EventSink {
 public:
  EventSink() {
    m_path = "/tmp/s3ep-events-" + std::to_string(getpid()) + ".sock";
    ::unlink(m_path.c_str());
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_path.c_str());
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    timeval wait{0, 50000};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    m_reader = std::thread([this] {
      char datagram[4096];
      while (!m_stop.load()) {
        const ssize_t n = ::recv(m_fd, datagram, sizeof datagram - 1, 0);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> g(m_lock);
        m_messages.emplace_back(datagram, std::size_t(n));
      }
    });
    CEventLog::SetSocketPath(m_path);
  }
  ~EventSink() {
    CEventLog::SetSocketPath("");
    m_stop.store(true);
    m_reader.join();
    ::close(m_fd);
    ::unlink(m_path.c_str());
  }
  // Messages received so far that hold needle (those sent before the call have arrived once a
  // receive has come back empty).
  int Count(const std::string& needle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    std::lock_guard<std::mutex> g(m_lock);
    int count = 0;
    for (const auto& m : m_messages) count += m.find(needle) != std::string::npos;
    return count;
  }

 private:
  std::string m_path;
  int m_fd = -1;
  std::atomic<bool> m_stop{false};
  std::mutex m_lock;
  std::vector<std::string> m_messages;
  std::thread m_reader;
};

std::string Suffix() { return "ep" + std::to_string(getpid()); }

class S3EndpointTest : public pwtest::MotoTest {
 protected:
  void SetUp() override {
    pwtest::MotoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    RegisterBucketTypes();
    ASSERT_TRUE(system.Config().SetValue(CString(u"PailCore"), CString(u"Connections Per Endpoint"), DWORD(2)).Succeeded());
  }
  void TearDown() override {
    for (const auto& name : made) {
      refcnt_ptr<CAWSEndpoint::CBucket> b;
      endpoint->NewBucket(b);
      b->Bind(CString::FromUtf8(name), CString());
      b->Delete();
    }
    pwtest::MotoTest::TearDown();
  }
  CAWSEndpointConfig Config() {
    CAWSEndpointConfig c = pwtest::MotoConfig();
    c.nameSuffix = Suffix();
    return c;
  }
  std::unique_ptr<CS3Endpoint> MakeEndpoint(const CAWSEndpointConfig& config, BYTE number = 3) {
    return std::make_unique<CS3Endpoint>(&system.System(), number, refcnt_ptr<CAWSEndpoint>(new CAWSEndpoint(config)));
  }
  void MakeBucket(const std::string& name) {
    refcnt_ptr<CAWSEndpoint::CBucket> b;
    endpoint->NewBucket(b);
    b->Bind(CString::FromUtf8(name), CString());
    CS3Result r = b->Create();
    ASSERT_TRUE(r) << r.Message();
    made.push_back(name);
  }
  void DropBucket(const std::string& name) {
    refcnt_ptr<CAWSEndpoint::CBucket> b;
    endpoint->NewBucket(b);
    b->Bind(CString::FromUtf8(name), CString());
    ASSERT_TRUE(b->Delete());
  }
  static CMedium* FindMedium(CS3Endpoint& ep, const std::string& name) {
    for (std::size_t i = 0; i < ep.GetMediaSet().Count(); ++i)
      if (ep.GetMediaSet().Get(i)->GetIdentity().GetText() == CString::FromUtf8(name)) return ep.GetMediaSet().Get(i);
    return nullptr;
  }

  KvTestSystem system;
  std::vector<std::string> made;
};

TEST_F(S3EndpointTest, InitialiseMakesConnectionsAndTheMetadataBucket) {
  auto ep = MakeEndpoint(Config());
  ASSERT_TRUE(ep->Initialise().Succeeded());
  EXPECT_EQ(ep->GetConnectionCount(), 2u);
  ASSERT_EQ(ep->GetDriveGroup().Count(), 2u);
  EXPECT_EQ(system.System().GetDriveSet().Count(), 2u);
  EXPECT_EQ(ep->GetDriveGroup().Get(1)->GetChangerDriveNumber(), 1u);
  EXPECT_EQ(ep->GetDriveGroup().Get(1)->GetTypeName(), CString(u"PailLink"));

  // The metadata bucket has its own medium and volume, outside the endpoint's media.
  CMedium* metadata = ep->GetMetadataMedium();
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->GetIdentity().GetText().ToUtf8(), "korvane-meta-1234abcd-" + Suffix());
  EXPECT_EQ(metadata->GetIdentity().GetKind(), CIdentity::ByName);
  EXPECT_EQ(metadata->GetLocation().pChanger, ep.get());
  ASSERT_NE(ep->GetMetadataVolume(), nullptr);
  EXPECT_TRUE(ep->GetMetadataVolume()->GetMediaSet().Contains(metadata));
  EXPECT_NE(ep->GetMetadataVolume()->GetFileSystem(), nullptr);
  EXPECT_EQ(ep->GetMediaSet().Count(), 0u);

  // The endpoint takes its connections away with it.
  ep.reset();
  EXPECT_EQ(system.System().GetDriveSet().Count(), 0u);
}

TEST_F(S3EndpointTest, InventoryKeepsSlotsSkipsMetadataBucketsAndExportsVanishedBuckets) {
  auto ep = MakeEndpoint(Config());
  ASSERT_TRUE(ep->Initialise().Succeeded());
  const std::string b1 = pwtest::UniqueBucketName("inv-b1");
  const std::string b2 = pwtest::UniqueBucketName("inv-b2");
  MakeBucket(b1);
  // This system's metadata bucket and another system's are no volumes.
  MakeBucket("korvane-meta-1234abcd-" + Suffix());
  MakeBucket("korvane-meta-00c0ffee-" + Suffix());

  ASSERT_TRUE(ep->InventoryMedia().Succeeded());
  EXPECT_FALSE(ep->IsFailed());
  CMedium* first = FindMedium(*ep, b1);
  ASSERT_NE(first, nullptr);
  DWORD slot1 = 0;
  ASSERT_TRUE(ep->FindSlot(CString::FromUtf8(b1), slot1));
  EXPECT_EQ(first->GetLocation().nSlot, slot1);
  EXPECT_EQ(FindMedium(*ep, "korvane-meta-1234abcd-" + Suffix()), nullptr);
  EXPECT_EQ(FindMedium(*ep, "korvane-meta-00c0ffee-" + Suffix()), nullptr);
  // The fixture's own bucket is a medium as well.
  EXPECT_NE(FindMedium(*ep, bucketName), nullptr);

  MakeBucket(b2);
  ASSERT_TRUE(ep->InventoryMedia().Succeeded());
  CMedium* again = FindMedium(*ep, b1);
  CMedium* second = FindMedium(*ep, b2);
  ASSERT_NE(again, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(again->GetLocation().nSlot, slot1);
  EXPECT_GT(second->GetLocation().nSlot, slot1);
  EXPECT_FALSE(again->IsExported());

  DropBucket(b1);
  ASSERT_TRUE(ep->InventoryMedia().Succeeded());
  EXPECT_EQ(FindMedium(*ep, b1), nullptr);
  EXPECT_TRUE(again->IsExported());
  EXPECT_FALSE(FindMedium(*ep, b2)->IsExported());
  DWORD slot = 0;
  EXPECT_FALSE(ep->FindSlot(CString::FromUtf8(b1), slot));
}

// A bucket that is listed but whose own check fails is in an unknown state, not gone: its
// medium keeps its place and its slot, and the inventory goes on with the others.
TEST_F(S3EndpointTest, ABucketWhoseCheckFailsKeepsItsMedium) {
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start());
  CAWSEndpointConfig c = pwtest::MotoConfig(proxy.Host());
  c.nameSuffix = Suffix();
  auto ep = MakeEndpoint(c);
  ASSERT_TRUE(ep->Initialise().Succeeded());
  const std::string name = pwtest::UniqueBucketName("inv-chk");
  MakeBucket(name);
  ASSERT_TRUE(ep->InventoryMedia().Succeeded());
  CMedium* before = FindMedium(*ep, name);
  ASSERT_NE(before, nullptr);
  DWORD slot = 0;
  ASSERT_TRUE(ep->FindSlot(CString::FromUtf8(name), slot));

  EventSink events;
  proxy.Mode("failhead");
  ASSERT_TRUE(ep->InventoryMedia().Succeeded());
  proxy.Mode("pass");
  EXPECT_EQ(FindMedium(*ep, name), before);
  EXPECT_FALSE(before->IsExported());
  DWORD again = 0;
  ASSERT_TRUE(ep->FindSlot(CString::FromUtf8(name), again));
  EXPECT_EQ(again, slot);
  EXPECT_GE(events.Count(name), 1) << "the failed check is logged with the bucket's name";

  // Once the check answers again the bucket is a medium as before, in the same slot.
  ASSERT_TRUE(ep->InventoryMedia().Succeeded());
  ASSERT_NE(FindMedium(*ep, name), nullptr);
  EXPECT_EQ(FindMedium(*ep, name)->GetLocation().nSlot, slot);
}

// What a sync does to the endpoint's metadata bucket and a recognition reads back: the bucket is
// made through the endpoint's drive group, a catalogue copy is written into it there, and the
// copy comes back through an ordinary read of the metadata volume. No drive holds the bucket
// beforehand: each step mounts it on a free connection of the endpoint.
TEST_F(S3EndpointTest, TheMetadataBucketIsMadeWrittenAndReadThroughTheEndpointsDrives) {
  auto ep = MakeEndpoint(Config());
  ASSERT_TRUE(ep->Initialise().Succeeded());
  CMedium* metadata = ep->GetMetadataMedium();
  auto* container = dynamic_cast<CS3Bucket*>(metadata);
  ASSERT_NE(container, nullptr);
  made.push_back(metadata->GetName().ToUtf8());
  CDriveGroup& group = ep->GetDriveGroup();
  COperation caller;
  CStatus status;

  ASSERT_TRUE(group.CartridgeOperationOperation(caller, metadata, 101, 1, 1, nullptr, nullptr).AwaitCompletion(30000, status));
  ASSERT_TRUE(status.Succeeded()) << status.Describe().ToUtf8();
  bool exists = false;
  ASSERT_TRUE(container->Exists(exists).Succeeded());
  EXPECT_TRUE(exists);

  // Two parts: the store takes no part but the last below 5 MiB.
  constexpr DWORD kBlock = 5u << 20;
  // The copy goes before the bucket does, or the bucket outlives the test on the shared store,
  // where a host that lists its buckets would find it.
  struct RemoveCopy {
    CAWSEndpoint& store;
    CString bucket;
    ~RemoveCopy() {
      refcnt_ptr<CAWSEndpoint::CBucket> handle;
      store.NewBucket(handle);
      handle->Bind(bucket, CString());
      handle->DeleteObject(CString(u"1234ABCD-00000001-00000007.KVB"));
    }
  } removeCopy{*endpoint, metadata->GetName()};
  const std::vector<std::uint8_t> data = pwtest::RandomBytes(kBlock + 4321, 5);
  {
    auto* copy = new CSystemFile(&system.System(), CString(u"1234ABCD-00000001-00000007"), CString(u"KVB"));
    ASSERT_TRUE(copy->Create().Succeeded());
    ASSERT_TRUE(copy->WriteData(0, data.data(), DWORD(data.size())).Succeeded());
    CBlockBuffer buffer(&system.System(), kBlock, 0, 4 * kBlock, nullptr);
    ASSERT_TRUE(buffer.Append(copy, metadata).Succeeded());
    ASSERT_TRUE(group.WriteBlocksOperation(caller, 0, metadata, true, 1, 1, 0, 0, &buffer, {}).AwaitCompletion(30000, status));
    ASSERT_TRUE(status.Succeeded()) << status.Describe().ToUtf8();
    // The object's last request ends in the background.
    for (int i = 0; i < 3000 && (container->GetBackgroundOperationCount() || container->IsBusy()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(container->GetBackgroundOperationCount(), 0u);
    ASSERT_TRUE(container->GetAlertStatus().Succeeded()) << container->GetAlertStatus().Describe().ToUtf8();
    ASSERT_TRUE(copy->Delete().Succeeded());
  }
  ASSERT_TRUE(group.DismountAll(metadata).Succeeded());

  auto* target = new CSystemFile(&system.System(), CString(u"1234ABCD-00000001-00000007"), CString(u"KVB"));
  ASSERT_TRUE(target->Create().Succeeded());
  ASSERT_TRUE(target->SetFileSize(data.size()).Succeeded());
  CBlockBuffer buffer(&system.System(), kBlock, 0, 2 * kBlock, nullptr);
  ASSERT_TRUE(buffer.Append(target, metadata).Succeeded());
  ASSERT_TRUE(ep->GetMetadataVolume()
                  ->ReadBlocksOperation(caller, 0, 0, 1, 0, 0, data.size(), &buffer, 0, false, false, nullptr, nullptr)
                  .AwaitCompletion(30000, status));
  ASSERT_TRUE(status.Succeeded()) << status.Describe().ToUtf8();
  std::ifstream in(target->GetPath(), std::ios::binary);
  const std::vector<std::uint8_t> back{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(back == data);
  ASSERT_TRUE(group.DismountAll(nullptr).Succeeded());
}

TEST_F(S3EndpointTest, MetadataBucketTest) {
  CAWSEndpointConfig c = Config();
  c.nameSuffix = "r-1";
  auto ep = MakeEndpoint(c);
  // This system's metadata bucket is "korvane-meta-1234abcd-r-1": the part that names the
  // system is not compared, every other part is, ignoring case.
  struct Case {
    const char16_t* name;
    bool metadata;
  } cases[] = {
      {u"korvane-meta-1234abcd-r-1", true},   {u"KORVANE-META-99999999-R-1", true},
      {u"korvane-meta-1234abcd-r-2", false},  {u"korvane-data-1234abcd-r-1", false},
      {u"korvane-meta-1234abcd-r", false},    {u"korvane--meta-1234abcd--r-1", true},
      {u"r-1", false},                        {u"x", false},
  };
  for (const auto& t : cases) EXPECT_EQ(ep->IsMetadataBucket(CString(t.name)), t.metadata) << CString(t.name).ToUtf8();
}

TEST_F(S3EndpointTest, CreateBucketMakesNamedMediaInNewSlots) {
  auto ep = MakeEndpoint(Config());
  CMedium* medium = nullptr;
  ASSERT_TRUE(ep->CreateBucket(CString(u"x"), 3, medium).Succeeded());
  EXPECT_EQ(medium->GetIdentity().GetText(), CString(u"x-03"));
  EXPECT_EQ(medium->GetMediumType().GetName(), CString(MediumType));
  const DWORD slot = medium->GetLocation().nSlot;
  ASSERT_TRUE(ep->CreateBucket(CString(u"x"), 123, medium).Succeeded());
  EXPECT_EQ(medium->GetIdentity().GetText(), CString(u"x-123"));
  EXPECT_EQ(medium->GetLocation().nSlot, slot + 1);
  EXPECT_EQ(ep->GetMediaSet().Count(), 2u);

  // A name taken already: the new medium does not join the media.
  CStatus s = ep->CreateBucket(CString(u"x-03"), medium);
  EXPECT_EQ(s.GetErrorCode(), 0xC00007D0u);
  EXPECT_EQ(s3test::Inserts(s), std::vector<std::string>{"bucket names"});
  EXPECT_FALSE(ep->GetMediaSet().Contains(medium));

  // 63 characters fit the identity field, 64 do not.
  ASSERT_TRUE(ep->CreateBucket(CString(std::u16string(63, u'a').c_str()), medium).Succeeded());
  const CString tooLong(std::u16string(64, u'b').c_str());
  s = ep->CreateBucket(tooLong, medium);
  EXPECT_EQ(s.GetErrorCode(), CS3Endpoint::BucketNameTooLong);
  EXPECT_EQ(s3test::Inserts(s), std::vector<std::string>{tooLong.ToUtf8()});

  // A type no plug-in registered makes no medium.
  CAWSEndpointConfig c = Config();
  c.typeName = "Nobody's S3";
  auto other = MakeEndpoint(c);
  s = other->CreateBucket(CString(u"y"), medium);
  EXPECT_EQ(s.GetErrorCode(), CS3Endpoint::NoMediumOfType);
  EXPECT_EQ(medium, nullptr);

  // Forgetting a medium frees its name.
  ASSERT_TRUE(ep->CreateBucket(CString(u"z"), medium).Succeeded());
  ASSERT_TRUE(ep->Forget(medium).Succeeded());
  EXPECT_FALSE(ep->GetMediaSet().Contains(medium));
  EXPECT_TRUE(ep->CreateBucket(CString(u"z"), medium).Succeeded());
}

TEST_F(S3EndpointTest, UnreachableStoreKeepsTheMediaAndPollsAtDoublingIntervals) {
  CAWSEndpointConfig c = Config();
  c.host = "127.0.0.1:" + std::to_string(pwtest::FreePort());
  c.maxAttempts = 1;
  c.serial = "closed-port";
  auto ep = MakeEndpoint(c);
  // Connections would be made with the system's lock; none are needed here.
  ASSERT_TRUE(system.Config().SetValue(CString(u"PailCore"), CString(u"Connections Per Endpoint"), DWORD(0)).Succeeded());
  ASSERT_TRUE(ep->Initialise().Succeeded());
  CMedium* medium = nullptr;
  ASSERT_TRUE(ep->CreateBucket(CString(u"kept"), medium).Succeeded());

  EventSink events;
  CStatus s = ep->InventoryMedia();
  EXPECT_EQ(s.GetErrorCode(), 0xC00032C9u);
  ASSERT_EQ(s3test::Inserts(s).size(), 3u);
  EXPECT_EQ(s3test::Inserts(s)[1], "list buckets");
  EXPECT_EQ(s3test::Inserts(s)[2], "closed-port");
  // Nothing of the endpoint changed: its medium is neither gone nor exported.
  EXPECT_TRUE(ep->GetMediaSet().Contains(medium));
  EXPECT_FALSE(medium->IsExported());
  DWORD slot = 0;
  EXPECT_TRUE(ep->FindSlot(CString(u"kept"), slot));

  // A store that never answered was not lost: the failed listing says why, and no event says it
  // again; the failed listing doubled the interval.
  EXPECT_TRUE(ep->IsFailed());
  EXPECT_EQ(ep->GetReconnectInterval(), 1874u);
  EXPECT_EQ(events.Count("C0003303"), 0);
  std::vector<DWORD> intervals;
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(ep->InventoryMedia().Failed());
    intervals.push_back(ep->GetReconnectInterval());
  }
  EXPECT_EQ(intervals, (std::vector<DWORD>{3748, 7496, 14992, 29984, 59968, 60000, 60000, 60000}));
  EXPECT_EQ(events.Count("C0003303"), 0);
  EXPECT_GE(system.System().GetPollEngine().CountPending(CString(CS3Endpoint::ReconnectPollName)), 1u);
  EXPECT_TRUE(ep->GetMediaSet().Contains(medium));

  _KV_DEVICE record{};
  ASSERT_TRUE(ep->GetDeviceData(record).Succeeded());
  EXPECT_EQ(record.Bytes[120], 3);
}

TEST_F(S3EndpointTest, PollReportsRegainedContact) {
  auto ep = MakeEndpoint(Config());
  ASSERT_TRUE(system.Config().SetValue(CString(u"PailCore"), CString(u"Connections Per Endpoint"), DWORD(0)).Succeeded());
  ASSERT_TRUE(ep->Initialise().Succeeded());
  // The store answered once: contact with it can be lost.
  ASSERT_TRUE(ep->InventoryMedia().Succeeded());
  EventSink events;
  ep->HandleNetworkError();
  ep->HandleNetworkError();
  EXPECT_TRUE(ep->IsFailed());
  EXPECT_EQ(events.Count("C0003303"), 1);
  ASSERT_TRUE(ep->Poll(nullptr).Succeeded());
  EXPECT_FALSE(ep->IsFailed());
  EXPECT_EQ(events.Count("40003303"), 1);
  EXPECT_NE(FindMedium(*ep, bucketName), nullptr);
}

TEST_F(S3EndpointTest, DeviceRecordNamesTheEndpoint) {
  CAWSEndpointConfig c = Config();
  c.serial = "";
  auto ep = MakeEndpoint(c, 7);
  _KV_DEVICE record{};
  ASSERT_TRUE(ep->GetDeviceData(record).Succeeded());
  EXPECT_EQ(record.Bytes[4], 17);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.Bytes + 5), 8), "Core S3 ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.Bytes + 13), 16), "S3 Endpoint     ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.Bytes + 29), 4), "7.28");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.Bytes + 48)), "1234ABCD-007");
  EXPECT_EQ(record.Bytes[112], 1);
  EXPECT_EQ(record.Bytes[120], 0);
}

// The endpoint set over providers written to the registry, as an administrator configures them.
class S3EndpointSetTest : public S3EndpointTest {
 protected:
  void SetUp() override {
    S3EndpointTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CS3EndpointSet::m_nProviders = 0;
    WriteEndpoint(u"P0", u"E1", "Alpha");
    // Blanks around a serial are no part of it when endpoints are looked up.
    WriteEndpoint(u"P0", u"E2", "  Beta ");
    WriteEndpoint(u"P1", u"E1", "Gamma");
    // No secret: the provider is refused whole.
    CRegKey bad;
    ASSERT_EQ(bad.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Tessaline\\PailWire\\Providers\\P2\\E1"), 0);
    bad.SetStringValue(u"Host", u"127.0.0.1:1");
  }
  void WriteEndpoint(const char16_t* provider, const char16_t* name, const std::string& serial) {
    pwtest::WriteProviderEndpoint(provider, name, SetMediumType, pwtest::MotoHost(), serial);
  }

};

TEST_F(S3EndpointSetTest, SetsServeProvidersInTurnAndFindEndpointsBySerial) {
  CS3EndpointSet first(&system.System()), second(&system.System()), third(&system.System());
  EXPECT_EQ(first.Count(), 0u);
  EventSink events;
  ASSERT_TRUE(first.Initialise().Succeeded());
  EXPECT_EQ(events.Count("C0003334"), 1);
  ASSERT_TRUE(second.Initialise().Succeeded());
  ASSERT_TRUE(third.Initialise().Succeeded());
  EXPECT_EQ(first.Count(), 2u);
  EXPECT_EQ(second.Count(), 1u);
  EXPECT_EQ(third.Count(), 0u);
  EXPECT_EQ(events.Count("C0003334"), 1);

  std::unique_ptr<CChanger> alpha(first.New(&system.System(), 0, 10));
  std::unique_ptr<CChanger> beta(first.New(&system.System(), 1, 11));
  ASSERT_NE(alpha, nullptr);
  ASSERT_NE(beta, nullptr);
  ASSERT_TRUE(alpha->Initialise().Succeeded());
  ASSERT_TRUE(beta->Initialise().Succeeded());
  const CString type(SetMediumType);
  EXPECT_EQ(CS3EndpointSet::GetEndpoint(type, CString()), alpha.get());
  EXPECT_EQ(CS3EndpointSet::GetEndpoint(type, CString(u"bETA")), beta.get());
  EXPECT_EQ(CS3EndpointSet::GetEndpoint(type, CString(u"gamma")), nullptr);
  EXPECT_EQ(CS3EndpointSet::GetEndpoint(CString(u"core s3 set"), CString()), nullptr);

  // A new volume's bucket lands on the endpoint named by the file system's serial.
  CS3EndpointDirectory* directory = CS3FileSystem::GetEndpointDirectory();
  CString serial;
  ASSERT_TRUE(directory->GetSerial(alpha.get(), serial).Succeeded());
  EXPECT_EQ(serial, CString(u"Alpha"));
  CMedium* medium = nullptr;
  ASSERT_TRUE(directory->CreateBucket(directory->GetEndpoint(type, CString(u"beta")), CString(u"vol"), 2, medium).Succeeded());
  EXPECT_TRUE(beta->GetMediaSet().Contains(medium));
  EXPECT_EQ(medium->GetName(), CString(u"vol-02"));

  // A destroyed endpoint is found no more.
  alpha.reset();
  EXPECT_EQ(CS3EndpointSet::GetEndpoint(type, CString()), beta.get());
  EXPECT_EQ(CS3EndpointSet::GetEndpoint(type, CString(u"alpha")), nullptr);
  beta.reset();
  EXPECT_EQ(CS3EndpointSet::GetEndpoint(type, CString()), nullptr);
  EXPECT_TRUE(CS3EndpointSet::m_mapS3Endpoints.empty());
}

}  // namespace
