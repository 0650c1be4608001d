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
constexpr DWORD kDeleteMedium = 8;

CStatus NotABucket(const char* file, int line, const char16_t* pszWhat) {
  return CErrorGenMessage(file, line, kvcode::WrongState, CString(pszWhat));
}

// The bucket side of the framework's container opcodes.
class CBucketControl : public CCloudConnection::CContainerControl {
 public:
  explicit CBucketControl(CS3Bucket& bucket) : m_bucket(bucket) {}
  CCloudContainer& Container() override { return m_bucket; }
  CStatus Exists(bool& bExists) override { return m_bucket.Exists(bExists); }
  CStatus Create() override { return m_bucket.CreateBucket(); }
  DWORD GetMaxObjectCount() const override { return m_bucket.GetMaxObjectCount(); }

 private:
  CS3Bucket& m_bucket;
};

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
  return status;
}

CStatus CPailLink::OpMount(COperation& op) {
  return MountContainer(
      op,
      [this](CCloudContainer* pMedium) -> CStatus {
        auto* pBucket = dynamic_cast<CS3Bucket*>(pMedium);
        return pBucket ? PrepareMount(*pBucket) : NotABucket(__FILE__, __LINE__, u"mount");
      },
      kSection, m_dwUploadRate, m_dwDownloadRate);
}

CStatus CPailLink::OpCartridgeOperation(COperation& op) {
  if (!IsContainerOpcode(op)) return CCloudConnection::OpCartridgeOperation(op);
  // The format state that precedes opcode 6 stores the bucket's attributes itself.
  auto* pBucket = dynamic_cast<CS3Bucket*>(ContainerOf(op));
  if (!pBucket) return ServeContainerOpcode(op, nullptr, false, u"cartridge operation");
  CBucketControl control(*pBucket);
  return ServeContainerOpcode(op, &control, false, u"cartridge operation");
}

CStatus CPailLink::InitialiseDeviceIdentity() { return FillDeviceIdentity(); }

CStatus CPailLink::GetMediumParameters(CMedium* medium) {
  CStatus status = CObjectConnection::GetMediumParameters(medium);
  if (status.Failed()) return status;
  auto* pBucket = dynamic_cast<CS3Bucket*>(medium);
  if (!pBucket) return NotABucket(__FILE__, __LINE__, u"medium parameters");

  DWORD nCount = CS3Bucket::DefaultMaxObjectCount;
  status = ReadMaxObjectCount(*pBucket, kSection, CString(u"Bucket Object Count"), nCount);
  if (status.Succeeded()) pBucket->SetMaxObjectCount(nCount);
  return status;
}

void CPailLink::ThrottleUploadRate(ULONGLONG nBytes, ULONGLONG, void*) {
  ThrottleMountedUploads(m_dwUploadRate.load(), nBytes);
}

void CPailLink::ThrottleDownloadRate(ULONGLONG nDownloaded, ULONGLONG, void*) {
  ThrottleMountedDownloads(m_dwDownloadRate.load(), nDownloaded);
}

CStatus CPailLink::GetMediumBlockSize(DWORD& size) {
  bool bSet = false;
  CStatus status = ReadMountedBlockSize(size, bSet);
  if (status.Failed() || bSet) return status;
  return CCloudConnection::MediumBlockSize(size);
}

CStatus CPailLink::MediumBlockSize(DWORD& size) { return GetMediumBlockSize(size); }

CStatus CPailLink::GetMediumCapacity(ULONGLONG& capacity, ULONGLONG* remaining) {
  return NoCapacity(capacity, remaining);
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
