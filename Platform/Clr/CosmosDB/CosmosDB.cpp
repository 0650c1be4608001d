// The "CosmosDB" type over the document store. File documents carry the fields that the
// file-system plug-in reads from queries and from the change feed; locks are the store's leased
// locks, so a holder that dies loses its locks one lease later; the volume identity is one
// document that the first caller creates and everyone else reads.
#include "Clr/CosmosDB/CosmosDB.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <unistd.h>

#include "Clr/CosmosDB/RecordQuery.h"
#include "Clr/CosmosDB/RecordText.h"
#include "Clr/TypeRegistry.h"
#include "DocStore/DocStore.h"
#include "Win/Crypto.h"
#include "Win/Registry.h"
#include "Win/Utf.h"

namespace cosmosdb {

namespace {

using nlohmann::json;

constexpr char kVolumeDocument[] = "volume-id";
constexpr char kFileRecord[] = "File";

// The catalogue records of the sync service: partitioned by volume, one document per volume and
// block whose id is the block number in 20 digits, so that the store's key order within a
// partition is block order. The volume's mark (the last block uploaded) is one more document of
// the partition; names of volume sets, volumes and cartridges live in a partition per kind.
constexpr char kRecordsPartitionPath[] = "/Partition";
constexpr char kPartitionField[] = "Partition";
constexpr char kMarkDocument[] = "VolumeCatalogue";

// A failed call is tried again only when the store could not be reached or was busy: anything
// else (a refused document, a conflict) would fail the same way again.
constexpr std::chrono::milliseconds kFirstRetryDelay{200};
constexpr DWORD kDefaultMaxRetryDelayMs = 12'800;

bool Transient(const docstore::Result& r) {
  if (r.code != docstore::Code::StoreError) return false;
  for (const char* sign : {"connect", "connection", "terminating", "shutting down", "starting up", "busy timeout",
                           "could not send", "could not receive"})
    if (r.text.find(sign) != std::string::npos) return true;
  return false;
}

// One store, and so one connection pool, per endpoint, key and settings in the process: every
// instance of the type shares it. The key enters the map only as its digest. A forked child makes
// its own: a connection must never be shared between processes.
std::shared_ptr<docstore::Store> SharedStore(const std::string& endpoint, const std::string& key,
                                             const docstore::Options& options, docstore::Result& result) {
  static std::mutex lock;
  static std::map<std::string, std::weak_ptr<docstore::Store>> stores;
  auto digest = kv::crypto::Sha256({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
  std::string name = std::to_string(getpid()) + '\n' + endpoint + '\n';
  if (digest.ok()) {
    static const char hex[] = "0123456789abcdef";
    for (std::uint8_t b : digest.value) name += hex[b >> 4], name += hex[b & 15];
  }
  name += '\n' + std::to_string(options.lockLeaseMs) + '\n' + std::to_string(options.maxDocumentBytes);
  std::lock_guard<std::mutex> guard(lock);
  if (digest.ok()) {
    if (auto found = stores[name].lock()) {
      result = docstore::Result::Success();
      return found;
    }
  }
  std::unique_ptr<docstore::Store> opened;
  result = docstore::Open(endpoint, key, opened, options);
  if (!result) return nullptr;
  std::shared_ptr<docstore::Store> shared(std::move(opened));
  if (digest.ok()) stores[name] = shared;
  return shared;
}

// The 20-digit id of a block's document.
std::string BlockId(ULONGLONG block) {
  char text[24];
  std::snprintf(text, sizeof text, "%020llu", static_cast<unsigned long long>(block));
  return text;
}

// The kinds whose names the sites share, by the name member the callers ask for.
const char* NameKind(const std::string& member) {
  if (member == "VolumeSetName") return "VolumeSet";
  if (member == "VolumeName") return "Volume";
  if (member == "CartridgeName") return "Cartridge";
  return nullptr;
}

DWORD ReadSetting(const char16_t* name, DWORD fallback) {
  DWORD value = 0, size = sizeof value;
  const std::u16string key(kSettingsKey);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value,
                   &size) != ERROR_SUCCESS)
    return fallback;
  return value;
}

// The system identity as the documents carry it: eight upper-case hex digits. Readers parse it
// as a hexadecimal number and compare it with the system's 32-bit identity.
bool NormaliseIdentity(std::u16string_view text, std::string& out) {
  if (text.empty() || text.size() > 8) return false;
  unsigned long value = 0;
  for (char16_t c : text) {
    int digit = c >= u'0' && c <= u'9'   ? c - u'0'
                : c >= u'a' && c <= u'f' ? c - u'a' + 10
                : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                         : -1;
    if (digit < 0) return false;
    value = value * 16 + unsigned(digit);
  }
  char buffer[9];
  std::snprintf(buffer, sizeof buffer, "%08lX", value);
  out = buffer;
  return true;
}

class CCosmosDB final : public clr::CNativeObject {
 public:
  HRESULT Connect(clr::CMemberCall& c) { return ConnectTo(c, "Connect", false); }
  // For a tool that reads or deletes what the store's owners made: a mistyped endpoint is
  // refused instead of becoming a new, empty store.
  HRESULT ConnectExisting(clr::CMemberCall& c) { return ConnectTo(c, "ConnectExisting", true); }

  HRESULT ConnectTo(clr::CMemberCall& c, const std::string& member, bool mustExist) {
    const std::string collection = c.Utf8(0);
    std::string identity;
    if (collection.empty()) return c.FailUtf8(member + ": the collection name is empty");
    if (!NormaliseIdentity(c.Text(1), identity))
      return c.FailUtf8(member + ": the system identity \"" + c.Utf8(1) +
                        "\" is not a hexadecimal number of at most 8 digits");
    if (c.I4(4) < 1)
      return c.FailUtf8(member + ": the batch size " + std::to_string(c.I4(4)) +
                        " is below 1");
    docstore::Options options;
    options.mustExist = mustExist;
    options.lockLeaseMs = ReadSetting(u"Lock Lease", DWORD(options.lockLeaseMs));
    options.maxDocumentBytes = ReadSetting(u"Max Document Size", DWORD(options.maxDocumentBytes));
    const auto maxRetryDelay = std::chrono::milliseconds(ReadSetting(u"Max Retry Delay", kDefaultMaxRetryDelayMs));
    std::shared_ptr<docstore::Store> store;
    docstore::Result r = Retrying(maxRetryDelay, [&] {
      docstore::Result opened;
      store = SharedStore(c.Utf8(2), c.Utf8(3), options, opened);
      return opened;
    });
    if (!r) return c.FailUtf8(member + ": " + r.Describe());

    StopRenewing();
    std::lock_guard<std::mutex> lock(m_lock);
    m_feed.reset();  // before the store it reads
    m_query.reset();
    m_store = std::move(store);
    m_maxRetryDelay = maxRetryDelay;
    m_pending.clear();
    m_collection = collection;
    m_identity = identity;
    m_batch = std::size_t(c.I4(4));
    // The plug-in connects again on every recognition; the leases this system holds must go on
    // being renewed across that.
    StartRenewing();
    return S_OK;
  }

  HRESULT CreateFilesCollection(clr::CMemberCall& c) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_store) return NotConnected(c, "CreateFilesCollection");
    docstore::Result r = m_store->CreateContainer(m_collection, "/id");
    return r ? S_OK : c.FailUtf8("CreateFilesCollection: " + r.Describe());
  }

  HRESULT CreateChangeFeed(clr::CMemberCall& c) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_store) return NotConnected(c, "CreateChangeFeed");
    m_feed.reset();
    // One position per system: a restarted host goes on where it left off.
    docstore::Result r = m_store->OpenFeed(m_collection, "CosmosDB/" + m_identity, m_batch, m_feed);
    return r ? S_OK : c.FailUtf8("CreateChangeFeed: " + r.Describe());
  }

  HRESULT GetChangeFeedRecord(clr::CMemberCall& c) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_feed) return c.Fail(u"GetChangeFeedRecord: no change feed; call CreateChangeFeed first");
    for (;;) {
      std::optional<docstore::FeedRecord> record;
      docstore::Result r = Retrying([&] { return m_feed->Next(record); });
      if (!r) return c.FailUtf8("GetChangeFeedRecord: " + r.Describe());
      if (!record) return c.ReturnText(u"");
      // Deletions of whole documents are not changes of a file (a deleted file is a document
      // with "DeleteFlag").
      if (record->deleted) continue;
      // A stored record that breaks the rules comes marked, so that the reader can say which one
      // it passed over; the feed goes on with the next.
      docstore::Result fault = record->fault.Ok() ? OverLimit(record->id, StoredText(record->body)) : record->fault;
      if (!fault.Ok()) return c.ReturnUtf8(LineForm(BadDocumentRecord(fault, record->id)));
      if (!record->body.is_object()) continue;
      return c.ReturnUtf8(LineForm(record->body));
    }
  }

  HRESULT CreateFilesQuery(clr::CMemberCall& c) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_store) return NotConnected(c, "CreateFilesQuery");
    m_query = std::make_unique<QueryState>();
    m_query->query.all.push_back(docstore::Condition::Equal("/RecordType", kFileRecord));
    m_query->query.pageSize = m_batch;
    return S_OK;
  }

  HRESULT GetQueryRecord(clr::CMemberCall& c) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_query) return c.Fail(u"GetQueryRecord: no query; call CreateFilesQuery or CreateQueryFromBlockNumber first");
    QueryState& q = *m_query;
    for (;;) {
      // The rows of a page that break the rules come first, marked like those of the feed.
      while (q.nextFault >= q.page.faults.size() && q.next >= q.page.documents.size()) {
        if (q.started && q.page.continuation.empty()) return c.ReturnText(u"");
        q.query.continuation = q.page.continuation;
        docstore::QueryPage page;
        docstore::Result r = Retrying([&] { return m_store->RunQuery(m_collection, q.query, page); });
        if (!r) return c.FailUtf8("GetQueryRecord: " + r.Describe());
        q.page = std::move(page);
        q.next = 0;
        q.nextFault = 0;
        q.started = true;
      }
      if (q.nextFault < q.page.faults.size()) {
        const docstore::Result& fault = q.page.faults[q.nextFault++];
        return c.ReturnUtf8(LineForm(BadDocumentRecord(fault, fault.document)));
      }
      const docstore::Document& document = q.page.documents[q.next++];
      docstore::Result fault = OverLimit(document.id, StoredText(document.body));
      if (!fault.Ok()) return c.ReturnUtf8(LineForm(BadDocumentRecord(fault, document.id)));
      if (q.fromBlock) {
        // The store compares numbers as doubles: the last few blocks below the start that a
        // double cannot tell apart from it are passed over here, as is the volume's mark.
        if (document.id == kMarkDocument) continue;
        auto block = document.body.find("BlockNumber");
        if (block != document.body.end() && block->is_number_unsigned() &&
            block->get<std::uint64_t>() < *q.fromBlock)
          continue;
      }
      return c.ReturnUtf8(LineForm(document.body));
    }
  }

  HRESULT CreateCollection(clr::CMemberCall& c) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_store) return NotConnected(c, "CreateCollection");
    docstore::Result r = Retrying([&] { return m_store->CreateContainer(m_collection, kRecordsPartitionPath); });
    return r ? S_OK : c.FailUtf8("CreateCollection: " + r.Describe());
  }

  HRESULT SetVolumeId(clr::CMemberCall& c) {
    const std::string volume = c.Utf8(0);
    if (volume.empty() || volume.size() > 255)
      return c.Fail(u"SetVolumeId: a volume identifier has 1 to 255 characters");
    std::lock_guard<std::mutex> lock(m_lock);
    m_volume = volume;
    m_pending.clear();
    return S_OK;
  }

  HRESULT GetHighestBlockNumber(clr::CMemberCall& c) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (HRESULT hr = NeedVolume(c, "GetHighestBlockNumber"); hr != S_OK) return hr;
    docstore::Document mark;
    std::uint64_t block = 0;
    docstore::Result r = ReadMark(mark, block);
    if (r.code == docstore::Code::NotFound) return c.ReturnUI8(0);
    if (!r) return c.FailUtf8("GetHighestBlockNumber: " + r.Describe());
    return c.ReturnUI8(block);
  }

  HRESULT UpdateVolumeCatalogueRecord(clr::CMemberCall& c) {
    const std::uint64_t block = c.UI8(0);
    std::lock_guard<std::mutex> lock(m_lock);
    if (HRESULT hr = NeedVolume(c, "UpdateVolumeCatalogueRecord"); hr != S_OK) return hr;
    // The mark only moves forward: two uploaders of one volume (two sites, or a pass that
    // restarted) may finish in either order. A write that loses a race looks again.
    json body = RecordBody(block, kMarkDocument);
    body["id"] = kMarkDocument;
    for (int attempt = 0; attempt < 100; ++attempt) {
      docstore::Document mark;
      std::uint64_t current = 0;
      docstore::Result r = ReadMark(mark, current);
      if (r.code == docstore::Code::NotFound) {
        r = Retrying([&] { return m_store->Create(m_collection, body); });
      } else if (r) {
        if (current >= block) return c.ReturnDouble(1.0);
        r = Retrying([&] { return m_store->Replace(m_collection, body, mark.etag); });
      }
      if (r) return c.ReturnDouble(1.0);
      if (r.code != docstore::Code::Conflict) return c.FailUtf8("UpdateVolumeCatalogueRecord: " + r.Describe());
    }
    return c.Fail(u"UpdateVolumeCatalogueRecord: the volume's mark kept changing under this write");
  }

  HRESULT CreateQueryFromBlockNumber(clr::CMemberCall& c) {
    const std::uint64_t from = c.UI8(0);
    std::lock_guard<std::mutex> lock(m_lock);
    if (HRESULT hr = NeedVolume(c, "CreateQueryFromBlockNumber"); hr != S_OK) return hr;
    m_query = std::make_unique<QueryState>();
    m_query->query.partitionKey = m_volume;
    // A double at or below the start: the store's range is in doubles, the exact cut is ours.
    double low = double(from);
    if (low > 0 && static_cast<std::uint64_t>(std::min(low, 18446744073709549568.0)) > from)
      low = std::nextafter(low, 0.0);
    m_query->query.all.push_back(docstore::Condition::Range("/BlockNumber", low, std::nullopt));
    m_query->query.pageSize = m_batch;
    m_query->fromBlock = from;
    return S_OK;
  }

  // The catalogue tool's members. Both look only at the documents of the volume SetVolumeId
  // named: a query that would select another volume's records, or the names the sites share,
  // finds nothing there.
  HRESULT CountRecords(clr::CMemberCall& c) {
    std::vector<docstore::Store::Deletion> selected;
    if (HRESULT hr = SelectRecords(c, "CountRecords", selected); hr != S_OK) return hr;
    return c.ReturnUI8(selected.size());
  }

  // Deletes what the query selects in one transaction; a record changed between the query and
  // the deletion refuses the whole deletion. Answers the number deleted.
  HRESULT DeleteRecords(clr::CMemberCall& c) {
    std::vector<docstore::Store::Deletion> selected;
    if (HRESULT hr = SelectRecords(c, "DeleteRecords", selected); hr != S_OK) return hr;
    std::lock_guard<std::mutex> lock(m_lock);
    if (!selected.empty()) {
      docstore::Result r = Retrying([&] { return m_store->DeleteAll(m_collection, m_volume, selected); });
      if (!r) return c.FailUtf8("DeleteRecords: " + r.Describe());
    }
    return c.ReturnUI8(selected.size());
  }

  HRESULT AddArchiveRecord(clr::CMemberCall& c) {
    return AddRecord(c, "Archive", [&](json& body) {
      std::optional<std::string> created = OleDateText(c.Date(5)), modified = OleDateText(c.Date(6));
      if (!created || !modified) return false;
      body["FileName"] = c.Utf8(1);
      body["FileSize"] = c.UI8(2);
      body["FragmentFileSize"] = c.UI8(3);
      body["FragmentSize"] = c.UI8(4);
      body["CreationTime"] = *created;
      body["ModificationTime"] = *modified;
      body["Fragment"] = c.UI4(7);
      body["Generation"] = c.UI4(8);
      body["Version"] = c.UI4(9);
      return true;
    });
  }

  HRESULT AddRenameRecord(clr::CMemberCall& c) {
    return AddRecord(c, "Rename", [&](json& body) {
      body["KernelInterface"] = c.UI4(1);
      body["OldName"] = c.Utf8(2);
      body["NewName"] = c.Utf8(3);
      body["OldGeneration"] = c.UI4(4);
      body["OldVersion"] = c.UI4(5);
      body["NewGeneration"] = c.UI4(6);
      body["NewVersion"] = c.UI4(7);
      return true;
    });
  }

  HRESULT AddDeleteRecord(clr::CMemberCall& c) {
    return AddRecord(c, "Delete", [&](json& body) {
      body["KernelInterface"] = c.UI4(1);
      body["FileName"] = c.Utf8(2);
      body["Generation"] = c.UI4(3);
      body["Version"] = c.UI4(4);
      return true;
    });
  }

  HRESULT AddSecurityDescriptorRecord(clr::CMemberCall& c) {
    return AddRecord(c, "SecurityDescriptor", [&](json& body) {
      body["KernelInterface"] = c.UI4(1);
      body["ObjectName"] = c.Utf8(2);
      body["DirectoryFlag"] = c.Bool(3);
      body["Generation"] = c.UI4(4);
      body["Version"] = c.UI4(5);
      // Readers scan it as a signed decimal.
      body["SecurityInformation"] = static_cast<std::int32_t>(c.UI4(6));
      body["SecurityDescriptor"] = c.Utf8(7);
      return true;
    });
  }

  HRESULT AddSyncRecord(clr::CMemberCall& c) {
    return AddRecord(c, "Sync", [&](json& body) {
      body["FileSystemFlag"] = c.Bool(1);
      body["NoCatalogueFlag"] = c.Bool(2);
      body["Bytes"] = c.UI8(3);
      body["Generation"] = c.UI4(4);
      return true;
    });
  }

  HRESULT AddCreateDirectoryRecord(clr::CMemberCall& c) {
    return AddRecord(c, "CreateDirectory", [&](json& body) {
      std::optional<std::string> created = OleDateText(c.Date(3));
      if (!created) return false;
      body["KernelInterface"] = c.UI4(1);
      body["DirectoryName"] = c.Utf8(2);
      body["CreationTime"] = *created;
      return true;
    });
  }

  HRESULT AddRenameDirectoryRecord(clr::CMemberCall& c) {
    return AddRecord(c, "RenameDirectory", [&](json& body) {
      body["KernelInterface"] = c.UI4(1);
      body["OldName"] = c.Utf8(2);
      body["NewName"] = c.Utf8(3);
      return true;
    });
  }

  HRESULT AddDeleteDirectoryRecord(clr::CMemberCall& c) {
    return AddRecord(c, "DeleteDirectory", [&](json& body) {
      body["KernelInterface"] = c.UI4(1);
      body["DirectoryName"] = c.Utf8(2);
      return true;
    });
  }

  // Writes the collected records in one transaction; the charge is the number of documents sent.
  // A batch that fails is dropped, not kept for the next call: the caller sends it again after
  // looking at what the store holds, and a refused document would otherwise fail every call.
  HRESULT AwaitCompletion(clr::CMemberCall& c) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<json> batch = std::move(m_pending);
    m_pending.clear();
    if (batch.empty()) return c.ReturnDouble(0.0);
    if (!m_store) return NotConnected(c, "AwaitCompletion");
    docstore::Result r = Retrying([&] { return m_store->CreateAll(m_collection, batch); });
    if (!r) return c.FailUtf8("AwaitCompletion: " + r.Describe());
    return c.ReturnDouble(double(batch.size()));
  }

  HRESULT GetObjectName(clr::CMemberCall& c) {
    const std::string member = c.Utf8(0), id = c.Utf8(1);
    const char* kind = NameKind(member);
    if (!kind) return c.FailUtf8("GetObjectName: \"" + member + "\" is none of VolumeSetName, VolumeName, CartridgeName");
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_store) return NotConnected(c, "GetObjectName");
    docstore::Document document;
    docstore::Result r = Retrying([&] { return m_store->Read(m_collection, id, kind, document); });
    if (r.code == docstore::Code::NotFound) return c.ReturnText(u"");
    if (!r) return c.FailUtf8("GetObjectName: " + r.Describe());
    auto name = document.body.find(member);
    if (name == document.body.end() || !name->is_string()) return c.ReturnText(u"");
    return c.ReturnUtf8(name->get_ref<const std::string&>());
  }

  HRESULT UpdateVolumeSetRecord(clr::CMemberCall& c) { return UpdateName(c, "VolumeSetName"); }
  HRESULT UpdateVolumeRecord(clr::CMemberCall& c) { return UpdateName(c, "VolumeName"); }
  HRESULT UpdateCartridgeRecord(clr::CMemberCall& c) { return UpdateName(c, "CartridgeName"); }

  HRESULT CreateVolumeId(clr::CMemberCall& c) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_store) return NotConnected(c, "CreateVolumeId");
    // The first caller's identity and a random set number make the identity unlikely to meet one
    // of another account; Create lets exactly one of several racing callers write it.
    std::random_device random;
    char text[32];
    std::snprintf(text, sizeof text, "%s-%08X-00000001", m_identity.c_str(),
                  unsigned(random()) | 1u);
    json body = {{"id", kVolumeDocument}, {"RecordType", "VolumeId"}, {"VolumeId", text}};
    docstore::Result r = m_store->Create(m_collection, body);
    if (r) return c.ReturnUtf8(text);
    if (r.code != docstore::Code::Conflict) return c.FailUtf8("CreateVolumeId: " + r.Describe());
    docstore::Document stored;
    r = m_store->Read(m_collection, kVolumeDocument, kVolumeDocument, stored);
    if (!r) return c.FailUtf8("CreateVolumeId: " + r.Describe());
    auto it = stored.body.find("VolumeId");
    if (it == stored.body.end() || !it->is_string())
      return c.Fail(u"CreateVolumeId: the volume identity document has no text \"VolumeId\"");
    return c.ReturnUtf8(it->get<std::string>());
  }

  HRESULT ReadFile(clr::CMemberCall& c) {
    const std::string key = c.Utf8(0);
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_store) return NotConnected(c, "ReadFile");
    docstore::Document doc;
    docstore::Result r = m_store->Read(m_collection, key, key, doc);
    // A file that is not there is an error, never the empty text: that is an empty file.
    auto deleted = r ? doc.body.find("DeleteFlag") : doc.body.end();
    if (r.code == docstore::Code::NotFound || (r && deleted != doc.body.end() && *deleted == true))
      return c.FailUtf8("ReadFile: not found: no file document \"" + key + "\"");
    if (!r) return c.FailUtf8("ReadFile: " + r.Describe());
    if (docstore::Result fault = OverLimit(key, StoredText(doc.body)); !fault.Ok())
      return c.FailUtf8("ReadFile: " + fault.Describe());
    // Only a whole file document is handed out: content of another length than the file's, or
    // fields a reader cannot take, would give a torn file.
    if (std::string fault = FileDocumentFault(doc.body); !fault.empty())
      return c.FailUtf8("ReadFile: bad document \"" + key + "\" field " + fault);
    auto data = doc.body.find("Data");
    return c.ReturnUtf8(data->get_ref<const std::string&>());
  }

  HRESULT WriteFile(clr::CMemberCall& c) {
    const std::string key = c.Utf8(0), name = c.Utf8(2), data = c.Utf8(5);
    const ULONG length = c.UI4(4);
    std::vector<std::uint8_t> bytes;
    if (!kv::Base64Decode(data, bytes))
      return c.FailUtf8("WriteFile: bad document \"" + key + "\" field \"Data\": not Base64");
    if (bytes.size() != length)
      return c.FailUtf8("WriteFile: bad document \"" + key + "\" field \"Data\": " +
                        std::to_string(bytes.size()) + " bytes for a length of " +
                        std::to_string(length));
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_store) return NotConnected(c, "WriteFile");
    json body = FileDocument(key, c.UI4(1), name);
    body["FileAttributes"] = c.UI4(3);
    body["FileSize"] = length;
    body["DeleteFlag"] = false;
    body["Data"] = data;
    docstore::Result r = m_store->Upsert(m_collection, body);
    return r ? S_OK : c.FailUtf8("WriteFile: " + r.Describe());
  }

  HRESULT DeleteFile(clr::CMemberCall& c) {
    const std::string key = c.Utf8(0);
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_store) return NotConnected(c, "DeleteFile");
    // The document stays, marked, so that the deletion travels on the change feed to the other
    // systems; it names this system, which made the change.
    json body = FileDocument(key, c.UI4(1), c.Utf8(2));
    body["FileAttributes"] = 0;
    body["FileSize"] = 0;
    body["DeleteFlag"] = true;
    body["Data"] = "";
    docstore::Result r = m_store->Upsert(m_collection, body);
    return r ? S_OK : c.FailUtf8("DeleteFile: " + r.Describe());
  }

  HRESULT ClaimLock(clr::CMemberCall& c) {
    // The etag the caller kept is not needed: the store knows this system's holding by its
    // identity, and a claim of one's own lock renews it and keeps its etag.
    const std::string lockId = c.Utf8(0);
    json data = {{"KernelInterface", c.UI4(2)}, {"FileName", c.Utf8(3)}, {"ShareAccess", c.UI2(4)}};
    docstore::LockHolding holding;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (!m_store) return NotConnected(c, "ClaimLock");
      docstore::Result r = m_store->ClaimLock(m_collection, lockId, m_identity, data, holding);
      if (!r && r.code != docstore::Code::Conflict) return c.FailUtf8("ClaimLock: " + r.Describe());
    }
    json share = holding.data.is_object() ? holding.data.value("ShareAccess", json(0)) : json(0);
    json reply = {{"SystemID", holding.holder},
                  {"ShareAccess", share.is_number_integer() ? share : json(0)},
                  {"etag", holding.etag}};
    return c.ReturnUtf8(reply.dump());
  }

  HRESULT ReleaseLock(clr::CMemberCall& c) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_store) return NotConnected(c, "ReleaseLock");
    docstore::Result r = m_store->ReleaseLock(m_collection, c.Utf8(0), c.Utf8(1));
    return r ? S_OK : c.FailUtf8("ReleaseLock: " + r.Describe());
  }

 protected:
  ~CCosmosDB() override {
    StopRenewing();
    if (m_feed) m_feed->Close();
  }

 private:
  struct QueryState {
    docstore::Query query;
    docstore::QueryPage page;
    std::size_t next = 0;
    std::size_t nextFault = 0;
    bool started = false;
    std::optional<std::uint64_t> fromBlock;  // a query of catalogue records from this block on
  };

  template <class Call>
  docstore::Result Retrying(Call call) const {
    return Retrying(m_maxRetryDelay, call);
  }
  // Tries a call again after a lost connection, each wait twice the last, until the next wait
  // would pass the bound.
  template <class Call>
  static docstore::Result Retrying(std::chrono::milliseconds bound, Call call) {
    std::chrono::milliseconds delay = kFirstRetryDelay;
    for (;;) {
      docstore::Result r = call();
      if (r || !Transient(r) || delay > bound) return r;
      std::this_thread::sleep_for(delay);
      delay *= 2;
    }
  }

  HRESULT SelectRecords(clr::CMemberCall& c, const std::string& member,
                        std::vector<docstore::Store::Deletion>& selected) {
    RecordQuery query;
    std::string error;
    if (!RecordQuery::Parse(c.Utf8(0), query, error))
      return c.FailUtf8(member + ": the query is not understood " + error);
    std::lock_guard<std::mutex> lock(m_lock);
    if (HRESULT hr = NeedVolume(c, member); hr != S_OK) return hr;
    docstore::Query all;
    all.partitionKey = m_volume;
    all.pageSize = m_batch;
    do {
      docstore::QueryPage page;
      docstore::Result r = Retrying([&] { return m_store->RunQuery(m_collection, all, page); });
      if (!r) return c.FailUtf8(member + ": " + r.Describe());
      for (const docstore::Document& d : page.documents)
        if (query.Selects(d.body)) selected.push_back({d.id, d.etag});
      all.continuation = page.continuation;
    } while (!all.continuation.empty());
    return S_OK;
  }

  HRESULT NeedVolume(clr::CMemberCall& c, const std::string& member) {
    if (!m_store) return NotConnected(c, member);
    if (m_volume.empty()) return c.FailUtf8(member + ": no volume; call SetVolumeId first");
    return S_OK;
  }

  // The members every document of a volume carries.
  json RecordBody(std::uint64_t block, const char* kind) const {
    return {{"id", BlockId(block)}, {kPartitionField, m_volume}, {"RecordType", kind},
            {"SystemID", m_identity}, {"VolumeId", m_volume},    {"BlockNumber", block}};
  }

  // Collects one record for the next AwaitCompletion.
  template <class Fill>
  HRESULT AddRecord(clr::CMemberCall& c, const char* kind, Fill fill) {
    std::lock_guard<std::mutex> lock(m_lock);
    const std::string member = std::string("Add") + kind + "Record";
    if (HRESULT hr = NeedVolume(c, member); hr != S_OK) return hr;
    json body = RecordBody(c.UI8(0), kind);
    if (!fill(body)) return c.FailUtf8(member + ": a time is not a date between 1601 and 9999");
    m_pending.push_back(std::move(body));
    return S_OK;
  }

  docstore::Result ReadMark(docstore::Document& mark, std::uint64_t& block) {
    docstore::Result r = Retrying([&] { return m_store->Read(m_collection, kMarkDocument, m_volume, mark); });
    if (!r) return r;
    auto it = mark.body.find("BlockNumber");
    if (it == mark.body.end() || !it->is_number_unsigned())
      return docstore::Result::Bad(kMarkDocument, "BlockNumber", "not an unsigned number");
    block = it->get<std::uint64_t>();
    return r;
  }

  HRESULT UpdateName(clr::CMemberCall& c, const char* member) {
    const char* kind = NameKind(member);
    const std::string updater = std::string("Update") + kind + "Record";
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_store) return NotConnected(c, updater);
    json body = {{"id", c.Utf8(0)}, {kPartitionField, kind}, {"RecordType", kind},
                 {"SystemID", m_identity}, {member, c.Utf8(1)}};
    docstore::Result r = Retrying([&] { return m_store->Upsert(m_collection, body); });
    return r ? S_OK : c.FailUtf8(updater + ": " + r.Describe());
  }

  // The first field of a file document that readers cannot take, as '"field": why'; empty when
  // there is none.
  static std::string FileDocumentFault(const json& body) {
    for (const char* field : {"KernelInterface", "FileAttributes", "FileSize"}) {
      auto it = body.find(field);
      if (it == body.end() || !it->is_number_unsigned())
        return "\"" + std::string(field) + "\": not a number";
    }
    auto deleted = body.find("DeleteFlag");
    if (deleted == body.end() || !deleted->is_boolean()) return "\"DeleteFlag\": not true or false";
    auto name = body.find("FileName");
    if (name == body.end() || !name->is_string()) return "\"FileName\": not a text";
    auto data = body.find("Data");
    if (data == body.end() || !data->is_string()) return "\"Data\": not a text";
    std::vector<std::uint8_t> bytes;
    if (!kv::Base64Decode(data->get_ref<const std::string&>(), bytes)) return "\"Data\": not Base64";
    const std::uint64_t size = body["FileSize"].get<std::uint64_t>();
    if (bytes.size() != size)
      return "\"Data\": " + std::to_string(bytes.size()) + " bytes for a \"FileSize\" of " + std::to_string(size);
    return {};
  }

  // A document's text as the store measures it against its limit: without the system fields.
  static std::string StoredText(json body) {
    for (const char* field : {"_etag", "_lsn", "_ts", "_rid", "_self"}) body.erase(field);
    return body.dump();
  }

  // A document put into the store behind its back may be larger than any write could make it.
  docstore::Result OverLimit(const std::string& id, const std::string& text) const {
    const std::size_t limit = m_store->GetOptions().maxDocumentBytes;
    if (text.size() <= limit) return docstore::Result::Success();
    return docstore::Result::Bad(id, "body", std::to_string(text.size()) + " bytes, over the limit of " +
                                                 std::to_string(limit));
  }

  // What a reader gets in place of a stored record that breaks the rules.
  static json BadDocumentRecord(const docstore::Result& fault, const std::string& id) {
    return {{"RecordType", kBadDocumentRecordType},
            {"id", fault.document.empty() ? id : fault.document},
            {"Field", fault.field},
            {"Error", fault.Describe()}};
  }

  static HRESULT NotConnected(clr::CMemberCall& c, const std::string& member) {
    return c.FailUtf8(member + ": not connected; call Connect first");
  }

  json FileDocument(const std::string& key, ULONG kernel, const std::string& name) const {
    return {{"id", key},
            {"RecordType", kFileRecord},
            {"SystemID", m_identity},
            {"KernelInterface", kernel},
            {"FileName", name}};
  }

  // Renews this system's leases every third of a lease from Connect on, for as long as the
  // instance lives. Called under m_lock.
  void StartRenewing() {
    std::lock_guard<std::mutex> guard(m_renewLock);
    if (m_renewer.joinable()) return;
    m_stopRenewing = false;
    const auto every = std::chrono::milliseconds(std::max<std::int64_t>(m_store->GetOptions().lockLeaseMs / 3, 1));
    m_renewer = std::thread([this, every] {
      std::unique_lock<std::mutex> guard(m_renewLock);
      while (!m_cv.wait_for(guard, every, [this] { return m_stopRenewing; })) {
        guard.unlock();
        {
          std::lock_guard<std::mutex> lock(m_lock);
          // A failed renewal is tried again next time; the lease leaves room for two misses.
          if (m_store) m_store->RenewLocks(m_collection, m_identity);
        }
        guard.lock();
      }
    });
  }

  // Not under m_lock: the renewer takes it.
  void StopRenewing() {
    std::thread renewer;
    {
      std::lock_guard<std::mutex> guard(m_renewLock);
      m_stopRenewing = true;
      renewer = std::move(m_renewer);
    }
    m_cv.notify_all();
    if (renewer.joinable()) renewer.join();
  }

  std::mutex m_lock;  // every member call, and the renewer's calls
  std::shared_ptr<docstore::Store> m_store;
  std::chrono::milliseconds m_maxRetryDelay{kDefaultMaxRetryDelayMs};
  std::string m_volume;           // SetVolumeId's
  std::vector<json> m_pending;    // records collected for the next AwaitCompletion
  std::string m_collection;
  std::string m_identity;
  std::size_t m_batch = 1;
  std::unique_ptr<docstore::FeedReader> m_feed;
  std::unique_ptr<QueryState> m_query;

  std::mutex m_renewLock;
  std::condition_variable m_cv;
  bool m_stopRenewing = false;
  std::thread m_renewer;
};

template <HRESULT (CCosmosDB::*Member)(clr::CMemberCall&)>
clr::MemberFn Bind() {
  return [](clr::CNativeObject& self, clr::CMemberCall& call) {
    return (static_cast<CCosmosDB&>(self).*Member)(call);
  };
}

}  // namespace

void RegisterCosmosDBType() {
  clr::RegisterType(
      kAssembly, kTypeName, [] { return new CCosmosDB; },
      {
          {u"Connect", {VT_BSTR, VT_BSTR, VT_BSTR, VT_BSTR, VT_I4}, Bind<&CCosmosDB::Connect>()},
          {u"ConnectExisting", {VT_BSTR, VT_BSTR, VT_BSTR, VT_BSTR, VT_I4}, Bind<&CCosmosDB::ConnectExisting>()},
          {u"CreateFilesCollection", {VT_I4}, Bind<&CCosmosDB::CreateFilesCollection>()},
          {u"CreateChangeFeed", {}, Bind<&CCosmosDB::CreateChangeFeed>()},
          {u"GetChangeFeedRecord", {}, Bind<&CCosmosDB::GetChangeFeedRecord>()},
          {u"CreateFilesQuery", {}, Bind<&CCosmosDB::CreateFilesQuery>()},
          {u"GetQueryRecord", {}, Bind<&CCosmosDB::GetQueryRecord>()},
          {u"CreateVolumeId", {}, Bind<&CCosmosDB::CreateVolumeId>()},
          {u"ReadFile", {VT_BSTR, VT_UI4}, Bind<&CCosmosDB::ReadFile>()},
          {u"WriteFile", {VT_BSTR, VT_UI4, VT_BSTR, VT_UI4, VT_UI4, VT_BSTR}, Bind<&CCosmosDB::WriteFile>()},
          {u"DeleteFile", {VT_BSTR, VT_UI4, VT_BSTR}, Bind<&CCosmosDB::DeleteFile>()},
          {u"ClaimLock", {VT_BSTR, VT_BSTR, VT_UI4, VT_BSTR, VT_UI2}, Bind<&CCosmosDB::ClaimLock>()},
          {u"ReleaseLock", {VT_BSTR, VT_BSTR}, Bind<&CCosmosDB::ReleaseLock>()},
          // The catalogue records of the sync service.
          {u"CreateCollection", {VT_I4}, Bind<&CCosmosDB::CreateCollection>()},
          {u"SetVolumeId", {VT_BSTR}, Bind<&CCosmosDB::SetVolumeId>()},
          {u"GetHighestBlockNumber", {}, Bind<&CCosmosDB::GetHighestBlockNumber>()},
          {u"CreateQueryFromBlockNumber", {VT_UI8}, Bind<&CCosmosDB::CreateQueryFromBlockNumber>()},
          {u"AwaitCompletion", {}, Bind<&CCosmosDB::AwaitCompletion>()},
          {u"CountRecords", {VT_BSTR}, Bind<&CCosmosDB::CountRecords>()},
          {u"DeleteRecords", {VT_BSTR}, Bind<&CCosmosDB::DeleteRecords>()},
          {u"AddArchiveRecord",
           {VT_UI8, VT_BSTR, VT_UI8, VT_UI8, VT_UI8, VT_DATE, VT_DATE, VT_UI4, VT_UI4, VT_UI4},
           Bind<&CCosmosDB::AddArchiveRecord>()},
          {u"AddRenameRecord", {VT_UI8, VT_UI4, VT_BSTR, VT_BSTR, VT_UI4, VT_UI4, VT_UI4, VT_UI4},
           Bind<&CCosmosDB::AddRenameRecord>()},
          {u"AddDeleteRecord", {VT_UI8, VT_UI4, VT_BSTR, VT_UI4, VT_UI4}, Bind<&CCosmosDB::AddDeleteRecord>()},
          {u"AddSecurityDescriptorRecord", {VT_UI8, VT_UI4, VT_BSTR, VT_BOOL, VT_UI4, VT_UI4, VT_UI4, VT_BSTR},
           Bind<&CCosmosDB::AddSecurityDescriptorRecord>()},
          {u"AddSyncRecord", {VT_UI8, VT_BOOL, VT_BOOL, VT_UI8, VT_UI4}, Bind<&CCosmosDB::AddSyncRecord>()},
          {u"AddCreateDirectoryRecord", {VT_UI8, VT_UI4, VT_BSTR, VT_DATE}, Bind<&CCosmosDB::AddCreateDirectoryRecord>()},
          {u"AddRenameDirectoryRecord", {VT_UI8, VT_UI4, VT_BSTR, VT_BSTR}, Bind<&CCosmosDB::AddRenameDirectoryRecord>()},
          {u"AddDeleteDirectoryRecord", {VT_UI8, VT_UI4, VT_BSTR}, Bind<&CCosmosDB::AddDeleteDirectoryRecord>()},
          {u"UpdateVolumeCatalogueRecord", {VT_UI8, VT_BOOL}, Bind<&CCosmosDB::UpdateVolumeCatalogueRecord>()},
          {u"GetObjectName", {VT_BSTR, VT_BSTR}, Bind<&CCosmosDB::GetObjectName>()},
          {u"UpdateVolumeSetRecord", {VT_BSTR, VT_BSTR}, Bind<&CCosmosDB::UpdateVolumeSetRecord>()},
          {u"UpdateVolumeRecord", {VT_BSTR, VT_BSTR}, Bind<&CCosmosDB::UpdateVolumeRecord>()},
          {u"UpdateCartridgeRecord", {VT_BSTR, VT_BSTR}, Bind<&CCosmosDB::UpdateCartridgeRecord>()},
      });
}

namespace {
// The type is there as soon as the library that carries it is loaded.
const bool s_registered = (RegisterCosmosDBType(), true);
}  // namespace

}  // namespace cosmosdb
