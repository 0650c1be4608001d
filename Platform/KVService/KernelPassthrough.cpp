// The pass-through files and global-lock records of a kernel interface. Pass-through files are
// only entries here: their content lives with the plug-in that stores them. Lock records are
// kept one file each in the namespace's folder, named by a hash of the normalised file name, so
// that a record survives a restart and any name (however long, whatever it holds) has a safe,
// fixed-length file name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "KVService/UserFile.h"
#include "Win/Crypto.h"

namespace {
constexpr DWORD WriteFault = 29;  // ERROR_WRITE_FAULT
}  // namespace

struct CKernelInterface::CPassthroughTable {
  mutable std::mutex mutex;
  // By PassthroughKey: the name as last created, and the entry.
  std::map<CString, std::pair<CString, CPassthroughFile>> files;
  // Shared, so that a watcher being replaced while it runs lives until it returns.
  std::shared_ptr<PassthroughWatcher> watcher;
};

std::shared_ptr<CKernelInterface::CPassthroughTable> CKernelInterface::MakePassthroughTable() {
  return std::make_shared<CPassthroughTable>();
}

CString CKernelInterface::PassthroughKey(const CString& name) const {
  CString key = name;
  key.Replace(u'\\', u'/');
  key.MakeUpper();
  return key;
}

CStatus CKernelInterface::CreatePassthroughFile(const CString& name, DWORD writer, DWORD attributes, DWORD size) {
  if (name.IsEmpty()) return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_INVALID_NAME);
  const CPassthroughFile file{writer, attributes, size};
  std::shared_ptr<PassthroughWatcher> watcher;
  {
    std::lock_guard<std::mutex> lock(m_passthrough->mutex);
    m_passthrough->files[PassthroughKey(name)] = {name, file};
    watcher = m_passthrough->watcher;
  }
  // Outside the table's lock: a watcher may look at the table.
  if (watcher) (*watcher)(name, &file);
  return {};
}

CStatus CKernelInterface::DeletePassthroughFile(const CString& name, bool) {
  std::shared_ptr<PassthroughWatcher> watcher;
  {
    std::lock_guard<std::mutex> lock(m_passthrough->mutex);
    if (m_passthrough->files.erase(PassthroughKey(name)) == 0) return {};
    watcher = m_passthrough->watcher;
  }
  if (watcher) (*watcher)(name, nullptr);
  return {};
}

bool CKernelInterface::FindPassthroughFile(const CString& name, CPassthroughFile& file) const {
  std::lock_guard<std::mutex> lock(m_passthrough->mutex);
  auto it = m_passthrough->files.find(PassthroughKey(name));
  if (it == m_passthrough->files.end()) return false;
  file = it->second.second;
  return true;
}

std::size_t CKernelInterface::CountPassthroughFiles() const {
  std::lock_guard<std::mutex> lock(m_passthrough->mutex);
  return m_passthrough->files.size();
}

std::vector<std::pair<CString, CKernelInterface::CPassthroughFile>> CKernelInterface::ListPassthroughFiles() const {
  std::lock_guard<std::mutex> lock(m_passthrough->mutex);
  std::vector<std::pair<CString, CPassthroughFile>> list;
  list.reserve(m_passthrough->files.size());
  for (const auto& [key, entry] : m_passthrough->files) list.push_back(entry);
  return list;
}

void CKernelInterface::SetPassthroughWatcher(PassthroughWatcher watcher) {
  auto shared = watcher ? std::make_shared<PassthroughWatcher>(std::move(watcher)) : nullptr;
  std::lock_guard<std::mutex> lock(m_passthrough->mutex);
  m_passthrough->watcher = std::move(shared);
}

CStatus CKernelInterface::GlobalLockPath(const CString& name, std::string& path) const {
  if (m_folder.empty()) return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_INVALID_HANDLE);
  const std::string normal = PassthroughKey(name).ToUtf8();
  auto digest = kv::crypto::Sha256({reinterpret_cast<const std::uint8_t*>(normal.data()), normal.size()});
  if (!digest.ok()) return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_NOT_ENOUGH_MEMORY);
  static const char hex[] = "0123456789abcdef";
  std::string file;
  for (std::uint8_t b : digest.value) {
    file += hex[b >> 4];
    file += hex[b & 15];
  }
  path = m_folder + "/.globallocks/" + file;
  return {};
}

CStatus CKernelInterface::ReadGlobalLockData(const CString& name, BYTE* data, DWORD length) const {
  std::string path;
  CStatus s = GlobalLockPath(name, path);
  if (s.Failed()) return s;
  std::memset(data, 0, length);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_ACCESS_DENIED);
  }
  DWORD done = 0;
  while (done < length) {
    const ssize_t n = ::read(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += DWORD(n);
  }
  ::close(fd);
  // A short record (a torn write of an older process) reads as no record rather than half of one.
  if (done != length) std::memset(data, 0, length);
  return {};
}

CStatus CKernelInterface::WriteGlobalLockData(const CString& name, const BYTE* data, DWORD length) {
  std::string path;
  CStatus s = GlobalLockPath(name, path);
  if (s.Failed()) return s;
  std::error_code ec;
  std::filesystem::create_directories(m_folder + "/.globallocks", ec);
  // Written aside and renamed over the record, so that a crash leaves the old record or the new.
  static std::atomic<unsigned> counter{0};
  const std::string temporary = path + "." + std::to_string(::getpid()) + "." + std::to_string(++counter) + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_ACCESS_DENIED);
  DWORD done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += DWORD(n);
  }
  const bool ok = done == length && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return CErrorNumber::OsError(__FILE__, __LINE__, WriteFault);
  }
  return {};
}
