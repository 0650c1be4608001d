// What the logger tests share: a temporary folder, a registry store of the test's own (also
// seen by child processes through KORVANE_REGISTRY), a datagram socket that plays syslog and a
// named trace source.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "LibService/ServiceLogger.h"
#include "LibService/TraceLogger.h"
#include "Platform/Win/tests/syslog_receiver.h"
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

// The syslog socket of the platform tests, named to child processes too (KORVANE_SYSLOG_SOCKET).
class SyslogReceiver : public kvtest::SyslogReceiver {
 public:
  SyslogReceiver() { setenv("KORVANE_SYSLOG_SOCKET", Path().c_str(), 1); }
  ~SyslogReceiver() { unsetenv("KORVANE_SYSLOG_SOCKET"); }
  // The next datagram that contains `needle`, waiting up to `seconds` in all; empty if none came.
  std::string ReceiveContaining(const std::string& needle, int seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
      const std::string m = Receive(int(left));
      if (m.find(needle) != std::string::npos) return m;
    }
    return std::string();
  }
};

using Named = svc::CServiceLogger::CLoggedObject;

}  // namespace loggertest
