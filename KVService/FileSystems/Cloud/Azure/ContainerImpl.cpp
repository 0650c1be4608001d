// The blob-container facade: cached properties and metadata, blob facades, throttles, the
// asynchronous flat listing and blob deletions.
//
// Asynchronous work runs on the HTTP layer's work pool. Each piece holds a copy of the container
// implementation, so the container (and its account) lives until the last callback has returned,
// whatever the caller released meanwhile.
#include "ContainerImpl.h"

#include <stdexcept>

#include "BlobImpl.h"

namespace blobgate {

namespace {

std::u16string Wide(const std::string& utf8) { return CString(utf8).Str(); }

bool IsHexDigit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

}  // namespace

// An empty optional means success. Failure is told by the optional holding a value, not by its
// text, so an exception whose message is empty still counts as one.
std::optional<std::string> FailureOf(const std::function<void()>& request) {
  try {
    request();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// The result says whether the map changed, not whether the call worked: setting an item to "1"
// twice gives true, then false. An empty value removes the item, and removing one that is absent
// gives false.
bool SetMetadataItem(azstore::Metadata& metadata, const CString& name, const CString& value) {
  const std::string key = name.ToUtf8();
  if (value.IsEmpty()) return metadata.erase(key) != 0;
  const std::string text = value.ToUtf8();
  auto [it, inserted] = metadata.try_emplace(key, text);
  if (inserted) return true;
  const bool changed = it->second != text;
  it->second = text;
  return changed;
}

// An absent item and one stored with an empty value both come back as an empty string.
CString MetadataItem(const azstore::Metadata& metadata, const CString& name) {
  auto it = metadata.find(name.ToUtf8());
  return it == metadata.end() ? CString() : CString(it->second);
}

// Compares the length of the prefix, not its text, so the caller must already have listed by that
// prefix. In format 1 each group after the prefix opens with a dash and holds hex digits: with
// groupCount 2, "-1f-a0" passes, while "1f-a0" fails at its first digit because no group is open
// yet. In other formats nothing may follow the prefix.
bool NameMatchesGroups(std::u16string_view name, std::size_t prefixLength, std::uint32_t groupCount,
                       std::uint32_t nameFormat) {
  if (name.size() < prefixLength) return false;
  const std::u16string_view rest = name.substr(prefixLength);
  if (nameFormat != 1) return rest.empty();
  std::uint32_t groups = 0;
  for (char16_t c : rest) {
    if (c == u'-') {
      if (++groups > groupCount) return false;
    } else if (groups == 0 || !IsHexDigit(c)) {
      return false;
    }
  }
  // Too many groups were refused in the loop; this refuses too few.
  return groups == groupCount;
}

// The handle must be the one given for a listed blob. The call that ends a listing passes a null
// handle, which this function and the three below would dereference. Either output pointer may be
// null.
void CListedBlob::Times(void* blob, std::uint64_t* size, std::uint64_t* lastModified) {
  const auto& properties = static_cast<CListedBlob*>(blob)->item.properties;
  if (size) *size = properties.contentLength;
  if (lastModified) *lastModified = properties.lastModified;
}

const char16_t* CListedBlob::GetMetadata(void* blob, const char16_t* name) {
  auto* listed = static_cast<CListedBlob*>(blob);
  // The text is stored in the handle so that the returned pointer outlives this call. It must not
  // be used once the handle is gone.
  listed->texts.push_back(MetadataItem(listed->item.metadata, CString(name)).Str());
  return listed->texts.back().c_str();
}

// Changes the handle's own copy of the metadata; nothing reaches the service until UploadMetadata
// is called.
void CListedBlob::SetMetadata(void* blob, const char16_t* name, const char16_t* value) {
  auto* listed = static_cast<CListedBlob*>(blob);
  // Items of the earlier security-descriptor layout go over to the per-part one with any change.
  for (const auto& [key, text] : FixupExistingSecurityDescriptors(blob, &CListedBlob::GetMetadata))
    listed->item.metadata[key.ToUtf8()] = text.ToUtf8();
  // Applied after the layout items, so the caller's value wins where both write the same key.
  SetMetadataItem(listed->item.metadata, CString(name), CString(value));
}

void CListedBlob::UploadMetadata(void* user, void* context, void* blob, CCloudInterface::CompletionCallback completion) {
  // The handle is gone when the listing callback returns: take what the upload needs now.
  const auto* listed = static_cast<CListedBlob*>(blob);
  http::WorkPool::Instance().Post([client = listed->client, container = listed->container, name = listed->item.name,
                                   metadata = listed->item.metadata, user, context, completion] {
    // Azure's set-metadata request replaces all of a blob's items, so the complete map is sent,
    // not just what changed.
    const auto error = FailureOf([&] { client->SetBlobMetadata(container, name, metadata); });
    // The name is a temporary that ends with this statement: a completion that needs it later must
    // copy it.
    if (completion) completion(user, context, u"upload metadata", Wide(name).c_str(), error ? error->c_str() : nullptr);
  });
}

CBlobContainerImpl::CBlobContainerImpl(const CStorageAccountImpl& account) : CStorageAccountImpl(account) {
  ContainerImpl::InternalConstructor(static_cast<CStorageAccount::CBlobContainer&>(*this));
}

// The copy does not run InternalConstructor again. Asynchronous calls raise a count through the
// original and lower it through such a copy, so both must reach the same counts.
CBlobContainerImpl::CBlobContainerImpl(const CBlobContainerImpl& other)
    : CStorageAccount::CBlobContainer(other), ContainerImpl(), CStorageAccountImpl(other) {}

CBlobContainerImpl::~CBlobContainerImpl() = default;

// Throws while no name is set, so Initialise has to come before any request.
const std::string& CBlobContainerImpl::ContainerName() const {
  const std::string& name = Container().utf8Name;
  if (name.empty()) throw std::logic_error("the container has no name");
  return name;
}

void CBlobContainerImpl::Initialise(const CString& name) {
  CBlobContainerRep& rep = Container();
  rep.name = name;
  rep.utf8Name = name.ToUtf8();
  // What was cached belongs to the previous name; a leftover modification time would make Exists
  // answer true for the new one without asking.
  rep.properties = azstore::Properties();
  rep.metadata.clear();
}

bool CBlobContainerImpl::Exists() {
  CBlobContainerRep& rep = Container();
  // A nonzero modification time marks a container already seen. From then on the answer comes from
  // the cache, even if the container is deleted elsewhere; a negative answer is asked for again
  // each time.
  if (rep.properties.lastModified != 0) return true;
  return Client().GetContainerProperties(ContainerName(), &rep.properties, &rep.metadata);
}

// Creating does not fill the cache, so the next Exists still sends a request.
bool CBlobContainerImpl::CreateIfNotExists() {
  if (Container().properties.lastModified != 0) return false;
  return Client().CreateContainer(ContainerName());
}

// Asks the service whatever is cached, and turns a missing container into an exception where
// Exists returns false. The answer goes into the same map that SetAttribute edits.
void CBlobContainerImpl::DownloadAttributes() {
  CBlobContainerRep& rep = Container();
  if (!Client().GetContainerProperties(ContainerName(), &rep.properties, &rep.metadata))
    throw azstore::StorageError(404, "ContainerNotFound", "The specified container does not exist.");
}

std::uint64_t CBlobContainerImpl::LastModified() const { return Container().properties.lastModified; }

std::vector<CString> CBlobContainerImpl::ListAttributes() const {
  std::vector<CString> names;
  for (const auto& item : Container().metadata) names.emplace_back(item.first);
  return names;
}

CString CBlobContainerImpl::GetAttribute(const CString& name) const { return MetadataItem(Container().metadata, name); }

// Local until UploadMetadata sends the map; the result tells whether there is a change to send.
bool CBlobContainerImpl::SetAttribute(const CString& name, const CString& value) {
  return SetMetadataItem(Container().metadata, name, value);
}

void CBlobContainerImpl::UploadMetadata() { Client().SetContainerMetadata(ContainerName(), Container().metadata); }

refcnt_ptr<CStorageAccount::CBlockBlob> CBlobContainerImpl::CreateBlockBlob() {
  return MakeHandle<CStorageAccount::CBlockBlob, CBlockBlobImpl>(*this);
}

refcnt_ptr<CStorageAccount::CAppendBlob> CBlobContainerImpl::CreateAppendBlob() {
  return MakeHandle<CStorageAccount::CAppendBlob, CAppendBlobImpl>(*this);
}

void CBlobContainerImpl::ThrottleUploads(std::uint64_t limit) { Container().counts.ThrottleUploads(limit); }
void CBlobContainerImpl::ThrottleUploadBytes(std::uint32_t, std::uint64_t) {}
void CBlobContainerImpl::ThrottleDownloads(std::uint64_t limit) { Container().counts.ThrottleDownloads(limit); }
void CBlobContainerImpl::ThrottleDownloadBytes(std::uint32_t, std::uint64_t) {}
void CBlobContainerImpl::ThrottleOperations(std::uint64_t limit) { Container().counts.ThrottleOperations(limit); }

void CBlobContainerImpl::ListBlobsAsync(const CString& prefix, std::uint32_t groupCount, bool withMetadata,
                                        std::uint32_t nameFormat, void* user, CCloudInterface::ListCallback callback,
                                        void* context) {
  // Called for its check alone: a missing name throws here, in the caller's thread, before a count
  // is raised or work is queued.
  ContainerName();
  auto self = std::make_shared<CBlobContainerImpl>(*this);
  CInFlightStart start(Container().counts.operations);
  http::WorkPool::Instance().Post([self, prefix = prefix.Str(), groupCount, withMetadata, nameFormat, user, callback,
                                   context] {
    self->ListPages(self, prefix, groupCount, withMetadata, nameFormat, user, callback, context);
  });
  // Reached once the work is queued; from here the worker lowers the count. If Post throws, the
  // guard still owns the count and gives it back.
  start.Started();
}

// Runs on a worker; the first page's count was raised by ListBlobsAsync, every later one here.
void CBlobContainerImpl::ListPages(std::shared_ptr<CBlobContainerImpl>, std::u16string prefix,
                                   std::uint32_t groupCount, bool withMetadata, std::uint32_t nameFormat, void* user,
                                   CCloudInterface::ListCallback callback, void* context) {
  static const char16_t* const kWord = u"list blobs";
  CBlobContainerRep& rep = Container();
  const std::string utf8Prefix = CString(prefix).ToUtf8();
  std::string marker;
  try {
    // The first pass finds its count already raised, so it must not raise it again.
    for (bool counted = true;;) {
      if (!counted) rep.counts.operations.Raise();
      azstore::BlobPage page;
      try {
        page = Client().ListBlobs(ContainerName(), utf8Prefix, marker, withMetadata);
      } catch (...) {
        // The outer handler does not lower the count, so it has to be given back before the
        // exception goes on.
        rep.counts.operations.Lower();
        throw;
      }
      // Lowered before the callbacks run, so the listing holds no operation slot while the caller
      // handles the page.
      rep.counts.operations.Lower();
      counted = false;

      // Covers one page, and names filtered out are not subtracted. With three blobs and one
      // prefix it starts at 4; if the second blob is filtered out, the callbacks get 3 and then 2.
      std::uint64_t remaining = page.blobs.size() + page.prefixes.size();
      bool stop = false;
      for (auto& blob : page.blobs) {
        const std::u16string name = Wide(blob.name);
        // A group count of 0 turns the filter off, whatever the name format.
        if (groupCount != 0 && !NameMatchesGroups(name, prefix.size(), groupCount, nameFormat)) continue;
        --remaining;
        // Moves the item out of the page, which is why the name was taken first. The handle lasts
        // for this one callback.
        CListedBlob listed{ClientHandle(), rep.utf8Name, std::move(blob), {}};
        // A true result stops the listing, and no further page is requested.
        if (callback(user, context, kWord, name.c_str(), nullptr, nameFormat, remaining, &CListedBlob::Times,
                     &CListedBlob::GetMetadata, &CListedBlob::SetMetadata, &CListedBlob::UploadMetadata, &listed)) {
          stop = true;
          break;
        }
      }
      if (stop || page.nextMarker.empty()) break;
      marker = page.nextMarker;
    }
  } catch (const std::exception& e) {
    // An exception thrown by the callback inside the loop arrives here too. Returning afterwards
    // keeps a failed listing from also getting the closing call below.
    callback(user, context, kWord, rep.name.GetString(), e.what(), nameFormat, 0, &CListedBlob::Times,
             &CListedBlob::GetMetadata, &CListedBlob::SetMetadata, &CListedBlob::UploadMetadata, nullptr);
    return;
  }
  // The closing call, with neither name nor error, also follows a listing the callback stopped.
  callback(user, context, kWord, nullptr, nullptr, nameFormat, 0, &CListedBlob::Times, &CListedBlob::GetMetadata,
           &CListedBlob::SetMetadata, &CListedBlob::UploadMetadata, nullptr);
}

// Failures reach the caller as exceptions, unlike DeleteBlobAsync, which passes their text to the
// callback.
void CBlobContainerImpl::DeleteBlobSync(const CString& name) { Client().DeleteBlob(ContainerName(), name.ToUtf8()); }

void CBlobContainerImpl::DeleteBlobAsync(const CString& name, void* user, CCloudInterface::CompletionCallback callback,
                                         void* context) {
  ContainerName();
  auto self = std::make_shared<CBlobContainerImpl>(*this);
  CInFlightStart start(Container().counts.operations);
  http::WorkPool::Instance().Post([self, name, user, callback, context] {
    const auto error = FailureOf([&] { self->Client().DeleteBlob(self->ContainerName(), name.ToUtf8()); });
    // Lowered before the callback, so a callback that starts another operation finds this one no
    // longer counted.
    self->Container().counts.operations.Lower();
    if (callback) callback(user, context, u"delete blob", name.GetString(), error ? error->c_str() : nullptr);
  });
  start.Started();
}

void CBlobContainerImpl::DeleteContainer() {
  // If this throws, the cache below stays as it was. The name is kept either way.
  Client().DeleteContainer(ContainerName());
  // A container deleted through this facade no longer exists: the cached properties would
  // otherwise answer Exists and CreateIfNotExists as if it did, and it could never be made again
  // through this facade.
  CBlobContainerRep& rep = Container();
  rep.properties = azstore::Properties();
  rep.metadata.clear();
}

}  // namespace blobgate
