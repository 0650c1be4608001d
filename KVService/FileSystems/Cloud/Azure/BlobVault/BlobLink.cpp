/*
 * Connects the framework's cloud connection to the blob containers of one storage account. A mount
 * gives the container a new handle from the account and then loads its attributes, and later
 * container work goes through that handle. Container opcodes reach the container through a small
 * adapter, while other cartridge operations stay with the base class. Block size, object limit and
 * transfer rates start from the BLOBVAULT section, and the rate members connect the mount with the
 * throttle calls.
 */
#include "BlobLink.h"

#include <string>

#include "AzureBlobContainer.h"
#include "BlobVaultStatus.h"
#include "KVService/Configuration.h"
#include "KVService/Medium.h"
#include "KVService/System.h"
#include "Win/Coding.h"

namespace {

const CString kSection(u"BLOBVAULT");
// The same number as CAzureFileSystem::DefaultBlockSize but a separate constant, so changing one
// leaves the other as it was.
constexpr DWORD kDefaultBlockSize = 0x6400000;

// The caller passes its own file and line, so the status points at the cast that failed and not at
// this helper.
CStatus NotAContainer(const char* file, int line, const char16_t* pszWhat) {
  return CErrorGenMessage(file, line, kvcode::WrongState, CString(pszWhat));
}

// The container side of the framework's container opcodes.
class CBlobContainerControl : public CCloudConnection::CContainerControl {
 public:
  explicit CBlobContainerControl(CAzureBlobContainer& container) : m_container(container) {}
  CCloudContainer& Container() override { return m_container; }
  CStatus Exists(bool& bExists) override { return m_container.Exists(bExists); }
  // Whether the container was newly made is dropped here; the caller learns only the status.
  CStatus Create() override {
    bool bCreated = false;
    return m_container.CreateIfNotExists(bCreated);
  }
  DWORD GetMaxObjectCount() const override { return m_container.GetMaxObjectCount(); }

 private:
  // Held by reference, so the control must not outlive the container.
  CAzureBlobContainer& m_container;
};

// A fresh handle of the account's, named after the medium's identity, becomes the container's.
CStatus AttachHandle(CStorageAccount& account, CAzureBlobContainer& container) {
  const CString strName = container.GetIdentity().GetText();
  refcnt_ptr<CStorageAccount::CBlobContainer> pHandle;
  CStatus status = blobvault::Guarded(__FILE__, __LINE__, u"create blob container", strName, [&] {
    pHandle = account.CreateBlobContainer();
    // A null handle skips this call and is reported as a memory error after the guarded block.
    if (pHandle) pHandle->Initialise(strName);
  });
  if (status.Failed()) return status;
  if (!pHandle) return CErrorGenMemory(__FILE__, __LINE__, sizeof(CStorageAccount::CBlobContainer));
  // Reached only with a named handle, so a failure above leaves the container with whatever handle
  // it had before.
  container.Attach(pHandle);
  return {};
}

}  // namespace

CBlobLink::CBlobLink(CSystem* pSystem, BYTE deviceNumber, const refcnt_ptr<CStorageAccount>& pAccount)
    : CCloudConnection(pSystem, deviceNumber), m_pAccount(pAccount) {}

// A reader may still be finishing a read on its own thread: it must find the whole connection.
CBlobLink::~CBlobLink() { AwaitReaders(); }

CString CBlobLink::GetTypeName() { return CString(TypeName); }

CStatus CBlobLink::GetDefaultBlockSize(DWORD& size) {
  return GetSystem()->GetConfiguration().GetValue(kSection, CString(u"Default Block Size"), size, kDefaultBlockSize);
}

// The medium is ignored: the default is the same for every medium of the connection.
CStatus CBlobLink::GetDefaultBlockSize(CMedium*, DWORD& size) { return GetDefaultBlockSize(size); }

bool CBlobLink::LBPEnabledByDefault() { return true; }

CString CBlobLink::GetTraceName() const { return CString::FromUtf8(m_pAccount->GetLogName()); }

CStatus CBlobLink::OpMount(COperation& op) {
  return MountContainer(
      op,
      [this](CCloudContainer* pMedium) -> CStatus {
        // The cast also yields null for a null medium, so both cases end in WrongState before any
        // handle is made.
        auto* pContainer = dynamic_cast<CAzureBlobContainer*>(pMedium);
        if (!pContainer) return NotAContainer(__FILE__, __LINE__, u"mount");
        CStatus status = AttachHandle(*m_pAccount, *pContainer);
        // The answer does not matter here: asking loads the container's attributes, which the
        // recognition of the volume reads right after the mount. A container that is not there
        // yet has none; formatting makes it.
        bool bExists = false;
        if (status.Succeeded()) status = pContainer->Exists(bExists);
        return status;
      },
      kSection, m_dwUploadRate, m_dwDownloadRate);
}

CStatus CBlobLink::OpCartridgeOperation(COperation& op) {
  if (!IsContainerOpcode(op)) return CCloudConnection::OpCartridgeOperation(op);
  auto* pContainer = dynamic_cast<CAzureBlobContainer*>(ContainerOf(op));
  // With no blob container the control is null, and the framework's routine decides how to answer
  // the opcode.
  if (!pContainer) return ServeContainerOpcode(op, nullptr, true, u"cartridge operation");
  CBlobContainerControl control(*pContainer);
  return ServeContainerOpcode(op, &control, true, u"cartridge operation");
}

CStatus CBlobLink::InitialiseDeviceIdentity() { return FillDeviceIdentity(); }

CStatus CBlobLink::GetMediumParameters(CMedium* medium) {
  CStatus status = CObjectConnection::GetMediumParameters(medium);
  if (status.Failed()) return status;
  auto* pContainer = dynamic_cast<CAzureBlobContainer*>(medium);
  if (!pContainer) return NotAContainer(__FILE__, __LINE__, u"medium parameters");
  DWORD nCount = CAzureBlobContainer::DefaultMaxObjectCount;
  status = ReadMaxObjectCount(*pContainer, kSection, CString(u"Container Object Count"), nCount);
  // Set only after a successful read, so a failed one leaves the container's earlier limit in
  // place.
  if (status.Succeeded()) pContainer->SetMaxObjectCount(nCount);
  return status;
}

// The rate is loaded anew on each call, so a changed rate applies from the next call on.
void CBlobLink::ThrottleUploadRate(ULONGLONG nBytes, ULONGLONG, void*) {
  ThrottleMountedUploads(m_dwUploadRate.load(), nBytes);
}

void CBlobLink::ThrottleDownloadRate(ULONGLONG nDownloaded, ULONGLONG, void*) {
  ThrottleMountedDownloads(m_dwDownloadRate.load(), nDownloaded);
}

// The mounted medium's own block size wins. With bSet false the configured default is used, which
// is 0x6400000 when the section has no "Default Block Size"; a failed read is returned without
// falling back.
CStatus CBlobLink::GetMediumBlockSize(DWORD& size) {
  bool bSet = false;
  CStatus status = ReadMountedBlockSize(size, bSet);
  if (status.Failed() || bSet) return status;
  return GetDefaultBlockSize(size);
}

CStatus CBlobLink::MediumBlockSize(DWORD& size) { return GetMediumBlockSize(size); }

CStatus CBlobLink::GetMediumCapacity(ULONGLONG& capacity, ULONGLONG* remaining) {
  return NoCapacity(capacity, remaining);
}

// Deleting the container is the one operation accepted. Any other code is refused before the
// medium is looked at, with the code in decimal as the insert.
CStatus CBlobLink::MediumOperation(CMedium* medium, DWORD code) {
  if (code != MediumDeleteContainer)
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, kv::Format(u"%d", code));
  auto* pContainer = dynamic_cast<CAzureBlobContainer*>(medium);
  if (!pContainer) return NotAContainer(__FILE__, __LINE__, u"delete container");
  return pContainer->DeleteContainer();
}

CMedium* CBlobLink::GetMountedMedium() { return GetMedium(); }
