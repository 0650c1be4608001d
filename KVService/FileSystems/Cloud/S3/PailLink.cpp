#include "PailLink.h"

#include <string>

#include "CloudContainer.h"
#include "KVService/CartridgeOperation.h"
#include "KVService/Configuration.h"
#include "KVService/Medium.h"
#include "KVService/System.h"
#include "S3Bucket.h"
#include "StorageStatus.h"
#include "Win/Coding.h"

namespace {

const CString kSection(u"PailCore");
constexpr DWORD kDefaultBlockSize = 0x6400000;
constexpr DWORD kDefaultRequestsPerConnection = 32;
constexpr DWORD kNotifyMount = 2;
constexpr DWORD kDeleteMedium = 8;

constexpr DWORD kTraceCreatingBucket = 0x400A8;
constexpr DWORD kTraceBucketCreated = 0x400A9;
constexpr DWORD kTraceCreateFailed = 0xC00400A9;

const CString kBlockSizeKey(u"Korvane_BlockSize");
const CString kMaxObjectCountKey(u"Korvane_MaxObjectCount");
const CString kLastWrittenBlockKey(u"Korvane_LastWrittenBlock");
const CString kFinalisedKey(u"Korvane_Finalised");

CStatus NotABucket(const char* file, int line, const char16_t* pszWhat) {
  return CErrorGenMessage(file, line, kvcode::WrongState, CString(pszWhat));
}

// An attribute that holds a 32-bit count ("%u"); what it is goes into the failure.
CStatus ScanCount(const char* file, int line, const CString& strText, const char16_t* pszWhat, DWORD& nValue) {
  DWORD nScanned = 0;
  if (strText.Scan(u"%u", &nScanned) < 1)
    return CErrorGenMessage(file, line, cloud::kNotANumber, strText, CString(pszWhat));
  nValue = nScanned;
  return {};
}

}  // namespace

CPailLink::CPailLink(CSystem* pSystem, BYTE deviceNumber, const refcnt_ptr<CAWSEndpoint>& pEndpoint)
    : CCloudConnection(pSystem, deviceNumber), m_pEndpoint(pEndpoint) {}

// A reader may still be finishing a read on its own thread: it must find the whole connection.
CPailLink::~CPailLink() { AwaitReaders(); }

CString CPailLink::GetTypeName() { return CString(TypeName); }

CStatus CPailLink::GetDefaultBlockSize(DWORD& size) {
  return GetSystem()->GetConfiguration().GetValue(kSection, CString(u"Default Block Size"), size, kDefaultBlockSize);
}

CStatus CPailLink::GetDefaultBlockSize(CMedium*, DWORD& size) { return GetDefaultBlockSize(size); }

bool CPailLink::LBPEnabledByDefault() { return true; }

CString CPailLink::GetTraceName() const {
  std::string strName;
  m_pEndpoint->GetTraceName(strName);
  return CString::FromUtf8(strName);
}

CStatus CPailLink::PrepareMount(CS3Bucket& bucket) {
  refcnt_ptr<CAWSEndpoint::CBucket> pHandle;
  CStatus status = KvCatchAll(__FILE__, __LINE__, [&]() -> CStatus {
    m_pEndpoint->NewBucket(pHandle);
    if (!pHandle) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CAWSEndpoint::CBucket));
    CString strSuffix;
    m_pEndpoint->GetNameSuffix(strSuffix);
    pHandle->Bind(bucket.GetIdentity().GetText(), strSuffix);
    return {};
  });
  if (status.Failed()) return status;
  bucket.Attach(pHandle);

  // A bucket that is not there yet has neither uploads nor attributes; formatting creates it.
  bool bExists = false;
  status = bucket.Exists(bExists);
  if (status.Succeeded() && bExists) status = bucket.ListMultipartUploads();
  if (status.Succeeded() && bExists) status = bucket.DownloadAttributes();
  if (status.Failed()) return status;

  CConfiguration& config = GetSystem()->GetConfiguration();
  DWORD nValue = 0;
  status = config.GetValue(kSection, CString(u"Requests Per Connection"), nValue, kDefaultRequestsPerConnection);
  if (status.Failed()) return status;
  m_nRequestsPerConnection = nValue;
  status = config.GetValue(kSection, CString(u"Upload Bytes Per Second"), nValue, m_dwUploadRate.load());
  if (status.Failed()) return status;
  m_dwUploadRate.store(nValue);
  status = config.GetValue(kSection, CString(u"Download Bytes Per Second"), nValue, m_dwDownloadRate.load());
  if (status.Failed()) return status;
  m_dwDownloadRate.store(nValue);
  return {};
}

CStatus CPailLink::OpMount(COperation& op) {
  CSingleLock lock(&GetOperationLock(), TRUE);
  CStatus status = NotifyOperation(kNotifyMount);
  if (status.Succeeded()) {
    auto* pBucket = dynamic_cast<CS3Bucket*>(ContainerOf(op));
    status = pBucket ? PrepareMount(*pBucket) : NotABucket(__FILE__, __LINE__, u"mount");
  }
  if (status.Failed()) {
    NotifyIdle();
    return status;
  }
  return CObjectConnection::OpMount(op);
}

CStatus CPailLink::BucketExists(CS3Bucket& bucket, void* pRequest, DWORD cbRequest) {
  if (cbRequest != 1 || !pRequest) return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadPropertyRequest);
  bool bExists = false;
  CStatus status = bucket.Exists(bExists);
  if (status.Succeeded()) kv::PutU8(static_cast<std::uint8_t*>(pRequest), bExists ? 1 : 0);
  return status;
}

CStatus CPailLink::CreateMissingBucket(CS3Bucket& bucket, CTraceClock::time_point tStart) {
  bool bExists = false;
  CStatus status = bucket.Exists(bExists);
  if (status.Failed() || bExists) return status;
  CTrace& trace = GetSystem()->GetTrace();
  const CTraceLoggable* pSource = this;
  trace.Write(pSource, kTraceCreatingBucket, bucket.GetName());
  status = bucket.CreateBucket();
  if (status.Failed())
    trace.Write(pSource, kTraceCreateFailed);
  else
    trace.Write(pSource, kTraceBucketCreated, ULONGLONG(CTraceClock::ToMilliseconds(CTraceClock::Now(), tStart)));
  return status;
}

CStatus CPailLink::FinaliseBucket(CS3Bucket& bucket, const void* pRequest, DWORD cbRequest) {
  if (cbRequest != 8 || !pRequest) return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadPropertyRequest);
  const ULONGLONG nLastBlock = kv::GetU64(static_cast<const std::uint8_t*>(pRequest));
  bucket.SetAttribute(kLastWrittenBlockKey, kv::Format(u"%I64u", nLastBlock));
  bucket.SetAttribute(kFinalisedKey, CString(u"1"));
  return bucket.UploadAttributes();
}

CStatus CPailLink::OpCartridgeOperation(COperation& op) {
  auto* pCartridge = dynamic_cast<CCartridgeOperation*>(&op);
  const DWORD dwOpcode = pCartridge ? pCartridge->GetOpcode() : 0;
  if (dwOpcode != CCartridgeOperation::WriteAttributes &&
      (dwOpcode < cloudop::ContainerExists || dwOpcode > cloudop::Finalise))
    return CCloudConnection::OpCartridgeOperation(op);

  CSingleLock lock(&GetOperationLock(), TRUE);
  const CTraceClock::time_point tStart = CTraceClock::Now();
  auto* pBucket = dynamic_cast<CS3Bucket*>(pCartridge->GetMedium());

  CStatus status;
  if (!pBucket) {
    status = NotABucket(__FILE__, __LINE__, u"cartridge operation");
  } else if (dwOpcode == CCartridgeOperation::WriteAttributes) {
    // The object connection writes the medium's attributes and ends the operation; the two the
    // bucket keeps for itself go into its attribute cache first.
    pBucket->SetAttribute(kMaxObjectCountKey, kv::Format(u"%u", pBucket->GetMaxObjectCount()));
    pBucket->SetAttribute(kLastWrittenBlockKey,
                          kv::Format(u"%I64u", pBucket->GetLastWrittenBlock(pCartridge->GetPartition())));
    return CObjectConnection::OpCartridgeOperation(op);
  } else if (dwOpcode == cloudop::ContainerExists) {
    status = BucketExists(*pBucket, pCartridge->GetRequest(), pCartridge->GetRequestLength());
  } else if (dwOpcode == cloudop::CreateContainer) {
    status = CreateMissingBucket(*pBucket, tStart);
  } else {
    status = FinaliseBucket(*pBucket, pCartridge->GetRequest(), pCartridge->GetRequestLength());
  }
  NotifyIdle();
  lock.Unlock();
  op.Complete(status);
  return status;
}

CStatus CPailLink::InitialiseDeviceIdentity() { return FillDeviceIdentity(); }

CStatus CPailLink::GetMediumParameters(CMedium* medium) {
  CStatus status = CObjectConnection::GetMediumParameters(medium);
  if (status.Failed()) return status;
  auto* pBucket = dynamic_cast<CS3Bucket*>(medium);
  if (!pBucket) return NotABucket(__FILE__, __LINE__, u"medium parameters");

  DWORD nCount = CS3Bucket::DefaultMaxObjectCount;
  const CString strText = pBucket->GetAttribute(kMaxObjectCountKey);
  if (strText.IsEmpty())
    status = GetSystem()->GetConfiguration().GetValue(kSection, CString(u"Bucket Object Count"), nCount, nCount);
  else
    status = ScanCount(__FILE__, __LINE__, strText, u"max objects", nCount);
  if (status.Succeeded()) pBucket->SetMaxObjectCount(nCount);
  return status;
}

void CPailLink::ThrottleUploadRate(ULONGLONG nBytes, ULONGLONG, void*) {
  if (auto* pContainer = dynamic_cast<CCloudContainer*>(GetMedium()))
    pContainer->ThrottleUploadBytes(m_dwUploadRate.load(), nBytes);
}

void CPailLink::ThrottleDownloadRate(ULONGLONG nDownloaded, ULONGLONG, void*) {
  if (auto* pContainer = dynamic_cast<CCloudContainer*>(GetMedium()))
    pContainer->ThrottleDownloadBytes(m_dwDownloadRate.load(), nDownloaded);
}

CStatus CPailLink::GetMediumBlockSize(DWORD& size) {
  auto* pContainer = dynamic_cast<CCloudContainer*>(GetMountedMedium());
  if (!pContainer) return NotABucket(__FILE__, __LINE__, u"block size");
  const CString strText = pContainer->GetAttribute(kBlockSizeKey);
  if (strText.IsEmpty()) return CCloudConnection::MediumBlockSize(size);
  return ScanCount(__FILE__, __LINE__, strText, u"block size", size);
}

CStatus CPailLink::MediumBlockSize(DWORD& size) { return GetMediumBlockSize(size); }

CStatus CPailLink::GetMediumCapacity(ULONGLONG& capacity, ULONGLONG* remaining) {
  capacity = 0;
  if (remaining) *remaining = 0;
  return {};
}

CString CPailLink::GetFileSystemTypeName() {
  CString strName;
  m_pEndpoint->GetTypeName(strName);
  return strName;
}

CStatus CPailLink::MediumOperation(CMedium* medium, DWORD code) {
  if (code != kDeleteMedium) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, kv::Format(u"%d", code));
  auto* pBucket = dynamic_cast<CS3Bucket*>(medium);
  if (!pBucket) return NotABucket(__FILE__, __LINE__, u"delete bucket");
  return pBucket->DeleteBucket();
}

CMedium* CPailLink::GetMountedMedium() { return GetMedium(); }
