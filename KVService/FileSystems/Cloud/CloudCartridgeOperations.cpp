// The cartridge operations of a cloud connection: everything the service asks of a mounted
// container that is neither a read nor a write of blocks. The namespace operations bring the
// objects of a file or directory into line with the catalogue, and the object scan turns the
// container's objects back into fragments and directories for the service to rebuild a volume
// from. Opcodes this connection does not serve go to the object connection unchanged.
#include <span>

#include "CloudConnection.h"
#include "CloudContainer.h"
#include "CloudContexts.h"
#include "CloudFileSystem.h"
#include "KVService/CartridgeOperation.h"
#include "KVService/EventLog.h"
#include "KVService/FileSystem.h"
#include "KVService/Medium.h"
#include "KVService/PropertySet.h"
#include "KVService/System.h"
#include "KVService/UserFile.h"
#include "KVService/Volume.h"
#include "ObjectNames.h"
#include "SecurityMetadata.h"
#include "StorageStatus.h"
#include "TraceClock.h"
#include "Win/LastError.h"

namespace {

// Start, failure and end traces of the three kinds of namespace operation.
struct CNamespaceTraces {
  DWORD dwStart;
  DWORD dwFailed;
  DWORD dwDone;
};
constexpr CNamespaceTraces kRenameTraces{0x400AD, 0xC00400AE, 0x400AE};
constexpr CNamespaceTraces kDeleteTraces{0x400AF, 0xC00400B0, 0x400B0};
constexpr CNamespaceTraces kSecurityTraces{0x400B1, 0xC00400B2, 0x400B2};
constexpr DWORD kTraceObjectScan = 0x80272;

const CString kBlockNumberKey(u"Korvane_BlockNumber");
const CString kCreationTimeKey(u"Korvane_CreationTime");
const CString kVersionKey(u"Korvane_Version");

// The kernel's form of an anchored name: "\" between the elements.
CString KernelName(const CString& strName) {
  CString out = strName;
  out.Replace(u"/", u"\\");
  return out;
}

void LogStatus(const CStatus& status) {
  if (status.Failed()) CEventLog::LogStatus(status);
}

// A metadata value of the listed object; a listing without metadata has none.
CString ReadMetadata(CCloudInterface::MetadataGetter pfnGet, void* pItem, const char16_t* pszKey) {
  return pfnGet && pItem ? CString(pfnGet(pItem, pszKey)) : CString();
}

// A metadata value of "%I64u"; an empty value is 0.
CStatus ReadNumber(CCloudInterface::MetadataGetter pfnGet, void* pItem, const CString& strKey, const char16_t* pszWhat,
                   ULONGLONG& nValue) {
  nValue = 0;
  const CString strText = ReadMetadata(pfnGet, pItem, strKey.GetString());
  if (strText.IsEmpty() || CCloudConnection::ScanBlockNumber(strText, nValue)) return {};
  return CErrorGenMessage(__FILE__, __LINE__, cloud::kNotANumber, strText, CString(pszWhat));
}

CCloudSecurityItems ReadSecurityItems(CCloudInterface::MetadataGetter pfnGet, void* pItem) {
  CCloudSecurityItems items;
  for (const char16_t* pszKey : cloud::SecurityMetadataKeys()) {
    const CString strValue = ReadMetadata(pfnGet, pItem, pszKey);
    if (!strValue.IsEmpty()) items[CString(pszKey)] = strValue;
  }
  return items;
}

// Hands one entry over to the context's consumer.
template <class T>
void Hand(CCloudListObjectsContext& ctx, std::list<std::unique_ptr<T>>& list, std::unique_ptr<T> pEntry,
          CCloudSecurityItems items, std::uint64_t nValue) {
  pEntry->m_mapSecurityItems = std::move(items);
  CSingleLock lock(&ctx.m_cs, TRUE);
  list.push_back(std::move(pEntry));
  ctx.m_nContinuation = nValue;
  ctx.m_evItem.SetEvent();
}

// One listed object as a fragment or a directory, appended to the context.
CStatus AddListedObject(CCloudListObjectsContext& ctx, const CString& strName, std::uint64_t nValue,
                        CCloudInterface::TimesGetter pfnTimes, CCloudInterface::MetadataGetter pfnGet, void* pItem) {
  ULONGLONG nBlock = 0, nCreation = 0;
  CStatus status = ReadNumber(pfnGet, pItem, kBlockNumberKey, u"BlockNumber", nBlock);
  if (status.Succeeded()) status = ReadNumber(pfnGet, pItem, kCreationTimeKey, u"CreationTime", nCreation);
  if (status.Failed()) return status;
  const CString strVersion = ReadMetadata(pfnGet, pItem, kVersionKey.GetString());
  CCloudSecurityItems items = ReadSecurityItems(pfnGet, pItem);
  std::uint64_t nSize = 0, nModified = 0;
  if (pfnTimes && pItem) pfnTimes(pItem, &nSize, &nModified);

  if (strName.IsEmpty() || strName[strName.GetLength() - 1] != u'/') {
    auto pFragment = std::make_unique<CCloudFragment>(strName);
    if (strVersion.IsEmpty()) {
      status = pFragment->Initialise(nBlock, nSize, nCreation, nModified);
      if (status.Failed()) return status;
    } else {
      DWORD dwGeneration = 0, dwVersion = 0;
      if (strVersion.Scan(u"%X-%X", &dwGeneration, &dwVersion) != 2)
        return CErrorGenMessage(__FILE__, __LINE__, cloud::kBadVersionText, strVersion);
      pFragment->m_nBlockNumber = nBlock;
      pFragment->m_nSize = nSize;
      pFragment->m_nCreationTime = nCreation;
      pFragment->m_nModifiedTime = nModified;
      pFragment->m_fragment = 0;
      pFragment->m_generation = dwGeneration;
      pFragment->m_version = dwVersion;
    }
    Hand(ctx, ctx.m_listFragments, std::move(pFragment), std::move(items), nValue);
    return {};
  }
  Hand(ctx, ctx.m_listDirectories, std::make_unique<CCloudDirectory>(strName, nBlock, nCreation, nModified),
       std::move(items), nValue);
  return {};
}

// The first failure of a listing becomes the context's status; later ones are only logged.
void RecordListingFailure(CCloudListObjectsContext& ctx, const CStatus& status) {
  CSingleLock lock(&ctx.m_cs, TRUE);
  ctx.m_nContinuation = 0;
  if (ctx.m_status.Succeeded()) ctx.m_status = status;
  ctx.m_evItem.SetEvent();
}

// Whether the stored object of a file version, without a version text of its own and written
// one object per file, still holds that version: it does unless a later version of the file
// took over the version's fragment (the same fragment identifier).
CStatus LaterVersionTookOver(CUserGeneration& file, bool& bTakenOver) {
  bTakenOver = false;
  DWORD dwNewestGeneration = 0, dwNewestVersion = 0;
  CStatus status = file.GetFileInfo(dwNewestGeneration, dwNewestVersion);
  if (status.Failed()) return status;
  const DWORD dwGeneration = file.GetGeneration(), dwVersion = file.GetVersion();
  if (dwGeneration == dwNewestGeneration && dwVersion == dwNewestVersion) return {};

  _KV_FRAGMENT_INFO fragment;
  _KV_GENERATION_INFO generation;
  status = file.GetFragmentInfo(fragment);
  if (status.Succeeded()) status = file.GetGenerationInfo(generation);
  if (status.Failed()) return status;
  CKernelInterface* pKernel = file.GetKernelInterface();
  const CString strName = file.GetCatalogueFileName();

  DWORD dwFirst = dwVersion + 1, dwLast = generation.LastVersion;
  for (DWORD g = dwGeneration; g <= dwNewestGeneration && g >= dwGeneration; ++g) {
    if (g != dwGeneration) {
      CUserGeneration later(pKernel, strName, 0, g, 1);
      status = later.GetGenerationInfo(generation);
      if (status.Failed()) return status;
      dwFirst = 1;
      dwLast = generation.LastVersion;
    }
    for (DWORD v = dwFirst; v <= dwLast && v >= dwFirst; ++v) {
      CLocalFragmentFile version(pKernel, strName, 0, g, v);
      _KV_FRAGMENT_INFO info;
      status = version.GetFragmentInfo(info);
      if (status.Failed()) return status;
      if (info.FragmentIdentifier == fragment.FragmentIdentifier) {
        bTakenOver = true;
        return {};
      }
    }
  }
  return {};
}

// Opcode 111: reads or writes a provider property of the object of one file version. A version
// whose object now holds another version reads as an empty text and cannot be written.
CStatus ObjectProperty(CCloudContainer& container, CCloudFileSystem& fs, DWORD dwRequests,
                       _KV_OBJECT_PROPERTY_REQUEST& request) {
  if (!request.File || (request.PropertyId == _KV_OBJECT_PROPERTY_REQUEST::GetProperty && !request.Value))
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"property request"));
  CUserGeneration& file = *request.File;
  CFileName name;
  CStatus status = fs.GetStoredObjectName(file, name);
  if (status.Failed()) return status;
  const CString strName = name.GetName();
  container.ThrottleOperations(dwRequests);
  refcnt_ptr<CCloudObject> pObject;
  status = container.CreateObject(strName, pObject);
  ULONGLONG nSize = 0;
  if (status.Succeeded()) status = pObject->DownloadAttributes(nSize);
  CString strStored;
  if (status.Succeeded()) status = pObject->GetAttribute(kVersionKey, strStored);
  if (status.Failed()) return status;

  const DWORD dwStrategy = fs.GetWriteStrategy();
  const DWORD dwGeneration = file.GetGeneration(), dwVersion = file.GetVersion();
  const CString strExpected = dwStrategy == 1 ? CString() : kv::Format(u"%X-%X", dwGeneration, dwVersion);
  bool bHolds = false;
  if (!strStored.IsEmpty()) {
    bHolds = strStored == strExpected;
  } else if (dwStrategy == 1) {
    cloud::VersionFields fields{0, 0, 0};
    CString strBase;
    if (!cloud::SplitVersionedName(strName, strBase, fields))
      return CErrorGenMessage(__FILE__, __LINE__, kvcode::NoVersionSuffix, strName);
    bHolds = fields.fragment == file.GetFragmentNumber() && fields.generation == dwGeneration &&
             fields.version == dwVersion;
  } else {
    bool bTakenOver = false;
    status = LaterVersionTookOver(file, bTakenOver);
    if (status.Failed()) return status;
    bHolds = !bTakenOver;
  }

  switch (request.PropertyId) {
    case _KV_OBJECT_PROPERTY_REQUEST::GetProperty: {
      _KV_PROPERTY_VALUE& value = *request.Value;
      status = bHolds ? container.GetObjectProperty(pObject, request.Property, value)
                      : CPropertySet::GetPropertyValue(CString(), value);
      if (status.Failed()) return status;
      value.Head = request.Property.Head;
      if (value.Head.ValueType == 0) value.Head.ValueType = value.Head.ObjectType;
      if (request.ResultSize) *request.ResultSize = DWORD(_KV_PROPERTY_VALUE::Size);
      return {};
    }
    case _KV_OBJECT_PROPERTY_REQUEST::SetProperty:
      if (!bHolds)
        return CErrorGenMessage(__FILE__, __LINE__, cloud::kOtherVersion, kv::Format(u"%X", dwGeneration),
                                kv::Format(u"%X", dwVersion), strName);
      return container.SetObjectProperty(pObject, request.Property);
    default:
      return CErrorGenMessage(__FILE__, __LINE__, cloud::kBadObjectProperty);
  }
}

}  // namespace

void CCloudConnection::CheckFragmentObject(CStatus& status, CMedium* pMedium, CUserGeneration* pFile,
                                           ULONGLONG nFirstBlock, bool* pbResult) {
  auto* pContainer = dynamic_cast<CCloudContainer*>(pMedium);
  CVolume* pVolume = pContainer ? pContainer->GetVolume() : nullptr;
  auto* pFileSystem = pVolume ? dynamic_cast<CCloudFileSystem*>(pVolume->GetFileSystem()) : nullptr;
  if (!pFile || !pbResult || !pFileSystem) {
    status = CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"fragment check"));
    return;
  }
  bool& bResult = *pbResult;
  bResult = false;

  // A version that is complete, current, or followed by later versions of its generation is
  // stored already: the store is not asked.
  _KV_GENERATION_INFO info;
  status = pFile->GetGenerationInfo(info);
  if (status.Failed()) return;
  bResult = (info.Flags & 3) != 0 || pFile->GetVersion() < info.LastVersion;

  ULONGLONG nFragmentSize = 0;
  if (!bResult || nFirstBlock != 0) {
    status = pFile->ComputeFragmentFileSize(nFragmentSize);
    if (status.Failed()) return;
  }
  if (!bResult) {
    refcnt_ptr<CCloudObject> pObject;
    status = pContainer->CreateObject(pFileSystem->GetArchiveObjectName(*pFile).GetName(), pObject);
    bool bExists = false;
    if (status.Succeeded()) status = pObject->Exists(bExists);
    if (status.Failed() || !bExists) return;
    ULONGLONG nObjectSize = 0;
    status = pObject->DownloadAttributes(nObjectSize);
    if (status.Failed()) return;
    bResult = nObjectSize == nFragmentSize;
  }
  if (!bResult || nFirstBlock == 0) return;

  // The stored run counts as uploaded: its blocks go through the bookkeeping that moves the
  // medium's last written block, as a finished upload's would.
  const DWORD dwBlockSize = pFileSystem->GetBlockSize(nFragmentSize);
  const ULONGLONG nBlocks = dwBlockSize ? cloud::CeilDiv(nFragmentSize, dwBlockSize) : 0;
  ULONGLONG nBegun = 0;
  for (; nBegun < nBlocks && status.Succeeded(); ++nBegun) status = pContainer->BeginBlockUpload(nFirstBlock + nBegun);
  if (status.Failed()) --nBegun;  // the failed one was not recorded
  for (ULONGLONG i = 0; i < nBegun; ++i) {
    if (status.Succeeded())
      status = pContainer->EndBlockUpload(nFirstBlock + i);
    else
      pContainer->FailUploads(status);
  }
}

bool CCloudConnection::OnObjectListed(void*, void* pContext, const char16_t* pszOperation,
                                      const char16_t* pszObjectName, const char* pszError, std::uint32_t,
                                      std::uint64_t nValue, CCloudInterface::TimesGetter pfnTimes,
                                      CCloudInterface::MetadataGetter pfnGetMetadata, CCloudInterface::MetadataSetter,
                                      CCloudInterface::MetadataUploader, void* pItem) {
  auto* pCtx = static_cast<CCloudListObjectsContext*>(pContext);
  if (!pCtx) return true;
  CCloudListObjectsContext& ctx = *pCtx;

  if (pszError) {
    // The listing has ended with this error: nothing more comes.
    {
      CSingleLock lock(&ctx.m_cs, TRUE);
      ctx.m_nContinuation = 0;
      if (ctx.m_status.Succeeded())
        ctx.m_status = CErrorGenMessage(__FILE__, __LINE__, kvcode::StorageCallFailed, CString::FromUtf8(pszError),
                                        CString(pszOperation ? pszOperation : u""),
                                        CString(pszObjectName ? pszObjectName : u""));
      ctx.m_evItem.SetEvent();
    }
    ctx.m_evFinished.SetEvent();
    return false;
  }

  if (pszObjectName) {
    CStatus status = KvCatchAll(__FILE__, __LINE__, [&] {
      return AddListedObject(ctx, CString(pszObjectName), nValue, pfnTimes, pfnGetMetadata, pItem);
    });
    if (status.Failed()) {
      RecordListingFailure(ctx, status);
      LogStatus(status);
    }
    return ctx.m_bStop.load();
  }

  bool bStop;
  {
    CSingleLock lock(&ctx.m_cs, TRUE);
    ctx.m_bDone = true;
    ctx.m_nContinuation = 0;
    ctx.m_evItem.SetEvent();
    bStop = ctx.m_bStop.load();
  }
  ctx.m_evFinished.SetEvent();
  return bStop;
}

CStatus CCloudConnection::OpCartridgeOperation(COperation& op) {
  auto* pCartridge = dynamic_cast<CCartridgeOperation*>(&op);
  const DWORD dwOpcode = pCartridge ? pCartridge->GetOpcode() : 0;
  if (dwOpcode < cloudop::FragmentCheck || dwOpcode > cloudop::ObjectProperty)
    return CObjectConnection::OpCartridgeOperation(op);

  CSingleLock lock(&GetOperationLock(), TRUE);
  const CTraceClock::time_point tStart = CTraceClock::Now();
  CTrace& trace = GetSystem()->GetTrace();
  const CTraceLoggable* pSource = this;

  CCloudContainer* pContainer = ContainerOf(op);
  CVolume* pVolume = pContainer ? pContainer->GetVolume() : nullptr;
  auto* pFileSystem = pVolume ? dynamic_cast<CCloudFileSystem*>(pVolume->GetFileSystem()) : nullptr;
  void* pRequest = pCartridge->GetRequest();
  if (!pFileSystem || !pRequest) {
    CStatus status = CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"cartridge operation"));
    NotifyIdle();
    op.Complete(status);
    return status;
  }
  const DWORD dwStrategy = pFileSystem->GetWriteStrategy();

  // The end trace of a namespace operation: its failure, or how long it took.
  auto traceEnd = [&](const CNamespaceTraces& traces, const CStatus& status) {
    if (status.Failed())
      trace.Write(pSource, traces.dwFailed);
    else
      trace.Write(pSource, traces.dwDone, ULONGLONG(CTraceClock::ToMilliseconds(CTraceClock::Now(), tStart)));
  };

  CStatus status;
  if (dwOpcode == cloudop::FragmentCheck) {
    auto& request = *static_cast<_KV_FRAGMENT_CHECK_REQUEST*>(pRequest);
    pContainer->ThrottleOperations(m_nRequestsPerConnection);
    status = KvCatchAll(__FILE__, __LINE__, [&] {
      CStatus checked;
      CheckFragmentObject(checked, pContainer, request.File, request.FirstBlock, request.Result);
      return checked;
    });
  } else if (dwOpcode == cloudop::ObjectProperty) {
    status = KvCatchAll(__FILE__, __LINE__, [&] {
      return ObjectProperty(*pContainer, *pFileSystem, m_nRequestsPerConnection,
                            *static_cast<_KV_OBJECT_PROPERTY_REQUEST*>(pRequest));
    });
  } else if (dwOpcode <= cloudop::FileSecurity) {
    // A file's objects: serialised with the file's upload, and with operations on its ancestors,
    // through the busy names. A parked operation is not completed; it runs again when the name
    // is let go. A descriptor touches its own file's objects alone, and its file's name is busy
    // meanwhile: descriptors of different files go side by side, outside the operation lock (an
    // archive's workers record the bits of the files they send).
    auto& request = *static_cast<CArchiveFileSystemOperation*>(pRequest);
    CKernelInterface* pKernel = GetSystem()->FindKernelInterface(request.m_nKernelInterface);
    const CString strSource = KernelName(request.AnchoredFileName());
    const bool bRename = dwOpcode == cloudop::FileRename;
    const CString strTarget = bRename ? KernelName(request.AnchoredTargetName()) : CString();
    if (ParkIfBusyOrAncestorBusy(pKernel, strSource, request.m_nGeneration, op) ||
        (bRename && ParkIfBusy(strTarget, op))) {
      NotifyIdle();
      return {};
    }
    const CNamespaceTraces& traces =
        bRename ? kRenameTraces : dwOpcode == cloudop::FileDelete ? kDeleteTraces : kSecurityTraces;
    if (bRename)
      trace.Write(pSource, traces.dwStart, strSource, strTarget);
    else
      trace.Write(pSource, traces.dwStart, strSource);
    AddBusyName(strSource);
    if (bRename) AddBusyName(strTarget);
    pContainer->ThrottleOperations(m_nRequestsPerConnection);
    if (dwOpcode == cloudop::FileSecurity) lock.Unlock();
    status = KvCatchAll(__FILE__, __LINE__, [&]() -> CStatus {
      if (dwOpcode == cloudop::FileSecurity)
        return pContainer->SetObjectSecurity(request.m_nBlockNumber, request.AnchoredFileName(), dwStrategy,
                                             request.m_nGeneration, request.m_nWord,
                                             request.m_nSecurityInformation,
                                             std::span<const BYTE>(request.m_pDescriptor, request.m_cbDescriptor));
      if (bRename) {
        CStatus renamed = pContainer->RenameObjects(pKernel, request, dwStrategy);
        if (renamed.Failed()) return renamed;
      }
      return pContainer->DeleteObjects(request.m_nBlockNumber, request.AnchoredFileName(), dwStrategy,
                                       request.m_nGeneration, request.m_nKeepCount);
    });
    traceEnd(traces, status);
    NotifyIdle();
    ReleaseBusyName(strSource);
    if (bRename) ReleaseBusyName(strTarget);
    op.Complete(status);
    return status;
  } else if (dwOpcode <= cloudop::DirectorySecurity) {
    // A directory's object, and for a rename the one it becomes. A descriptor touches its own
    // directory's object alone: descriptors of different directories go side by side (an archive
    // records a whole tree's folders), outside the operation lock, while their directory's name
    // is busy. A rename, a delete or another descriptor of that directory waits for the name; a
    // rename or a delete holds the lock throughout, so no descriptor starts meanwhile.
    auto& request = *static_cast<CArchiveFileSystemOperation*>(pRequest);
    const CString strName = request.AnchoredFileName();
    const bool bSecurity = dwOpcode == cloudop::DirectorySecurity;
    const bool bRename = dwOpcode == cloudop::DirectoryRename;
    const CString strBusy = strName + u"/";
    if (ParkIfBusy(strBusy, op) || (bRename && ParkIfBusy(request.AnchoredTargetName() + u"/", op))) {
      NotifyIdle();
      return {};
    }
    const CNamespaceTraces& traces =
        bRename ? kRenameTraces : dwOpcode == cloudop::DirectoryDelete ? kDeleteTraces : kSecurityTraces;
    if (bRename)
      trace.Write(pSource, traces.dwStart, strName, request.AnchoredTargetName());
    else
      trace.Write(pSource, traces.dwStart, strName);
    pContainer->ThrottleOperations(m_nRequestsPerConnection);
    if (bSecurity) {
      AddBusyName(strBusy);
      lock.Unlock();
    }
    status = KvCatchAll(__FILE__, __LINE__, [&]() -> CStatus {
      switch (dwOpcode) {
        case cloudop::DirectoryRename:
          return pContainer->RenameDirectoryObjects(request.m_nBlockNumber, strName, request.AnchoredTargetName());
        case cloudop::DirectoryDelete:
          return pContainer->DeleteDirectoryObjects(request.m_nBlockNumber, strName);
        default:
          return pContainer->SetDirectorySecurity(request.m_nBlockNumber, strName, request.m_nSecurityInformation,
                                                  std::span<const BYTE>(request.m_pDescriptor, request.m_cbDescriptor));
      }
    });
    traceEnd(traces, status);
    if (bSecurity) ReleaseBusyName(strBusy);
  } else {
    // The object scan: the listing's callback fills the context on the library's threads while
    // this thread waits for its end.
    auto& ctx = *static_cast<CCloudListObjectsContext*>(pRequest);
    trace.Write(pSource, kTraceObjectScan);
    pContainer->ThrottleOperations(m_nRequestsPerConnection);
    status = pContainer->ListObjectsAsync(ctx.m_strPrefix, 0, true, dwStrategy, this, &CCloudConnection::OnObjectListed,
                                          &ctx);
    if (status.Succeeded()) {
      const DWORD dwWait = WaitForSingleObject(ctx.m_evFinished, INFINITE);
      if (dwWait != WAIT_OBJECT_0 && dwWait != WAIT_TIMEOUT)
        status = CErrorNumber::OsError(__FILE__, __LINE__, GetLastError());
    }
  }

  NotifyIdle();
  lock.Unlock();
  op.Complete(status);
  return status;
}
