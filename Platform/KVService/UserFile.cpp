#include "KVService/UserFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "KVService/System.h"

namespace {
DWORD Win32FromErrno(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES: case EPERM: return ERROR_ACCESS_DENIED;
    case ENOSPC: return ERROR_DISK_FULL;
    case EEXIST: return ERROR_FILE_EXISTS;
    default: return ERROR_INVALID_FUNCTION;
  }
}
}  // namespace

CKernelInterface::~CKernelInterface() = default;
CUserFragment::~CUserFragment() = default;

CFileName CUserFragment::GetArchiveFileName(bool withVersions) const {
  if (!withVersions) return CFileName(m_name);
  return CFileName(m_name + kv::Format(u"-%X-%X-%X", m_fragment, m_generation, m_version));
}
CStatus CUserFragment::ComputeFragmentFileSize(ULONGLONG& size) {
  size = m_bytes;
  return {};
}
CStatus CUserFragment::PropagateFragmentInfo(const _KV_FRAGMENT_INFO& info) {
  m_info = info;
  return {};
}
CStatus CUserFragment::PropagateArchiveNotification() { return {}; }

CFragmentFile::~CFragmentFile() = default;
CStatus CFragmentFile::GetFragmentInfo(_KV_FRAGMENT_INFO& info) {
  info = m_stored;
  return {};
}
CStatus CFragmentFile::GetDataMover(DWORD& id) {
  id = 0xFFFFFFFFu;
  return {};
}
CUserGeneration::~CUserGeneration() = default;
CStatus CUserGeneration::RangeComplete(DWORD error, ULONGLONG offset, ULONGLONG length, ULONGLONG, bool pending) {
  std::lock_guard<std::mutex> lock(m_rangeMutex);
  m_ranges.push_back(CRangeReport{error, offset, length, pending});
  return {};
}
std::vector<CUserGeneration::CRangeReport> CUserGeneration::GetRangeReports() const {
  std::lock_guard<std::mutex> lock(m_rangeMutex);
  return m_ranges;
}
CKorvaneFragmentImpl::~CKorvaneFragmentImpl() = default;
CFileName CKorvaneFragmentImpl::GetArchiveFileName() const {
  return CFileName(m_name + kv::Format(u"-%X-%X-%X", m_fragment, m_generation, m_version));
}
CLocalFragmentFile::~CLocalFragmentFile() = default;
CUserFile::~CUserFile() = default;
CArchiveFileFragment::~CArchiveFileFragment() = default;
CGetOperationContext::~CGetOperationContext() = default;
CReplicationContext::~CReplicationContext() = default;
CCachedRequestOperation::~CCachedRequestOperation() = default;
CCachedOperation::~CCachedOperation() = default;

CSystemFile::CSystemFile(CSystem* system, const CString& name, const CString& type) : m_name(name), m_type(type) {
  std::string dir = system ? system->GetDataDirectoryUtf8() : std::string(".");
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  m_path = dir + (name + u"." + type).ToUtf8();
}
CSystemFile::~CSystemFile() = default;

CStatus CSystemFile::Create(bool* created) {
  int fd = open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool made = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = open(m_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return CErrorNumber::OsError(__FILE__, __LINE__, Win32FromErrno(errno));
  close(fd);
  if (created) *created = made;
  return {};
}

CStatus CSystemFile::SetFileSize(ULONGLONG size) {
  if (truncate(m_path.c_str(), off_t(size)) != 0) return CErrorNumber::OsError(__FILE__, __LINE__, Win32FromErrno(errno));
  return {};
}

CStatus CSystemFile::GetFileSize(ULONGLONG& size) const {
  struct stat st{};
  if (stat(m_path.c_str(), &st) != 0) return CErrorNumber::OsError(__FILE__, __LINE__, Win32FromErrno(errno));
  size = ULONGLONG(st.st_size);
  return {};
}

CStatus CSystemFile::Delete() {
  if (unlink(m_path.c_str()) != 0 && errno != ENOENT)
    return CErrorNumber::OsError(__FILE__, __LINE__, Win32FromErrno(errno));
  return {};
}

CBlockBuffer::CBlockBuffer(CSystem* system, DWORD blockSize, DWORD, DWORD bufferSize, void*)
    : m_pSystem(system), m_blockSize(blockSize), m_bufferSize(bufferSize) {}
CBlockBuffer::~CBlockBuffer() = default;
