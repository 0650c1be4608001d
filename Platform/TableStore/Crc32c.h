// CRC-32C (Castagnoli), the checksum of every page and meta record of a list file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tablestore {

// Continues crc over data; start with 0. Standard CRC-32C: Crc32c(0, "123456789", 9) == 0xE3069283.
std::uint32_t Crc32c(std::uint32_t crc, const void* data, std::size_t size);

// The checksums of three buffers of one size at once, each from 0. One instruction's checksum
// waits for the one before it; three independent ones keep the unit busy, which is what checking
// every page of a file at its open needs.
void Crc32c3(const void* a, const void* b, const void* c, std::size_t size, std::uint32_t out[3]);

}  // namespace tablestore
