// PailTide set up as an administrator sets it up: settings imported with `kvreg`, the secret key
// given to `kvhost secret set`, a moto bucket that `kvhost recognise` made a foreign volume of the
// Amazon type, and the PailTide program as a process beside `kvhost serve`. The test writes the
// trail's gzip logs into a log bucket in moto, laid out as CloudTrail lays them out, for changes it
// really made in the mirrored bucket, and reads back what reached the volume.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "Lib/ISOTime.h"
#include "log_fixture.h"
#include "service_fixture.h"

namespace {

using namespace pailtide_test;
using pwtest::MotoHost;

constexpr LPCWSTR kApiPipe = u"\\\\.\\pipe\\Korvane.KVPailTide";
const char kSecret[] = "Pail+Tide/Secret-Zq81xW3kVt9";

// The trail's day folder ("yyyy/mm/dd") `offset` days from today, and a time of that day as
// CloudTrail writes it: the service reads from the day before its last commit on.
std::string Day(int offset, char separator = '/') {
  const std::time_t t = std::time(nullptr) + std::time_t(offset) * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[48];
  std::snprintf(text, sizeof text, "%04d%c%02d%c%02d", tm.tm_year + 1900, separator, tm.tm_mon + 1, separator,
                tm.tm_mday);
  return text;
}
std::string Iso(int offset, const std::string& clock) { return Day(offset, '-') + "T" + clock + "Z"; }

std::string FileTime(const std::string& iso) {
  ULONGLONG t = 0;
  EXPECT_TRUE(svc::ISOStringToFileTime(CString::FromUtf8(iso), false, &t).Succeeded()) << iso;
  return std::to_string(t);
}

class PailTideE2E : public hosttest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (IsSkipped()) return;
    if (MotoHost().empty()) GTEST_SKIP() << "KV_MOTO_ENDPOINT is not set (scripts/test starts moto)";
    ::setenv("KORVANE_KEYSTORE", (folder + "/keys").c_str(), 1);
    kv::RegistrySetPath(folder + "/registry.db");
    pwtest::WriteProviderEndpoint(u"A", u"E1", u"Amazon", MotoHost(), "amazon-1");
    endpoint = std::make_unique<CAWSEndpoint>(pwtest::MotoConfig());
    logBucket = pwtest::UniqueBucketName("trail");
    dataBucket = pwtest::UniqueBucketName("mirror");
    for (const std::string& b : {logBucket, dataBucket}) ASSERT_TRUE(pwtest::BucketHandle(*endpoint, b)->Create());
    ASSERT_NO_FATAL_FAILURE(Recognise(dataBucket, volume));

    // The settings, as a .reg file an administrator imports: polls every 100 ms, trace files in
    // the test's folder, moto as the S3 host, and a marker in place of the secret key.
    WriteFile("pailtide.reg",
              "Windows Registry Editor Version 5.00\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Korvane\\Korvane PailTide]\r\n"
              "\"Poll Interval\"=dword:00000064\r\n"
              "\"Log file directory\"=\"" + folder + "/log\"\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\Software\\Korvane\\Korvane PailTide\\Bucket]\r\n"
              "\"AccessKeyID\"=\"testing\"\r\n"
              "\"Bucket\"=\"" + logBucket + "\"\r\n"
              "\"SecretKey\"=hex:01\r\n"
              "\"Host\"=\"" + MotoHost() + "\"\r\n"
              "\"Addressing\"=\"path\"\r\n"
              "\"Use TLS\"=dword:00000000\r\n"
              // A poll that meets S3 away fails within a second, not after the minute or two of
              // retries a service keeps by default.
              "\"Retry First Delay\"=dword:00000005\r\n"
              "\"Retry Delay Cap\"=dword:00000032\r\n");
    hosttest::Result imported = Run({KVREG_BINARY, "import", folder + "/pailtide.reg"});
    ASSERT_EQ(imported.exit, 0) << imported.err;
    // The secret reaches kvhost on standard input only.
    WriteFile(".secret", std::string(kSecret) + "\n");
    const hosttest::Result set = Run({"/bin/sh", "-c", "exec \"$0\" secret set \"$1\" < \"$2\"", KVHOST_BINARY,
                                      "Korvane PailTide\\Bucket\\SecretKey", folder + "/.secret"});
    std::filesystem::remove(folder + "/.secret");
    ASSERT_EQ(set.exit, 0) << set.err;

    PrepareServe();
    // kvhost and PailTide run as the same user; PailTide sends catalogue requests and asks for
    // the secret.
    if (::geteuid() == 0) ::setenv("KORVANE_ADMIN_GROUP", std::to_string(hosttest::kNobody).c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(StartServe());
  }
  void TearDown() override {
    extraBuckets.push_back(logBucket);
    extraBuckets.push_back(dataBucket);
    if (endpoint)
      for (const std::string& b : extraBuckets) {
        auto handle = pwtest::BucketHandle(*endpoint, b);
        pwtest::RemoveBucket(*endpoint, *handle, b);
      }
    ServiceTest::TearDown();
    ::unsetenv("KORVANE_KEYSTORE");
  }

  // `kvhost recognise` makes a foreign volume of the Amazon type of the bucket.
  void Recognise(const std::string& bucket, std::string& name) {
    const hosttest::Result r = Kvhost({"recognise", "--bucket", bucket});
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::vector<std::string> fields = Fields(r.out.substr(0, r.out.find('\n')));
    ASSERT_EQ(fields.size(), 4u) << r.out;
    ASSERT_EQ(fields[1], "recognised") << r.out;
    name = fields[2];
  }
  // Another mirrored bucket, removed with the test's own. `kvhost serve` reads the volume sets when
  // it starts: it is started again.
  void MirroredBucket(const std::string& bucket, std::string& name) {
    ASSERT_TRUE(pwtest::BucketHandle(*endpoint, bucket)->Create());
    extraBuckets.push_back(bucket);
    // A bucket that names no volume id is given one from the clock's second: the test's first
    // bucket was recognised less than a second ago, perhaps.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_NO_FATAL_FAILURE(Recognise(bucket, name));
    ASSERT_EQ(StopServe(), 0);
    ASSERT_NO_FATAL_FAILURE(StartServe());
  }
  // A fault proxy before moto: the service started next reaches S3 through it; kvhost still talks
  // to moto itself.
  pwtest::FaultProxy& ThroughProxy() {
    faultProxy = std::make_unique<pwtest::FaultProxy>();
    EXPECT_TRUE(faultProxy->Start());
    kv::RegistrySetPath(folder + "/registry.db");
    CRegKey bucket;
    EXPECT_EQ(bucket.Open(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Korvane PailTide\\Bucket"), 0);
    bucket.SetStringValue(u"Host", CString::FromUtf8(faultProxy->Host()).GetString());
    kv::RegistrySetPath("");
    return *faultProxy;
  }
  // Versions of one object, the i-th at second i of today (version i + 1): their records and what
  // each becomes.
  static void Versions(const std::string& bucket, const std::string& key, std::size_t size, int first, int count,
                       std::vector<std::string>& records, std::vector<std::string>& expected) {
    for (int i = first; i < first + count; ++i) {
      char clock[16];
      std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", i / 3600, i / 60 % 60, i % 60);
      const std::string time = Iso(0, clock);
      records.push_back(Record("PutObject", time, bucket, key));
      expected.push_back(Archived(key, i + 1, size, time));
    }
  }
  // The service's resident memory in kB.
  long ResidentKb() {
    std::ifstream in("/proc/" + std::to_string(service) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    ADD_FAILURE() << "no VmRSS for " << service;
    return 0;
  }

  static std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    for (std::size_t s = 0;;) {
      const std::size_t tab = line.find('\t', s);
      fields.push_back(line.substr(s, tab - s));
      if (tab == std::string::npos) break;
      s = tab + 1;
    }
    return fields;
  }
  void Put(const std::string& bucket, const std::string& key, const std::string& data) {
    refcnt_ptr<CAWSEndpoint::CObject> o;
    pwtest::BucketHandle(*endpoint, bucket)->OpenObject(o, CString::FromUtf8(key));
    const CS3Result r = o->Write(data.data(), std::uint32_t(data.size()));
    ASSERT_TRUE(r.ok()) << r.Message();
  }
  void Delete(const std::string& bucket, const std::string& key) {
    ASSERT_TRUE(pwtest::BucketHandle(*endpoint, bucket)->DeleteObject(CString::FromUtf8(key)).ok());
  }
  // A log the trail delivers for `region` today.
  void Deliver(const std::string& region, const std::string& name, const std::vector<std::string>& records) {
    Put(logBucket, LogKey(region, Day(0), name), Gzip(Log(records)));
  }
  void StartTide() { ASSERT_NO_FATAL_FAILURE(StartService(PAILTIDE_BINARY, kApiPipe)); }
  static std::string Archived(const std::string& key, int version, std::size_t size, const std::string& time) {
    return "archive\t0/" + key + "\t0\t" + std::to_string(version) + "\t" + std::to_string(size) + "\t" +
           FileTime(time);
  }

  std::unique_ptr<CAWSEndpoint> endpoint;
  std::string logBucket, dataBucket, volume;
  std::vector<std::string> extraBuckets;
  std::unique_ptr<pwtest::FaultProxy> faultProxy;
};

// Started before the trail's first delivery, the service waits for it. Then creations (put,
// multipart, copy) and deletions become catalogue records in event-time order; a copy onto
// itself, a restore and a multi-object delete change nothing; a region folder that is no region
// is reported once; and the secret key stands in no log, trace, output or argument list.
TEST_F(PailTideE2E, ObjectChangesBecomeCatalogueRecords) {
  StartTide();
  // A few polls over an empty log bucket: the service stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int status = 0;
  ASSERT_EQ(::waitpid(service, &status, WNOHANG), 0) << Diagnostics();

  Put(dataBucket, "put.txt", "hello");
  Put(dataBucket, "multi.bin", std::string(3000, 'm'));
  Put(dataBucket, "copy.txt", "hello");
  Put(dataBucket, "first.txt", "first!");
  const std::string t1 = Iso(0, "10:00:01"), t2 = Iso(0, "10:00:02"), t3 = Iso(0, "10:00:03"),
                    t4 = Iso(0, "10:00:04"), t5 = Iso(0, "10:00:05"), t6 = Iso(0, "10:00:06");
  // The first delivery, of one region: a reader for it starts at the next poll.
  Deliver("us-east-2", "c", {Record("PutObject", t6, dataBucket, "first.txt")});
  ExpectRecords(volume, {Archived("first.txt", 1, 6, t6)});
  // Then another region's log, its events out of order, and a folder that names no region.
  Put(logBucket, "AWSLogs/111122223333/CloudTrail/s3.evil.example/" + Day(0) + "/x.json.gz",
      Gzip(Log({Record("DeleteObject", t6, dataBucket, "put.txt")})));
  Deliver("eu-west-1", "b",
          {Record("CopyObject", t3, dataBucket, "copy.txt", ",\"x-amz-copy-source\":\"" + dataBucket + "/put.txt\""),
           Record("RestoreObject", t4, dataBucket, "put.txt"),
           Record("CompleteMultipartUpload", t2, dataBucket, "multi.bin", ",\"uploadId\":\"u1\""),
           Record("CopyObject", t5, dataBucket, "put.txt",
                  ",\"x-amz-copy-source\":\"" + dataBucket + "/put.txt\",\"x-amz-storage-class\":\"GLACIER\""),
           Record("DeleteObjects", t6, dataBucket, "", ",\"delete\":{\"Object\":[{\"Key\":\"put.txt\"}]}"),
           Record("PutObject", t1, dataBucket, "put.txt")});
  std::vector<std::string> expected = {Archived("first.txt", 1, 6, t6), Archived("put.txt", 1, 5, t1),
                                       Archived("multi.bin", 1, 3000, t2), Archived("copy.txt", 1, 5, t3)};
  ExpectRecords(volume, expected);

  // A deletion in a late log of the same day, whose name sorts before the one read.
  Delete(dataBucket, "copy.txt");
  Deliver("eu-west-1", "0", {Record("DeleteObject", Iso(0, "11:00:00"), dataBucket, "copy.txt")});
  expected.push_back("delete\t0/copy.txt\t0\t1\t0\t0");
  ExpectRecords(volume, expected);
  EXPECT_EQ(CountEvents("s3.evil.example"), 1u) << Diagnostics();

  // Nothing carries the secret: not the program's arguments, its event log, its trace files, the
  // outputs of either process, nor the registry (where kvhost keeps it protected).
  const std::string cmdline = hosttest::ReadAll("/proc/" + std::to_string(service) + "/cmdline");
  EXPECT_FALSE(cmdline.empty());
  EXPECT_EQ(cmdline.find(kSecret), std::string::npos);
  EXPECT_EQ(StopService(), 0) << Diagnostics();
  ASSERT_EQ(StopServe(), 0);
  for (const std::string& e : Events()) EXPECT_EQ(e.find(kSecret), std::string::npos) << e;
  std::size_t files = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(folder)) {
    if (!f.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(hosttest::ReadAll(f.path().string()).find(kSecret), std::string::npos) << f.path();
  }
  EXPECT_TRUE(std::filesystem::exists(folder + "/log")) << "the service wrote no trace files";
  EXPECT_GT(files, 3u);
}

// Many changes, and the service stopped or killed while it hands them over: a stop is answered
// between two hand-overs, long before the drain ends, and a kill -9 right after a catalogue
// request loses nothing; after each start every change lands once, the one in flight included.
TEST_F(PailTideE2E, StoppedOrKilledMidDrainEachChangeLandsOnce) {
  constexpr int kChanges = 400;
  Put(dataBucket, "v.txt", "version");
  std::vector<std::string> records, expected;
  Versions(dataBucket, "v.txt", 7, 0, kChanges, records, expected);
  Deliver("eu-west-1", "many", records);

  auto count = [&] { return Records(volume).size(); };
  auto waitFor = [&](std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count() < n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  StartTide();
  waitFor(1);
  EXPECT_EQ(StopService(), 0) << Diagnostics();
  const std::size_t stopped = count();
  EXPECT_GE(stopped, 1u);
  // A machine quick enough to finish the whole drain before the test's stop reached the service
  // cannot show where the stop is taken; elsewhere a stop that waited for the drain is a failure.
  if (stopped == std::size_t(kChanges)) GTEST_SKIP() << "the drain ended before the stop arrived";

  StartTide();
  waitFor(stopped + 1);
  KillService();

  StartTide();
  ExpectRecords(volume, expected, 120);
  EXPECT_EQ(StopService(), 0) << Diagnostics();
}

// Started while its archive service is away (an init system starts both at once), the service
// waits for it: its secret key is kept there. It says so once, naming the socket, and once that it
// reached it, with no raw error at each retry. Once the archive service is up, the changes land.
TEST_F(PailTideE2E, StartedBeforeItsArchiveServiceItWaitsForIt) {
  Put(dataBucket, "w.txt", "waited");
  std::vector<std::string> records, expected;
  Versions(dataBucket, "w.txt", 6, 0, 3, records, expected);
  Deliver("eu-west-1", "waited", records);
  ASSERT_EQ(StopServe(), 0);
  StartTide();
  // Into the retries, which come 0.1, 0.2, 0.4 and 0.8 s apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(Running()) << "it ended without its archive service:\n" << Diagnostics();
  EXPECT_EQ(CountEvents(WaitsForServe()), 1u) << Diagnostics();
  EXPECT_EQ(CountEvents(ReachedServe()), 0u) << Diagnostics();
  ASSERT_NO_FATAL_FAILURE(StartServe());
  ExpectRecords(volume, expected, 60);
  EXPECT_EQ(CountEvents(WaitsForServe()), 1u) << Diagnostics();
  EXPECT_EQ(CountEvents(ReachedServe()), 1u) << Diagnostics();
  EXPECT_EQ(CountEvents("0x80070015"), 0u) << Diagnostics();
  EXPECT_EQ(StopService(), 0) << Diagnostics();
}

// A secret that kvhost serve keeps but cannot unseal (it runs with another key store) ends the
// service with an error that names the secret and the key store, not with a bare number.
TEST_F(PailTideE2E, ASecretKvhostCannotUnsealIsNamed) {
  ASSERT_EQ(StopServe(), 0);
  const std::string typo = folder + "/keys-typo";
  ::setenv("KORVANE_KEYSTORE", typo.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(StartServe());
  StartTide();
  EXPECT_EQ(WaitForEnd(), 1) << Diagnostics();
  EXPECT_TRUE(WaitForEvents("The archive service cannot unseal the secret \"Korvane PailTide\\Bucket\\SecretKey\" "
                            "(0x80090016): there is no machine key \"Korvane Service\" in the key store " + typo))
      << Diagnostics();
}

// S3 cut off for some polls (a proxy before moto drops every connection): each poll reports its
// failures and the service stays; once S3 answers again, what was delivered meanwhile lands once,
// in a region that appeared meanwhile too. A bucket no volume mirrors is never asked about.
TEST_F(PailTideE2E, PollsWithoutS3AreReportedAndCaughtUp) {
  pwtest::FaultProxy& proxy = ThroughProxy();
  ASSERT_FALSE(HasFailure());
  const std::string t1 = Iso(0, "09:00:01"), t2 = Iso(0, "09:00:02"), t3 = Iso(0, "09:00:03");
  const std::string stranger = pwtest::UniqueBucketName("stranger");
  Put(dataBucket, "a.txt", "a");
  Deliver("eu-west-1", "a", {Record("PutObject", t1, dataBucket, "a.txt"), Record("PutObject", t1, stranger, "x")});
  StartTide();
  ExpectRecords(volume, {Archived("a.txt", 1, 1, t1)});
  EXPECT_EQ(proxy.Control("/__log").find("/" + stranger), std::string::npos);

  proxy.Mode("drop");
  Put(dataBucket, "b.txt", "bb");
  Deliver("eu-west-1", "b", {Record("PutObject", t2, dataBucket, "b.txt")});
  Delete(dataBucket, "a.txt");
  Deliver("ap-south-1", "c", {Record("DeleteObject", t3, dataBucket, "a.txt")});
  ASSERT_TRUE(WaitForEvents("C00007D1", 3)) << Diagnostics();
  int status = 0;
  ASSERT_EQ(::waitpid(service, &status, WNOHANG), 0) << Diagnostics();
  EXPECT_EQ(Records(volume).size(), 1u);

  proxy.Mode("pass");
  std::vector<std::string> expected = {Archived("a.txt", 1, 1, t1), Archived("b.txt", 1, 2, t2),
                                       "delete\t0/a.txt\t0\t1\t0\t0"};
  // A request the proxy took as it changed modes may wait out its stall time (60 s) first.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  std::vector<std::string> got = Records(volume);
  while (got.size() < expected.size() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got = Records(volume);
  }
  // The two readers' changes come in either order, as their polls fall.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected) << Diagnostics();
  // Caught up: a few more polls report nothing new.
  const std::size_t reported = CountEvents("C00007D1");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(CountEvents("C00007D1"), reported) << Diagnostics();
  EXPECT_EQ(Records(volume).size(), expected.size());
  EXPECT_EQ(StopService(), 0) << Diagnostics();
}

// Killed while a log object's body is on its way (the proxy trickles it): the object was never
// read, so after the restart its changes land, each once, and the log read before stays read.
TEST_F(PailTideE2E, KilledMidDownloadEachChangeLandsOnce) {
  pwtest::FaultProxy& proxy = ThroughProxy();
  ASSERT_FALSE(HasFailure());
  Put(dataBucket, "v.txt", "version");
  std::vector<std::string> first, later, expected;
  Versions(dataBucket, "v.txt", 7, 0, 1, first, expected);
  Deliver("eu-west-1", "a", first);
  StartTide();
  ExpectRecords(volume, expected);

  Versions(dataBucket, "v.txt", 7, 1, 40, later, expected);
  const std::string body = Gzip(Log(later));
  // About four seconds for the whole body.
  proxy.Mode("trickle " + std::to_string(std::max<std::size_t>(body.size() / 4, 10)));
  const std::string key = LogKey("eu-west-1", Day(0), "b");
  Put(logBucket, key, body);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (proxy.Control("/__log").find("GET /" + logBucket + "/" + key) == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(proxy.Control("/__log").find("GET /" + logBucket + "/" + key), std::string::npos) << Diagnostics();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  KillService();
  EXPECT_EQ(Records(volume).size(), 1u) << "the kill came after the download";

  proxy.Mode("pass");
  StartTide();
  ExpectRecords(volume, expected);
  EXPECT_EQ(StopService(), 0) << Diagnostics();
}

// A mirrored bucket that refuses the service (403) holds back its own changes only: the other
// bucket's changes in the same log land, the refusal is told once per poll rather than once per
// request, and once the bucket answers again its changes land too, the others not a second time.
TEST_F(PailTideE2E, RefusingBucketBlocksNothing) {
  const std::string denied = pwtest::UniqueBucketName("denied");
  std::string deniedVolume;
  ASSERT_NO_FATAL_FAILURE(MirroredBucket(denied, deniedVolume));
  pwtest::FaultProxy& proxy = ThroughProxy();
  ASSERT_FALSE(HasFailure());
  constexpr int kHeld = 5;
  std::vector<std::string> records, held;
  for (int i = 0; i < kHeld; ++i) {
    const std::string key = "held-" + std::to_string(i) + ".txt";
    const std::string time = Iso(0, "07:00:0" + std::to_string(i));
    Put(denied, key, "held");
    records.push_back(Record("PutObject", time, denied, key));
    held.push_back(Archived(key, 1, 4, time));
  }
  const std::string t = Iso(0, "07:00:03");
  Put(dataBucket, "ok.txt", "ok");
  records.push_back(Record("PutObject", t, dataBucket, "ok.txt"));
  Deliver("eu-west-1", "a", records);
  proxy.Mode("deny /" + denied + "/");
  StartTide();
  ExpectRecords(volume, {Archived("ok.txt", 1, 2, t)});
  ASSERT_TRUE(WaitForEvents(denied, 3)) << Diagnostics();
  // Each pass asks once for every held object: the events, counted first, are no more than the
  // passes the proxy saw.
  const std::size_t told = CountEvents(denied);
  const std::string log = proxy.Control("/__log");
  std::size_t heads = 0;
  for (std::size_t at = log.find("HEAD /" + denied + "/"); at != std::string::npos;
       at = log.find("HEAD /" + denied + "/", at + 1))
    ++heads;
  EXPECT_LE(told, heads / kHeld) << Diagnostics();
  EXPECT_GE(told, 3u);
  EXPECT_TRUE(Records(deniedVolume).empty());

  proxy.Mode("pass");
  ExpectRecords(deniedVolume, held);
  EXPECT_EQ(Records(volume), std::vector<std::string>{Archived("ok.txt", 1, 2, t)});
  EXPECT_EQ(StopService(), 0) << Diagnostics();
}

// S3 refusing every request for many polls: the service's memory stays where it was after the
// first failing polls. The proxy answers at once (a dropped connection is retried for a second
// and more), so that many polls fit in a few seconds. A leak check with a generous bound, not a
// measure of speed.
TEST_F(PailTideE2E, MemoryStaysFlatWhileS3Fails) {
  pwtest::FaultProxy& proxy = ThroughProxy();
  ASSERT_FALSE(HasFailure());
  Put(dataBucket, "a.txt", "a");
  const std::string t = Iso(0, "06:00:00");
  Deliver("eu-west-1", "a", {Record("PutObject", t, dataBucket, "a.txt")});
  Deliver("ap-south-1", "a", {Record("PutObject", t, pwtest::UniqueBucketName("stranger"), "x")});
  StartTide();
  ExpectRecords(volume, {Archived("a.txt", 1, 1, t)});

  proxy.Mode("fail400");
  ASSERT_TRUE(WaitForEvents("C00007D1", 30)) << Diagnostics();
  const long warm = ResidentKb();
  const std::size_t failed = CountEvents("C00007D1");
  // Discovery and both readers fail at each poll: about seventy polls more.
  ASSERT_TRUE(WaitForEvents("C00007D1", failed + 200)) << Diagnostics();
  const long after = ResidentKb();
  // The address sanitizer's allocator keeps freed memory and every allocation's stack, so its
  // resident size grows anyway; in that build (the service's is this program's) its leak check at
  // exit stands in for this bound. The thread sanitizer's shadow grows likewise.
  if (!kvtest::AddressSanitized() && !kvtest::ThreadSanitized()) {
    EXPECT_LT(after - warm, 8 * 1024) << "resident " << warm << " kB after warm-up, " << after << " kB later";
  }
  proxy.Mode("pass");
  EXPECT_EQ(StopService(), 0) << Diagnostics();
}

// Bad log objects among good ones, each failing its own way: not gzip, cut short, empty, no
// "Records", nested past the depth bound (a million deep in 2 KB of gzip, or a record 1,100 deep
// beside a good one), more records than a log may hold (five million empty ones), and records the
// archive cannot take. Each is told once, with its key, the service stays up, and every good
// change lands; the bad objects count as read. A log of four million empty records, longer than
// the text a log may hold at once, is read in windows.
TEST_F(PailTideE2E, BadLogObjectsAreToldOnceAndPassedOver) {
  const std::string t1 = Iso(0, "05:00:01"), t2 = Iso(0, "05:00:02"), t3 = Iso(0, "05:00:03"),
                    t4 = Iso(0, "05:00:04");
  const auto nested = [](std::size_t levels, const std::string& beside) {
    return Gzip("{\"Records\":[" + beside + ",{\"eventName\":\"PutObject\",\"x\":" + std::string(levels, '[') + "1" +
                std::string(levels, ']') + "}]}");
  };
  // Millions of empty records, and a record after them.
  const auto empties = [](int n, const std::string& after) {
    std::string text = "{\"Records\":[{}";
    for (int i = 1; i < n; ++i) text += ",{}";
    return Gzip(text + after + "]}");
  };
  Put(dataBucket, "one.txt", "1");
  Put(dataBucket, "never.txt", "refused with its log");
  Put(dataBucket, "two.txt", "22");
  Put(dataBucket, "three.txt", "333");
  const std::string good = Log({Record("PutObject", t2, dataBucket, "two.txt")});
  struct Bad {
    std::string name, object, event;
  };
  const std::vector<Bad> bad = {
      {"b-plain", good, "C00007D6"},
      {"c-cut", Gzip(good).substr(0, Gzip(good).size() / 2), "C00007D8"},
      {"d-empty", "", "C00007DA"},
      {"e-norecords", Gzip("{\"records\":[]}"), "C00007D9"},
      {"h-deep", nested(1000000, "{}"), "C00007D9"},
      {"i-deeprecord", nested(1100, Record("PutObject", t1, dataBucket, "never.txt")), "C00007D9"},
      {"k-toomany", empties(5000000, "," + Record("PutObject", t1, dataBucket, "never.txt")), "C00007D9"},
      {"f-badkey", Gzip(Log({Record("PutObject", t1, dataBucket, "a/../b"),
                             Record("PutObject", "yesterday", dataBucket, "one.txt", "", "no-time"),
                             Record("PutObject", t3, dataBucket, "three.txt")})),
       "800005DE"},
  };
  Deliver("eu-west-1", "a", {Record("PutObject", t1, dataBucket, "one.txt")});
  for (const Bad& b : bad) Put(logBucket, LogKey("eu-west-1", Day(0), b.name), b.object);
  Deliver("eu-west-1", "g", {Record("PutObject", t2, dataBucket, "two.txt")});
  Put(dataBucket, "four.txt", "4444");
  Put(logBucket, LogKey("eu-west-1", Day(0), "j-empties"),
      empties(4000000, "," + Record("PutObject", t4, dataBucket, "four.txt")));
  StartTide();
  ExpectRecords(volume, {Archived("one.txt", 1, 1, t1), Archived("two.txt", 1, 2, t2),
                         Archived("three.txt", 1, 3, t3), Archived("four.txt", 1, 4, t4)});
  // A few more polls: nothing is told again.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  for (const Bad& b : bad) {
    std::size_t told = 0;
    for (const std::string& e : Events())
      told += e.find(b.event) != std::string::npos && e.find(b.name) != std::string::npos;
    EXPECT_EQ(told, b.name == "f-badkey" ? 2u : 1u) << b.name << "\n" << Diagnostics();
  }
  EXPECT_EQ(CountEvents("no-time"), 1u) << Diagnostics();
  int status = 0;
  ASSERT_EQ(::waitpid(service, &status, WNOHANG), 0) << Diagnostics();
  EXPECT_EQ(StopService(), 0) << Diagnostics();
}

// The trace file the service wrote as it stopped reads back with `kvhost trace`: its lines in
// order with their times, in the words of the service's catalogue. The same file cut short, and a
// file that is no trace, are refused with where reading stopped, after the lines of the whole file.
TEST_F(PailTideE2E, ItsTraceFileReadsAsText) {
  Put(dataBucket, "traced.txt", "hello");
  const std::string t = Iso(0, "08:00:00");
  Deliver("eu-west-1", "t", {Record("PutObject", t, dataBucket, "traced.txt")});
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const long long started = now();
  StartTide();
  ExpectRecords(volume, {Archived("traced.txt", 1, 5, t)});
  EXPECT_EQ(StopService(), 0) << Diagnostics();
  const long long stopped = now();

  std::vector<std::string> traces;
  for (const auto& f : std::filesystem::directory_iterator(folder + "/log"))
    if (f.path().extension() == ".KVT") traces.push_back(f.path().string());
  ASSERT_EQ(traces.size(), 1u) << "one trace file, written as the service stopped";
  const hosttest::Result r = Run({KVHOST_BINARY, "trace", traces[0]});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // In this order, among others: time, source, text.
  const std::vector<std::string> expected = {
      "PailTide\tThe service is starting.",
      "PailTide\tPoll interval 100 ms.",
      "PailTide\tFile traced.txt added: generation 0, version 1, fragment 0.",
      "PailTide\tThe service is stopping.",
  };
  std::size_t next = 0, lines = 0;
  long long previous = 0;
  for (std::size_t s = 0; s < r.out.size();) {
    const std::size_t end = r.out.find('\n', s);
    ASSERT_NE(end, std::string::npos) << r.out;
    const std::string line = r.out.substr(s, end - s);
    s = end + 1;
    ++lines;
    const std::vector<std::string> fields = Fields(line);
    ASSERT_EQ(fields.size(), 3u) << line;
    // "2026-12-15T17:50:48.944Z": a time within the service's run, in line order.
    ULONGLONG filetime = 0;
    ASSERT_EQ(fields[0].size(), 24u) << line;
    ASSERT_TRUE(svc::ISOStringToFileTime(CString::FromUtf8(fields[0]), false, &filetime).Succeeded()) << line;
    const long long ms = (long long)(filetime / 10000) - 11644473600000ll;
    EXPECT_GE(ms, started - 1000) << line;
    EXPECT_LE(ms, stopped + 1000) << line;
    EXPECT_GE(ms, previous) << line;
    previous = ms;
    if (next < expected.size() && line.substr(25) == expected[next]) ++next;
  }
  EXPECT_EQ(next, expected.size()) << r.out;

  // Without texts for them, the messages show their numbers and their values.
  WriteFile("none.msg", "# no texts\n");
  const hosttest::Result bare = Run({KVHOST_BINARY, "trace", "--messages", folder + "/none.msg", traces[0]});
  EXPECT_EQ(bare.exit, 0) << bare.err;
  EXPECT_NE(bare.out.find("\tPailTide\tevent 0x000203E8: \"traced.txt\", 0, 1, 0\n"), std::string::npos) << bare.out;

  // Cut short, and beside a file that is no trace: the whole file's lines are printed first.
  const std::string whole = hosttest::ReadAll(traces[0]);
  WriteFile("cut.KVT", whole.substr(0, whole.size() - 5));
  const hosttest::Result cut =
      Run({KVHOST_BINARY, "trace", traces[0], folder + "/cut.KVT", folder + "/pailtide.reg"});
  EXPECT_EQ(cut.exit, 1);
  EXPECT_EQ(cut.out, "==> " + traces[0] + " <==\n" + r.out + "\n==> " + folder + "/cut.KVT <==\n\n==> " + folder +
                         "/pailtide.reg <==\n");
  EXPECT_NE(cut.err.find("kvhost: trace of \"" + folder + "/cut.KVT\" failed: cut short at byte "), std::string::npos)
      << cut.err;
  EXPECT_NE(cut.err.find("after 0 lines: it ends inside the coded bytes of a block"), std::string::npos) << cut.err;
  EXPECT_NE(cut.err.find("kvhost: trace of \"" + folder + "/pailtide.reg\" failed: it is not a trace file: "),
            std::string::npos)
      << cut.err;
  EXPECT_GT(lines, expected.size());
}

// What `PailTide -install` writes is a unit systemd takes: systemd's own checker finds nothing in
// it, and it starts the program it was written by.
using PailTideUnit = hosttest::ServiceTest;
TEST_F(PailTideUnit, InstallWritesAUnitSystemdAccepts) {
  if (std::system("command -v systemd-analyze >/dev/null") != 0)
    GTEST_SKIP() << "systemd-analyze is not installed: the unit is not checked";
  ExpectInstalledUnit(PAILTIDE_BINARY, "KVPailTide");
}

}  // namespace
