// The events a stretch of code logs, taken from a syslog socket of the test's own. A datagram
// socket holds only a few datagrams (net.unix.max_dgram_qlen, 10 by default) and a writer blocks
// when it is full, so a thread takes them as they come while the code runs. The thread lives only
// for that stretch: a test that starts child processes does so while no other thread runs.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Win/tests/syslog_receiver.h"

namespace catmirrortest {

class CEventCollector {
 public:
  // Runs the code while collecting; the events it logged are added to Events().
  template <class F>
  void During(F code) {
    std::atomic<bool> done{false};
    std::thread taker([&] {
      while (!done.load()) {
        std::string m = m_log.Receive(20);
        if (!m.empty()) m_events.push_back(std::move(m));
      }
    });
    code();
    done = true;
    taker.join();
    for (std::string& m : m_log.Drain()) m_events.push_back(std::move(m));
  }
  // The events collected so far, forgotten here.
  std::vector<std::string> Take() { return std::exchange(m_events, {}); }

 private:
  kvtest::SyslogReceiver m_log;
  std::vector<std::string> m_events;
};

}  // namespace catmirrortest
