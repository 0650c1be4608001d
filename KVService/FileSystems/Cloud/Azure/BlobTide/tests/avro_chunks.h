// Chunks written by python3-avro (write_chunks.py) for the reader's tests: one run of the script
// writes every chunk a test suite needs into a temporary folder.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace avrotest {

class CChunkFolder {
 public:
  // plan: the script's JSON list, in which "@/" stands for the folder.
  explicit CChunkFolder(std::string plan) {
    char pattern[] = "/tmp/blobtide_avro_XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("no temporary folder");
    m_dir = pattern;
    for (std::size_t at; (at = plan.find("@/")) != std::string::npos;) plan.replace(at, 1, m_dir);
    std::ofstream(m_dir + "/plan.json") << plan;
    const std::string command = std::string(BLOBTIDE_PYTHON) + " " + BLOBTIDE_TEST_DIR +
                                "/write_chunks.py " + m_dir + "/plan.json";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("write_chunks.py failed: " + command);
  }
  ~CChunkFolder() { std::filesystem::remove_all(m_dir); }

  std::vector<std::uint8_t> Bytes(const std::string& name) const {
    std::ifstream in(m_dir + "/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("no chunk " + name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::string m_dir;
};

}  // namespace avrotest
