// Small helpers of the cases written once for every store: the fixture that runs a case over one
// back-end, waiting for callbacks that arrive on a storage library's threads, reproducible test
// data and its MD5 digest. No store is named here, so
// a back-end's test binary takes this header without taking another back-end's library.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace conformance {

// A case over one back-end: skipped when its server is not there, else given a fresh container.
template <class Backend>
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!backend.Available(why)) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(backend.SetUp());
  }
  void TearDown() override { backend.TearDown(); }

  Backend backend;
};

// Waits until a counter reaches a value (callbacks run on other threads).
class Latch {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> g(m_lock);
    m_count += n;
    m_cv.notify_all();
  }
  bool WaitFor(int n, int ms = 30000) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_count >= n; });
  }
  int Count() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_count;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  int m_count = 0;
};

// The same bytes for the same seed on every run and every back-end.
inline std::vector<std::uint8_t> RandomBytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

inline std::array<std::uint8_t, 16> Md5(const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, 16> d{};
  unsigned int len = 0;
  EVP_Digest(data, size, d.data(), &len, EVP_md5(), nullptr);
  return d;
}

}  // namespace conformance
