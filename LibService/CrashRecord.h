// The record of one fault, shared by the crashing service and the crash-dump program that reads
// it out of the crashed process. Kept free of other headers so that the dump program needs
// nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

namespace svc {

// The crash record the handler fills and the dump program reads from the crashed process
// (through /proc/<pid>/mem) at the address given after "-e": 64-bit words, in this order.
namespace crashrecord {
constexpr std::size_t kMagic = 0;      // kMagicValue while the record describes a fault
constexpr std::size_t kCode = 1;       // exception code (CrashCodeOfSignal)
constexpr std::size_t kAddress = 2;    // instruction address of the fault
constexpr std::size_t kSignal = 3;     // signal number
constexpr std::size_t kSigCode = 4;    // si_code
constexpr std::size_t kThread = 5;     // kernel id of the faulting thread
constexpr std::size_t kStack = 6;      // stack pointer at the fault
constexpr std::size_t kFrame = 7;      // frame pointer at the fault
constexpr std::size_t kParamCount = 8; // number of exception parameters (at most 2)
constexpr std::size_t kParam0 = 9;     // for an access violation: 0 read, 1 write, 8 execute
constexpr std::size_t kParam1 = 10;    // for an access violation: the address touched
constexpr std::size_t kWords = 11;
constexpr std::uint64_t kMagicValue = 0x314853415243564Bull;  // "KVCRASH1" read little-endian
}  // namespace crashrecord

}  // namespace svc
