// The chunks the reader's tests read: written by python3-avro (write_chunks.py) from
// avro_chunks.json when the tests are built, into BLOBTIDE_CHUNK_DIR.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace avrotest {

inline std::vector<std::uint8_t> ChunkBytes(const std::string& name) {
  std::ifstream in(std::string(BLOBTIDE_CHUNK_DIR) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("no chunk " + name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace avrotest
