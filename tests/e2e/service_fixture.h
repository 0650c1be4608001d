// A change-feed service program run beside `kvhost serve` as systemd runs it: a process of its own
// with a notification socket and a syslog socket of the test's, so that the test sees its
// readiness, its stop and every event it logs. What reached a volume is read back with
// `kvhost records`.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kvhost_fixture.h"

namespace hosttest {

class ServiceTest : public KvhostTest {
 protected:
  void TearDown() override {
    if (service > 0) {
      ::kill(service, SIGKILL);
      ::waitpid(service, nullptr, 0);
    }
    if (notify >= 0) ::close(notify);
    if (syslog >= 0) ::close(syslog);
    KvhostTest::TearDown();
  }

  // A datagram socket of the test's own that the service's child may write to.
  static int Datagrams(const std::string& path) {
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    ::chmod(path.c_str(), 0777);
    return fd;
  }

  // Starts the program and waits until it says it runs; its API socket then takes a client.
  void StartService(const std::string& binary, LPCWSTR apiPipe) {
    if (notify >= 0) ::close(notify);
    notes.clear();
    notify = Datagrams(folder + "/notify");
    if (syslog < 0) syslog = Datagrams(folder + "/syslog");
    ::setenv("NOTIFY_SOCKET", (folder + "/notify").c_str(), 1);
    syslogSocket = folder + "/syslog";
    service = Spawn({binary}, folder + "/.service.out", folder + "/.service.err");
    syslogSocket.clear();
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(WaitForNote("READY=1")) << Diagnostics();
    kv::CPipe api;
    EXPECT_EQ(api.Connect(apiPipe), DWORD(ERROR_SUCCESS)) << Diagnostics();
  }
  // SIGTERM, then its exit status.
  int StopService() {
    // No service: a kill of pid 0 would reach the test's whole process group.
    if (service <= 0) return -1;
    ::kill(service, SIGTERM);
    return WaitForEnd();
  }
  // Waits until the service has ended; its exit status.
  int WaitForEnd() {
    int status = 0;
    // The service may be telling its last failures: the test's syslog socket keeps taking them,
    // as a system's log does, or the service would wait on a full socket.
    while (::waitpid(service, &status, WNOHANG) == 0) {
      Events();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    service = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void KillService() {
    if (service <= 0) return;
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
    service = 0;
  }

  // The service's event log so far: one line per event, as the syslog socket received them.
  const std::vector<std::string>& Events() {
    char buffer[8192];
    for (;;) {
      const ssize_t got = ::recv(syslog, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got <= 0) break;
      events.emplace_back(buffer, std::size_t(got));
    }
    return events;
  }
  // The event-log lines that hold `needle`.
  std::vector<std::string> EventsWith(const std::string& needle) {
    std::vector<std::string> found;
    for (const std::string& e : Events())
      if (e.find(needle) != std::string::npos) found.push_back(e);
    return found;
  }
  // The lines a service tells while it waits for kvhost serve at the socket of the run folder
  // set now, and once it reached it.
  static std::string WaitsForServe() {
    return "Waiting for the archive service (kvhost serve) at its socket " +
           kv::PipeSocketPath(u"\\\\.\\pipe\\Korvane.KVService") + ": nothing answers there yet.";
  }
  static std::string ReachedServe() {
    return "The archive service (kvhost serve) answers at its socket " +
           kv::PipeSocketPath(u"\\\\.\\pipe\\Korvane.KVService") + ": the service goes on.";
  }
  bool Running() {
    int status = 0;
    return service > 0 && ::waitpid(service, &status, WNOHANG) == 0;
  }
  std::size_t CountEvents(const std::string& needle) {
    std::size_t n = 0;
    for (const std::string& e : Events()) n += e.find(needle) != std::string::npos;
    return n;
  }
  // Waits until `count` events of the log hold `needle`.
  bool WaitForEvents(const std::string& needle, std::size_t count = 1) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (CountEvents(needle) >= count) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      pollfd p{syslog, POLLIN, 0};
      ::poll(&p, 1, 50);
    }
  }
  // What the service said: its event log and its standard error.
  std::string Diagnostics() {
    std::string text = "event log:\n";
    for (const std::string& e : Events()) text += e + "\n";
    return text + "standard error:\n" + ReadAll(folder + "/.service.err");
  }
  // Notifications until one holds `needle`.
  bool WaitForNote(const std::string& needle) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      for (const std::string& n : notes)
        if (n.find(needle) != std::string::npos) return true;
      pollfd p{notify, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        char buffer[4096];
        const ssize_t got = ::recv(notify, buffer, sizeof buffer, 0);
        if (got > 0) notes.emplace_back(buffer, std::size_t(got));
      }
    }
    return false;
  }

  // The volume's records, block number left out (tier lines as they are).
  std::vector<std::string> Records(const std::string& volume) {
    const Result r = Kvhost({"records", volume});
    EXPECT_EQ(r.exit, 0) << r.err;
    std::vector<std::string> out;
    for (const std::string& line : Lines(r.out))
      out.push_back(line.rfind("tier\t", 0) == 0 ? line : line.substr(line.find('\t') + 1));
    return out;
  }
  // Waits until the volume holds as many records as expected; then they must be those.
  void ExpectRecords(const std::string& volume, const std::vector<std::string>& expected, int seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::string> got = Records(volume);
    while (got.size() < expected.size() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Events();  // a service that reports every pass must not find its log socket full
      got = Records(volume);
    }
    EXPECT_EQ(got, expected) << Diagnostics();
  }

  // `binary -install` into a unit folder of the test's, beside the unit of kvhost serve that it
  // needs (kvhost install-service): the unit starts that program after kvhost serve, with the
  // registry it was installed with, the install says where it went and how to start it, and
  // systemd's own checker (the caller skips the test without it) finds nothing in either unit.
  // Each may hold only `capabilities` (those of the privileges the service enables; kvhost serve
  // none).
  void ExpectInstalledUnit(const std::string& binary, const std::string& serviceName,
                           const std::string& capabilities = "") {
    const std::string units = folder + "/units";
    std::filesystem::create_directories(units);
    ::setenv("KORVANE_UNIT_DIR", units.c_str(), 1);
    const Result host = Kvhost({"install-service"});
    const Result r = Run({binary, "-install"});
    ::unsetenv("KORVANE_UNIT_DIR");
    ASSERT_EQ(host.exit, 0) << host.err;
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::string unit = units + "/" + serviceName + ".service";
    EXPECT_NE(r.out.find("Installed " + serviceName + ": " + unit), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("systemctl start " + serviceName + "\n"), std::string::npos) << r.out;
    const std::string text = ReadAll(unit);
    EXPECT_NE(text.find("ExecStart=\"" + Staged(binary) + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Requires=KVService.service\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Environment=\"KORVANE_REGISTRY=" + folder + "/registry.db\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nCapabilityBoundingSet=" + capabilities + "\n"), std::string::npos) << text;
    const std::string hostUnit = ReadAll(units + "/KVService.service");
    EXPECT_NE(hostUnit.find("\nCapabilityBoundingSet=\n"), std::string::npos) << hostUnit;
    for (const std::string& checked : {unit, units + "/KVService.service"}) {
      std::string said;
      FILE* p = ::popen(("systemd-analyze verify '" + checked + "' 2>&1").c_str(), "r");
      ASSERT_NE(p, nullptr);
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, p)) said += buffer;
      EXPECT_EQ(::pclose(p), 0) << checked << ": " << said << ReadAll(checked);
    }
  }

  pid_t service = 0;
  int notify = -1, syslog = -1;
  std::vector<std::string> notes, events;
};

}  // namespace hosttest
