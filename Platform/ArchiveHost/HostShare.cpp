// The host as the kernel file system of the shared namespace: each request is one single-step
// operation of the lock provider, run on the calling thread as the service's operation threads
// run them, and the namespace's own table of files is kept in step with what succeeded. Changes
// that the provider's poll brings from other hosts land in the same table, which tells them on.
#include "HostShare.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "ArchiveHost.h"
#include "KVService/Factory.h"
#include "KVService/FileSystem.h"
#include "KVService/Poll.h"
#include "KVService/System.h"
#include "KVService/UserFile.h"
#include "Win/Coding.h"

namespace {

constexpr const char16_t* kFileSystemType = u"CosmosDB";
constexpr DWORD kNoProvider = 0xC0000BC8;       // as kvhostcode::NoFileSystemType
constexpr DWORD kNoAccount = 0xC0000225;        // STATUS_NOT_FOUND: no usable account configured
constexpr DWORD kNotReady = 0xC0000102;         // as kvhostcode::Timeout
constexpr DWORD kBadName = 0xC000000D;          // as kvhostcode::InvalidParameter
constexpr DWORD kTooLarge = 0xC0000095;         // STATUS_INTEGER_OVERFLOW: over 32-bit lengths
constexpr DWORD kNoFile = 0xC0000034;           // STATUS_OBJECT_NAME_NOT_FOUND
constexpr DWORD kNotLocked = 0xC000002A;        // STATUS_NOT_LOCKED
constexpr const char16_t* kAccountsKey = u"Software\\Korvane\\Korvane Sync Service\\CosmosDB Accounts";

// Set while this host changes its own table, so that the watcher tells only the poll's changes.
thread_local bool t_ownChange = false;

struct OwnChange {
  OwnChange() { t_ownChange = true; }
  ~OwnChange() { t_ownChange = false; }
};

// Polled once, right after the provider's poll was armed for its first pass: the poll engine
// runs what is due in the order it was armed, one at a time, so when this runs the first pass
// has ended.
class CFirstPassMarker : public CPollable {
 public:
  explicit CFirstPassMarker(CSystem* system) : CPollable(system) {}
  ~CFirstPassMarker() override { PreDestruct(); }
  CStatus Poll(const std::atomic<bool>*) override {
    std::lock_guard<std::mutex> l(m_mutex);
    m_done = true;
    m_cv.notify_all();
    return {};
  }
  bool Wait(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> l(m_mutex);
    return m_cv.wait_for(l, limit, [&] { return m_done; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;
};

// Names are '/' separated at every host: the document key is made from the name as given, so
// "a\b" and "a/b" would otherwise be two files.
CStatus CheckName(const std::string& name, CString& out) {
  if (name.empty() || name.size() > 1024 || std::any_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20;
      }))
    return CErrorGenMessage(__FILE__, __LINE__, kBadName, CString(u"file name"));
  out = CString::FromUtf8(name);
  out.Replace(u'\\', u'/');
  return {};
}

// The store's type says a file is missing in terms of its document key, which no person knows:
// the error names the file as it was asked for.
bool IsMissingFile(const CStatus& s) {
  CError* e = s.GetError();
  if (!e) return false;
  for (const CString& insert : e->GetInserts())
    if (insert.ToUtf8().find(": not found: no file document ") != std::string::npos) return true;
  return false;
}

CStatus NoSuchFile(const std::string& name) {
  return CErrorGenMessage(__FILE__, __LINE__, kNoFile,
                          CString::FromUtf8("there is no shared file \"" + name + "\" (ls lists them)"));
}

}  // namespace

CHostShare::CHostShare(CArchiveHost& host) : m_host(host) {}

CHostShare::~CHostShare() { Close(); }

DWORD CHostShare::GetSystemId() const { return m_host.GetSystem()->GetSystemID().GetValue(); }

CStatus CHostShare::Open(ChangeCallback onChange) {
  CSystem* system = m_host.GetSystem();
  if (!system) return CErrorGenMessage(__FILE__, __LINE__, kNotReady, CString(u"host not started"));
  m_kernel = system->FindKernelInterface(ShareNamespace);
  if (!m_kernel) m_kernel = system->AddKernelInterface(ShareNamespace, CString(u"share"));
  if (!m_kernel) return CErrorGenMessage(__FILE__, __LINE__, kBadName, CString(u"share namespace"));

  CFactory<CArchiveFileSystem>* registry = CFactory<CArchiveFileSystem>::Factory;
  if (registry) m_provider.reset(registry->Create(CString(kFileSystemType), system));
  if (!m_provider)
    return CErrorGenMessage(__FILE__, __LINE__, kNoProvider,
                            CString(u"no plug-in registered the file system CosmosDB (libDocVault.so)"));
  CMedium* medium = nullptr;
  CStatus s = m_provider->InitialiseGlobalLockProvider(medium);
  if (s.Failed()) return s;
  if (!medium)
    return CErrorGenMessage(__FILE__, __LINE__, kNoAccount,
                            CString(u"an account with an endpoint and a key under HKLM\\") + CString(kAccountsKey));
  s = m_provider->ConnectGlobalLockProvider();
  if (s.Failed()) return s;

  // The first pass loads what the store holds already: the caller learns of those through List,
  // not one change at a time, so the watcher keeps quiet until the pass is over.
  auto loading = std::make_shared<std::atomic<bool>>(true);
  if (onChange)
    m_kernel->SetPassthroughWatcher([onChange, loading](const CString& name,
                                                        const CKernelInterface::CPassthroughFile* file) {
      if (t_ownChange || loading->load()) return;
      if (!file) return onChange(name.ToUtf8(), nullptr);
      const HostShareFile f{name.ToUtf8(), file->writer, file->attributes, file->size};
      onChange(f.name, &f);
    });
  auto marker = std::make_unique<CFirstPassMarker>(system);
  s = m_provider->StartGlobalLockProvider();
  if (s.Succeeded()) s = marker->AddPoll(0, CString(u"kvhost first pass"));
  if (s.Succeeded() && !marker->Wait(std::chrono::seconds(FirstLoadSeconds)))
    s = CErrorGenMessage(__FILE__, __LINE__, kNotReady, CString(u"first load of the shared files"));
  loading->store(false);
  if (s.Failed()) return s;
  m_open = true;
  return {};
}

void CHostShare::Close() {
  if (m_provider && m_open) {
    std::set<std::string> held;
    {
      std::lock_guard<std::mutex> l(m_mutex);
      held.swap(m_claimed);
    }
    for (const std::string& name : held) Unlock(name).Discard();
  }
  m_open = false;
  // The provider's poll ends with it, before the watcher goes, so no change is told afterwards.
  m_provider.reset();
  if (m_kernel) m_kernel->SetPassthroughWatcher(nullptr);
}

CStatus CHostShare::Run(DWORD kind, const std::string& name,
                        const std::function<void(CArchiveFileSystemOperation&)>& fill) {
  if (!m_open) return CErrorGenMessage(__FILE__, __LINE__, kNotReady, CString(u"shared files not open"));
  CString path;
  CStatus s = CheckName(name, path);
  if (s.Failed()) return s;
  CArchiveFileSystemOperation op(CPriority(), CResourceAffinity(), m_provider->GetVolume(), {});
  op.SetKind(kind);
  op.m_nKernelInterface = ShareNamespace;
  op.m_strAnchoredFileName = path;
  fill(op);
  switch (kind) {
    case kvkind::PassthroughWrite: return m_provider->PassthroughWrite(op);
    case kvkind::PassthroughRead: return m_provider->PassthroughRead(op);
    case kvkind::PassthroughDelete: return m_provider->PassthroughDelete(op);
    default: return m_provider->GlobalLock(op);
  }
}

CStatus CHostShare::Put(const std::string& name, const std::vector<BYTE>& data) {
  if (data.size() > 0xFFFFFFFFu) return CErrorGenMessage(__FILE__, __LINE__, kTooLarge, CString::FromUtf8(name));
  CStatus s = Run(kvkind::PassthroughWrite, name, [&](CArchiveFileSystemOperation& op) {
    op.m_nAttributes = FileAttributes;
    op.m_nLength = data.size();
    op.m_pContent = data.data();
  });
  if (s.Failed()) return s;
  CString path;
  CheckName(name, path).Discard();
  OwnChange own;
  return m_kernel->CreatePassthroughFile(path, GetSystemId(), FileAttributes, DWORD(data.size()));
}

CStatus CHostShare::Get(const std::string& name, std::vector<BYTE>& data) {
  BYTE* reply = nullptr;
  CStatus s = Run(kvkind::PassthroughRead, name, [&](CArchiveFileSystemOperation& op) {
    op.m_nOffset = 0;
    op.m_nLength = 0xFFFFFFFFu;
    op.m_pReply = &reply;
  });
  if (s.Failed()) return IsMissingFile(s) ? NoSuchFile(name) : s;
  // The reply is the service's to free once handed over: 20 bytes of header, the data after.
  std::unique_ptr<BYTE[]> owned(reply);
  if (!reply) return CErrorGenMessage(__FILE__, __LINE__, kNotReady, CString(u"read reply"));
  const DWORD length = kv::GetU32(reply + 16);
  data.assign(reply + 20, reply + 20 + length);
  return {};
}

CStatus CHostShare::Remove(const std::string& name) {
  // The provider deletes a name whether or not a file has it. A name this host does not know
  // may still be a file another host wrote that the poll has not brought yet: the store decides.
  CString path;
  CStatus s = CheckName(name, path);
  if (s.Failed()) return s;
  CKernelInterface::CPassthroughFile known;
  if (m_kernel && !m_kernel->FindPassthroughFile(path, known)) {
    // Only a file that is not there is refused: one the store cannot hand out whole (a torn
    // document the poll passed over) can still be deleted.
    std::vector<BYTE> data;
    s = Get(name, data);
    if (s.Failed() && s.GetErrorCode() == kNoFile) return s;
    s.Discard();
  }
  s = Run(kvkind::PassthroughDelete, name, [](CArchiveFileSystemOperation&) {});
  if (s.Failed()) return s;
  OwnChange own;
  return m_kernel->DeletePassthroughFile(path, false);
}

std::vector<HostShareFile> CHostShare::List() const {
  std::vector<HostShareFile> files;
  if (!m_kernel) return files;
  for (const auto& [name, f] : m_kernel->ListPassthroughFiles())
    files.push_back({name.ToUtf8(), f.writer, f.attributes, f.size});
  return files;
}

CStatus CHostShare::Lock(const std::string& name, WORD share, DWORD& holder, WORD& holderShare) {
  WORD access = share;
  DWORD who = 0;
  CStatus s = Run(kvkind::GlobalLock, name, [&](CArchiveFileSystemOperation& op) {
    op.m_bRelease = false;
    op.m_pShareAccess = &access;
    op.m_pHolder = &who;
  });
  if (s.Failed()) return s;
  holder = who;
  holderShare = access;
  if (who == GetSystemId()) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_claimed.insert(name);
  }
  return {};
}

CStatus CHostShare::Unlock(const std::string& name) {
  // The provider keeps a record of each lock this host claimed (and clears it on release); with
  // none, the release would do nothing, and that is told rather than passed as done.
  CString path;
  CStatus s = CheckName(name, path);
  if (s.Failed()) return s;
  if (m_open) {
    BYTE record[CKernelInterface::GlobalLockDataSize] = {};
    s = m_kernel->ReadGlobalLockData(path, record, sizeof record);
    if (s.Failed()) return s;
    if (std::all_of(std::begin(record), std::end(record), [](BYTE b) { return b == 0; }))
      return CErrorGenMessage(__FILE__, __LINE__, kNotLocked,
                              CString::FromUtf8("this host holds no lock of \"" + name + "\""));
  }
  WORD access = 0;
  s = Run(kvkind::GlobalLock, name, [&](CArchiveFileSystemOperation& op) {
    op.m_bRelease = true;
    op.m_pShareAccess = &access;
  });
  if (s.Succeeded()) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_claimed.erase(name);
  }
  return s;
}
