// The "CosmosDB" type over the document store. File documents carry the fields that the
// file-system plug-in reads from queries and from the change feed; locks are the store's leased
// locks, so a holder that dies loses its locks one lease later; the volume identity is one
// document that the first caller creates and everyone else reads.
#include "Clr/CosmosDB/CosmosDB.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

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
  HRESULT Connect(clr::CMemberCall& c) {
    const std::string collection = c.Utf8(0);
    std::string identity;
    if (collection.empty()) return c.Fail(u"Connect: the collection name is empty");
    if (!NormaliseIdentity(c.Text(1), identity))
      return c.FailUtf8("Connect: the system identity \"" + c.Utf8(1) +
                        "\" is not a hexadecimal number of at most 8 digits");
    if (c.I4(4) < 1)
      return c.FailUtf8("Connect: the batch size " + std::to_string(c.I4(4)) +
                        " is below 1");
    docstore::Options options;
    options.lockLeaseMs = ReadSetting(u"Lock Lease", DWORD(options.lockLeaseMs));
    options.maxDocumentBytes = ReadSetting(u"Max Document Size", DWORD(options.maxDocumentBytes));
    std::unique_ptr<docstore::Store> store;
    docstore::Result r = docstore::Open(c.Utf8(2), c.Utf8(3), store, options);
    if (!r) return c.FailUtf8("Connect: " + r.Describe());

    StopRenewing();
    std::lock_guard<std::mutex> lock(m_lock);
    m_feed.reset();  // before the store it reads
    m_query.reset();
    m_store = std::move(store);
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
      docstore::Result r = m_feed->Next(record);
      if (!r) return c.FailUtf8("GetChangeFeedRecord: " + r.Describe());
      if (!record) return c.ReturnText(u"");
      // Deletions of whole documents are not changes of a file (a deleted file is a document
      // with "DeleteFlag").
      if (record->deleted) continue;
      // A stored record that breaks the rules comes marked, so that the reader can say which one
      // it passed over; the feed goes on with the next.
      docstore::Result fault = record->fault.Ok() ? OverLimit(record->id, StoredText(record->body)) : record->fault;
      if (!fault.Ok()) return c.ReturnUtf8(BadDocumentRecord(fault, record->id).dump());
      if (!record->body.is_object()) continue;
      return c.ReturnUtf8(record->body.dump());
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
    if (!m_query) return c.Fail(u"GetQueryRecord: no query; call CreateFilesQuery first");
    QueryState& q = *m_query;
    // The rows of a page that break the rules come first, marked like those of the feed.
    while (q.nextFault >= q.page.faults.size() && q.next >= q.page.documents.size()) {
      if (q.started && q.page.continuation.empty()) return c.ReturnText(u"");
      q.query.continuation = q.page.continuation;
      docstore::QueryPage page;
      docstore::Result r = m_store->RunQuery(m_collection, q.query, page);
      if (!r) return c.FailUtf8("GetQueryRecord: " + r.Describe());
      q.page = std::move(page);
      q.next = 0;
      q.nextFault = 0;
      q.started = true;
    }
    if (q.nextFault < q.page.faults.size()) {
      const docstore::Result& fault = q.page.faults[q.nextFault++];
      return c.ReturnUtf8(BadDocumentRecord(fault, fault.document).dump());
    }
    const docstore::Document& document = q.page.documents[q.next++];
    docstore::Result fault = OverLimit(document.id, StoredText(document.body));
    if (!fault.Ok()) return c.ReturnUtf8(BadDocumentRecord(fault, document.id).dump());
    return c.ReturnUtf8(document.body.dump());
  }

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
  };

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
  std::unique_ptr<docstore::Store> m_store;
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
      });
}

namespace {
// The type is there as soon as the library that carries it is loaded.
const bool s_registered = (RegisterCosmosDBType(), true);
}  // namespace

}  // namespace cosmosdb
