// What a test program runs under, for the few cases whose expectations depend on it. Test code is
// compiled alike in the plain and the address-sanitized builds (cmake/KvTest.cmake), so it asks
// at run time; every test program's sources include this header through their shared
// precompiled header.
#pragma once

extern "C" void __asan_init() __attribute__((weak));
extern "C" void __tsan_init() __attribute__((weak));

namespace kvtest {

// The address sanitizer's runtime is linked in: its allocator keeps what is freed for a while, so
// a resident size says nothing, and its own leak check stands in for a memory bound.
inline bool AddressSanitized() { return &__asan_init != nullptr; }

// The thread sanitizer's runtime is linked in: its shadow memory and access history grow with
// every address the program touches, so a resident size says nothing of the program's own.
inline bool ThreadSanitized() { return &__tsan_init != nullptr; }

}  // namespace kvtest
