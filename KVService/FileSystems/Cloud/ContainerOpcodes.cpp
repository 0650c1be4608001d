// The rules every back-end's connection follows for its own container: the cartridge opcodes that
// probe, create, label and finalise it, the attributes it reads as numbers, the settings of a
// mount, its capacity and its byte-rate hooks.
#include <cstdint>

#include "CloudConnection.h"
#include "CloudContainer.h"
#include "KVService/CartridgeOperation.h"
#include "KVService/Configuration.h"
#include "KVService/Medium.h"
#include "KVService/System.h"
#include "StorageStatus.h"
#include "Win/Coding.h"

namespace {

constexpr DWORD kDefaultRequestsPerConnection = 32;
constexpr DWORD kNotifyMount = 2;

constexpr DWORD kTraceCreatingContainer = 0x400A8;
constexpr DWORD kTraceContainerCreated = 0x400A9;
constexpr DWORD kTraceCreateFailed = 0xC00400A9;

const CString kBlockSizeKey(u"Korvane_BlockSize");
const CString kMaxObjectCountKey(u"Korvane_MaxObjectCount");
const CString kFinalisedKey(u"Korvane_Finalised");

CStatus WrongParameterSize(const char* file, int line) {
  return CErrorGenMessage(file, line, kvcode::BadPropertyRequest);
}

// Opcode ContainerExists: a one-byte flag, set to whether the container exists.
CStatus AnswerExists(CCloudConnection::CContainerControl& control, void* pRequest, DWORD cbRequest) {
  if (cbRequest != 1 || !pRequest) return WrongParameterSize(__FILE__, __LINE__);
  bool bExists = false;
  CStatus status = control.Exists(bExists);
  if (status.Succeeded()) kv::PutU8(static_cast<std::uint8_t*>(pRequest), bExists ? 1 : 0);
  return status;
}

// Opcode Finalise: the volume's last written block (64 bits); the container is marked finalised.
CStatus Finalise(CCloudContainer& container, const void* pRequest, DWORD cbRequest) {
  if (cbRequest != 8 || !pRequest) return WrongParameterSize(__FILE__, __LINE__);
  const ULONGLONG nLastBlock = kv::GetU64(static_cast<const std::uint8_t*>(pRequest));
  container.SetAttribute(CString(CCloudContainer::LastWrittenBlockAttribute), kv::Format(u"%I64u", nLastBlock));
  container.SetAttribute(kFinalisedKey, CString(u"1"));
  return container.UploadAttributes();
}

}  // namespace

bool CCloudConnection::IsContainerOpcode(COperation& op) {
  auto* pCartridge = dynamic_cast<CCartridgeOperation*>(&op);
  if (!pCartridge) return false;
  const DWORD dwOpcode = pCartridge->GetOpcode();
  return dwOpcode == CCartridgeOperation::WriteAttributes ||
         (dwOpcode >= cloudop::ContainerExists && dwOpcode <= cloudop::Finalise);
}

CStatus CCloudConnection::ServeContainerOpcode(COperation& op, CContainerControl* pControl, bool bStoreLabel,
                                               const char16_t* pszWhat) {
  auto& cartridge = dynamic_cast<CCartridgeOperation&>(op);
  const DWORD dwOpcode = cartridge.GetOpcode();
  CSingleLock lock(&GetOperationLock(), TRUE);
  const CTraceClock::time_point tStart = CTraceClock::Now();

  CStatus status;
  if (!pControl) {
    status = CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(pszWhat));
  } else if (dwOpcode == CCartridgeOperation::WriteAttributes) {
    // The object connection writes the medium's label and ends the operation; the two values the
    // container keeps for itself go into its attributes first.
    CCloudContainer& container = pControl->Container();
    container.SetAttribute(kMaxObjectCountKey, kv::Format(u"%u", pControl->GetMaxObjectCount()));
    container.SetAttribute(CString(CCloudContainer::LastWrittenBlockAttribute),
                           kv::Format(u"%I64u", container.GetLastWrittenBlock(cartridge.GetPartition())));
    if (bStoreLabel) status = container.UploadAttributes();
    if (status.Succeeded()) return CObjectConnection::OpCartridgeOperation(op);
  } else if (dwOpcode == cloudop::ContainerExists) {
    status = AnswerExists(*pControl, cartridge.GetRequest(), cartridge.GetRequestLength());
  } else if (dwOpcode == cloudop::CreateContainer) {
    bool bExists = false;
    status = pControl->Exists(bExists);
    if (status.Succeeded() && !bExists) {
      CTrace& trace = GetSystem()->GetTrace();
      const CTraceLoggable* pSource = this;
      trace.Write(pSource, kTraceCreatingContainer, pControl->Container().GetName());
      status = pControl->Create();
      if (status.Failed())
        trace.Write(pSource, kTraceCreateFailed);
      else
        trace.Write(pSource, kTraceContainerCreated,
                    ULONGLONG(CTraceClock::ToMilliseconds(CTraceClock::Now(), tStart)));
    }
  } else {
    status = Finalise(pControl->Container(), cartridge.GetRequest(), cartridge.GetRequestLength());
  }
  NotifyIdle();
  lock.Unlock();
  op.Complete(status);
  return status;
}

CStatus CCloudConnection::ScanAttributeCount(const char* file, int line, const CString& strText,
                                             const char16_t* pszWhat, DWORD& nValue) {
  DWORD nScanned = 0;
  if (strText.Scan(u"%u", &nScanned) < 1)
    return CErrorGenMessage(file, line, cloud::kNotANumber, strText, CString(pszWhat));
  nValue = nScanned;
  return {};
}

CStatus CCloudConnection::MountContainer(COperation& op, const std::function<CStatus(CCloudContainer*)>& prepare,
                                         const CString& strSection, std::atomic<DWORD>& dwUploadRate,
                                         std::atomic<DWORD>& dwDownloadRate) {
  CSingleLock lock(&GetOperationLock(), TRUE);
  CConfiguration& config = GetSystem()->GetConfiguration();
  DWORD nRequests = 0, nUploadRate = 0, nDownloadRate = 0;
  CStatus status = NotifyOperation(kNotifyMount);
  if (status.Succeeded()) status = prepare(ContainerOf(op));
  if (status.Succeeded())
    status = config.GetValue(strSection, CString(u"Requests Per Connection"), nRequests, kDefaultRequestsPerConnection);
  if (status.Succeeded())
    status = config.GetValue(strSection, CString(u"Upload Bytes Per Second"), nUploadRate, dwUploadRate.load());
  if (status.Succeeded())
    status = config.GetValue(strSection, CString(u"Download Bytes Per Second"), nDownloadRate, dwDownloadRate.load());
  if (status.Failed()) {
    NotifyIdle();
    return status;
  }
  m_nRequestsPerConnection = nRequests;
  dwUploadRate.store(nUploadRate);
  dwDownloadRate.store(nDownloadRate);
  return CObjectConnection::OpMount(op);
}

CStatus CCloudConnection::ReadMaxObjectCount(const CCloudContainer& container, const CString& strSection,
                                             const CString& strKey, DWORD& nCount) {
  const CString strText = container.GetAttribute(kMaxObjectCountKey);
  if (strText.IsEmpty()) return GetSystem()->GetConfiguration().GetValue(strSection, strKey, nCount, nCount);
  return ScanAttributeCount(__FILE__, __LINE__, strText, u"max objects", nCount);
}

CStatus CCloudConnection::ReadMountedBlockSize(DWORD& size, bool& bSet) {
  bSet = false;
  auto* pContainer = dynamic_cast<CCloudContainer*>(GetMedium());
  if (!pContainer) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"block size"));
  const CString strText = pContainer->GetAttribute(kBlockSizeKey);
  if (strText.IsEmpty()) return {};
  bSet = true;
  return ScanAttributeCount(__FILE__, __LINE__, strText, u"block size", size);
}

CStatus CCloudConnection::NoCapacity(ULONGLONG& capacity, ULONGLONG* remaining) {
  capacity = 0;
  if (remaining) *remaining = 0;
  return {};
}

void CCloudConnection::ThrottleMountedUploads(DWORD dwRate, ULONGLONG nBytes) {
  if (auto* pContainer = dynamic_cast<CCloudContainer*>(GetMedium())) pContainer->ThrottleUploadBytes(dwRate, nBytes);
}

void CCloudConnection::ThrottleMountedDownloads(DWORD dwRate, ULONGLONG nBytes) {
  if (auto* pContainer = dynamic_cast<CCloudContainer*>(GetMedium()))
    pContainer->ThrottleDownloadBytes(dwRate, nBytes);
}
