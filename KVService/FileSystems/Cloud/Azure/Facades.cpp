// The facades' own bodies. They run only on a facade made outside the library, which holds a
// placeholder and no implementation; the implementations override every operation.
#include <stdexcept>

#include "BlobGate.h"

namespace {

// Ends each operation of the account, container and blob facades in a std::logic_error, and holds
// the out-of-line bodies of their constructors, destructors and assignments. Those special members
// do real work: through Interface they create, share or release the one counted representation
// behind a facade. An operation reaches its body here only when no implementation overrides it,
// and it throws before touching arguments or state. Because the helper is marked noreturn, bodies
// with a return type need no return statement.
[[noreturn]] void NoImplementation() { throw std::logic_error("the object has no implementation"); }

}  // namespace

using Blob = CStorageAccount::CBlockBlob;
using Container = CStorageAccount::CBlobContainer;
using Append = CStorageAccount::CAppendBlob;

// Interface allocates the placeholder without throwing, so when memory runs out the facade simply
// holds a null representation.
CStorageAccount::CStorageAccount() = default;
CStorageAccount::CStorageAccount(const CStorageAccount& other) = default;
// The moved-from facade is left with a null representation. It can still be destroyed or assigned
// to, but Implementation::My throws on it.
CStorageAccount::CStorageAccount(CStorageAccount&& other) noexcept = default;
CStorageAccount::~CStorageAccount() = default;
void CStorageAccount::Initialise() { NoImplementation(); }
refcnt_ptr<Container> CStorageAccount::CreateBlobContainer() { NoImplementation(); }
refcnt_ptr<CCloudList<CString>> CStorageAccount::ListContainers() const { NoImplementation(); }
CString CStorageAccount::GetAccountName() const { NoImplementation(); }
std::string CStorageAccount::GetLogName() const { NoImplementation(); }

Container::CBlobContainer() = default;
// The copy shares the other facade's representation and adds one to its count, so both see the
// same state afterwards.
Container::CBlobContainer(const CBlobContainer& other) = default;
Container::CBlobContainer(CBlobContainer&& other) noexcept = default;
Container::~CBlobContainer() = default;
void Container::Initialise(const CString&) { NoImplementation(); }
bool Container::Exists() { NoImplementation(); }
bool Container::CreateIfNotExists() { NoImplementation(); }
void Container::DownloadAttributes() { NoImplementation(); }
std::uint64_t Container::LastModified() const { NoImplementation(); }
std::vector<CString> Container::ListAttributes() const { NoImplementation(); }
CString Container::GetAttribute(const CString&) const { NoImplementation(); }
bool Container::SetAttribute(const CString&, const CString&) { NoImplementation(); }
void Container::UploadMetadata() { NoImplementation(); }
refcnt_ptr<Blob> Container::CreateBlockBlob() { NoImplementation(); }
refcnt_ptr<Append> Container::CreateAppendBlob() { NoImplementation(); }
void Container::ThrottleUploads(std::uint64_t) { NoImplementation(); }
void Container::ThrottleUploadBytes(std::uint32_t, std::uint64_t) { NoImplementation(); }
void Container::ThrottleDownloads(std::uint64_t) { NoImplementation(); }
void Container::ThrottleDownloadBytes(std::uint32_t, std::uint64_t) { NoImplementation(); }
void Container::ThrottleOperations(std::uint64_t) { NoImplementation(); }
// The exception leaves on the caller's own thread; the callback is not called, so a caller waiting
// for it must handle the throw.
void Container::ListBlobsAsync(const CString&, std::uint32_t, bool, std::uint32_t, void*, CCloudInterface::ListCallback,
                               void*) {
  NoImplementation();
}
void Container::DeleteBlobSync(const CString&) { NoImplementation(); }
// As with the listing, the failure comes as an exception and not through the completion callback.
void Container::DeleteBlobAsync(const CString&, void*, CCloudInterface::CompletionCallback, void*) {
  NoImplementation();
}
void Container::DeleteContainer() { NoImplementation(); }

Blob::CBlockBlob() = default;
Blob::CBlockBlob(const CBlockBlob& other) = default;
Blob::~CBlockBlob() = default;
// Only the representation moves. Interface releases the one held here, takes the other's and
// leaves that null; moving a facade onto itself changes nothing.
Blob& Blob::operator=(CBlockBlob&& other) {
  Interface::operator=(std::move(other));
  return *this;
}
// Afterwards both blobs refer to one representation, so this is sharing and not a deep copy; the
// previous one is deleted if this was its last reference.
Blob& Blob::operator=(const CBlockBlob& other) {
  Interface::operator=(other);
  return *this;
}
void Blob::Initialise(const CString&) { NoImplementation(); }
bool Blob::Exists() { NoImplementation(); }
void Blob::DownloadAttributes() { NoImplementation(); }
CString Blob::GetName() const { NoImplementation(); }
std::uint64_t Blob::GetSize() const { NoImplementation(); }
CString Blob::GetEtag() const { NoImplementation(); }
CString Blob::GetAttribute(const CString&) const { NoImplementation(); }
bool Blob::SetAttribute(const CString&, const CString&) { NoImplementation(); }
void Blob::UploadMetadata() { NoImplementation(); }
std::vector<std::uint8_t> Blob::Read() { NoImplementation(); }
void Blob::Write(const void*, std::uint32_t) { NoImplementation(); }
void Blob::Delete() { NoImplementation(); }
// Throws at once, before any copy is started and without calling the copy callback.
void Blob::StartCopy(const CString&, std::uint32_t, void*, CCloudInterface::CopyCallback, void*) {
  NoImplementation();
}
refcnt_ptr<Blob::CCopyState> Blob::CreateCopyState() { NoImplementation(); }
refcnt_ptr<CCloudInterface::CObjectReader> Blob::CreateBlockReader() { NoImplementation(); }
refcnt_ptr<CCloudInterface::CObjectWriter> Blob::CreateBlockWriter() { NoImplementation(); }
refcnt_ptr<CCloudList<Blob::CBlockListItem>> Blob::DownloadBlockList() const { NoImplementation(); }
VARIANT Blob::GetProperty(const CString&) const { NoImplementation(); }
void Blob::SetProperty(const CString&, VARIANT&) { NoImplementation(); }
void Blob::DownloadAttributesAndBeginning(std::uint32_t) { NoImplementation(); }

Blob::CCopyState::CCopyState() = default;
Blob::CCopyState::~CCopyState() = default;

Blob::CBlockListItem::CBlockListItem() = default;
Blob::CBlockListItem::CBlockListItem(const CBlockListItem& other) = default;
// Moving hands over the counted reference without touching the count, which is why it can be
// noexcept.
Blob::CBlockListItem::CBlockListItem(CBlockListItem&& other) noexcept = default;
Blob::CBlockListItem::~CBlockListItem() = default;

Append::CAppendBlob() = default;
Append::~CAppendBlob() = default;
// The same rule as for block blobs: the reference changes hands and the source is left without a
// representation.
Append& Append::operator=(CAppendBlob&& other) {
  Interface::operator=(std::move(other));
  return *this;
}
Append& Append::operator=(const CAppendBlob& other) {
  Interface::operator=(other);
  return *this;
}
void Append::Initialise(const CString&) { NoImplementation(); }
std::uint64_t Append::GetSize() { NoImplementation(); }
std::vector<std::uint8_t> Append::Read(std::uint64_t, std::uint64_t) { NoImplementation(); }
