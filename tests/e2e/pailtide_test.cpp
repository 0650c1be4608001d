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
    if (MotoHost().empty()) GTEST_SKIP() << "KV_MOTO_ENDPOINT is not set (scripts/test starts moto)";
    ::setenv("KORVANE_KEYSTORE", (folder + "/keys").c_str(), 1);
    kv::RegistrySetPath(folder + "/registry.db");
    pwtest::WriteProviderEndpoint(u"A", u"E1", u"Amazon", MotoHost(), "amazon-1");
    endpoint = std::make_unique<CAWSEndpoint>(pwtest::MotoConfig());
    logBucket = pwtest::UniqueBucketName("trail");
    dataBucket = pwtest::UniqueBucketName("mirror");
    for (const std::string& b : {logBucket, dataBucket}) ASSERT_TRUE(pwtest::BucketHandle(*endpoint, b)->Create());
    const hosttest::Result r = Kvhost({"recognise", "--bucket", dataBucket});
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::vector<std::string> fields = Fields(r.out.substr(0, r.out.find('\n')));
    ASSERT_EQ(fields.size(), 4u) << r.out;
    ASSERT_EQ(fields[1], "recognised") << r.out;
    volume = fields[2];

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
              "\"Use TLS\"=dword:00000000\r\n");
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
    if (endpoint)
      for (const std::string& b : {logBucket, dataBucket}) {
        auto handle = pwtest::BucketHandle(*endpoint, b);
        pwtest::RemoveBucket(*endpoint, *handle, b);
      }
    ServiceTest::TearDown();
    ::unsetenv("KORVANE_KEYSTORE");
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
  for (int i = 0; i < kChanges; ++i) {
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", i / 3600, i / 60 % 60, i % 60);
    const std::string time = Iso(0, clock);
    records.push_back(Record("PutObject", time, dataBucket, "v.txt"));
    expected.push_back(Archived("v.txt", i + 1, 7, time));
  }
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
  EXPECT_LT(stopped, std::size_t(kChanges)) << "the stop waited for the whole drain";

  StartTide();
  waitFor(stopped + 1);
  KillService();

  StartTide();
  ExpectRecords(volume, expected, 120);
  EXPECT_EQ(StopService(), 0) << Diagnostics();
}

// S3 cut off for some polls (a proxy before moto drops every connection): each poll reports its
// failures and the service stays; once S3 answers again, what was delivered meanwhile lands once,
// in a region that appeared meanwhile too. A bucket no volume mirrors is never asked about.
TEST_F(PailTideE2E, PollsWithoutS3AreReportedAndCaughtUp) {
  pwtest::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start());
  {
    kv::RegistrySetPath(folder + "/registry.db");
    CRegKey bucket;
    ASSERT_EQ(bucket.Open(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Korvane PailTide\\Bucket"), 0);
    bucket.SetStringValue(u"Host", CString::FromUtf8(proxy.Host()).GetString());
    kv::RegistrySetPath("");
  }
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
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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

// What `PailTide -install` writes is a unit systemd takes: systemd's own checker finds nothing in
// it, and it starts the program it was written by.
using PailTideUnit = hosttest::ServiceTest;
TEST_F(PailTideUnit, InstallWritesAUnitSystemdAccepts) {
  if (std::system("command -v systemd-analyze >/dev/null") != 0)
    GTEST_SKIP() << "systemd-analyze is not installed: the unit is not checked";
  ExpectInstalledUnit(PAILTIDE_BINARY, "KVPailTide");
}

}  // namespace
