// The file system's spine: the lock provider's start-up (account, container, private volume,
// connection, poll), recognition of the container as a volume replica, and the pass-through
// and lock operations, which hand their work to the container.
#include "KVService/Factory.h"
#include "CosmosDBFileSystem.h"

#include <functional>
#include <memory>
#include <new>

#include "CloudFileSystem.h"
#include "CosmosDBAccount.h"
#include "CosmosDBContainer.h"
#include "KVService/EventLog.h"
#include "KVService/System.h"
#include "KVService/UserFile.h"
#include "KVService/Volume.h"

namespace {

// Gives the tracing code an object that answers with the "DocVault" name. It holds no data, so one
// shared instance serves the whole process.
class CFileSystemTraceName : public CTraceLoggable {
 public:
  CString GetTraceName() const override { return CString(CCosmosDBFileSystem::TraceName); }
};

// The object is allocated once and not freed, so the address passed to AddLoggable stays valid up
// to process end, even while static destructors run.
CFileSystemTraceName& TraceNameObject() {
  static CFileSystemTraceName* name = new CFileSystemTraceName();
  return *name;
}

// Runs while the constructor's base-class arguments are evaluated, so it is a free function and
// touches no member. Both statics are initialised once, even when two threads make the first file
// system together. The system of that first call gets the loggable; later calls with another
// system change nothing.
const CTraceSource& TraceSource(CSystem* system) {
  // The trace name joins the system's trace-loggable objects on the first file system made.
  static const bool added = [system] {
    // A failed registration is logged and otherwise ignored: the lambda still returns true, so
    // there is no second try and the file system is still built.
    if (!system->GetTrace().AddLoggable(&TraceNameObject()))
      CEventLog::LogStatus(CErrorGenMessage(__FILE__, __LINE__, 0xC00007D0, CString(CCosmosDBFileSystem::TraceName)));
    return true;
  }();
  (void)added;
  static const CTraceSource* source = new CTraceSource(CString(CCosmosDBFileSystem::TraceName));
  return *source;
}

// Takes file and line as parameters so that the message points at the check that failed and not at
// this helper. State 26 gives the insert "0x1A".
CStatus WrongState(const char* file, int line, DWORD state) {
  return CErrorGenMessage(file, line, CCosmosDBContainer::UnexpectedState, kv::Format(u"0x%X", state));
}

}  // namespace

CCosmosDBFileSystem::CCosmosDBFileSystem(CSystem* system) : CPassthroughFileSystem(system, TraceSource(system)) {}

CCosmosDBFileSystem::~CCosmosDBFileSystem() {
  // Set at the end of a successful InitialiseGlobalLockProvider, so a file system that did not
  // become the lock provider has nothing to undo. The volume holds a raw pointer to this object,
  // which is cleared first, while the object is still whole.
  if (m_pLockVolume) {
    m_pLockVolume->SetFileSystem(nullptr);
    // The container's poll must not outlive the file system it serves.
    if (CMedium* medium = m_pLockVolume->GetReplica(0)) medium->PreDestruct();
  }
}

CString CCosmosDBFileSystem::GetRegisteredTypeName() { return CString(TypeName); }
CMediumType CCosmosDBFileSystem::GetMediumType() { return CMediumType(CString(TypeName), MediumTypeNumber); }

CStatus CCosmosDBFileSystem::GetFileSystemInfo(CStatus& status, CVolume*, BYTE* descriptor) {
  status = CCloudFileSystem::FillFileSystemDescriptor(descriptor, CString(TypeName), CString(DisplayName),
                                                      DescriptorFlags, 0);
  return status;
}

// An empty text selects the overload without an insert, which is how the messages that carry no
// text, such as MsgConnecting, are written.
void CCosmosDBFileSystem::Report(DWORD message, const CString& text) {
  if (text.IsEmpty())
    GetSystem()->GetTrace().Write(&GetTraceSource(), message);
  else
    GetSystem()->GetTrace().Write(&GetTraceSource(), message, text);
}

// The container is handed to the system before the caller sees it. The caller gets the pointer
// AdoptMedium returns and must not delete it. On a failed allocation, medium is left as it was.
CStatus CCosmosDBFileSystem::AllocateMedium(const CVolumeID&, const CString&, DWORD replica, DWORD, CMedium*& medium) {
  auto* container = new (std::nothrow) CCosmosDBContainer(GetSystem());
  if (!container) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CCosmosDBContainer));
  medium = GetSystem()->AdoptMedium(container);
  medium->SetReplicaNumber(replica);
  return {};
}

// Gives null in three cases: no volume set, no replica 0, or a replica of another type. The
// callers in this class test for null before they use the result.
CCosmosDBContainer* CCosmosDBFileSystem::GetLockContainer() const {
  CVolume* volume = GetVolume();
  return volume ? dynamic_cast<CCosmosDBContainer*>(volume->GetReplica(0)) : nullptr;
}

// Builds the account, takes its single container and makes that replica 0 of a new private volume.
// The locals own the account and the volume until the end, so an early return frees both and
// leaves the members untouched.
CStatus CCosmosDBFileSystem::InitialiseGlobalLockProvider(CMedium*& medium) {
  CSystem* system = GetSystem();
  std::unique_ptr<CCosmosDBAccount> account(new (std::nothrow) CCosmosDBAccount(system, GlobalLockChanger));
  if (!account) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CCosmosDBAccount));
  CStatus s = account->Initialise();
  // With zero media, or with two or more, there is no container to pick. If Initialise itself
  // succeeded, the caller then gets a success status with medium unchanged, and must look at
  // medium to learn whether there is a provider.
  if (s.Failed() || account->GetMediaSet().Count() != 1) return s;

  std::unique_ptr<CVolume> volume(new (std::nothrow) CVolume(system, nullptr, CVolumeID(), CString(TypeName)));
  if (!volume) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CVolume));
  CMedium* container = account->GetMediaSet().Get(0);
  volume->AddReplica(container, 0);
  volume->SetFileSystem(this);
  SetVolume(volume.get()).Discard();
  medium = container;
  // The members take ownership last, after the steps that can return early. Moving a unique_ptr
  // does not move the volume itself, so the raw pointer given to SetVolume above stays valid.
  m_pLockVolume = std::move(volume);
  m_pLockAccount = std::move(account);
  return s;
}

// Needs InitialiseGlobalLockProvider first. Without a container the status is NoProvider, and it
// is reported as a failed connection just like an error from the account.
CStatus CCosmosDBFileSystem::ConnectGlobalLockProvider() {
  Report(MsgConnecting);
  CCosmosDBContainer* container = GetLockContainer();
  CStatus s = container ? container->ConnectToAccount()
                        : CErrorGenMessage(__FILE__, __LINE__, NoProvider, CString(u"global lock provider"));
  Report(s.Succeeded() ? MsgConnected : MsgConnectFailed);
  return s;
}

CStatus CCosmosDBFileSystem::StartGlobalLockProvider() {
  CCosmosDBContainer* container = GetLockContainer();
  if (!container) return CErrorGenMessage(__FILE__, __LINE__, NoProvider, CString(u"global lock provider"));
  // An unarmed poll would leave this site blind to every other site's files: the caller hears.
  return GetSystem()->GetPollEngine().AddPoll(container, 0, CString(CCosmosDBContainer::PollName), false);
}

// Releases the lock in the store first and then in the base class. If the store refuses, the base
// class is not called and the caller gets the store's status. Without a container the base class
// does the whole release.
CStatus CCosmosDBFileSystem::ReleaseGlobalLock(CKernelInterface* kernel, const CFileName& name) {
  CString path = name.GetName();
  // The container is given names with forward slashes: "\docs\a.txt" becomes "/docs/a.txt". The
  // document key is derived from the name, so a different spelling could miss the lock's record.
  path.Replace(u'\\', u'/');
  if (CCosmosDBContainer* container = GetLockContainer()) {
    WORD share = 7;
    CStatus s = container->LockFile(kernel ? kernel->GetNumber() : 0, path, true, &share, nullptr, nullptr);
    if (s.Failed()) return s;
  }
  return CArchiveFileSystem::ReleaseGlobalLock(kernel, name);
}

// A medium that is missing or of another type casts to null and fails first. The operations here
// finish in one step, so a state other than 0 means the operation was not started afresh.
CStatus CCosmosDBFileSystem::OperationContainer(CArchiveFileSystemOperation& op, CCosmosDBContainer*& container) {
  container = dynamic_cast<CCosmosDBContainer*>(OperationMedium(op));
  if (!container) return CErrorGenMessage(__FILE__, __LINE__, NoProvider, CString(u"replica"));
  if (op.GetState() != 0) return WrongState(__FILE__, __LINE__, op.GetState());
  return {};
}

// A null id leaves the volume's identity alone; otherwise it is set before PrepareForUse sees the
// volume. Completing the operation is left to the caller, since the foreign case still has work to
// do afterwards.
CStatus CCosmosDBFileSystem::UseRecognised(CArchiveFileSystemOperation& op, CCosmosDBContainer* container,
                                           const CVolumeID* id) {
  CVolume* volume = op.GetVolume();
  SetRecognised(op.GetReplica(), true);
  container->SetReplicaNumber(op.GetReplica());
  if (id) volume->SetID(*id);
  container->MarkFormatted();
  return PrepareForUse(container, volume->GetPrimaryReplica() == container, volume);
}

// Accepts the replica if the store's volume id equals the text of this file system's own id. The
// connection comes first because the id is asked of the store through the container's host.
CStatus CCosmosDBFileSystem::RecogniseMedium(CArchiveFileSystemOperation& op) {
  CCosmosDBContainer* container = nullptr;
  CStatus s = OperationContainer(op, container);
  if (s.Failed()) return s;
  s = container->ConnectToAccount();
  if (s.Failed()) return s;
  BSTR id = nullptr;
  s = container->GetHost().CreateVolumeId(id);
  // The id is copied and its BSTR freed before the status is tested, so the failure return has
  // nothing left to release. SysFreeString accepts null.
  const CString text = id ? CString(std::u16string(id, SysStringLen(id))) : CString();
  SysFreeString(id);
  if (s.Failed()) return s;
  container->SetVolumeIdText(text);
  const CString own = GetVolumeID().ToString();
  if (text != own) return CErrorGenFileSystem(__FILE__, __LINE__, VolumeIdDiffers, own, text);
  CVolume* volume = op.GetVolume();
  s = UseRecognised(op, container, nullptr);
  if (s.Failed()) return s;
  Report(MsgFound, kv::Format(u"found file system %s", volume->GetIDAsString()));
  op.Complete(CStatus());
  return {};
}

// Starts by marking the replica as not recognised, so the early exits leave it that way. A medium
// of another type is no error: the operation completes with success and the mark tells the caller
// the outcome.
CStatus CCosmosDBFileSystem::RecogniseForeignMedium(CArchiveFileSystemOperation& op) {
  CCosmosDBContainer* container = nullptr;
  CStatus s = OperationContainer(op, container);
  if (s.Failed()) return s;
  SetRecognised(op.GetReplica(), false);
  const CIdentity identity = container->GetIdentity();
  // The comparison ignores case, so an identity written "cosmosdb" matches as well.
  if (identity.GetKind() != CIdentity::ByName || identity.GetText().CompareNoCase(CString(TypeName)) != 0) {
    op.Complete(CStatus());
    return {};
  }
  s = container->ConnectToAccount();
  const CString text = container->GetVolumeIdText();
  // Two outcomes share this exit: a failed connection completes the operation with its error,
  // while a missing volume id completes it with success and the replica stays unrecognised.
  if (s.Failed() || text.IsEmpty()) {
    op.Complete(s);
    return s;
  }
  CVolumeID id;
  s = id.FromString(text);
  CVolume* volume = op.GetVolume();
  if (s.Succeeded()) s = UseRecognised(op, container, &id);
  if (s.Failed()) return s;
  // UseRecognised has just stored the operation's replica number. The found container becomes
  // replica 0 instead, so number and recognised mark are set again for 0.
  container->SetReplicaNumber(0);
  SetRecognised(0, true);
  Report(MsgFoundForeign, kv::Format(u"found file system %s", volume->GetIDAsString()));
  op.Complete(CStatus());
  return {};
}

CStatus CCosmosDBFileSystem::PassthroughWrite(CArchiveFileSystemOperation& op) {
  return RunOnContainer(op, [&](CCosmosDBContainer* container) {
    return container->WriteObject(op.m_nKernelInterface, op.AnchoredFileName(), op.m_nAttributes,
                                  DWORD(op.m_nLength), op.m_pContent);
  });
}

CStatus CCosmosDBFileSystem::PassthroughRead(CArchiveFileSystemOperation& op) {
  return RunOnContainer(op, [&](CCosmosDBContainer* container) {
    BYTE* reply = nullptr;
    CStatus s = container->ReadObject(op.m_nKernelInterface, op.AnchoredFileName(), op.m_nContext, op.m_nOffset,
                                      DWORD(op.m_nLength), reply);
    // Ownership of the buffer passes to whoever started the operation, who must release it with
    // CCosmosDBContainer::FreeReadReply. On failure the caller's pointer is not written.
    if (s.Succeeded() && op.m_pReply) *static_cast<BYTE**>(op.m_pReply) = reply;
    return s;
  });
}

CStatus CCosmosDBFileSystem::PassthroughDelete(CArchiveFileSystemOperation& op) {
  return RunOnContainer(op, [&](CCosmosDBContainer* container) {
    return container->DeleteObject(op.m_nKernelInterface, op.AnchoredFileName());
  });
}

// The casts fix what the caller's untyped pointers must refer to: a WORD for the share access, a
// DWORD for the holder and a ULONGLONG for the elapsed time.
CStatus CCosmosDBFileSystem::GlobalLock(CArchiveFileSystemOperation& op) {
  return RunOnContainer(op, [&](CCosmosDBContainer* container) {
    return container->LockFile(op.m_nKernelInterface, op.AnchoredFileName(), op.m_bRelease,
                               static_cast<WORD*>(op.m_pShareAccess), static_cast<DWORD*>(op.m_pHolder),
                               static_cast<ULONGLONG*>(op.m_pElapsed));
  });
}

// The work runs before this returns, so the callers' lambdas may capture op by reference. A
// failure of the work still completes the operation. The status is kept in a local, so op is not
// read again after Complete.
CStatus CCosmosDBFileSystem::RunOnContainer(CArchiveFileSystemOperation& op,
                                            const std::function<CStatus(CCosmosDBContainer*)>& work) {
  CCosmosDBContainer* container = nullptr;
  CStatus s = OperationContainer(op, container);
  if (s.Failed()) return s;
  s = work(container);
  op.Complete(s);
  return s;
}
