// What reading a hostile descriptor costs: a count in the bytes must not decide how much memory
// is taken before the bytes are known to hold that many items. The test program's allocations
// are watched through a replaced global operator new, so the check needs no timing.
#include <atomic>
#include <cstdlib>
#include <new>

#include "security_test_util.h"

namespace {

std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};

// The largest single allocation made while `body` runs.
template <class F>
std::size_t LargestAllocationDuring(F&& body) {
  g_largest = 0;
  g_watching = true;
  body();
  g_watching = false;
  return g_largest;
}

void* Allocate(std::size_t n) noexcept {
  if (g_watching.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
  }
  return std::malloc(n ? n : 1);
}

}  // namespace

// Every replaceable form but the aligned ones, so that no allocation of this program meets a
// deallocation of another family (the address sanitizer checks that). Out of line, or the
// compiler pairs an inlined malloc with a sized delete and warns of a mismatch.
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) { return ::operator new(n); }
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
[[gnu::noinline]] void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

using namespace sectest;

namespace {

TEST(SecurityBinary, AclClaimingMoreAcesThanItsSizeHoldsIsRefusedUpFront) {
  // Self-relative header with only a DACL present at offset 20, then the DACL's header:
  // revision 2, size, count. Every ACE takes at least its 4-byte header, so an ACL of size s
  // holds at most (s - 8) / 4 of them.
  const Bytes header = FromHex("01 00 04 80  00000000 00000000 00000000 14000000");
  struct Case {
    const char* what;
    WORD aclSize;
    WORD count;
  } cases[] = {
      {"28 bytes claiming 65535 ACEs", 8, 0xFFFF},
      {"largest ACL, still too small for its count", 0xFFF8, 0xFFFF},
      {"one ACE more than the size holds", 0xFFF8, (0xFFF8 - 8) / 4 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes sd = header;
    const Bytes acl = {ACL_REVISION, 0, BYTE(c.aclSize), BYTE(c.aclSize >> 8), BYTE(c.count), BYTE(c.count >> 8), 0, 0};
    sd.insert(sd.end(), acl.begin(), acl.end());
    sd.resize(20 + c.aclSize, 0);  // the ACE bytes, all zero: no valid ACE among them

    DWORD error = 0;
    const std::size_t largest = LargestAllocationDuring([&] {
      SetLastError(0);
      EXPECT_FALSE(kv::IsValidSecurityDescriptor(sd));
      error = GetLastError();
      EXPECT_EQ(kv::GetSecurityDescriptorLength(sd), 0u);
    });
    EXPECT_EQ(error, DWORD(ERROR_INVALID_ACL));
    // Nothing in proportion to the claimed count (65535 ACEs would be megabytes).
    EXPECT_LT(largest, std::size_t(64 * 1024));
    DWORD sddlError = 0;
    ToSddl(sd, DACL_SECURITY_INFORMATION, &sddlError);
    EXPECT_EQ(sddlError, DWORD(ERROR_INVALID_ACL));
  }
}

}  // namespace
