/*
 * Gives the tests a moto store to talk to. It takes the server's address from the environment,
 * builds an endpoint configuration for it, and wraps each test in a bucket that SetUp creates and
 * TearDown empties and deletes. Without the address, SetUp skips the test before the endpoint or
 * the bucket exists, so TearDown has to check for them. Helper processes run as a Child whose
 * standard output comes back through a pipe. FaultProxy builds on that: it reads the port its
 * script prints and waits until that port accepts connections, and Control depends on that port.
 */
#include "moto_fixture.h"

#include "Win/Registry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

extern char** environ;

namespace pwtest {

std::string MotoHost() {
  const char* e = std::getenv("KV_MOTO_ENDPOINT");
  if (!e || !*e) return {};
  std::string s = e;
  // The configuration wants a bare host and port, so a scheme in front and slashes behind are
  // dropped and "localhost:5000" is what remains.
  const auto pos = s.find("://");
  if (pos != std::string::npos) s = s.substr(pos + 3);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

CAWSEndpointConfig MotoConfig(const std::string& host) {
  CAWSEndpointConfig c;
  c.typeName = "Core S3";
  c.serial = "moto-1";
  c.host = host;
  c.useTls = false;
  c.accessKeyId = "testing";
  c.secretAccessKey = "testing";
  c.region = "us-east-1";
  // WriteProviderEndpoint puts the same two waits into the registry; change them together.
  c.retryBaseMs = 5;
  c.retryCapMs = 50;
  return c;
}

std::string UniqueBucketName(const std::string& stem) {
  static std::atomic<int> counter{0};
  std::string s = "pw-" + stem + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  // Test names contain capitals and underscores, which S3 refuses in bucket names: "Slow_Down" in
  // process 812 becomes "pw-slow-down-812-0".
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) c = '-';
  }
  return s.substr(0, 63);
}

// Looks argv[0] up in PATH, so argv must not be empty, and adds the entries of env to a copy of
// this process's environment. When the spawn fails, both pipe ends are closed again.
bool Child::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const auto& e : env) envStore.push_back(e);
  std::vector<char*> envp;
  // Pointers are taken only once envStore is complete: a push_back that reallocates would move the
  // strings and leave earlier pointers dangling.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up its copy of the write end, or ReadLine would never see the end of the
  // output after the child has exited.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    // posix_spawnp leaves pid unspecified on failure, and Stop would signal whatever positive
    // number it held.
    pid = -1;
    return false;
  }
  out = fds[0];
  return true;
}

// Reads byte by byte so that nothing behind the newline is consumed and the next call starts at
// the next line. When time runs out or the output ends, it returns what has arrived so far, which
// may be empty or half a line.
std::string Child::ReadLine(int timeoutMs) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out, POLLIN, 0};
    // Waiting in slices of 100 ms brings the loop back to its deadline even when the child stays
    // silent.
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(out, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// Blocks until the process has ended, so that no zombie remains. Resetting both fields makes a
// second call do nothing, which the destructor relies on after an explicit Stop.
void Child::Stop() {
  if (pid > 0) {
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    pid = -1;
  }
  if (out >= 0) {
    close(out);
    out = -1;
  }
}

// Port 0 in the zeroed address lets the kernel choose, and getsockname tells which port it chose.
// The socket is closed before returning, so this function leaves nothing listening there.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

bool WaitForPort(int port, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt gets a new socket, because one whose connect has failed cannot portably be used
    // again.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (ok) return true;
    usleep(100000);
  }
  return false;
}

void MotoTest::SetUp() {
  if (MotoHost().empty()) GTEST_SKIP() << "KV_MOTO_ENDPOINT is not set";
  CAWSEndpointConfig config = MotoConfig();
  // Derived fixtures change the settings here, before the endpoint is built from them.
  Configure(config);
  endpoint = std::make_shared<CAWSEndpoint>(config);
  endpoint->NewBucket(bucket);
  ASSERT_TRUE(bucket);
  bucketName = UniqueBucketName(::testing::UnitTest::GetInstance()->current_test_info()->name());
  bucket->Bind(CString::FromUtf8(bucketName), CString());
  CS3Result r = bucket->Create();
  ASSERT_TRUE(r) << r.Message();
}

// S3 refuses to delete a bucket that still holds objects, so all names are gathered first, page by
// page through the continuation token. If a listing fails, the names found up to then are still
// deleted.
void RemoveBucket(CAWSEndpoint& on, CAWSEndpoint::CBucket& bucket, const std::string& name) {
  CS3Client client(on.Core());
  std::vector<CString> names;
  std::string token;
  for (;;) {
    CS3ListPage page;
    if (!client.ListObjectsV2(name, "", "", token, 1000, page)) break;
    for (auto& o : page.objects) names.push_back(CString::FromUtf8(o.key));
    if (!page.truncated) break;
    token = page.nextContinuationToken;
  }
  std::vector<std::pair<CString, std::string>> failed;
  if (!names.empty()) bucket.DeleteObjects(names, failed);
  bucket.Delete();
}

// GoogleTest runs this after a skipped or failed SetUp too, when there may be no bucket.
void MotoTest::TearDown() {
  if (!bucket || bucketName.empty()) return;
  RemoveBucket(*endpoint, *bucket, bucketName);
}

refcnt_ptr<CAWSEndpoint::CObject> MotoTest::Object(const std::string& key) {
  refcnt_ptr<CAWSEndpoint::CObject> o;
  bucket->OpenObject(o, CString::FromUtf8(key));
  return o;
}

// The assertion leaves only this helper: after a failed write the calling test is marked as failed
// but carries on.
void MotoTest::Put(const std::string& key, const std::vector<std::uint8_t>& data) {
  auto o = Object(key);
  CS3Result r = o->Write(data.data(), static_cast<std::uint32_t>(data.size()));
  ASSERT_TRUE(r) << r.Message();
}

void WriteProviderEndpoint(const std::u16string& provider, const std::u16string& endpoint,
                           const std::u16string& typeName, const std::string& host, const std::string& serial,
                           const std::u16string& registry) {
  const std::u16string root = u"Software\\Korvane\\Tessaline\\PailWire\\" + registry + u"\\" + provider;
  CRegKey p;
  ASSERT_EQ(p.Create(HKEY_LOCAL_MACHINE, root.c_str()), 0);
  p.SetStringValue(u"Type Name", typeName.c_str());
  CRegKey e;
  ASSERT_EQ(e.Create(HKEY_LOCAL_MACHINE, (root + u"\\" + endpoint).c_str()), 0);
  e.SetStringValue(u"Host", CString::FromUtf8(host).GetString());
  e.SetStringValue(u"Access Key Id", u"testing");
  e.SetStringValue(u"Secret Access Key", u"testing");
  e.SetStringValue(u"Region", u"us-east-1");
  e.SetStringValue(u"Serial", CString::FromUtf8(serial).GetString());
  e.SetDWORDValue(u"Use TLS", 0);
  // Short waits between attempts, as MotoConfig's: the tests' stores fail on purpose.
  e.SetDWORDValue(u"Retry First Delay", 5);
  e.SetDWORDValue(u"Retry Delay Cap", 50);
}

refcnt_ptr<CAWSEndpoint::CBucket> BucketHandle(CAWSEndpoint& on, const std::string& name) {
  refcnt_ptr<CAWSEndpoint::CBucket> h;
  on.NewBucket(h);
  h->Bind(CString::FromUtf8(name), CString());
  return h;
}

bool FaultProxy::Start(const std::string& target) {
  const std::string script = KV_FAULT_PROXY_SCRIPT;
  if (!m_child.Start({"python3", script, target})) return false;
  // Generous: on a loaded machine the interpreter alone can take seconds to start, and a healthy
  // proxy answers at once, so the bound only matters when the proxy failed.
  const std::string line = m_child.ReadLine(60000);
  // The script's first line has to be its port; atoi turns other text into 0, which counts as a
  // failed start.
  m_port = line.empty() ? 0 : std::atoi(line.c_str());
  return m_port > 0 && WaitForPort(m_port, 60000);
}

// An empty body makes this a GET, otherwise it is a POST. A failed connection, an incomplete send
// or an answer without a header end gives an empty string, the same as an answer with an empty
// body.
std::string FaultProxy::Control(const std::string& path, const std::string& body) {
  // One HTTP/1.0 request on a socket of its own: the proxy answers and closes.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(std::uint16_t(m_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = (body.empty() ? "GET " : "POST ") + path + " HTTP/1.0\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a connection closed by the proxy into an error here; SIGPIPE would end
    // the whole test process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, std::size_t(n));
    }
  }
  ::close(fd);
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

}  // namespace pwtest
