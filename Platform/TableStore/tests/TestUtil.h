// Temporary folders, raw file access, an independent CRC-32C and a file system that fails on
// purpose, for the file-list tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "TableStore/FileListEnv.h"
#include "Win/ErrorCodes.h"
#include "Win/Utf.h"

namespace tstest {

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "tablestore-XXXXXX").string();
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    m_path = mkdtemp(buf.data());
  }
  ~TempDir() { std::filesystem::remove_all(m_path); }
  const std::string& path() const { return m_path; }
  std::u16string u16() const { return kv::Utf8ToUtf16(m_path); }
  std::string file(const std::string& name) const { return m_path + "/" + name; }
  std::u16string file16(const std::string& name) const { return kv::Utf8ToUtf16(file(name)); }

 private:
  std::string m_path;
};

inline std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void WriteAll(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
inline std::uint64_t FileSize(const std::string& path) { return std::filesystem::file_size(path); }

// Bit by bit, straight from the polynomial, so the library's table and instruction paths are
// checked against something that shares no code with them.
inline std::uint32_t Crc32cRef(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  return ~c;
}

inline std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
inline std::uint64_t Le64(const std::uint8_t* p) { return std::uint64_t(Le32(p)) | (std::uint64_t(Le32(p + 4)) << 32); }
inline void SetLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
// Re-seals a 4096-byte slot after a test changed it on purpose.
inline void Reseal(std::uint8_t* slot) { SetLe32(slot, Crc32cRef(slot + 4, 4092)); }

// A file system that behaves like the real one until a write budget runs out: the write that
// crosses it is cut at the budget (its first bytes reach the file, as in a crash in the middle of
// a write) and every write and sync after it fails, as if the process had died there. Syncs do
// nothing else: a process crash keeps what reached the file, so the tests need no disk flushes.
class FaultEnv : public tablestore::Env {
 public:
  enum class Mode { CrashAfterBytes, FailSyncNumber, ShortWriteNumber };

  FaultEnv(Mode mode, std::uint64_t budget) : m_mode(mode), m_budget(budget) {}

  bool crashed() const { return m_dead; }
  std::uint64_t written() const { return m_written; }

  DWORD Open(const std::string& path, bool create, bool writable, std::unique_ptr<tablestore::File>* file) override {
    std::unique_ptr<tablestore::File> real;
    DWORD e = tablestore::Env::Default()->Open(path, create, writable, &real);
    if (e) return e;
    file->reset(new Wrapped(this, std::move(real)));
    return 0;
  }
  ULONGLONG NowMilliseconds() override { return 0; }

 private:
  class Wrapped : public tablestore::File {
   public:
    Wrapped(FaultEnv* env, std::unique_ptr<tablestore::File> real) : m_env(env), m_real(std::move(real)) {}
    DWORD ReadAt(ULONGLONG o, void* b, size_t n, size_t* d) override { return m_real->ReadAt(o, b, n, d); }
    DWORD WriteAt(ULONGLONG o, const void* b, size_t n) override { return m_env->Write(*m_real, o, b, n); }
    DWORD Sync() override { return m_env->SyncOne(); }
    DWORD GetSize(ULONGLONG* s) override { return m_real->GetSize(s); }
    DWORD Truncate(ULONGLONG s) override { return m_env->m_dead ? ERROR_CANTWRITE : m_real->Truncate(s); }
    DWORD LockWriter() override { return m_real->LockWriter(); }
    DWORD PinGeneration(ULONGLONG g) override { return m_real->PinGeneration(g); }
    void UnpinGeneration(ULONGLONG g) override { m_real->UnpinGeneration(g); }
    bool IsPinnedBelow(ULONGLONG g) override { return m_real->IsPinnedBelow(g); }
    const BYTE* Map(ULONGLONG o, size_t n) override { return m_real->Map(o, n); }

   private:
    FaultEnv* m_env;
    std::unique_ptr<tablestore::File> m_real;
  };

  DWORD Write(tablestore::File& f, ULONGLONG o, const void* b, size_t n) {
    if (m_dead) return ERROR_CANTWRITE;
    if (m_mode == Mode::ShortWriteNumber && ++m_writes == m_budget) {
      f.WriteAt(o, b, n / 2);
      return ERROR_DISK_FULL;
    }
    if (m_mode == Mode::CrashAfterBytes && m_written + n > m_budget) {
      size_t part = size_t(m_budget - m_written);
      if (part) f.WriteAt(o, b, part);
      m_written += part;
      m_dead = true;
      return ERROR_CANTWRITE;
    }
    m_written += n;
    return f.WriteAt(o, b, n);
  }
  DWORD SyncOne() {
    if (m_dead) return ERROR_CANTWRITE;
    if (m_mode == Mode::FailSyncNumber && ++m_syncs == m_budget) return ERROR_CANTWRITE;
    return 0;
  }

  Mode m_mode;
  std::uint64_t m_budget;
  std::uint64_t m_written = 0;
  std::uint64_t m_writes = 0;
  std::uint64_t m_syncs = 0;
  bool m_dead = false;
};

}  // namespace tstest
