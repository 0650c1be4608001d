// The project's own runner of a fuzz target, for the ordinary builds and their tests: it replays
// every seed of the target's corpus, then a bounded, deterministic run of mutations of the seeds.
// The run stops at an iteration count or a wall-time cap, whichever comes first, so the tests stay
// short on a small CI machine; scripts/fuzz runs the same targets under libFuzzer for long runs.
//
// A failure names its input: an invariant the target checks (Fuzz.h) fails the test and the input
// is written out; a crash, a sanitizer report, a single allocation over the bound or an input that
// runs too long write the input (and its first bytes in hex) before the program ends.
//
// Settings, from the environment: KV_FUZZ_CORPUS (a folder of inputs to use instead of the
// target's corpus, e.g. one holding a failure to replay), KV_FUZZ_ITERATIONS (default 100000), KV_FUZZ_SECONDS (default
// 4), KV_FUZZ_SEED (the mutations' random seed, default 1), KV_FUZZ_INPUT_SECONDS (the time one
// input may take, default 10).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// The largest single allocation an input may cause. The readers bound what they allocate by what
// they were given; a length field taken at its word (a text of 1e9 bytes in a chunk of 134) is
// the fault this catches. What the readers may legitimately hold (an inflated block of 256 MiB)
// stays below it.
constexpr std::size_t kAllocationLimit = std::size_t(512) << 20;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The input being run, for the reports of a run that ends abruptly.
const std::uint8_t* g_data = nullptr;
std::size_t g_size = 0;
char g_crashPath[4096] = {};

void Say(const char* text) { (void)!write(2, text, std::strlen(text)); }

// Writes the current input to its file and its first bytes in hex to stderr. Only calls that a
// signal handler may make.
void DumpCurrentInput() {
  if (!g_data) return;
  const std::uint8_t* data = g_data;
  const std::size_t size = g_size;
  g_data = nullptr;
  Say("\n== fuzz input that failed (");
  char number[32];
  int n = 0;
  for (std::size_t v = size; n == 0 || v; v /= 10) number[n++] = char('0' + v % 10);
  while (n) (void)!write(2, &number[--n], 1);
  Say(" bytes), written to ");
  Say(g_crashPath);
  Say("\n");
  static const char hex[] = "0123456789abcdef";
  char line[2 * 32 + 1];
  for (std::size_t at = 0; at < size && at < 1024; at += 32) {
    std::size_t k = 0;
    for (std::size_t i = at; i < size && i < at + 32; ++i) {
      line[k++] = hex[data[i] >> 4];
      line[k++] = hex[data[i] & 15];
    }
    line[k++] = '\n';
    (void)!write(2, line, k);
  }
  if (size > 1024) Say("...\n");
  const int fd = open(g_crashPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    for (std::size_t done = 0; done < size;) {
      const ssize_t w = write(fd, data + done, size - done);
      if (w <= 0) break;
      done += std::size_t(w);
    }
    close(fd);
  }
}

void OnFatalSignal(int signal) {
  if (signal == SIGALRM) Say("\n== fuzz input ran longer than its time\n");
  DumpCurrentInput();
  if (signal == SIGALRM) {
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
  }
  raise(signal);  // the handler was reset: the default action ends the program
}

}  // namespace

// Sanitized builds: the sanitizers' own reports end the program; the input is written first.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

#if defined(KV_SANITIZED_ADDRESS)
// A single allocation over the bound is a report of the address sanitizer's own.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "max_allocation_size_mb=512:allocator_may_return_null=0";
}
#elif defined(__SANITIZE_THREAD__)
// The thread sanitizer has an allocator of its own and allocates while it starts, before a
// replacement here could run: the allocations are left to it.
#else
// Plain builds: the program's allocations pass through here, so one over the bound ends the run
// with the input that asked for it. glibc lets a program replace its allocator this way.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
}
namespace {
void* TooLarge(std::size_t size) {
  if (!g_data) return nullptr;  // not while an input runs: refuse it as the system would
  Say("\n== fuzz input asked for one allocation of ");
  char number[32];
  int n = 0;
  for (std::size_t v = size; n == 0 || v; v /= 10) number[n++] = char('0' + v % 10);
  while (n) (void)!write(2, &number[--n], 1);
  Say(" bytes\n");
  DumpCurrentInput();
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}
}  // namespace
extern "C" __attribute__((visibility("default"))) void* malloc(std::size_t size) {
  if (size > kAllocationLimit) return TooLarge(size);
  return __libc_malloc(size);
}
extern "C" __attribute__((visibility("default"))) void* calloc(std::size_t count, std::size_t size) {
  if (size && count > kAllocationLimit / size) return TooLarge(count * size);
  return __libc_calloc(count, size);
}
extern "C" __attribute__((visibility("default"))) void* realloc(void* p, std::size_t size) {
  if (size > kAllocationLimit) return TooLarge(size);
  return __libc_realloc(p, size);
}
#endif

namespace {

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

class Runner {
 public:
  Runner() {
    const std::string out = KV_FUZZ_OUT;
    std::filesystem::create_directories(out);
    std::snprintf(g_crashPath, sizeof g_crashPath, "%s/%s-crash.bin", out.c_str(), KV_FUZZ_NAME);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(DumpCurrentInput);
#if !defined(KV_SANITIZED_ADDRESS)
    struct sigaction action{};
    action.sa_handler = OnFatalSignal;
    action.sa_flags = SA_RESETHAND;
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(s, &action, nullptr);
#endif
    struct sigaction alarm{};
    alarm.sa_handler = OnFatalSignal;
    alarm.sa_flags = SA_RESETHAND;
    sigaction(SIGALRM, &alarm, nullptr);
    m_inputSeconds = unsigned(EnvNumber("KV_FUZZ_INPUT_SECONDS", 10));
  }

  // Runs one input; false (with the input written out) when an invariant failed.
  bool Run(const Bytes& input, const std::string& what) {
    // A copy of exactly the input's size, so that a read past its end is seen by the sanitizer.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input.size() ? input.size() : 1]);
    if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());
    g_data = copy.get();
    g_size = input.size();
    ::alarm(m_inputSeconds);
    try {
      LLVMFuzzerTestOneInput(copy.get(), input.size());
    } catch (const kvfuzz::InvariantFailure& e) {
      ::alarm(0);
      const std::string path = std::string(KV_FUZZ_OUT) + "/" + KV_FUZZ_NAME + "-failure.bin";
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
      ADD_FAILURE() << what << ": " << e.what() << "\n  input (" << input.size() << " bytes) written to " << path
                    << "\n  " << Hex(input);
      g_data = nullptr;
      return false;
    }
    ::alarm(0);
    g_data = nullptr;
    return true;
  }

  static std::string Hex(const Bytes& b) {
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < b.size() && i < 512; ++i) {
      s += hex[b[i] >> 4];
      s += hex[b[i] & 15];
    }
    if (b.size() > 512) s += "...";
    return s;
  }

 private:
  unsigned m_inputSeconds = 10;
};

struct Seed {
  std::string name;
  Bytes bytes;
};

const char* CorpusFolder() {
  const char* folder = std::getenv("KV_FUZZ_CORPUS");
  return folder && *folder ? folder : KV_FUZZ_CORPUS;
}

std::vector<Seed> LoadSeeds() {
  std::vector<Seed> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(CorpusFolder())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.push_back({entry.path().filename().string(), Bytes(std::istreambuf_iterator<char>(in), {})});
  }
  std::sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) { return a.name < b.name; });
  return seeds;
}

// A small deterministic random source (splitmix64).
class Random {
 public:
  explicit Random(std::uint64_t seed) : m_state(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t Below(std::size_t n) { return n ? std::size_t(Next() % n) : 0; }

 private:
  std::uint64_t m_state;
};

// Values at the edges of the types that lengths and counts are read into.
constexpr std::int64_t kInterestingLongs[] = {0, 1, -1, 2, 127, 128, 255, 256, 65535, 65536,
                                              INT32_MAX, INT32_MIN, std::int64_t(UINT32_MAX), std::int64_t(1) << 32,
                                              std::int64_t(1) << 50, 1000000000, INT64_MAX, INT64_MIN};
constexpr std::uint8_t kInterestingBytes[] = {0, 1, 0x7F, 0x80, 0xFF, 0xFE, 0x20, '"', '\\', '0', '9', '-', 'e'};
// Pieces of the texts the readers take (JSON, dates, Base64).
const char* const kTokens[] = {"{", "}", "[", "]", ",", ":", "\"", "null", "true", "\\u", "\\ud800", "0", "-1",
                               "1e400", "1e-400", "4294967301", "18446744073709551616", "-9223372036854775809",
                               "-2147483648", "0.", "[[[[[[[[", "{\"\":", "=", "==", "\r\n", " GMT"};
const char* const kNumbers[] = {"0", "-0", "-1", "1", "4294967295", "4294967296", "4294967301", "-2147483648",
                                "2147483648", "9223372036854775807", "18446744073709551615", "1e400", "1.5e-400",
                                "99999999999999999999999", "1E+2", "0.000001"};

void WriteVarLong(Bytes& b, std::size_t at, std::int64_t value, bool insert) {
  std::uint64_t v = (std::uint64_t(value) << 1) ^ std::uint64_t(value >> 63);
  Bytes x;
  for (; v >= 0x80; v >>= 7) x.push_back(std::uint8_t(v | 0x80));
  x.push_back(std::uint8_t(v));
  if (insert || at + x.size() > b.size()) {
    b.insert(b.begin() + std::ptrdiff_t(at), x.begin(), x.end());
  } else {
    // Overwrite the varint that starts here (up to its last byte), so that the framing shifts.
    std::size_t end = at;
    while (end < b.size() && end - at < 10 && (b[end] & 0x80)) ++end;
    if (end < b.size()) ++end;
    b.erase(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(end));
    b.insert(b.begin() + std::ptrdiff_t(at), x.begin(), x.end());
  }
}

void Mutate(Bytes& b, const std::vector<Seed>& seeds, Random& r, std::size_t maxSize) {
  const auto insertText = [&](std::size_t at, const std::string& t) {
    b.insert(b.begin() + std::ptrdiff_t(at), t.begin(), t.end());
  };
  switch (r.Below(11)) {
    case 0:  // one bit
      if (!b.empty()) b[r.Below(b.size())] ^= std::uint8_t(1u << r.Below(8));
      break;
    case 1:  // one byte to an interesting value
      if (!b.empty()) b[r.Below(b.size())] = kInterestingBytes[r.Below(std::size(kInterestingBytes))];
      break;
    case 2: {  // random bytes in
      const std::size_t at = r.Below(b.size() + 1), n = 1 + r.Below(8);
      for (std::size_t i = 0; i < n; ++i) b.insert(b.begin() + std::ptrdiff_t(at), std::uint8_t(r.Next()));
      break;
    }
    case 3: {  // a range out
      if (b.empty()) break;
      const std::size_t at = r.Below(b.size()), n = 1 + r.Below(std::min<std::size_t>(b.size() - at, 64));
      b.erase(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + n));
      break;
    }
    case 4: {  // a range repeated
      if (b.empty()) break;
      const std::size_t from = r.Below(b.size()), n = 1 + r.Below(std::min<std::size_t>(b.size() - from, 256));
      const Bytes piece(b.begin() + std::ptrdiff_t(from), b.begin() + std::ptrdiff_t(from + n));
      const std::size_t times = 1 + r.Below(r.Below(4) == 0 ? 64 : 3);
      const std::size_t at = r.Below(b.size() + 1);
      for (std::size_t i = 0; i < times && b.size() < maxSize; ++i)
        b.insert(b.begin() + std::ptrdiff_t(at), piece.begin(), piece.end());
      break;
    }
    case 5: {  // spliced with another seed: this one's head, that one's tail
      const Bytes& other = seeds[r.Below(seeds.size())].bytes;
      if (other.empty()) break;
      const std::size_t keep = r.Below(b.size() + 1), from = r.Below(other.size());
      b.resize(keep);
      b.insert(b.end(), other.begin() + std::ptrdiff_t(from), other.end());
      break;
    }
    case 6:  // a variable-length number, written over one or put in
      WriteVarLong(b, r.Below(b.size() + 1), kInterestingLongs[r.Below(std::size(kInterestingLongs))], r.Below(2));
      break;
    case 7: {  // a decimal number in the text replaced
      std::vector<std::size_t> starts;
      for (std::size_t i = 0; i < b.size(); ++i)
        if (b[i] >= '0' && b[i] <= '9' && (i == 0 || b[i - 1] < '0' || b[i - 1] > '9')) starts.push_back(i);
      if (starts.empty()) break;
      const std::size_t at = starts[r.Below(starts.size())];
      std::size_t end = at;
      while (end < b.size() && b[end] >= '0' && b[end] <= '9') ++end;
      b.erase(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(end));
      insertText(at, kNumbers[r.Below(std::size(kNumbers))]);
      break;
    }
    case 8:  // a token of the texts in
      insertText(r.Below(b.size() + 1), kTokens[r.Below(std::size(kTokens))]);
      break;
    case 9: {  // a range copied over another place
      if (b.size() < 2) break;
      const std::size_t from = r.Below(b.size()), to = r.Below(b.size());
      const std::size_t n = 1 + r.Below(std::min<std::size_t>({b.size() - from, b.size() - to, 32}));
      std::memmove(&b[to], &b[from], n);
      break;
    }
    case 10:  // cut short
      if (!b.empty()) b.resize(r.Below(b.size()));
      break;
  }
  if (b.size() > maxSize) b.resize(maxSize);
}

// Seeds larger than this are replayed, not mutated: a mutation run spends its time on inputs of
// the sizes that the structure of the seeds gives.
constexpr std::size_t kLargestMutated = 64 * 1024;

}  // namespace

TEST(KV_FUZZ_SUITE, Seeds) {
  const std::vector<Seed> seeds = LoadSeeds();
  ASSERT_FALSE(seeds.empty()) << "no seeds in " << CorpusFolder();
  Runner runner;
  for (const Seed& s : seeds) runner.Run(s.bytes, "seed " + s.name);
}

TEST(KV_FUZZ_SUITE, Mutations) {
  std::vector<Seed> seeds = LoadSeeds();
  seeds.erase(std::remove_if(seeds.begin(), seeds.end(), [](const Seed& s) { return s.bytes.size() > kLargestMutated; }),
              seeds.end());
  ASSERT_FALSE(seeds.empty());
  std::size_t maxSize = 0;
  for (const Seed& s : seeds) maxSize = std::max(maxSize, s.bytes.size());
  maxSize = maxSize * 2 + 1024;

  const std::uint64_t iterations = EnvNumber("KV_FUZZ_ITERATIONS", 100000);
  const auto seconds = std::chrono::seconds(EnvNumber("KV_FUZZ_SECONDS", 4));
  const std::uint64_t seed = EnvNumber("KV_FUZZ_SEED", 1);
  Random random(seed);
  Runner runner;
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t done = 0;
  for (; done < iterations; ++done) {
    if ((done & 15) == 0 && std::chrono::steady_clock::now() - start >= seconds) break;
    Bytes input = seeds[random.Below(seeds.size())].bytes;
    const std::size_t steps = 1 + random.Below(4);
    for (std::size_t i = 0; i < steps; ++i) Mutate(input, seeds, random, maxSize);
    if (!runner.Run(input, "mutation " + std::to_string(done) + " of seed " + std::to_string(seed))) break;
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %llu mutated inputs in %.1f s (KV_FUZZ_SEED=%llu)\n", KV_FUZZ_NAME, (unsigned long long)done, took,
              (unsigned long long)seed);
}
