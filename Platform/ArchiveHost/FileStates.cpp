#include "FileStates.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "ArchiveHost.h"
#include "HostFiles.h"
#include "Win/Coding.h"

// The file, in little-endian fields:
//   "KVFS", format (u32, 1), volume id (u32 length, bytes), record count (u64), the records,
//   SHA-256 of all that.
// A record: path (u32 length, bytes), first block (u64), generation (u32), version (u32), flags
// (u8: 1 the change time vouches), change time (i64 seconds, u32 nanoseconds), inode (u64),
// device (u64), digest (u8 length, 0 or 32, bytes).

namespace {

constexpr char kMagic[4] = {'K', 'V', 'F', 'S'};
constexpr std::uint32_t kFormat = 1;
constexpr std::size_t kDigest = 32;
// A record with an empty path and no digest: no count may promise more records than this many
// bytes each can hold.
constexpr std::size_t kLeastRecord = 4 + 8 + 4 + 4 + 1 + 8 + 4 + 8 + 8 + 1;

CString W(const std::string& s) { return CString::FromUtf8(s); }

CStatus Bad(const std::string& path, const std::string& why) {
  return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::BadStateFile, W(path), W(why));
}

bool Sha256(const void* data, std::size_t size, std::string& digest) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data, size, md, &n, EVP_sha256(), nullptr) != 1 || n != kDigest) return false;
  digest.assign(reinterpret_cast<const char*>(md), n);
  return true;
}

class CWriter {
 public:
  void Bytes(const void* p, std::size_t n) { m_out.append(static_cast<const char*>(p), n); }
  void U8(std::uint8_t v) { m_out.push_back(char(v)); }
  void U32(std::uint32_t v) {
    std::uint8_t b[4];
    kv::PutU32(b, v);
    Bytes(b, 4);
  }
  void U64(std::uint64_t v) {
    std::uint8_t b[8];
    kv::PutU64(b, v);
    Bytes(b, 8);
  }
  void Text(const std::string& s) {
    U32(std::uint32_t(s.size()));
    Bytes(s.data(), s.size());
  }
  std::string& Out() { return m_out; }

 private:
  std::string m_out;
};

// Reads fields from the bytes it was given and never past them: a read beyond sets failed and
// answers zeros from then on.
class CReader {
 public:
  CReader(const std::string& in, std::size_t end) : m_in(in), m_end(end) {}
  bool Failed() const { return m_failed; }
  std::size_t Left() const { return m_failed ? 0 : m_end - m_at; }
  const std::uint8_t* Take(std::size_t n) {
    if (m_failed || n > m_end - m_at) {
      m_failed = true;
      return nullptr;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(m_in.data()) + m_at;
    m_at += n;
    return p;
  }
  std::uint8_t U8() {
    const auto* p = Take(1);
    return p ? kv::GetU8(p) : 0;
  }
  std::uint32_t U32() {
    const auto* p = Take(4);
    return p ? kv::GetU32(p) : 0;
  }
  std::uint64_t U64() {
    const auto* p = Take(8);
    return p ? kv::GetU64(p) : 0;
  }
  std::string Text(std::size_t n) {
    const auto* p = Take(n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
  }

 private:
  const std::string& m_in;
  std::size_t m_end;
  std::size_t m_at = 0;
  bool m_failed = false;
};

}  // namespace

CStatus CFileStates::Save(const std::map<std::string, FileState>& states) const {
  CWriter w;
  w.Bytes(kMagic, sizeof kMagic);
  w.U32(kFormat);
  w.Text(m_volume);
  w.U64(states.size());
  for (const auto& [path, s] : states) {
    w.Text(path);
    w.U64(s.block);
    w.U32(s.generation);
    w.U32(s.version);
    w.U8(s.timed ? 1 : 0);
    w.U64(std::uint64_t(s.changedSeconds));
    w.U32(s.changedNanoseconds);
    w.U64(s.inode);
    w.U64(s.device);
    const bool digest = s.digest.size() == kDigest;
    w.U8(digest ? kDigest : 0);
    if (digest) w.Bytes(s.digest.data(), kDigest);
  }
  std::string sum;
  if (!Sha256(w.Out().data(), w.Out().size(), sum)) return Bad(m_path, "SHA-256 not available");
  w.Bytes(sum.data(), sum.size());
  // The folder is made with the volume's first pending write, which a volume of small files
  // never has.
  const std::string folder = std::filesystem::path(m_path).parent_path().string();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return hostfiles::Errno(__FILE__, __LINE__, ec.value(), folder);
  return hostfiles::WriteAtomically(m_path, w.Out());
}

CStatus CFileStates::Start() const {
  if (::access(m_path.c_str(), F_OK) == 0 || errno != ENOENT) return {};
  return Save({});
}

CStatus CFileStates::Load(std::map<std::string, FileState>& states, bool* whole) const {
  states.clear();
  if (whole) *whole = false;
  if (::access(m_path.c_str(), F_OK) != 0 && errno == ENOENT) return {};
  std::string bytes;
  CStatus s = hostfiles::ReadFile(m_path, bytes);
  if (s.Failed()) return s;
  if (bytes.size() < sizeof kMagic + 4 + kDigest) return Bad(m_path, "cut short");
  const std::size_t body = bytes.size() - kDigest;
  std::string sum;
  if (!Sha256(bytes.data(), body, sum) || bytes.compare(body, kDigest, sum) != 0)
    return Bad(m_path, "its checksum does not match");
  CReader r(bytes, body);
  if (r.Text(sizeof kMagic) != std::string(kMagic, sizeof kMagic) || r.U32() != kFormat)
    return Bad(m_path, "not a file of file states");
  const std::size_t idLength = r.U32();
  if (idLength > r.Left() || r.Text(idLength) != m_volume) return Bad(m_path, "another volume's");
  const std::uint64_t count = r.U64();
  if (r.Failed() || count > r.Left() / kLeastRecord) return Bad(m_path, "more records than it holds");
  std::map<std::string, FileState> read;
  for (std::uint64_t i = 0; i < count && !r.Failed(); ++i) {
    const std::size_t pathLength = r.U32();
    if (pathLength > r.Left()) return Bad(m_path, "a path longer than the file");
    std::string path = r.Text(pathLength);
    FileState f;
    f.block = r.U64();
    f.generation = r.U32();
    f.version = r.U32();
    f.timed = (r.U8() & 1) != 0;
    f.changedSeconds = std::int64_t(r.U64());
    f.changedNanoseconds = r.U32();
    f.inode = r.U64();
    f.device = r.U64();
    const std::size_t digest = r.U8();
    if (digest != 0 && digest != kDigest) return Bad(m_path, "a digest that is not SHA-256");
    f.digest = r.Text(digest);
    read[std::move(path)] = std::move(f);
  }
  if (r.Failed() || r.Left() != 0) return Bad(m_path, "its records do not fill it");
  states = std::move(read);
  if (whole) *whole = true;
  return {};
}

CStatus HashFile(int fd, const std::string& shown, std::string& digest) {
  digest.clear();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1;
  // Large reads: the file is read through once, and mostly from the page cache. One buffer per
  // thread, left as it is between files: filling a new one for each file costs as much as a
  // small file's hash.
  constexpr std::size_t kBuffer = 1u << 20;
  thread_local std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBuffer]);
  int err = 0;
  for (off_t at = 0; ok;) {
    const ssize_t n = ::pread(fd, buffer.get(), kBuffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    at += n;
    ok = EVP_DigestUpdate(md.get(), buffer.get(), std::size_t(n)) == 1;
  }
  if (err) return hostfiles::Errno(__FILE__, __LINE__, err, shown);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!ok || EVP_DigestFinal_ex(md.get(), out, &n) != 1 || n != kDigest)
    return CErrorGenMessage(__FILE__, __LINE__, 0xC00000E5 /* STATUS_INTERNAL_ERROR */, W("SHA-256 of " + shown));
  digest.assign(reinterpret_cast<const char*>(out), n);
  return {};
}
