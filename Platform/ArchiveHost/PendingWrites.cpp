/*
 * Keeps records of block writes on disk, one small document per file in m_folder: ".write" for a
 * run of blocks, ".racy" for a mark on one block. Both kinds are made by Write, and the file name,
 * the block number in hex, is the key that finds, checks and removes them. Load reads the runs
 * back and renames those it cannot accept, while LoadRacy goes by file names alone. Nothing here
 * takes a lock, and List deletes the ".tmp" files it meets, so loading must not overlap with a
 * write in progress.
 */
#include "PendingWrites.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "ArchiveHost.h"
#include "HostFiles.h"
#include "KVService/Persistence.h"
#include "KVService/UserFile.h"

namespace fs = std::filesystem;

namespace {

// These names are the format on disk, shared by writing and reading. If one is changed, records
// already stored under the old name no longer read back.
const CString kVolume(u"Volume");
const CString kPath(u"Path");
const CString kGeneration(u"Generation");
const CString kVersion(u"Version");
const CString kSize(u"Size");
const CString kModified(u"Modified");
const CString kFirst(u"First Block");
const CString kCount(u"Block Count");
const CString kDigest(u"Content SHA-256");

CString W(const std::string& s) { return CString::FromUtf8(s); }

CStatus Bad(const std::string& path, const std::string& why) {
  return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::BadStateFile, W(path), W(why));
}

// The reason goes into the status that replaces it.
CStatus Replaced(CStatus& reason, CStatus by) {
  // The caller has built `by` from the reason's text before this body runs, so the text outlives
  // the discard.
  reason.Discard();
  return by;
}

}  // namespace

// Sixteen upper-case digits, padded with zeros: block 255 with ".write" becomes
// "00000000000000FF.write". LoadRacy accepts exactly this form, so the two must change together.
std::string CPendingWrites::Named(ULONGLONG block, const char* ext) const {
  char name[40];
  std::snprintf(name, sizeof name, "%016" PRIX64 "%s", std::uint64_t(block), ext);
  return m_folder + "/" + name;
}

// Only the first block counts, so two runs that start at the same block share one file, whatever
// their path or version.
std::string CPendingWrites::FileOf(const PendingWrite& write) const { return Named(write.first, ".write"); }

// `more` adds the fields that only one kind of record has. The file is touched last, once every
// value is in the document, so a value that fails leaves an existing record as it was.
CStatus CPendingWrites::Write(const std::string& file, const std::string& path, DWORD generation, DWORD version,
                              const std::function<CStatus(CPersistanceEngine::CNode&)>& more) {
  std::error_code ec;
  fs::create_directories(m_folder, ec);
  if (ec) return hostfiles::Errno(__FILE__, __LINE__, ec.value(), m_folder);
  CPersistanceEngine::CNode node;
  CStatus s = node.WriteValue(kVolume, W(m_volume));
  if (s.Succeeded()) s = node.WriteValue(kPath, W(path));
  if (s.Succeeded()) s = node.WriteValue(kGeneration, generation);
  if (s.Succeeded()) s = node.WriteValue(kVersion, version);
  if (s.Succeeded() && more) s = more(node);
  if (s.Failed()) return s;
  return hostfiles::WriteAtomically(file, node.SaveDocument());
}

// A run of no blocks gets no record, and Remove skips it likewise. Path, version and first block
// must not be empty or zero, or Read will refuse the record later.
CStatus CPendingWrites::Add(const PendingWrite& write) {
  if (write.count == 0) return {};
  return Write(FileOf(write), write.path, write.generation, write.version, [&](CPersistanceEngine::CNode& node) {
    CStatus s = node.WriteValue(kSize, write.size);
    if (s.Succeeded()) s = node.WriteValue(kModified, write.modified);
    if (s.Succeeded()) s = node.WriteValue(kFirst, write.first);
    if (s.Succeeded()) s = node.WriteValue(kCount, write.count);
    return s;
  });
}

// The result of unlink is ignored: removing a record that is already gone is no error.
void CPendingWrites::Remove(const PendingWrite& write) {
  if (write.count != 0) ::unlink(FileOf(write).c_str());
}

// On failure `write` may be half filled and must not be used; Load then drops it and sets the file
// aside.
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
  // The last test catches a run that passes the top of the 64-bit range: first 0xFFFFFFFFFFFFFFF0
  // with count 0x20 sums to 0x10, which is below first.
  if (write.path.empty() || write.version == 0 || write.count == 0 || write.first == 0 ||
      write.first + write.count < write.first)
    return Bad(path, "not a write of blocks");
  // The name is the run's first block: a record under another name was not made here.
  if (FileOf(write) != path) return Bad(path, "its name is not its first block");
  // A record whose time cannot be had was made before now, at the latest.
  struct stat st {};
  // The time is not in the document but is the file's modification time, so rewriting the file
  // changes it.
  if (::stat(path.c_str(), &st) == 0) write.recorded = kvs::FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return {};
}

CStatus CPendingWrites::List(const std::string& ext, std::vector<std::string>& paths) {
  paths.clear();
  std::error_code ec;
  // Write makes the folder when it is first needed, so a missing one simply means no records.
  if (!fs::exists(m_folder, ec)) return {};
  for (fs::directory_iterator it(m_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    // Only the last extension counts: a record set aside as "….write.bad" yields ".bad" and is
    // passed over.
    const std::string found = it->path().extension().string();
    // A temporary file never became a record or a mark: its write never started, its version
    // never went into the catalogue.
    if (found == ".tmp")
      ::unlink(path.c_str());
    else if (found == ext)
      paths.push_back(path);
  }
  // An error ends the loop as the end of the folder does, so it has to be told apart here; `paths`
  // may then be incomplete.
  if (ec) return hostfiles::Errno(__FILE__, __LINE__, ec.value(), m_folder);
  return {};
}

CStatus CPendingWrites::Load(std::vector<PendingWrite>& writes, std::vector<CStatus>& setAside) {
  writes.clear();
  setAside.clear();
  std::vector<std::string> names;
  CStatus listed = List(".write", names);
  if (listed.Failed()) return listed;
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
      // Saved at once, as the calls that follow could overwrite errno.
      const int err = errno;
      s.Discard();
      return hostfiles::Errno(__FILE__, __LINE__, err, aside);
    }
    setAside.push_back(s);
  }
  // A folder is listed in no particular order. No two records tie, since Read ties each file name
  // to its first block.
  std::sort(writes.begin(), writes.end(), [](const PendingWrite& a, const PendingWrite& b) { return a.first < b.first; });
  return {};
}

// The digest comes as raw bytes and is stored as lower-case hex, byte 0xAF as "af". Without one
// the mark is still written, just lacking that field.
CStatus CPendingWrites::AddRacy(ULONGLONG block, const std::string& path, DWORD generation, DWORD version,
                               const std::string& digest) {
  return Write(Named(block, ".racy"), path, generation, version, [&](CPersistanceEngine::CNode& node) {
    if (digest.empty()) return CStatus();
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : digest) hex += {kHex[c >> 4], kHex[c & 15]};
    return node.WriteValue(kDigest, W(hex));
  });
}

// An empty answer covers a missing mark, an unreadable one, and one with no digest or a malformed
// one; the caller cannot tell which.
std::string CPendingWrites::RacyDigest(ULONGLONG block) const {
  std::string text;
  CPersistanceEngine::CNode node;
  CString hex;
  CStatus s = hostfiles::ReadFile(Named(block, ".racy"), text);
  if (s.Succeeded()) s = node.LoadDocument(text);
  if (s.Succeeded()) s = node.ReadValue(kDigest, hex);
  if (s.Failed()) {
    s.Discard();
    return {};
  }
  const std::string digits = hex.ToUtf8();
  // A SHA-256 digest is 32 bytes, hence 64 digits. This check also keeps std::stoi below from
  // throwing.
  if (digits.size() != 64 || digits.find_first_not_of("0123456789abcdef") != std::string::npos) return {};
  std::string digest;
  for (std::size_t i = 0; i < digits.size(); i += 2) digest += char(std::stoi(digits.substr(i, 2), nullptr, 16));
  return digest;
}

void CPendingWrites::RemoveRacy(ULONGLONG block) { ::unlink(Named(block, ".racy").c_str()); }

// The documents are not opened, so a mark with damaged content still counts.
CStatus CPendingWrites::LoadRacy(std::set<ULONGLONG>& blocks) {
  blocks.clear();
  std::vector<std::string> paths;
  CStatus s = List(".racy", paths);
  if (s.Failed()) return s;
  for (const std::string& path : paths) {
    const std::string name = fs::path(path).stem().string();
    // Only the host names files so; another name is none of its marks.
    if (name.size() != 16 || name.find_first_not_of("0123456789ABCDEF") != std::string::npos) continue;
    // Sixteen hex digits always fit in 64 bits, so this cannot overflow; "00000000000000FF" gives
    // 255.
    blocks.insert(std::stoull(name, nullptr, 16));
  }
  return {};
}
