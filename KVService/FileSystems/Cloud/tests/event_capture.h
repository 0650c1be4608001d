// The process's event log redirected to a datagram socket of the test's own, so that a test can
// see what a failure that is only logged (a storage callback has nobody to return it to) reported.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KVService/EventLog.h"

class CEventCapture {
 public:
  CEventCapture() {
    char folder[] = "/tmp/kvevents-XXXXXX";
    m_folder = ::mkdtemp(folder);
    m_path = m_folder + "/log";
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_path.c_str());
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Whatever was sent has arrived by the time a receive finds nothing for this long.
    timeval wait{0, 200000};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    CEventLog::SetSocketPath(m_path);
  }
  ~CEventCapture() {
    CEventLog::SetSocketPath("");
    ::close(m_fd);
    ::unlink(m_path.c_str());
    ::rmdir(m_folder.c_str());
  }
  CEventCapture(const CEventCapture&) = delete;
  CEventCapture& operator=(const CEventCapture&) = delete;

  // Every message received so far whose event code is `code` (eight hex digits, e.g. "C00007EF").
  std::vector<std::string> With(const std::string& code) {
    std::vector<std::string> out;
    for (const std::string& m : All())
      if (m.find("code=\"0x" + code + "\"") != std::string::npos) out.push_back(m);
    return out;
  }
  // Every message received so far.
  const std::vector<std::string>& All() {
    for (;;) {
      char datagram[8192];
      const ssize_t n = ::recv(m_fd, datagram, sizeof datagram, 0);
      if (n <= 0) break;
      m_messages.emplace_back(datagram, std::size_t(n));
    }
    return m_messages;
  }

 private:
  std::string m_folder, m_path;
  int m_fd = -1;
  std::vector<std::string> m_messages;
};
