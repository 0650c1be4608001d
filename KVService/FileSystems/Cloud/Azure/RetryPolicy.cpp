#include "RetryPolicy.h"

#include <cmath>
#include <limits>
#include <random>

#include "AzureStorage/AzureStorage.h"

namespace blobgate {

BasicRetryPolicy::BasicRetryPolicy(std::int64_t scaleSeconds, std::int64_t minDelayMs, std::int64_t maxDelayMs,
                                   std::int32_t maxRetries)
    : m_low(0.8 * double(scaleSeconds)),
      m_high(1.2 * double(scaleSeconds)),
      m_scale(scaleSeconds),
      m_minDelay(minDelayMs),
      m_maxDelay(maxDelayMs),
      m_maxRetries(maxRetries) {}

std::int64_t BasicRetryPolicy::Interval(std::uint32_t retriesMade, std::uint64_t wholeSecondsSinceLastAttempt) const {
  // Replaying the draws of the earlier retries keeps the policy free of per-request state, which
  // the client could not hand it: every request sees the sequence of a generator of its own.
  std::mt19937 generator;  // default seed 5489
  generator.discard(2ull * retriesMade);
  const double u = std::generate_canonical<double, std::numeric_limits<double>::digits>(generator);
  const double jitter = m_low + u * (m_high - m_low);
  const double increment = std::trunc(jitter * (std::exp2(double(retriesMade)) - 1.0) * 1000.0);

  std::int64_t interval;
  if (!(increment >= 0.0) || increment >= double(std::numeric_limits<std::int64_t>::max() - m_minDelay))
    interval = m_maxDelay;  // what would overflow waits as long as allowed
  else
    interval = m_minDelay + std::int64_t(increment);
  if (interval > m_maxDelay) interval = m_maxDelay;

  if (retriesMade > 0) {
    const std::uint64_t spentMs = wholeSecondsSinceLastAttempt * 1000;
    interval = spentMs >= std::uint64_t(std::max<std::int64_t>(interval, 0)) ? 0 : interval - std::int64_t(spentMs);
  }
  return interval < 0 ? 0 : interval;
}

http::Verdict BasicRetryPolicy::Evaluate(const http::Request& request, const http::Response& response,
                                         const http::Attempt& attempt) const {
  const std::uint32_t retriesMade = attempt.number > 0 ? attempt.number - 1 : 0;
  if (m_maxRetries <= 0 || retriesMade >= std::uint32_t(m_maxRetries)) return http::Verdict{};
  http::Verdict verdict = azstore::StorageRetry(request, response, attempt);
  if (!verdict.retry) return verdict;
  // The layer asks as soon as the attempt has ended: no whole second has passed since.
  verdict.waitMs = Interval(retriesMade, 0);
  return verdict;
}

http::RetryPolicy BasicRetryPolicy::AsPolicy() const {
  BasicRetryPolicy copy = *this;
  return [copy](const http::Request& request, const http::Response& response, const http::Attempt& attempt) {
    return copy.Evaluate(request, response, attempt);
  };
}

}  // namespace blobgate
