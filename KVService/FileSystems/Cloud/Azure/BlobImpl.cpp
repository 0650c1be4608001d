// Block and append blobs: cached properties and metadata, whole-blob reads and writes,
// server-side copies and their state, the committed block list and the storage tier.
#include "BlobImpl.h"

#include <stdexcept>

#include "Lists.h"
#include "Win/Crypto.h"

namespace blobgate {

namespace {

// Storage calls obtain the name through here, so a blob whose Initialise has not run, or ran with
// an empty name, throws before a request is made.
const std::string& BoundName(const CBlobRep& rep) {
  if (rep.utf8Name.empty()) throw std::logic_error("the blob has no name");
  return rep.utf8Name;
}

// The cache describes one blob, so a new name empties it; otherwise the getters would go on
// answering for the previous blob. Copies of the facade share this representation and are renamed
// with it.
void Bind(CBlobRep& rep, const CString& name) {
  rep.name = name;
  rep.utf8Name = name.ToUtf8();
  rep.properties = azstore::Properties();
  rep.metadata.clear();
  rep.beginning.reset();
}

// Properties (tier and copy state included) and metadata from the service into the cache; false
// when the blob does not exist, which leaves the cache as it was.
bool Fetch(azstore::BlobClient& client, const std::string& container, CBlobRep& rep) {
  azstore::Properties properties;
  azstore::Metadata metadata;
  // Filled into locals first: an exception from the client, like a false answer, then leaves no
  // half-replaced cache.
  if (!client.GetBlobProperties(container, BoundName(rep), &properties, &metadata)) return false;
  rep.properties = std::move(properties);
  rep.metadata = std::move(metadata);
  // Bytes read before may belong to an older content than the properties now loaded.
  rep.beginning.reset();
  return true;
}

// Gives callers the same exception type and status a 404 from the service would carry, so a
// missing blob looks alike whichever call notices it.
[[noreturn]] void BlobNotFound() {
  throw azstore::StorageError(404, "BlobNotFound", "The specified blob does not exist.");
}

bool EqualsNoCase(const std::string& a, const char* b) {
  return CString(a).CompareNoCase(CString(b)) == 0;
}

}  // namespace

const char16_t* StorageTierText(const azstore::Properties& properties) {
  // The archive status is looked at before the tier, because a blob being rehydrated still reports
  // Archive as its tier: "rehydrate-pending-to-hot" with "Archive" answers "rehydrating to hot",
  // not "archive". An empty or unlisted tier falls through to "unknown".
  if (EqualsNoCase(properties.archiveStatus, "rehydrate-pending-to-hot")) return u"rehydrating to hot";
  if (EqualsNoCase(properties.archiveStatus, "rehydrate-pending-to-cool")) return u"rehydrating to cool";
  if (EqualsNoCase(properties.accessTier, "Hot")) return u"hot";
  if (EqualsNoCase(properties.accessTier, "Cool")) return u"cool";
  if (EqualsNoCase(properties.accessTier, "Archive")) return u"archive";
  return u"unknown";
}

void ParseStorageTier(const CString& text, std::string& tier, std::string& priority) {
  CString pieces[2];
  int found = 0;
  // Takes at most two pieces; Tokenize sets start below zero when nothing is left. "cool,High"
  // gives "cool" and "High", while "hot" leaves the second piece, and so the priority, empty. A
  // third piece is ignored.
  for (int start = 0; found < 2;) {
    CString piece = text.Tokenize(u",", start);
    if (start < 0) break;
    pieces[found++] = piece;
  }
  static const char* const kTiers[] = {"Hot", "Cool", "Archive"};
  tier.clear();
  // The match ignores case but the table's spelling is what is kept, so "cool" comes back as
  // "Cool". The priority is passed on unchecked.
  for (const char* t : kTiers)
    if (pieces[0].CompareNoCase(CString(t)) == 0) tier = t;
  if (tier.empty()) throw std::invalid_argument("invalid property value");
  priority = pieces[1].ToUtf8();
}

std::uint64_t DecodeBlockNumber(const std::string& blockId) {
  std::vector<std::uint8_t> bytes;
  if (!kv::Base64Decode(blockId, bytes) || bytes.size() != 8) throw std::invalid_argument("invalid block number");
  std::uint64_t number = 0;
  // The lowest byte comes first, so the loop starts at the highest. "BQEAAAAAAAA=" decodes to 05
  // 01 and six zeros: the zeros leave 0, then 1, then 1 * 256 + 5 = 261.
  for (int i = 7; i >= 0; --i) number = number << 8 | bytes[std::size_t(i)];
  return number;
}

// --- block blobs ---------------------------------------------------------------------------------

CBlockBlobImpl::CBlockBlobImpl(const CBlobContainerImpl& container) : CBlobContainerImpl(container) {
  // The object contains two facades, the blob's and the container's, each with its own m_rep; the
  // cast selects the one that gets the blob representation.
  BlobImpl::InternalConstructor(static_cast<CStorageAccount::CBlockBlob&>(*this));
}

// Shares both representations with the original instead of installing new ones. StartCopy and
// Target rely on this: what their copy reads or changes in the cache is what the original facade
// sees.
CBlockBlobImpl::CBlockBlobImpl(const CBlockBlobImpl& other)
    : CStorageAccount::CBlockBlob(other), BlobImpl(), CBlobContainerImpl(other) {}

CBlockBlobImpl::~CBlockBlobImpl() = default;

const std::string& CBlockBlobImpl::BlobName() const { return BoundName(Blob()); }

void CBlockBlobImpl::Initialise(const CString& name) { Bind(Blob(), name); }

bool CBlockBlobImpl::Exists() { return Fetch(Client(), ContainerName(), Blob()); }

void CBlockBlobImpl::DownloadAttributes() {
  if (!Fetch(Client(), ContainerName(), Blob())) BlobNotFound();
}

CString CBlockBlobImpl::GetName() const { return Blob().name; }
// Like the other getters here, answers from the cache without a request; the value is as old as
// the last fetch or Write.
std::uint64_t CBlockBlobImpl::GetSize() const { return Blob().properties.contentLength; }
CString CBlockBlobImpl::GetEtag() const { return CString(Blob().properties.etag); }
CString CBlockBlobImpl::GetAttribute(const CString& name) const { return MetadataItem(Blob().metadata, name); }
// The change reaches the service with the next UploadMetadata, Write or StartCopy, each of which
// sends the cached metadata. A fetch before that replaces it.
bool CBlockBlobImpl::SetAttribute(const CString& name, const CString& value) {
  return SetMetadataItem(Blob().metadata, name, value);
}

void CBlockBlobImpl::UploadMetadata() { Client().SetBlobMetadata(ContainerName(), BlobName(), Blob().metadata); }

std::vector<std::uint8_t> CBlockBlobImpl::Read() {
  // No out-parameters are passed, so the cached properties and metadata stay as they were, and the
  // held beginning is not consulted.
  return Client().Read(ContainerName(), BlobName(), ~std::uint64_t(0), 0);
}

void CBlockBlobImpl::Write(const void* data, std::uint32_t length) {
  CBlockBlobRep& rep = Blob();
  azstore::Upload body;
  body.data = static_cast<const std::uint8_t*>(data);
  body.size = length;
  // Dropped before the request, not after: if PutBlob throws, the content on the service may be in
  // doubt, and a reader must not be served the old bytes.
  rep.beginning.reset();
  const azstore::Properties sent = Client().PutBlob(ContainerName(), BlobName(), body, rep.metadata);
  // Just the fields the upload determines are replaced; the cached tier and copy state remain
  // those of the last fetch.
  rep.properties.etag = sent.etag;
  rep.properties.lastModified = sent.lastModified;
  rep.properties.contentMd5 = sent.contentMd5;
  rep.properties.contentLength = length;
}

void CBlockBlobImpl::Delete() { Client().DeleteBlob(ContainerName(), BlobName()); }

void CBlockBlobImpl::StartCopy(const CString& source, std::uint32_t echo, void* user,
                               CCloudInterface::CopyCallback callback, void* context) {
  // Called for its exception alone: a blob without a name fails here, in the caller's thread,
  // rather than later in the worker.
  BlobName();
  // Keeps the representations alive until the worker is done, even if the caller releases the blob
  // at once.
  auto self = std::make_shared<CBlockBlobImpl>(*this);
  CInFlightStart start(Container().counts.operations);
  http::WorkPool::Instance().Post([self, source, echo, user, callback, context] {
    CBlockBlobRep& rep = self->Blob();
    // The failure is turned into text because nobody could catch an exception on the worker
    // thread; the callback gets that text, or null on success.
    const auto error = FailureOf([&] {
      // The container name is passed for both ends, so the source is the name of a blob in this
      // same container.
      rep.properties.copy = self->Client().StartCopy(self->ContainerName(), self->BlobName(), self->ContainerName(),
                                                     source.ToUtf8(), rep.metadata);
    });
    // Runs after success and failure alike, and before the callback test, so that a missing
    // callback cannot leave the operation counted.
    self->Container().counts.operations.Lower();
    if (!callback) return;
    // Lives on the worker's stack: the callback may use it, and the error text, only until it
    // returns.
    CListedBlob destination{self->ClientHandle(), self->ContainerName(), {rep.utf8Name, rep.properties, rep.metadata}, {}};
    callback(user, context, u"start copy", source.GetString(), error ? error->c_str() : nullptr, echo,
             &CListedBlob::GetMetadata, &destination);
  });
  // Reached only when Post did not throw; from then on the posted work does the lowering.
  start.Started();
}

refcnt_ptr<CStorageAccount::CBlockBlob::CCopyState> CBlockBlobImpl::CreateCopyState() {
  return MakeHandle<CCopyState, CCopyStateImpl>(*this);
}

CBlobTarget CBlockBlobImpl::Target() {
  // The reader or writer holds a copy of this facade: the blob, its container (whose counts it
  // raises) and the account live as long as it does.
  auto keep = std::make_shared<CBlockBlobImpl>(*this);
  CBlobTarget target;
  target.client = ClientHandle();
  target.container = ContainerName();
  target.blob = BlobName();
  target.counts = &keep->Container().counts;
  // Reads the metadata when called, not now, so attributes set after the writer was made are still
  // seen. The plain pointer is valid because keepAlive owns the same object.
  target.metadata = [blob = keep.get()] { return blob->Blob().metadata; };
  target.beginning = Blob().beginning;
  target.keepAlive = std::move(keep);
  return target;
}

refcnt_ptr<CCloudInterface::CObjectReader> CBlockBlobImpl::CreateBlockReader() { return NewBlockBlobReader(Target()); }

refcnt_ptr<CCloudInterface::CObjectWriter> CBlockBlobImpl::CreateBlockWriter() {
  // What the writer sends replaces the blob's content.
  Blob().beginning.reset();
  // Target copies the pointer to the beginning, so the reset has to come first.
  return NewBlockBlobWriter(Target());
}

void CBlockBlobImpl::DownloadAttributesAndBeginning(std::uint32_t maxBytes) {
  // A length of 0 would mean reading to the end of the blob, so it is treated as asking for no
  // bytes.
  if (maxBytes == 0) return DownloadAttributes();
  CBlockBlobRep& rep = Blob();
  azstore::Properties properties;
  azstore::Metadata metadata;
  std::vector<std::uint8_t> bytes;
  try {
    bytes = Client().Read(ContainerName(), BlobName(), 0, maxBytes, &properties, &metadata);
  } catch (const azstore::StorageError& e) {
    if (e.Status() == 404) BlobNotFound();
    // An empty blob has no range to read (416) and an archived one is not read at all (409):
    // the properties alone say what they are.
    if (e.Status() != 416 && e.Status() != 409) throw;
    return DownloadAttributes();
  }
  rep.properties = std::move(properties);
  rep.metadata = std::move(metadata);
  // May hold fewer than maxBytes when the blob is shorter. Readers share the buffer, so one
  // already made keeps its bytes after the cache drops them.
  rep.beginning = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

refcnt_ptr<CCloudList<CStorageAccount::CBlockBlob::CBlockListItem>> CBlockBlobImpl::DownloadBlockList() const {
  std::vector<azstore::BlockItem> blocks;
  try {
    // The blocks a write cut short staged count too: a repeat of the write commits them.
    blocks = Client().GetBlockList(ContainerName(), BlobName(), true);
  } catch (const azstore::StorageError& e) {
    // A blob that does not exist has no blocks.
    if (e.Status() != 404) throw;
  }
  // After a 404 the list is empty; other errors have already left through the rethrow.
  return NewBlockList(*this, std::move(blocks));
}

VARIANT CBlockBlobImpl::GetProperty(const CString& name) const {
  if (name.CompareNoCase(u"StorageTier") != 0) throw std::invalid_argument("invalid property name");
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_LPWSTR;
  // VARIANT has no pointer to constant text, hence the cast; the text is a literal and must be
  // neither written nor freed.
  value.pwszVal = const_cast<LPWSTR>(StorageTierText(Blob().properties));
  return value;
}

// Sends the change without touching the cache, so GetProperty shows the former tier until the
// properties are fetched again.
void CBlockBlobImpl::SetProperty(const CString& name, VARIANT& value) {
  if (name.CompareNoCase(u"StorageTier") != 0) throw std::invalid_argument("invalid property name");
  if (value.vt != VT_BSTR) throw std::invalid_argument("invalid property value");
  std::string tier, priority;
  ParseStorageTier(CString(value.bstrVal), tier, priority);
  // The priority belongs to this one tier change: it goes with this request and no other.
  Client().SetTier(ContainerName(), BlobName(), tier, priority);
}

// --- append blobs --------------------------------------------------------------------------------

CAppendBlobImpl::CAppendBlobImpl(const CBlobContainerImpl& container) : CBlobContainerImpl(container) {
  BlobImpl::InternalConstructor(static_cast<CStorageAccount::CAppendBlob&>(*this));
}

CAppendBlobImpl::~CAppendBlobImpl() = default;

void CAppendBlobImpl::Initialise(const CString& name) { Bind(Blob(), name); }

std::uint64_t CAppendBlobImpl::GetSize() {
  // Fetched on each call because an append blob can grow through other writers, which a cached
  // length would not show.
  if (!Fetch(Client(), ContainerName(), Blob())) BlobNotFound();
  return Blob().properties.contentLength;
}

std::vector<std::uint8_t> CAppendBlobImpl::Read(std::uint64_t offset, std::uint64_t length) {
  return Client().Read(ContainerName(), BoundName(Blob()), offset, length);
}

// --- copy states and block-list items --------------------------------------------------------------

CCopyStateImpl::CCopyStateImpl(const CBlockBlobImpl& blob) : CBlockBlobImpl(blob) {
  StateImpl::InternalConstructor(static_cast<CStorageAccount::CBlockBlob::CCopyState&>(*this));
  // A snapshot in the state's own representation: later fetches through the blob do not alter it,
  // only Refresh does.
  State().state = Blob().properties.copy;
}

CCopyStateImpl::~CCopyStateImpl() = default;

CBlockListItemImpl::CBlockListItemImpl(std::uint64_t number, std::uint64_t size) {
  ItemImpl::InternalConstructor(static_cast<CBlockListItem&>(*this));
  ItemImpl::My(static_cast<CBlockListItem&>(*this)).blockNumber = number;
  ItemImpl::My(static_cast<CBlockListItem&>(*this)).blockSize = size;
}

CBlockListItemImpl::~CBlockListItemImpl() = default;

}  // namespace blobgate

using CopyState = CStorageAccount::CBlockBlob::CCopyState;
using BlockListItem = CStorageAccount::CBlockBlob::CBlockListItem;

void CopyState::Refresh() {
  // Null for a facade constructed outside the library, which has no implementation behind it.
  auto* impl = dynamic_cast<blobgate::CCopyStateImpl*>(this);
  if (!impl) throw std::logic_error("the object has no implementation");
  impl->CBlockBlobImpl::DownloadAttributes();  // the blob's own, not the container's
  // Reached only if the fetch succeeded; when the blob is gone the exception leaves the previous
  // state in place.
  impl->State().state = impl->Blob().properties.copy;
}

CopyState::_CopyStatus CopyState::Status() const {
  const auto* rep = dynamic_cast<const CCopyStateRep*>(m_rep);
  if (!rep) throw std::logic_error("the object has no implementation");
  const int status = int(rep->state.status);
  // Values 1 to 4 match the enumerators; anything else, such as 0 or 7, becomes Invalid instead of
  // an unnamed enum value.
  return status >= 1 && status <= 4 ? _CopyStatus(status) : Invalid;
}

std::uint64_t BlockListItem::BlockNumber() const {
  // The placeholder is a plain Representation, so the cast yields null for an item the library did
  // not make.
  const auto* rep = dynamic_cast<const CBlockListItemRep*>(m_rep);
  if (!rep) throw std::logic_error("the object has no implementation");
  return rep->blockNumber;
}

std::uint64_t BlockListItem::BlockSize() const {
  const auto* rep = dynamic_cast<const CBlockListItemRep*>(m_rep);
  if (!rep) throw std::logic_error("the object has no implementation");
  return rep->blockSize;
}
