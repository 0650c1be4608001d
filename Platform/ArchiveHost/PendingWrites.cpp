#include "PendingWrites.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "ArchiveHost.h"
#include "HostFiles.h"
#include "KVService/Persistence.h"

namespace fs = std::filesystem;

namespace {

const CString kVolume(u"Volume");
const CString kPath(u"Path");
const CString kGeneration(u"Generation");
const CString kVersion(u"Version");
const CString kSize(u"Size");
const CString kModified(u"Modified");
const CString kFirst(u"First Block");
const CString kCount(u"Block Count");

CString W(const std::string& s) { return CString::FromUtf8(s); }

CStatus Bad(const std::string& path, const std::string& why) {
  return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::BadStateFile, W(path), W(why));
}

// The reason goes into the status that replaces it.
CStatus Replaced(CStatus& reason, CStatus by) {
  reason.Discard();
  return by;
}

}  // namespace

std::string CPendingWrites::FileOf(const PendingWrite& write) const {
  char name[32];
  std::snprintf(name, sizeof name, "%016" PRIX64 ".write", std::uint64_t(write.first));
  return m_folder + "/" + name;
}

CStatus CPendingWrites::Add(const PendingWrite& write) {
  if (write.count == 0) return {};
  std::error_code ec;
  fs::create_directories(m_folder, ec);
  if (ec) return hostfiles::Errno(__FILE__, __LINE__, ec.value(), m_folder);
  CPersistanceEngine::CNode node;
  CStatus s = node.WriteValue(kVolume, W(m_volume));
  if (s.Succeeded()) s = node.WriteValue(kPath, W(write.path));
  if (s.Succeeded()) s = node.WriteValue(kGeneration, write.generation);
  if (s.Succeeded()) s = node.WriteValue(kVersion, write.version);
  if (s.Succeeded()) s = node.WriteValue(kSize, write.size);
  if (s.Succeeded()) s = node.WriteValue(kModified, write.modified);
  if (s.Succeeded()) s = node.WriteValue(kFirst, write.first);
  if (s.Succeeded()) s = node.WriteValue(kCount, write.count);
  if (s.Failed()) return s;
  return hostfiles::WriteAtomically(FileOf(write), node.SaveDocument());
}

void CPendingWrites::Remove(const PendingWrite& write) {
  if (write.count != 0) ::unlink(FileOf(write).c_str());
}

CStatus CPendingWrites::Read(const std::string& path, PendingWrite& write) {
  std::string text;
  CStatus s = hostfiles::ReadFile(path, text);
  if (s.Failed()) return s;
  CPersistanceEngine::CNode node;
  s = node.LoadDocument(text);
  if (s.Failed()) return Replaced(s, Bad(path, s.Describe().ToUtf8()));
  CString volume, recorded;
  s = node.ReadValue(kVolume, volume);
  if (s.Succeeded()) s = node.ReadValue(kPath, recorded);
  if (s.Succeeded()) s = node.ReadValue(kGeneration, write.generation);
  if (s.Succeeded()) s = node.ReadValue(kVersion, write.version);
  if (s.Succeeded()) s = node.ReadValue(kSize, write.size);
  if (s.Succeeded()) s = node.ReadValue(kModified, write.modified);
  if (s.Succeeded()) s = node.ReadValue(kFirst, write.first);
  if (s.Succeeded()) s = node.ReadValue(kCount, write.count);
  if (s.Failed()) return Replaced(s, Bad(path, s.Describe().ToUtf8()));
  write.path = recorded.ToUtf8();
  if (volume.ToUtf8() != m_volume) return Bad(path, "a write of volume " + volume.ToUtf8());
  if (write.path.empty() || write.version == 0 || write.count == 0 || write.first == 0 ||
      write.first + write.count < write.first)
    return Bad(path, "not a write of blocks");
  // The name is the run's first block: a record under another name was not made here.
  if (FileOf(write) != path) return Bad(path, "its name is not its first block");
  return {};
}

CStatus CPendingWrites::Load(std::vector<PendingWrite>& writes, std::vector<CStatus>& setAside) {
  writes.clear();
  setAside.clear();
  std::error_code ec;
  if (!fs::exists(m_folder, ec)) return {};
  std::vector<std::string> names;
  for (fs::directory_iterator it(m_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    const std::string ext = it->path().extension().string();
    // A temporary file never became a record: its write never started.
    if (ext == ".tmp")
      ::unlink(path.c_str());
    else if (ext == ".write")
      names.push_back(path);
  }
  if (ec) return hostfiles::Errno(__FILE__, __LINE__, ec.value(), m_folder);
  for (const std::string& path : names) {
    PendingWrite w;
    CStatus s = Read(path, w);
    if (s.Succeeded()) {
      writes.push_back(w);
      continue;
    }
    // Kept aside, not lost, and not in the way of the next load.
    const std::string aside = path + ".bad";
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      const int err = errno;
      s.Discard();
      return hostfiles::Errno(__FILE__, __LINE__, err, aside);
    }
    setAside.push_back(s);
  }
  std::sort(writes.begin(), writes.end(), [](const PendingWrite& a, const PendingWrite& b) { return a.first < b.first; });
  return {};
}
