// A syslog socket of the test's own: a datagram socket bound in a fresh folder, made the
// process's syslog socket for the receiver's lifetime.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Win/Syslog.h"

namespace kvtest {

class SyslogReceiver {
 public:
  SyslogReceiver() {
    char dir[] = "/tmp/kvsyslogXXXXXX";
    m_dir = mkdtemp(dir);
    m_path = m_dir + "/log";
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, m_path.c_str(), m_path.size() + 1);
    if (bind(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    kv::SetSyslogSocketPath(m_path);
  }
  ~SyslogReceiver() {
    kv::SetSyslogSocketPath("");
    close(m_fd);
    unlink(m_path.c_str());
    rmdir(m_dir.c_str());
  }
  SyslogReceiver(const SyslogReceiver&) = delete;
  SyslogReceiver& operator=(const SyslogReceiver&) = delete;

  // The next datagram; empty when none comes within the time-out.
  std::string Receive(int timeoutMs = 5000) {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return std::string();
    char buf[65536];
    const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
  }
  // Every datagram already queued.
  std::vector<std::string> Drain() {
    std::vector<std::string> all;
    for (std::string m = Receive(0); !m.empty(); m = Receive(0)) all.push_back(m);
    return all;
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_dir, m_path;
  int m_fd = -1;
};

}  // namespace kvtest
