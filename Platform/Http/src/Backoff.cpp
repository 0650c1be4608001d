// How long a client waits before it asks a peer again: one rule for every store and REST peer, so
// that a passing outage costs each of them the same patience.
//
// The wait doubles from a first wait up to a cap, and a jitter of +-20% keeps the clients that one
// outage failed together from coming back in step. The jitter is kept narrow rather than "full"
// (anything from zero to the bound): each wait stays longer than the one before it, so a store
// that is overloaded sees the load fall off at once, and an operator reading the log can tell the
// back-off is working.
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <random>

#include "Http/Http.h"

namespace http {

std::uint64_t BackoffMs(std::uint32_t firstMs, std::uint32_t capMs, std::uint32_t retry) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  if (retry == 0) retry = 1;
  // Past 2^20 times the first wait every bound is the cap; the shift stays far from overflow.
  const std::uint64_t bound = std::min<std::uint64_t>(capMs, std::uint64_t(firstMs) << std::min(retry - 1, 20u));
  const double jitter = std::uniform_real_distribution<double>(0.8, 1.2)(rng);
  return std::min<std::uint64_t>(capMs, std::uint64_t(double(bound) * jitter));
}

std::int64_t RetryAfterMs(const Response& response) {
  // Milliseconds, as the blob service and its gateways may say it; else RFC 9110's Retry-After:
  // whole seconds or a date.
  for (const char* name : {"x-ms-retry-after-ms", "retry-after-ms"}) {
    const std::string ms = response.Header(name);
    char* end = nullptr;
    const long long v = ms.empty() ? -1 : std::strtoll(ms.c_str(), &end, 10);
    if (!ms.empty() && end && *end == '\0' && v >= 0) return v;
  }
  const std::string text = response.Header("retry-after");
  if (text.empty()) return -1;
  char* end = nullptr;
  const long long seconds = std::strtoll(text.c_str(), &end, 10);
  if (end && *end == '\0') return seconds < 0 ? -1 : std::min<long long>(seconds, 1ll << 40) * 1000;
  const std::time_t when = curl_getdate(text.c_str(), nullptr);
  if (when < 0) return -1;
  const std::time_t now = std::time(nullptr);
  return when <= now ? 0 : std::int64_t(when - now) * 1000;
}

}  // namespace http
