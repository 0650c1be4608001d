// What the logger tests share: a temporary folder, a registry store of the test's own (also
// seen by child processes through KORVANE_REGISTRY) and a datagram socket that plays syslog.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "Win/Registry.h"

namespace loggertest {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kvlogger-XXXXXX";
    m_path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// A fresh registry store file for the test, for this process and its children.
class TestRegistry {
 public:
  TestRegistry() : m_file(m_dir.Path() + "/registry.db") {
    setenv("KORVANE_REGISTRY", m_file.c_str(), 1);
    kv::RegistryReset();
  }
  ~TestRegistry() {
    unsetenv("KORVANE_REGISTRY");
    kv::RegistryReset();
  }

 private:
  TempDir m_dir;
  std::string m_file;
};

// A datagram socket bound by the test that stands in for /dev/log, named to children through
// KORVANE_SYSLOG_SOCKET.
class SyslogReceiver {
 public:
  SyslogReceiver() : m_path(m_dir.Path() + "/log") {
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", m_path.c_str());
    EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    setenv("KORVANE_SYSLOG_SOCKET", m_path.c_str(), 1);
  }
  ~SyslogReceiver() {
    unsetenv("KORVANE_SYSLOG_SOCKET");
    close(m_fd);
  }
  const std::string& Path() const { return m_path; }
  // The next datagram that contains `needle`, waiting up to `seconds` in all; empty if none came.
  std::string ReceiveContaining(const std::string& needle, int seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      timeval tv{0, 200 * 1000};
      setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[8192];
      const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
      if (n > 0) {
        std::string m(buf, std::size_t(n));
        if (m.find(needle) != std::string::npos) return m;
      }
    }
    return std::string();
  }

 private:
  TempDir m_dir;
  std::string m_path;
  int m_fd = -1;
};

}  // namespace loggertest
