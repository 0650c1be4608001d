// What a fuzz target may say besides crashing: an invariant of the reader that an input broke.
// Under libFuzzer the failure aborts, and libFuzzer keeps the input; under the project's own
// driver (FuzzDriver.cpp) it is thrown, and the driver writes the input out and fails its test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace kvfuzz {

struct InvariantFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void Fail(const std::string& what, const char* file, int line) {
  const std::string text = std::string(file) + ":" + std::to_string(line) + ": " + what;
#if defined(KV_FUZZ_LIBFUZZER)
  std::fprintf(stderr, "invariant broken: %s\n", text.c_str());
  std::abort();
#else
  throw InvariantFailure(text);
#endif
}

}  // namespace kvfuzz

#define KV_FUZZ_CHECK(condition, what)                                   \
  do {                                                                   \
    if (!(condition)) ::kvfuzz::Fail((what), __FILE__, __LINE__);        \
  } while (0)
