// What BlobGate hands to the Azure blob file system and the change-feed service: storage
// accounts, their blob containers, block and append blobs, copy states, block lists and container
// listings. No storage-client object ever leaves the library; everything is a facade.
//
// A facade is a virtual-table pointer and one pointer to a counted representation. Its virtual
// operations, in declaration order, are the whole interface: the callers call the tables
// directly, so the order of the declarations below must not change. Copies of a facade share the
// representation; a facade made outside the library (with its exported constructors) holds only a
// placeholder, and its storage operations throw std::logic_error.
//
// Every object the library makes is handed out through a refcnt_ptr with count 1; the last release
// deletes it through its virtual destructor, inside this library. Operations that reach the
// storage service let the client's exceptions (derived from std::exception) through.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CloudInterface.h"
#include "Handles/refcnt_ptr.h"
#include "Win/CString.h"
#include "Win/Variant.h"

#define BLOBGATE_API __attribute__((visibility("default")))

// The base of every representation: its deleting destructor and an interlocked count. A plain
// one is the placeholder a facade holds until its implementation installs the real one.
class BLOBGATE_API Representation {
 public:
  Representation() = default;
  Representation(const Representation&) = delete;
  Representation& operator=(const Representation&) = delete;
  virtual ~Representation();

  std::atomic<std::int32_t> m_count{1};
};

template <class Facade, class Rep>
class Implementation;

// The one member of every facade: its representation.
template <class T>
class BLOBGATE_API Interface {
 protected:
  Interface();
  Interface(const Interface& other);
  Interface(Interface&& other) noexcept;
  Interface& operator=(const Interface& other);
  Interface& operator=(Interface&& other) noexcept;
  ~Interface();

  Representation* m_rep;

  template <class Facade, class Rep>
  friend class Implementation;
};

class BLOBGATE_API CStorageAccount : public Interface<CStorageAccount> {
 public:
  class CBlobContainer;
  class CBlockBlob;
  class CAppendBlob;

  CStorageAccount();
  CStorageAccount(const CStorageAccount& other);
  CStorageAccount(CStorageAccount&& other) noexcept;
  CStorageAccount& operator=(const CStorageAccount&) = delete;
  CStorageAccount& operator=(CStorageAccount&&) = delete;

  virtual ~CStorageAccount();
  virtual void Initialise();
  virtual refcnt_ptr<CBlobContainer> CreateBlobContainer();
  virtual refcnt_ptr<CCloudList<CString>> ListContainers() const;
  virtual CString GetAccountName() const;
  virtual std::string GetLogName() const;

  // The configured accounts: call InitialiseProviders once, then CountProviders, CountAccounts for
  // each provider before NewAccount on it, and InvalidAccount 0, 1, ... until it answers null.
  // The callers serialise these calls; provider numbers and indexes are not checked.
  // A protected value that cannot be unsealed fails it, and *failure (when given) then holds the
  // full status (an NCrypt status or a Win32 error; the answer keeps only its low 16 bits) and
  // which value and why in words.
  struct ProviderFailure {
    DWORD code = 0;
    CString text;
  };
  static long InitialiseProviders(ProviderFailure* failure = nullptr);
  static std::uint64_t CountProviders();
  static std::uint64_t CountAccounts(std::uint64_t provider);
  static const char16_t* InvalidAccount(std::uint64_t index);
  // Why the account (or vault) of the same index cannot be used: the value that is missing or
  // empty and its registry key. Null after the last.
  static const char16_t* InvalidAccountReason(std::uint64_t index);
  static refcnt_ptr<CStorageAccount> NewAccount(std::uint64_t provider, std::uint64_t index);
};

class BLOBGATE_API CStorageAccount::CBlobContainer : public Interface<CStorageAccount::CBlobContainer> {
 public:
  CBlobContainer();
  CBlobContainer(const CBlobContainer& other);
  CBlobContainer(CBlobContainer&& other) noexcept;
  CBlobContainer& operator=(const CBlobContainer&) = delete;
  CBlobContainer& operator=(CBlobContainer&&) = delete;

  virtual ~CBlobContainer();
  virtual void Initialise(const CString& name);
  virtual bool Exists();
  virtual bool CreateIfNotExists();
  virtual void DownloadAttributes();
  // 100-ns intervals since 1601-01-01 UTC, 0 before the properties were fetched.
  virtual std::uint64_t LastModified() const;
  virtual std::vector<CString> ListAttributes() const;
  virtual CString GetAttribute(const CString& name) const;
  // Changes the cached metadata only; an empty value removes the item. True when it changed.
  virtual bool SetAttribute(const CString& name, const CString& value);
  virtual void UploadMetadata();
  virtual refcnt_ptr<CBlockBlob> CreateBlockBlob();
  virtual refcnt_ptr<CAppendBlob> CreateAppendBlob();
  virtual void ThrottleUploads(std::uint64_t limit);
  virtual void ThrottleUploadBytes(std::uint32_t, std::uint64_t);
  virtual void ThrottleDownloads(std::uint64_t limit);
  virtual void ThrottleDownloadBytes(std::uint32_t, std::uint64_t);
  virtual void ThrottleOperations(std::uint64_t limit);
  // Returns once the first page is asked for; the callback runs on worker threads, one page after
  // another. With groupCount n > 0 and nameFormat 1 only names whose rest after the prefix is n
  // groups of "-" and hexadecimal digits are delivered; with another format only the prefix itself.
  virtual void ListBlobsAsync(const CString& prefix, std::uint32_t groupCount, bool withMetadata,
                              std::uint32_t nameFormat, void* user, CCloudInterface::ListCallback callback,
                              void* context);
  virtual void DeleteBlobSync(const CString& name);
  virtual void DeleteBlobAsync(const CString& name, void* user, CCloudInterface::CompletionCallback callback,
                               void* context);
  virtual void DeleteContainer();
};

class BLOBGATE_API CStorageAccount::CBlockBlob : public Interface<CStorageAccount::CBlockBlob> {
 public:
  class CCopyState;
  class CBlockListItem;

  CBlockBlob();
  CBlockBlob(const CBlockBlob& other);

  virtual ~CBlockBlob();
  virtual CBlockBlob& operator=(CBlockBlob&& other);
  virtual CBlockBlob& operator=(const CBlockBlob& other);
  virtual void Initialise(const CString& name);
  // Asks the service; also loads the properties, metadata, tier and copy state.
  virtual bool Exists();
  virtual void DownloadAttributes();
  virtual CString GetName() const;
  virtual std::uint64_t GetSize() const;
  // As the service sent it (in double quotes).
  virtual CString GetEtag() const;
  virtual CString GetAttribute(const CString& name) const;
  virtual bool SetAttribute(const CString& name, const CString& value);
  virtual void UploadMetadata();
  virtual std::vector<std::uint8_t> Read();
  virtual void Write(const void* data, std::uint32_t length);
  virtual void Delete();
  virtual void StartCopy(const CString& source, std::uint32_t echo, void* user, CCloudInterface::CopyCallback callback,
                         void* context);
  virtual refcnt_ptr<CCopyState> CreateCopyState();
  virtual refcnt_ptr<CCloudInterface::CObjectReader> CreateBlockReader();
  virtual refcnt_ptr<CCloudInterface::CObjectWriter> CreateBlockWriter();
  // The committed blocks, then those staged and not yet committed; none for a missing blob.
  virtual refcnt_ptr<CCloudList<CBlockListItem>> DownloadBlockList() const;
  // "StorageTier": VT_LPWSTR pointing at a constant text of the library (not to be freed).
  virtual VARIANT GetProperty(const CString& name) const;
  // "StorageTier": a VT_BSTR "tier[,priority]".
  virtual void SetProperty(const CString& name, VARIANT& value);
  // DownloadAttributes through one read of the blob's first `maxBytes` bytes in place of asking
  // for the properties: a reader made afterwards serves a range inside those bytes from them,
  // without a request. The tier and the archive state stay unknown (a read does not report them);
  // a blob the service will not read that way (empty, archived) is asked for its properties.
  virtual void DownloadAttributesAndBeginning(std::uint32_t maxBytes);
};

class BLOBGATE_API CStorageAccount::CBlockBlob::CCopyState : public Interface<CStorageAccount::CBlockBlob::CCopyState> {
 public:
  enum _CopyStatus { Invalid = 0, Pending = 1, Success = 2, Aborted = 3, Failed = 4 };

  CCopyState();
  CCopyState(const CCopyState&) = delete;
  CCopyState& operator=(const CCopyState&) = delete;
  virtual ~CCopyState();

  // Fetches the blob's properties again (also for the blob facade) and keeps its new copy state.
  void Refresh();
  _CopyStatus Status() const;
};

class BLOBGATE_API CStorageAccount::CBlockBlob::CBlockListItem
    : public Interface<CStorageAccount::CBlockBlob::CBlockListItem> {
 public:
  CBlockListItem();
  CBlockListItem(const CBlockListItem& other);
  CBlockListItem(CBlockListItem&& other) noexcept;
  CBlockListItem& operator=(const CBlockListItem&) = delete;
  CBlockListItem& operator=(CBlockListItem&&) = delete;
  virtual ~CBlockListItem();

  std::uint64_t BlockNumber() const;
  std::uint64_t BlockSize() const;
};

class BLOBGATE_API CStorageAccount::CAppendBlob : public Interface<CStorageAccount::CAppendBlob> {
 public:
  CAppendBlob();
  CAppendBlob(const CAppendBlob&) = delete;

  virtual ~CAppendBlob();
  virtual CAppendBlob& operator=(CAppendBlob&& other);
  virtual CAppendBlob& operator=(const CAppendBlob& other);
  virtual void Initialise(const CString& name);
  // Always a request.
  virtual std::uint64_t GetSize();
  // Length 0 reads from the offset to the end.
  virtual std::vector<std::uint8_t> Read(std::uint64_t offset, std::uint64_t length);
};

namespace blobgate {

// The security-descriptor items of an object stored in the earlier layout (one item holding a
// whole descriptor) turned into the per-part items that must be written; empty when every item is
// in the per-part layout already. `getter` reads the object's metadata (never null).
BLOBGATE_API std::map<CString, CString> FixupExistingSecurityDescriptors(void* context,
                                                                         CCloudInterface::MetadataGetter getter);

// Where the accounts' client logs go (level 1 error ... 4 verbose, as set by each account's
// "LogLevel"). Nobody listens until a sink is set; lines never carry a key or a signature.
// Whether or not a sink is set, each line is also written once as a user-mode event of the
// provider below (CETWTrace::WriteEvent, keyword 1, event level = client level + 1, the line as
// UTF-16 text), for whoever registered for it with a system's event-tracing object.
inline constexpr const char16_t* ClientEventProvider = u"{EE5D17C5-1B3E-4792-B0F9-F8C5FC6AC22A}";
using LogSink = std::function<void(int level, const std::string& line)>;
BLOBGATE_API void SetLogSink(LogSink sink);

}  // namespace blobgate
