#include "Throttle.h"

namespace blobgate {

void CInFlightCount::Lower() {
  InterlockedDecrement(&m_count);
  m_event.SetEvent();
}

void CInFlightCount::WaitBelow(std::uint64_t limit) {
  if (limit == 0) limit = 1;
  bool woken = false;
  for (;;) {
    const LONG count = Count();
    if (count < 0 || std::uint64_t(count) < limit) break;
    InterlockedIncrement(&m_waiting);
    CSingleLock wait(&m_event);
    wait.Lock();
    wait.Unlock();
    InterlockedDecrement(&m_waiting);
    woken = true;
  }
  // One completion sets the event once and so wakes one waiter. Had this wait taken that
  // wake-up, another thread may be waiting on the same completion (two callers throttling at the
  // same limit, one completion taking the count to 0): without passing it on, that thread would
  // sleep until some later completion, and none may ever come. A waiter it wakes in vain just
  // tests the count and waits again.
  if (woken) m_event.SetEvent();
}

}  // namespace blobgate
