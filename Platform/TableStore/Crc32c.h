// CRC-32C (Castagnoli), the checksum of every page and meta record of a list file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tablestore {

// Continues crc over data; start with 0. Standard CRC-32C: Crc32c(0, "123456789", 9) == 0xE3069283.
std::uint32_t Crc32c(std::uint32_t crc, const void* data, std::size_t size);

}  // namespace tablestore
