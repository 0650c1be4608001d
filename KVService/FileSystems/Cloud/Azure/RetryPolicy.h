// The retry policy of every account: exponential back-off with jitter, bounded by a minimum and a
// maximum delay and by a number of retries, over the failures the blob-service client retries.
#pragma once

#include <cstdint>

#include "Http/Http.h"

namespace blobgate {

class BasicRetryPolicy {
 public:
  // scale in seconds; delays in milliseconds; maxRetries below 1 means no retry.
  BasicRetryPolicy(std::int64_t scaleSeconds, std::int64_t minDelayMs, std::int64_t maxDelayMs,
                   std::int32_t maxRetries);

  // The wait before the next attempt once `retriesMade` retries were made. Each request draws its
  // jitter from its own generator seeded with 5489, two draws per retry, so the n-th retry of
  // every request waits the same. `wholeSecondsSinceLastAttempt` (counted only after a first
  // retry) is time already spent and comes off the wait.
  std::int64_t Interval(std::uint32_t retriesMade, std::uint64_t wholeSecondsSinceLastAttempt) const;

  // The layer's verdict after an attempt: the client's own rule decides whether to retry (and
  // the retry bound), this policy how long to wait.
  http::Verdict Evaluate(const http::Request& request, const http::Response& response,
                         const http::Attempt& attempt) const;
  http::RetryPolicy AsPolicy() const;
  std::int32_t MaxRetries() const { return m_maxRetries; }

 private:
  double m_low;
  double m_high;
  std::int64_t m_scale;
  std::int64_t m_minDelay;
  std::int64_t m_maxDelay;
  std::int32_t m_maxRetries;
};

}  // namespace blobgate
