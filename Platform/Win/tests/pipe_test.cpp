// Named pipes over real sockets: names, whole messages, waits that a stop event ends, the peer's
// identity, and the stale-socket rule.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>

#include "Win/ErrorCodes.h"
#include "Win/Pipe.h"
#include "Win/Sync.h"
#include "Win/Utf.h"

using kv::CPipe;
using kv::CPipeServer;

namespace {

// Each test gets a run folder of its own (tests run in parallel), open to other users like
// /run/korvane is, so a client of another uid can reach it.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvpipe.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    chmod(m_dir.c_str(), 0755);
    setenv("KORVANE_RUN_DIR", (m_dir + "/run").c_str(), 1);
    unsetenv("KORVANE_ADMIN_GROUP");
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
  std::string Run() const { return m_dir + "/run"; }

  // Listens and connects one client; `server` is the accepted end.
  void Pair(CPipeServer& listener, CPipe& server, CPipe& client, LPCWSTR name = kName) {
    ASSERT_EQ(listener.Listen(name), ERROR_SUCCESS) << listener.LastErrorText();
    ASSERT_EQ(client.Connect(name), ERROR_SUCCESS);
    ASSERT_EQ(listener.Accept(server, nullptr, 5000), ERROR_SUCCESS);
  }

  static constexpr LPCWSTR kName = u"\\\\.\\pipe\\Korvane.PipeTest";
  std::string m_dir;
};

std::vector<BYTE> Pattern(size_t n) {
  std::vector<BYTE> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = BYTE(i * 7 + (i >> 8));
  return v;
}

TEST_F(PipeTest, NamesMapToSocketsInTheRunFolder) {
  struct Case {
    LPCWSTR name;
    const char* file;  // nullptr: refused
    DWORD error;
  } cases[] = {
      {u"\\\\.\\pipe\\Korvane.KVBlobTide", "Korvane.KVBlobTide", ERROR_SUCCESS},
      {u"\\\\.\\PIPE\\Korvane.X", "Korvane.X", ERROR_SUCCESS},
      {u"\\\\.\\pipe\\", nullptr, ERROR_INVALID_NAME},
      {u"\\\\.\\pipe\\a/b", nullptr, ERROR_INVALID_NAME},
      {u"\\\\.\\pipe\\a\\b", nullptr, ERROR_INVALID_NAME},
      {u"\\\\.\\pipe\\..", nullptr, ERROR_INVALID_NAME},
      {u"\\\\host\\pipe\\Korvane.X", nullptr, ERROR_INVALID_NAME},
      {u"Korvane.X", nullptr, ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    DWORD error = 12345;
    std::string path = kv::PipeSocketPath(c.name, &error);
    EXPECT_EQ(error, c.error) << kv::Utf16ToUtf8(c.name);
    EXPECT_EQ(path, c.file ? Run() + "/" + c.file : "") << kv::Utf16ToUtf8(c.name);
  }
  std::u16string longName = u"\\\\.\\pipe\\" + std::u16string(200, u'x');
  DWORD error = 0;
  EXPECT_EQ(kv::PipeSocketPath(longName.c_str(), &error), "");
  EXPECT_EQ(error, ERROR_BAD_PATHNAME);

  unsetenv("KORVANE_RUN_DIR");
  EXPECT_EQ(kv::PipeSocketPath(kName), "/run/korvane/Korvane.PipeTest");
}

TEST_F(PipeTest, MessagesArriveWholeAndInOrderBothWays) {
  CPipeServer listener;
  CPipe server, client;
  Pair(listener, server, client);
  struct stat st;
  ASSERT_EQ(stat(listener.SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);  // open to every local user

  // Sizes around the 4096-byte buffers a reader might start with, and one far larger: each
  // comes back as one message, never cut where a pipe would say ERROR_MORE_DATA.
  const size_t sizes[] = {1, 175, 176, 4095, 4096, 4097, 100000, 0, 3};
  for (size_t n : sizes) ASSERT_EQ(client.WriteMessage(Pattern(n).data(), n), ERROR_SUCCESS);
  std::vector<BYTE> got;
  for (size_t n : sizes) {
    ASSERT_EQ(server.ReadMessage(got, nullptr, 5000), ERROR_SUCCESS) << n;
    EXPECT_EQ(got, Pattern(n)) << n;
  }
  ASSERT_EQ(server.WriteMessage("reply", 5), ERROR_SUCCESS);
  ASSERT_EQ(client.ReadMessage(got, nullptr, 5000), ERROR_SUCCESS);
  EXPECT_EQ(std::string(got.begin(), got.end()), "reply");
}

TEST_F(PipeTest, AMessageOverTheBoundIsTakenWholeAndTheNextOneIsRead) {
  CPipeServer listener;
  CPipe server, client;
  Pair(listener, server, client);
  ASSERT_EQ(client.WriteMessage(Pattern(5000).data(), 5000), ERROR_SUCCESS);
  ASSERT_EQ(client.WriteMessage(Pattern(10).data(), 10), ERROR_SUCCESS);
  std::vector<BYTE> got;
  EXPECT_EQ(server.ReadMessage(got, nullptr, 5000, 4096), ERROR_MORE_DATA);
  auto head = Pattern(5000);
  head.resize(4096);
  EXPECT_EQ(got, head);
  ASSERT_EQ(server.ReadMessage(got, nullptr, 5000, 4096), ERROR_SUCCESS);
  EXPECT_EQ(got, Pattern(10));
  EXPECT_EQ(client.WriteMessage(got.data(), CPipe::kMaxMessage + 1), ERROR_INVALID_PARAMETER);
}

TEST_F(PipeTest, WaitsEndByStopEventOrTimeOut) {
  CPipeServer listener;
  CPipe server, client;
  Pair(listener, server, client);
  CEvent stop(FALSE, TRUE);
  std::vector<BYTE> got;
  CPipe next;
  EXPECT_EQ(listener.Accept(next, stop, 20), WAIT_TIMEOUT);
  EXPECT_EQ(server.ReadMessage(got, stop, 20), WAIT_TIMEOUT);

  // Both waits share the stop event; one set ends both, from another thread, while they wait.
  DWORD acceptResult = 0, readResult = 0;
  std::thread a([&] { acceptResult = listener.Accept(next, stop); });
  std::thread r([&] { readResult = server.ReadMessage(got, stop); });
  // The shared bridge waits on the event once a wait has begun; a set that comes earlier
  // must end the waits just the same, so this only makes the usual order likely.
  while (kv::WaiterCount(stop) == 0) std::this_thread::yield();
  stop.SetEvent();
  a.join();
  r.join();
  EXPECT_EQ(acceptResult, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(readResult, ERROR_OPERATION_ABORTED);

  // A stop event that was set and reset again no longer ends a wait.
  stop.ResetEvent();
  ASSERT_EQ(client.WriteMessage("x", 1), ERROR_SUCCESS);
  EXPECT_EQ(server.ReadMessage(got, stop, 5000), ERROR_SUCCESS);
  EXPECT_EQ(server.ReadMessage(got, stop, 20), WAIT_TIMEOUT);
}

TEST_F(PipeTest, APeerThatLeavesIsABrokenPipe) {
  CPipeServer listener;
  CPipe server, client;
  Pair(listener, server, client);
  ASSERT_EQ(client.WriteMessage("last", 4), ERROR_SUCCESS);
  client.Close();
  std::vector<BYTE> got;
  // What was sent before leaving is still read, then the end shows.
  ASSERT_EQ(server.ReadMessage(got, nullptr, 5000), ERROR_SUCCESS);
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(server.ReadMessage(got, nullptr, 5000), ERROR_BROKEN_PIPE);
  EXPECT_EQ(server.WriteMessage("x", 1), ERROR_NO_DATA);
  EXPECT_EQ(client.ReadMessage(got), ERROR_INVALID_HANDLE);
}

TEST_F(PipeTest, ConnectWithoutServerIsFileNotFound) {
  CPipe client;
  EXPECT_EQ(client.Connect(kName, 100), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(client.Connect(u"nonsense", 100), ERROR_INVALID_NAME);
}

TEST_F(PipeTest, AStaleSocketIsReplacedButALiveServerKeepsItsName) {
  // A socket file whose server is gone (bound, never listening, closed).
  std::filesystem::create_directories(Run());
  std::string path = kv::PipeSocketPath(kName);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  ASSERT_TRUE(std::filesystem::exists(path));

  CPipeServer first;
  ASSERT_EQ(first.Listen(kName), ERROR_SUCCESS) << first.LastErrorText();

  CPipeServer second;
  EXPECT_EQ(second.Listen(kName), ERROR_PIPE_BUSY);
  EXPECT_NE(second.LastErrorText().find(path), std::string::npos) << second.LastErrorText();
  second.Close();  // must not take the first server's file with it

  CPipe client, server;
  ASSERT_EQ(client.Connect(kName), ERROR_SUCCESS);
  ASSERT_EQ(first.Accept(server, nullptr, 5000), ERROR_SUCCESS);
  first.Close();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PipeTest, AServerDoesNotRemoveTheNameOfItsSuccessor) {
  CPipeServer old;
  ASSERT_EQ(old.Listen(kName), ERROR_SUCCESS);
  // The name is taken over behind the old server's back (its file removed and made anew).
  std::string path = old.SocketPath();
  unlink(path.c_str());
  CPipeServer successor;
  ASSERT_EQ(successor.Listen(kName), ERROR_SUCCESS) << successor.LastErrorText();
  old.Close();
  EXPECT_TRUE(std::filesystem::exists(path));
  CPipe client;
  EXPECT_EQ(client.Connect(kName), ERROR_SUCCESS);
}

TEST_F(PipeTest, PeerIdentityAndAdministrators) {
  CPipeServer listener;
  CPipe server, client;
  Pair(listener, server, client);
  kv::PipePeer peer;
  ASSERT_EQ(server.GetPeer(&peer), ERROR_SUCCESS);
  EXPECT_EQ(peer.pid, getpid());
  EXPECT_EQ(peer.uid, getuid());
  EXPECT_EQ(peer.gid, getgid());
  ASSERT_EQ(client.GetPeer(&peer), ERROR_SUCCESS);
  EXPECT_EQ(peer.pid, getpid());  // the client sees the server's process

  struct Case {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    const char* adminGroup;  // KORVANE_ADMIN_GROUP, nullptr unset
    bool admin;
  } cases[] = {
      {0, 0, {}, nullptr, true},
      {1000, 1000, {}, nullptr, false},
      {1000, 1000, {4242}, "4242", true},  // a supplementary group
      {1000, 4242, {}, "4242", true},      // the primary group
      {1000, 1000, {27}, "4242", false},
      {1000, 0, {}, "root", true},  // by name
      {1000, 1000, {}, "no-such-group-here", false},
  };
  for (const auto& c : cases) {
    if (c.adminGroup) {
      setenv("KORVANE_ADMIN_GROUP", c.adminGroup, 1);
    } else {
      unsetenv("KORVANE_ADMIN_GROUP");
    }
    kv::PipePeer p;
    p.uid = c.uid;
    p.gid = c.gid;
    p.groups = c.groups;
    EXPECT_EQ(kv::IsPipeAdministrator(p), c.admin)
        << c.uid << " " << c.gid << " " << (c.adminGroup ? c.adminGroup : "-");
  }
}

// The kernel, not the client, says who the client is: a child that gives up root connects
// and the server sees the new uid.
TEST_F(PipeTest, AClientOfAnotherUidIsSeenAsSuch) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  CPipeServer listener;
  ASSERT_EQ(listener.Listen(kName), ERROR_SUCCESS);
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setgroups(0, nullptr) != 0 || setuid(65534) != 0) _exit(10);
    CPipe c;
    if (c.Connect(kName, 5000) != ERROR_SUCCESS) _exit(11);
    std::vector<BYTE> got;
    c.ReadMessage(got, nullptr, 5000);  // wait until the server has looked
    _exit(0);
  }
  CPipe server;
  ASSERT_EQ(listener.Accept(server, nullptr, 5000), ERROR_SUCCESS);
  kv::PipePeer peer;
  ASSERT_EQ(server.GetPeer(&peer), ERROR_SUCCESS);
  EXPECT_EQ(peer.uid, 65534u);
  EXPECT_EQ(peer.pid, child);
  EXPECT_FALSE(server.PeerIsAdministrator());
  server.Close();
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A socket folder that is a file is named as such, not left to the bind's "Not a directory".
TEST_F(PipeTest, ASocketFolderThatIsAFileIsNamed) {
  std::ofstream(Run()) << "x";
  CPipeServer listener;
  EXPECT_EQ(listener.Listen(kName), 267u);  // ERROR_DIRECTORY
  EXPECT_EQ(listener.LastErrorText(), Run() + " is a file, not a folder (KORVANE_RUN_DIR names the socket folder)");
}

}  // namespace
