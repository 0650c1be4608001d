// Namespace operations of a container: the objects of a file or a directory follow a rename,
// delete or security change that the catalogue already holds.
//
// A file's objects are found by an asynchronous listing; the operation thread blocks on the
// context's done event while listing, copy, delete and metadata-upload callbacks run on the
// storage library's threads. Whichever callback finishes the work sets the done event as the very
// last thing it does with the context, because the operation frees the context as soon as it
// wakes. Every other signal (the rename's work event) is set while the context's lock is held, so
// that the thread finishing the work cannot see the work as done before the signalling thread has
// let go of the context.
#include <algorithm>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "CloudContainer.h"
#include "KVService/EventLog.h"
#include "KVService/FileSystem.h"
#include "KVService/UserFile.h"
#include "SecurityMetadata.h"
#include "StorageStatus.h"
#include "Win/ErrorCodes.h"
#include "Win/LastError.h"

namespace {

const CString kVersionKey(u"Korvane_Version");
const CString kBlockNumberKey(u"Korvane_BlockNumber");
const CString kCreationTimeKey(u"Korvane_CreationTime");
const CString kFragmentsSet(u"Fragments");
const CString kObjectsSet(u"Objects");
const CString kTasksSet(u"Tasks");
// Room for the generation information of most files in one read; a longer linked name is read
// again with the size the information asks for.
constexpr DWORD kGenerationInfoFirstRead = 576;

CString ListedMetadata(CCloudInterface::MetadataGetter getMetadata, void* item, const CString& key) {
  return getMetadata ? CString(getMetadata(item, key.GetString())) : CString();
}

struct CObjectIdentity {
  DWORD fragment = 0;
  DWORD generation = 0;
  DWORD version = 1;
};

// Which fragment and generation a listed object holds: the "Korvane_Version" item when the object
// carries one, else the version groups of its name under write strategy 1, else the one version of
// an object written before versions were kept.
CStatus IdentifyObject(const CString& name, DWORD writeStrategy, const CString& versionItem, CObjectIdentity& id) {
  id = CObjectIdentity();
  if (!versionItem.IsEmpty()) {
    DWORD generation = 0, version = 0;
    if (kv::Scan(versionItem.GetString(), u"%X-%X", &generation, &version) != 2)
      return CErrorGenMessage(__FILE__, __LINE__, cloud::kBadVersionText, versionItem);
    id.generation = generation;
    id.version = version;
    return {};
  }
  if (writeStrategy != 1) return {};
  // "-fragment-generation-version" read from the end, since the file name may hold "-" itself;
  // the version group is not needed here.
  CString rest = name;
  int dash = rest.ReverseFind(u'-');
  if (dash < 0) return CErrorGenMessage(__FILE__, __LINE__, cloud::kNoVersionSuffix, name);
  rest = rest.Left(dash);
  for (DWORD* target : {&id.generation, &id.fragment}) {
    dash = rest.ReverseFind(u'-');
    if (dash < 0 || kv::Scan(rest.Mid(dash + 1).GetString(), u"%X", target) != 1)
      return CErrorGenMessage(__FILE__, __LINE__, cloud::kNoVersionSuffix, name);
    rest = rest.Left(dash);
  }
  return {};
}

CString ErrorText(const char* error) { return CString::FromUtf8(error ? error : ""); }

}  // namespace

// What the contexts share: the container, the first error of the operation, the done event the
// operation waits on, and the lock over everything the callbacks change.
class CNamespaceContext {
 public:
  explicit CNamespaceContext(CCloudContainer* pContainer) : m_pContainer(pContainer) {}

  // Keeps the first failure as the operation's result and reports every one.
  void RecordError(const CStatus& status) {
    if (status.Succeeded()) return;
    CEventLog::LogStatus(status);
    CSingleLock lock(&m_cs, TRUE);
    if (m_firstError.Succeeded()) m_firstError = status;
  }
  // A failure after the block was begun: the block can never complete, so the medium goes into
  // alert and its last written block stays behind the event.
  void Fail(const CStatus& status) {
    if (status.Succeeded()) return;
    m_pContainer->FailUploads(status);
    RecordError(status);
  }
  CStatus FirstError() {
    CSingleLock lock(&m_cs, TRUE);
    return m_firstError;
  }
  bool HasError() { return FirstError().Failed(); }

  // Blocks the operation thread until the work is done; the result is the first error.
  CStatus Wait() {
    if (!m_done.Lock()) return CErrorNumber::OsError(__FILE__, __LINE__, GetLastError());
    return FirstError();
  }

  CCloudContainer* m_pContainer;
  CCriticalSection m_cs;
  CEvent m_done{FALSE, FALSE};

 private:
  CStatus m_firstError;
};

class CRenameObjectsContext : public CNamespaceContext {
 public:
  CRenameObjectsContext(CCloudContainer* pContainer, CKernelInterface* pKernel, CArchiveFileSystemOperation& op,
                        DWORD dwWriteStrategy)
      : CNamespaceContext(pContainer), m_pKernel(pKernel), m_op(op), m_dwWriteStrategy(dwWriteStrategy) {}

  struct CSource {
    CString name;
    std::map<CString, CString> metadata;
  };

  void RecordFailure(const char* error, const char16_t* operationWord, const char16_t* objectName) {
    RecordError(cloud::StorageCallFailed(__FILE__, __LINE__, ErrorText(error), CString(operationWord),
                                         CString(objectName)));
  }

  CStatus AddCopy(DWORD fragment, const refcnt_ptr<CCloudObject>& target, const CString& source) {
    CSingleLock lock(&m_cs, TRUE);
    if (!m_mapObjects.emplace(fragment, target).second)
      return cloud::SetDuplicate(__FILE__, __LINE__, kObjectsSet);
    m_mapCopySources[source] = fragment;
    return {};
  }

  // The copy of `fragment` was not started, or was refused: nothing is left to wait for.
  CStatus DropCopy(DWORD fragment) {
    CSingleLock lock(&m_cs, TRUE);
    const bool present = m_mapObjects.erase(fragment) != 0;
    m_work.SetEvent();
    return present ? CStatus() : cloud::SetMissing(__FILE__, __LINE__, kObjectsSet);
  }

  // The copy request of `fragment` was accepted: its target is ready for the status check.
  CStatus CopyRequested(DWORD fragment) {
    CSingleLock lock(&m_cs, TRUE);
    auto it = m_mapObjects.find(fragment);
    CStatus status;
    if (it == m_mapObjects.end()) {
      status = cloud::SetMissing(__FILE__, __LINE__, kObjectsSet);
    } else if (!m_mapTasks.emplace(it->second.get(), it->second).second) {
      status = cloud::SetDuplicate(__FILE__, __LINE__, kTasksSet);
      m_mapObjects.erase(it);
    } else {
      m_mapObjects.erase(it);
    }
    m_work.SetEvent();
    return status;
  }

  // The fragment a copy was started for, by the source name the completion hands back.
  bool FragmentOfSource(const CString& source, DWORD& fragment) {
    CSingleLock lock(&m_cs, TRUE);
    auto it = m_mapCopySources.find(source);
    if (it == m_mapCopySources.end()) return false;
    fragment = it->second;
    return true;
  }

  // Confirms every requested copy, on the thread that delivered the end of the listing, and
  // then lets the operation go on.
  void CheckCopies() {
    for (;;) {
      refcnt_ptr<CCloudObject> target;
      bool finished = false;
      {
        CSingleLock lock(&m_cs, TRUE);
        if (!m_mapTasks.empty()) {
          target = m_mapTasks.begin()->second;
          m_mapTasks.erase(m_mapTasks.begin());
        } else {
          finished = m_mapFragments.empty() && m_mapObjects.empty();
        }
      }
      if (target) {
        RecordError(target->GetCopyStatus(m_op.AnchoredFileName(), m_op.AnchoredTargetName()));
        continue;
      }
      if (finished) break;
      m_work.Lock();
    }
    m_done.SetEvent();
  }

  CKernelInterface* m_pKernel;
  CArchiveFileSystemOperation& m_op;
  DWORD m_dwWriteStrategy;
  // Filled and emptied only by the listing's calls, which never overlap, and by the thread of its
  // final call.
  std::map<DWORD, CSource> m_mapFragments;
  // "Objects": copies requested and not yet accepted; "Tasks": copies accepted, to be confirmed.
  std::map<DWORD, refcnt_ptr<CCloudObject>> m_mapObjects;
  std::map<CCloudObject*, refcnt_ptr<CCloudObject>> m_mapTasks;
  std::map<CString, DWORD> m_mapCopySources;
  CEvent m_work{FALSE, FALSE};
};

// The delete and security operations end the same way: when the listing has ended and no object
// is in flight, the block completes (unless something failed) and the operation goes on.
class CObjectBatchContext : public CNamespaceContext {
 public:
  CObjectBatchContext(CCloudContainer* pContainer, ULONGLONG nBlock, DWORD dwGeneration)
      : CNamespaceContext(pContainer), m_nBlock(nBlock), m_dwGeneration(dwGeneration) {}

  CStatus AddInFlight(const CString& name) {
    CSingleLock lock(&m_cs, TRUE);
    if (!m_setInFlight.insert(name).second) return cloud::SetDuplicate(__FILE__, __LINE__, kFragmentsSet);
    return {};
  }

  // One object is done (or was never started); the last one of a finished listing ends the work.
  void ObjectDone(const CString& name) {
    bool last = false;
    {
      CSingleLock lock(&m_cs, TRUE);
      last = m_setInFlight.erase(name) != 0 && m_bFinished && m_setInFlight.empty();
    }
    if (last) Finish();
  }

  void ListingEnded() {
    bool last = false;
    {
      CSingleLock lock(&m_cs, TRUE);
      m_bFinished = true;
      last = m_setInFlight.empty();
    }
    if (last) Finish();
  }

  // What every call of the listing does first: the end and a failure of the listing close the
  // batch, and a listed object is identified. True when `id` names a listed object to handle.
  bool TakeListed(const char16_t* operationWord, const char16_t* objectName, const char* error,
                  std::uint32_t nameFormat, CCloudInterface::MetadataGetter getMetadata, void* item,
                  CObjectIdentity& id) {
    if (error) {
      ListingFailed(error, operationWord, objectName);
      return false;
    }
    if (!objectName) {
      ListingEnded();
      return false;
    }
    CStatus status = IdentifyObject(CString(objectName), nameFormat, ListedMetadata(getMetadata, item, kVersionKey), id);
    Fail(status);
    return status.Succeeded();
  }

  void ListingFailed(const char* error, const char16_t* operationWord, const char16_t* objectName) {
    Fail(cloud::StorageCallFailed(__FILE__, __LINE__, ErrorText(error), CString(operationWord),
                                  CString(objectName)));
    ListingEnded();
  }

  ULONGLONG m_nBlock;
  DWORD m_dwGeneration;

 private:
  void Finish() {
    if (!HasError()) CEventLog::LogStatus(m_pContainer->EndBlockUpload(m_nBlock));
    m_done.SetEvent();
  }

  bool m_bFinished = false;
  // "Fragments": deletes or metadata uploads started and not yet completed.
  std::set<CString> m_setInFlight;
};

class CDeleteObjectsContext : public CObjectBatchContext {
 public:
  CDeleteObjectsContext(CCloudContainer* pContainer, ULONGLONG nBlock, DWORD dwGeneration, DWORD dwKeep)
      : CObjectBatchContext(pContainer, nBlock, dwGeneration), m_dwKeep(dwKeep) {}

  DWORD m_dwKeep;
  // "Fragment Names": the names of each fragment that are kept so far, smallest first.
  std::map<DWORD, std::set<CString>> m_mapFragmentNames;
};

class CSetObjectSecurityContext : public CObjectBatchContext {
 public:
  using CObjectBatchContext::CObjectBatchContext;
  std::map<CString, CString> m_items;
};

// --- file rename, copy phase

CStatus CCloudContainer::RenameObjects(CKernelInterface* pKernel, CArchiveFileSystemOperation& op,
                                       DWORD dwWriteStrategy) {
  auto* pContext = new (std::nothrow) CRenameObjectsContext(this, pKernel, op, dwWriteStrategy);
  if (!pContext) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CRenameObjectsContext));
  CStatus status =
      ListObjectsAsync(op.AnchoredFileName(), 3, true, dwWriteStrategy, this, OnRenameObjectListed, pContext);
  if (status.Succeeded()) status = pContext->Wait();
  delete pContext;
  return status;
}

namespace {

// The target's current name, generation and version: a file renamed again since this rename was
// catalogued names its current name and generation in its generation information.
CStatus ResolveRenameTarget(CKernelInterface* pKernel, CString& name, DWORD& generation, DWORD& version) {
  for (;;) {
    CUserGeneration file(pKernel, name, 0, generation, version);
    std::vector<BYTE> buffer;
    _KV_GENERATION_INFO info;
    try {
      buffer.resize(kGenerationInfoFirstRead);
      CStatus status = file.GetGenerationInfo(buffer.data(), DWORD(buffer.size()));
      if (status.Failed()) return status;
      const std::size_t required = _KV_GENERATION_INFO::RequiredSize(buffer.data(), buffer.size());
      if (required > buffer.size()) {
        if (required > _KV_GENERATION_INFO::Size + _KV_GENERATION_INFO::MaxLinkNameBytes)
          return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_INVALID_DATA);
        buffer.resize(required);
        status = file.GetGenerationInfo(buffer.data(), DWORD(buffer.size()));
        if (status.Failed()) return status;
      }
    } catch (const std::bad_alloc&) {
      return CErrorGenMemory(__FILE__, __LINE__, std::max<std::size_t>(buffer.size(), kGenerationInfoFirstRead));
    }
    if (!info.Decode(buffer.data(), buffer.size())) return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_INVALID_DATA);
    if (!(info.Flags & _KV_GENERATION_INFO::Current)) return {};
    CString current = info.LinkName;
    current.Replace(u'\\', u'/');
    // A generation that names itself as current is where the walk ends.
    if (current == name && info.LinkGeneration == generation) {
      version = 1;
      return {};
    }
    name = current;
    generation = info.LinkGeneration;
    version = 1;
  }
}

// What a copy carries over from its source: the security items only when set, the block number
// and creation time always, so that the copy reads back as the same archived data.
CRenameObjectsContext::CSource CollectCopySource(const CString& name, CCloudInterface::MetadataGetter getMetadata,
                                                 void* item) {
  CRenameObjectsContext::CSource source;
  source.name = name;
  for (const char16_t* key : cloud::SecurityMetadataKeys()) {
    CString value = ListedMetadata(getMetadata, item, CString(key));
    if (!value.IsEmpty()) source.metadata[CString(key)] = value;
  }
  source.metadata[kBlockNumberKey] = ListedMetadata(getMetadata, item, kBlockNumberKey);
  source.metadata[kCreationTimeKey] = ListedMetadata(getMetadata, item, kCreationTimeKey);
  return source;
}

}  // namespace

bool CCloudContainer::OnRenameObjectListed(void* user, void* context, const char16_t* operationWord,
                                           const char16_t* objectName, const char* error, std::uint32_t nameFormat,
                                           std::uint64_t, CCloudInterface::TimesGetter,
                                           CCloudInterface::MetadataGetter getMetadata, CCloudInterface::MetadataSetter,
                                           CCloudInterface::MetadataUploader, void* item) {
  auto* pContainer = static_cast<CCloudContainer*>(user);
  auto* ctx = static_cast<CRenameObjectsContext*>(context);

  if (error) {
    ctx->RecordFailure(error, operationWord, objectName);
    pContainer->FailUploads(ctx->FirstError());
    ctx->m_mapFragments.clear();
    ctx->CheckCopies();
    return false;
  }

  if (objectName) {
    const CString name(objectName);
    CObjectIdentity id;
    CStatus status = IdentifyObject(name, nameFormat, ListedMetadata(getMetadata, item, kVersionKey), id);
    if (status.Failed()) {
      ctx->RecordError(status);
      return false;
    }
    if (id.generation != ctx->m_op.m_nOldGeneration) return false;
    // Of several versions of a fragment in one generation, the greatest name is the newest.
    auto it = ctx->m_mapFragments.find(id.fragment);
    if (it == ctx->m_mapFragments.end() || it->second.name < name)
      ctx->m_mapFragments[id.fragment] = CollectCopySource(name, getMetadata, item);
    return false;
  }

  // The end of the listing: copy the newest object of each fragment to the target.
  CArchiveFileSystemOperation& op = ctx->m_op;
  const CString anchoredTarget = op.AnchoredTargetName();
  CString name = op.m_strTargetName.IsEmpty() ? anchoredTarget : op.m_strTargetName;
  const int prefixLength = std::max(0, name.GetLength() - anchoredTarget.GetLength());
  DWORD generation = op.m_nNewGeneration, version = op.m_nNewVersion;
  CStatus status = ResolveRenameTarget(ctx->m_pKernel, name, generation, version);
  if (status.Failed()) {
    ctx->Fail(status);
    ctx->m_mapFragments.clear();
  }
  while (!ctx->m_mapFragments.empty()) {
    const auto it = ctx->m_mapFragments.begin();
    const DWORD fragment = it->first;
    const CRenameObjectsContext::CSource source = it->second;
    CString targetName = name.Mid(prefixLength);
    if (ctx->m_dwWriteStrategy == 1) targetName += kv::Format(u"-%X-%X-%X", fragment, generation, version);
    refcnt_ptr<CCloudObject> target;
    status = pContainer->CreateObject(targetName, target);
    if (status.Succeeded() && ctx->m_dwWriteStrategy != 1)
      status = target->SetAttribute(kVersionKey, kv::Format(u"%X-%X", generation, version));
    for (auto item_ = source.metadata.begin(); status.Succeeded() && item_ != source.metadata.end(); ++item_)
      status = target->SetAttribute(item_->first, item_->second);
    if (status.Succeeded()) status = ctx->AddCopy(fragment, target, source.name);
    if (status.Succeeded()) {
      status = target->StartCopy(source.name, ctx->m_dwWriteStrategy, pContainer, OnRenameCopyStarted, ctx);
      // A copy that never started will never call back: do not wait for it.
      if (status.Failed()) ctx->DropCopy(fragment).Discard();
    }
    ctx->m_mapFragments.erase(fragment);
    if (status.Failed()) {
      pContainer->FailUploads(status);
      ctx->m_mapFragments.clear();
      ctx->RecordError(status);
    }
  }
  ctx->CheckCopies();
  return false;
}

void CCloudContainer::OnRenameCopyStarted(void* user, void* context, const char16_t* operationWord,
                                          const char16_t* sourceName, const char* error, std::uint32_t echo,
                                          CCloudInterface::MetadataGetter getMetadata, void* item) {
  auto* pContainer = static_cast<CCloudContainer*>(user);
  auto* ctx = static_cast<CRenameObjectsContext*>(context);
  const CString name(sourceName);
  CObjectIdentity id;
  CStatus status = IdentifyObject(name, echo, ListedMetadata(getMetadata, item, kVersionKey), id);
  if (status.Failed()) {
    ctx->RecordError(status);
    // Still stop waiting for this copy, or the rename would never end.
    if (DWORD fragment = 0; ctx->FragmentOfSource(name, fragment)) ctx->DropCopy(fragment).Discard();
    return;
  }
  if (error) {
    ctx->RecordFailure(error, operationWord, sourceName);
    pContainer->FailUploads(ctx->FirstError());
    ctx->RecordError(ctx->DropCopy(id.fragment));
    return;
  }
  ctx->RecordError(ctx->CopyRequested(id.fragment));
}

// --- file delete

CStatus CCloudContainer::DeleteObjects(ULONGLONG nBlock, const CString& strName, DWORD dwWriteStrategy,
                                       DWORD dwGeneration, DWORD dwKeep) {
  CStatus status = BeginBlockUpload(nBlock);
  if (status.Failed()) return status;
  auto* pContext = new (std::nothrow) CDeleteObjectsContext(this, nBlock, dwGeneration, dwKeep);
  if (!pContext) {
    status = CErrorGenMemory(__FILE__, __LINE__, sizeof(CDeleteObjectsContext));
    FailUploads(status);
    return status;
  }
  status = ListObjectsAsync(strName, 3, dwWriteStrategy != 1, dwWriteStrategy, this, OnDeleteObjectListed, pContext);
  if (status.Succeeded()) status = pContext->Wait();
  delete pContext;
  if (status.Failed()) FailUploads(status);
  return status;
}

bool CCloudContainer::OnDeleteObjectListed(void* user, void* context, const char16_t* operationWord,
                                           const char16_t* objectName, const char* error, std::uint32_t nameFormat,
                                           std::uint64_t, CCloudInterface::TimesGetter,
                                           CCloudInterface::MetadataGetter getMetadata, CCloudInterface::MetadataSetter,
                                           CCloudInterface::MetadataUploader, void* item) {
  auto* pContainer = static_cast<CCloudContainer*>(user);
  auto* ctx = static_cast<CDeleteObjectsContext*>(context);
  CObjectIdentity id;
  if (!ctx->TakeListed(operationWord, objectName, error, nameFormat, getMetadata, item, id)) return false;
  const CString name(objectName);
  CStatus status;
  // Newer generations belong to a file that took the name later: never touched.
  if (id.generation > ctx->m_dwGeneration) return false;

  CString victim;
  {
    CSingleLock lock(&ctx->m_cs, TRUE);
    std::set<CString>& names = ctx->m_mapFragmentNames[id.fragment];
    if (!names.insert(name).second) {
      status = cloud::SetDuplicate(__FILE__, __LINE__, kFragmentsSet);
    } else if (names.size() > ctx->m_dwKeep) {
      // The smallest name is the oldest version: it goes first.
      victim = *names.begin();
      names.erase(names.begin());
      status = ctx->AddInFlight(victim);
      if (status.Failed()) victim.Empty();
    }
  }
  if (!victim.IsEmpty()) {
    status = pContainer->DeleteObjectAsync(victim, pContainer, OnObjectDeleted, ctx);
    if (status.Failed()) ctx->ObjectDone(victim);
  }
  ctx->Fail(status);
  return false;
}

void CCloudContainer::OnObjectDeleted(void*, void* context, const char16_t* operationWord, const char16_t* objectName,
                                      const char* error) {
  auto* ctx = static_cast<CObjectBatchContext*>(context);
  if (error)
    ctx->Fail(cloud::StorageCallFailed(__FILE__, __LINE__, ErrorText(error), CString(operationWord),
                                       CString(objectName)));
  ctx->ObjectDone(CString(objectName));
}

// --- file security

CStatus CCloudContainer::SetObjectSecurity(ULONGLONG nBlock, const CString& strName, DWORD dwWriteStrategy,
                                           DWORD dwGeneration, DWORD, DWORD dwInformation,
                                           std::span<const BYTE> descriptor) {
  CStatus status = BeginBlockUpload(nBlock);
  if (status.Failed()) return status;
  auto* pContext = new (std::nothrow) CSetObjectSecurityContext(this, nBlock, dwGeneration);
  if (!pContext) {
    status = CErrorGenMemory(__FILE__, __LINE__, sizeof(CSetObjectSecurityContext));
    FailUploads(status);
    return status;
  }
  if (const DWORD code = cloud::FileSecurityItems(dwInformation, descriptor, pContext->m_items); code != 0) {
    status = CErrorNumber::OsError(__FILE__, __LINE__, code);
  } else {
    status = ListObjectsAsync(strName, 3, true, dwWriteStrategy, this, OnSecurityObjectListed, pContext);
    if (status.Succeeded()) status = pContext->Wait();
  }
  delete pContext;
  if (status.Failed()) FailUploads(status);
  return status;
}

bool CCloudContainer::OnSecurityObjectListed(void* user, void* context, const char16_t* operationWord,
                                             const char16_t* objectName, const char* error, std::uint32_t nameFormat,
                                             std::uint64_t, CCloudInterface::TimesGetter,
                                             CCloudInterface::MetadataGetter getMetadata,
                                             CCloudInterface::MetadataSetter setMetadata,
                                             CCloudInterface::MetadataUploader uploadMetadata, void* item) {
  auto* ctx = static_cast<CSetObjectSecurityContext*>(context);
  CObjectIdentity id;
  if (!ctx->TakeListed(operationWord, objectName, error, nameFormat, getMetadata, item, id)) return false;
  const CString name(objectName);
  CStatus status;
  // Older generations keep the descriptor they were archived with.
  if (id.generation < ctx->m_dwGeneration) return false;
  status = ctx->AddInFlight(name);
  if (status.Failed()) {
    ctx->Fail(status);
    return false;
  }
  bool changed = false;
  try {
    for (const auto& [key, value] : ctx->m_items) {
      if (ListedMetadata(getMetadata, item, key) == value) continue;
      setMetadata(item, key.GetString(), value.GetString());
      changed = true;
    }
    if (changed) uploadMetadata(user, ctx, item, OnSecurityMetadataUploaded);
  } catch (const std::exception& e) {
    // The upload did not start, so no completion will come for this object.
    ctx->Fail(cloud::StorageCallFailed(__FILE__, __LINE__, e, CString(operationWord), name));
    ctx->ObjectDone(name);
    return false;
  }
  if (!changed) OnSecurityMetadataUploaded(user, ctx, operationWord, objectName, nullptr);
  return false;
}

void CCloudContainer::OnSecurityMetadataUploaded(void* user, void* context, const char16_t* operationWord,
                                                 const char16_t* objectName, const char* error) {
  OnObjectDeleted(user, context, operationWord, objectName, error);
}

// --- directories

namespace {

// The directory objects whose names begin with a prefix, as a listing finds them.
class CDirectoryObjectsContext : public CNamespaceContext {
 public:
  using CNamespaceContext::CNamespaceContext;
  std::vector<CString> m_names;
};

bool OnDirectoryObjectListed(void*, void* context, const char16_t* operationWord, const char16_t* objectName,
                             const char* error, std::uint32_t, std::uint64_t, CCloudInterface::TimesGetter,
                             CCloudInterface::MetadataGetter, CCloudInterface::MetadataSetter,
                             CCloudInterface::MetadataUploader, void*) {
  auto* ctx = static_cast<CDirectoryObjectsContext*>(context);
  if (!error && objectName) {
    const CString name(objectName);
    if (!name.IsEmpty() && name[name.GetLength() - 1] == u'/') {
      CSingleLock lock(&ctx->m_cs, TRUE);
      ctx->m_names.push_back(name);
    }
    return false;
  }
  // A failure ends the listing as its end does.
  if (error)
    ctx->RecordError(cloud::StorageCallFailed(__FILE__, __LINE__, ErrorText(error), CString(operationWord),
                                              CString(objectName)));
  ctx->m_done.SetEvent();
  return false;
}

// Moves one directory object with its security items. A new object already there means an
// earlier attempt got this far: the old one is left as it is. The new object carries the items in
// the one request that makes it, and the old one goes only after: a failure at any step leaves
// the items on one of the two (a new object made bare, its items to follow in a request of their
// own after the old one was gone, lost them for good when that request failed, and a repeat found
// the new object and moved nothing).
CStatus MoveDirectoryObject(CCloudContainer& container, const CString& strOld, const CString& strNew) {
  refcnt_ptr<CCloudObject> pOld, pNew;
  CStatus status = container.CreateObject(strOld, pOld);
  if (status.Succeeded()) status = container.CreateObject(strNew, pNew);
  bool bNewExists = false, bOldExists = false;
  if (status.Succeeded()) status = pNew->Exists(bNewExists);
  if (status.Succeeded() && !bNewExists) status = pOld->Exists(bOldExists);
  if (status.Succeeded() && !bNewExists && bOldExists) {
    ULONGLONG nSize = 0;
    status = pOld->DownloadAttributes(nSize);
    for (auto it = cloud::SecurityMetadataKeys().begin(); status.Succeeded() && it != cloud::SecurityMetadataKeys().end();
         ++it) {
      CString value;
      status = pOld->GetAttribute(CString(*it), value);
      if (status.Succeeded() && !value.IsEmpty()) status = pNew->SetAttribute(CString(*it), value);
    }
    if (status.Succeeded()) status = pNew->Write(nullptr, 0);
    if (status.Succeeded()) status = container.DeleteObjectSync(pOld->GetName());
  }
  return status;
}

}  // namespace

CStatus CCloudContainer::RenameDirectoryObjects(ULONGLONG nBlock, const CString& strOldName,
                                                const CString& strNewName) {
  CStatus status = BeginBlockUpload(nBlock);
  // A directory made inside this one is an object of its own under the old name ("old\inner/"):
  // it moves too, or a rebuild would find it where the directory no longer is.
  const CString strInner = strOldName + u"\\";
  std::vector<CString> inner;
  if (status.Succeeded()) {
    auto* pContext = new (std::nothrow) CDirectoryObjectsContext(this);
    if (!pContext) status = CErrorGenMemory(__FILE__, __LINE__, sizeof(CDirectoryObjectsContext));
    if (status.Succeeded()) status = ListObjectsAsync(strInner, 0, false, 0, this, OnDirectoryObjectListed, pContext);
    if (status.Succeeded()) status = pContext->Wait();
    if (status.Succeeded()) inner = std::move(pContext->m_names);
    delete pContext;
  }
  if (status.Succeeded()) status = MoveDirectoryObject(*this, strOldName + u"/", strNewName + u"/");
  for (auto it = inner.begin(); status.Succeeded() && it != inner.end(); ++it)
    status = MoveDirectoryObject(*this, *it, strNewName + u"\\" + it->Mid(strInner.GetLength()));
  if (status.Failed()) {
    FailUploads(status);
    return status;
  }
  return EndBlockUpload(nBlock);
}

CStatus CCloudContainer::DeleteDirectoryObjects(ULONGLONG nBlock, const CString& strName) {
  CStatus status = BeginBlockUpload(nBlock);
  refcnt_ptr<CCloudObject> pObject;
  if (status.Succeeded()) status = CreateObject(strName + u"/", pObject);
  bool bExists = false;
  if (status.Succeeded()) status = pObject->Exists(bExists);
  if (status.Succeeded() && bExists) status = DeleteObjectSync(pObject->GetName());
  if (status.Failed()) {
    FailUploads(status);
    return status;
  }
  return EndBlockUpload(nBlock);
}

CStatus CCloudContainer::SetDirectorySecurity(ULONGLONG nBlock, const CString& strName, DWORD dwInformation,
                                              std::span<const BYTE> descriptor) {
  CStatus status = BeginBlockUpload(nBlock);
  refcnt_ptr<CCloudObject> pObject;
  if (status.Succeeded()) status = CreateObject(strName + u"/", pObject);
  bool bExists = false;
  if (status.Succeeded()) status = pObject->Exists(bExists);
  if (status.Succeeded()) {
    cloud::SecurityDescriptorParts parts;
    if (const DWORD code = cloud::SplitSecurityDescriptor(dwInformation, descriptor, parts); code != 0) {
      status = CErrorNumber::OsError(__FILE__, __LINE__, code);
    } else {
      // A directory keeps the digits and the semicolon of an empty part.
      std::map<CString, CString> items;
      cloud::AddSecurityItems(parts, cloud::EmptySecurityPart::Keep, items);
      for (auto it = items.begin(); status.Succeeded() && it != items.end(); ++it)
        status = pObject->SetAttribute(it->first, it->second);
    }
  }
  // An object made here carries its block and its descriptor in the one request that makes it;
  // one that is there takes the descriptor on its own.
  if (status.Succeeded() && !bExists) {
    status = pObject->SetAttribute(kBlockNumberKey, kv::Format(u"%I64u", nBlock));
    if (status.Succeeded()) status = pObject->Write(nullptr, 0);
  } else if (status.Succeeded()) {
    status = pObject->UploadAttributes();
  }
  if (status.Failed()) {
    FailUploads(status);
    return status;
  }
  return EndBlockUpload(nBlock);
}
