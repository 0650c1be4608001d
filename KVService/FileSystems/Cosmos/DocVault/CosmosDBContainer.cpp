// The container's work against the "Files" collection: document keys, whole-file writes and
// reads, global locks, and the change-feed poll that mirrors other sites' files into the local
// kernel file systems.
#include "KVService/Factory.h"
#include "CosmosDBContainer.h"

#include <cstdint>
#include <limits>

#include <chrono>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>

#include "CosmosDBAccount.h"
#include "GlobalLockRecord.h"
#include "KVService/Changer.h"
#include "KVService/System.h"
#include "KVService/UserFile.h"
#include "Win/Coding.h"
#include "Win/LastError.h"

namespace {

using json = nlohmann::json;

// Keeps whole files as JSON documents in a shared collection and mirrors what other sites store
// there. Writes, reads, deletions and locks address a document by a hash of the file name from
// GetDocumentKey and reach the store through m_host, which ConnectAccount sets up. Poll loads the
// collection once, then applies change-feed records and books its own next pass. Local writes and
// the poll share m_own, which counts this site's changes until the feed brings them back, so that
// an older change from another site does not overwrite a newer local one.
constexpr DWORD InvalidData = 13;  // ERROR_INVALID_DATA: a reply that is not JSON

// The source is created on first use and not deleted, so it can still be used while other static
// objects are being destroyed.
const CTraceSource& Source() {
  static const CTraceSource* source = new CTraceSource(CString(u"DocVault"));
  return *source;
}

CStatus Win32(const char* file, int line) {
  // Must run directly after the failed call, before another call can change the last error. A code
  // of 0 is replaced, so that a failure does not turn into a success status.
  DWORD code = GetLastError();
  return CErrorNumber::OsError(file, line, code ? code : InvalidData);
}

// Base64 without line breaks of bytes, through the encoder's size query.
CStatus EncodeBase64(const BYTE* bytes, DWORD length, CString& text) {
  text.Empty();
  // An empty file is legal and becomes the empty text, without a call to the encoder.
  if (length == 0) return {};
  DWORD size = 0;
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  // With a null buffer the call only reports the size, terminating null included; the second call
  // reports the characters without it. A 32-byte digest gives 45 here and 44 afterwards, so the
  // later resize drops the null.
  if (!CryptBinaryToStringW(bytes, length, flags, nullptr, &size)) return Win32(__FILE__, __LINE__);
  std::u16string buffer(size, u'\0');
  if (!CryptBinaryToStringW(bytes, length, flags, buffer.data(), &size)) return Win32(__FILE__, __LINE__);
  buffer.resize(size);
  text = CString(buffer);
  return {};
}

// The decoded size of a Base64 text (0 for the empty text).
CStatus DecodedSize(const CString& text, DWORD& size) {
  size = 0;
  if (text.IsEmpty()) return {};
  // Nothing is decoded into memory here, but a text that is not Base64 already fails, which
  // DataLength uses as its check.
  if (!CryptStringToBinaryW(text.GetString(), DWORD(text.GetLength()), CRYPT_STRING_BASE64, nullptr, &size, nullptr,
                            nullptr))
    return Win32(__FILE__, __LINE__);
  return {};
}

CStatus ParseJson(const CString& text, json& document) {
  // The false argument turns exceptions off: bad text gives a discarded document, which becomes an
  // error status.
  document = json::parse(text.ToUtf8(), nullptr, false);
  if (document.is_discarded()) return CErrorNumber::OsError(__FILE__, __LINE__, InvalidData);
  return {};
}

// A record's identity of its writer: hexadecimal text.
bool ReadSystemID(const json& document, DWORD& id) {
  auto it = document.find("SystemID");
  if (it == document.end() || !it->is_string()) return false;
  const std::string& text = it->get_ref<const std::string&>();
  // Eight hexadecimal digits are the most a DWORD holds. "1F" is read as 1, then 1 * 16 + 15 = 31.
  // The output changes only when the whole text is good.
  if (text.empty() || text.size() > 8) return false;
  DWORD value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    value = (value << 4) | DWORD(digit);
  }
  id = value;
  return true;
}

// A whole number that fits the field; one out of its range makes the field bad (a cast would read
// 4294967301 as 5 and -1 as 4294967295, and a size so read would pass the check against "Data").
template <class T>
bool ReadUnsigned(const json& document, const char* field, T& value) {
  auto it = document.find(field);
  if (it == document.end() || !it->is_number_integer()) return false;
  if (!it->is_number_unsigned()) return false;  // a negative number
  const std::uint64_t number = it->get<std::uint64_t>();
  // The limit follows the field's type: for a WORD 65535 passes and 65536 is refused, with value
  // left as it was.
  if (number > std::uint64_t(std::numeric_limits<T>::max())) return false;
  value = T(number);
  return true;
}

// An absent field, a JSON null or another type gives false and leaves value alone; an empty string
// counts as present.
bool ReadText(const json& document, const char* field, CString& value) {
  auto it = document.find(field);
  if (it == document.end() || !it->is_string()) return false;
  value = CString::FromUtf8(it->get_ref<const std::string&>());
  return true;
}

bool ReadBool(const json& document, const char* field, bool& value) {
  auto it = document.find(field);
  if (it == document.end() || !it->is_boolean()) return false;
  value = it->get<bool>();
  return true;
}

// Elapsed time between two counter readings in 100-nanosecond units, without overflowing the
// multiplication for long intervals.
ULONGLONG ElapsedHundredNanoseconds(ULONGLONG d, ULONGLONG frequency) {
  // Below this limit d * 10000000 fits 64 bits. With nanosecond ticks the limit is about 922
  // seconds: 1500000 ticks give 15000 units, which is 1.5 ms. Longer intervals take the second
  // form, which divides earlier and is exact only to a millisecond: 2000 seconds give 20000000000
  // units.
  if (d < 922337203685ull) return d * 10000000ull / frequency;
  return (d + 5000) * 1000 / frequency * 10000;
}

// The lock requests' clock: monotonic, so a step of the wall clock cannot give a negative or
// huge elapsed time. Ticks are nanoseconds.
ULONGLONG CounterNow() {
  return ULONGLONG(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count());
}
// Must match the unit CounterNow returns, or every elapsed time from LockFile is scaled wrongly.
constexpr ULONGLONG CounterFrequency = 1000000000ull;

}  // namespace

CCosmosDBContainer::CCosmosDBContainer(CSystem* system)
    : CCloudContainer(system, CMediumType(CString(TypeName), MediumTypeNumber)) {}

CCosmosDBContainer::~CCosmosDBContainer() {
  // The poll engine must not call into a container that is half gone.
  PreDestruct();
  // Closed only after PreDestruct, because a running poll computes document keys with this handle.
  // It is null when no key was ever needed or the provider failed to open.
  if (m_hAlgorithm) BCryptCloseAlgorithmProvider(m_hAlgorithm, 0);
}

bool CCosmosDBContainer::IsMetadataContainer() const { return false; }
// The object calls of the base class are refused; files go through WriteObject, ReadObject and
// DeleteObject instead.
CStatus CCosmosDBContainer::CreateObject(const CString&, refcnt_ptr<CCloudObject>&) {
  return CErrorGenMessage(__FILE__, __LINE__, NotSupported);
}
CStatus CCosmosDBContainer::DownloadAttributes() { return CErrorGenMessage(__FILE__, __LINE__, NotSupported); }
CStatus CCosmosDBContainer::UploadAttributes() { return CErrorGenMessage(__FILE__, __LINE__, NotSupported); }
CString CCosmosDBContainer::GetAttribute(const CString&) const { return CString(); }
bool CCosmosDBContainer::SetAttribute(const CString&, const CString&) { return false; }
// Fails at once without calling the callback, so a caller must go by the returned status.
CStatus CCosmosDBContainer::ListObjectsAsync(const CString&, DWORD, bool, DWORD, void*, CCloudInterface::ListCallback,
                                             void*) {
  return CErrorGenMessage(__FILE__, __LINE__, NotSupported);
}
CStatus CCosmosDBContainer::DeleteObjectSync(const CString&) { return CErrorGenMessage(__FILE__, __LINE__, NotSupported); }
CStatus CCosmosDBContainer::DeleteObjectAsync(const CString&, void*, CCloudInterface::CompletionCallback, void*) {
  return CErrorGenMessage(__FILE__, __LINE__, NotSupported);
}

CString CCosmosDBContainer::GetVolumeIdText() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_strVolumeId;
}

void CCosmosDBContainer::SetVolumeIdText(const CString& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_strVolumeId = text;
}

// Null when the medium has no changer or one of another kind; ConnectToAccount turns that into an
// error.
CCosmosDBAccount* CCosmosDBContainer::GetAccount() const {
  return dynamic_cast<CCosmosDBAccount*>(GetLocation().pChanger);
}

CStatus CCosmosDBContainer::ConnectAccount(const CString& systemId, const CString& endpoint,
                                           const CString& authorizationKey, DWORD batchSize, DWORD throughput,
                                           DWORD pollInterval) {
  // Stored before the connection is tried, so Poll uses this interval for its next pass even if a
  // step below fails.
  m_nPollInterval.store(pollInterval);
  CStatus s = m_host.Connect(CString(CollectionName), systemId, endpoint, authorizationKey, LONG(batchSize));
  // Each step runs only if the one before succeeded: connection, then collection, then change
  // feed. The first failure is what the caller gets.
  if (s.Succeeded()) s = m_host.CreateFilesCollection(LONG(throughput));
  if (s.Succeeded()) s = m_host.CreateChangeFeed();
  return s;
}

CStatus CCosmosDBContainer::ConnectToAccount() {
  CCosmosDBAccount* account = GetAccount();
  if (!account) return CErrorGenMessage(__FILE__, __LINE__, UnexpectedState, CString(u"account"));
  return ConnectAccount(account->GetSystemIDText(), account->GetEndpoint(), account->GetAuthorizationKey(),
                        account->GetDownloadBatchSize(), account->GetThroughput(), account->GetPollInterval());
}

// ---------------------------------------------------------------------------------------------
// Document keys

CStatus CCosmosDBContainer::OpenHashProvider() {
  // Two first key computations at once open the provider once; both see its outcome.
  std::call_once(m_hashOnce, [this] {
    // The handle stays local until both lengths are known. A failure below closes it here, and
    // m_hAlgorithm stays null, so the destructor does not close it a second time.
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    NTSTATUS st = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (st != 0) {
      m_hashStatus = CErrorGenBCrypt(__FILE__, __LINE__, st);
      return;
    }
    ULONG got = 0;
    st = BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&m_cbHashObject),
                           sizeof(m_cbHashObject), &got, 0);
    if (st == 0)
      st = BCryptGetProperty(algorithm, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&m_cbHash), sizeof(m_cbHash),
                             &got, 0);
    if (st != 0) {
      BCryptCloseAlgorithmProvider(algorithm, 0);
      m_hashStatus = CErrorGenBCrypt(__FILE__, __LINE__, st);
      return;
    }
    m_hAlgorithm = algorithm;
  });
  // A failed opening is kept as well: call_once does not run the body again, so each later key
  // computation answers with the same error.
  return m_hashStatus;
}

// The key is the Base64 text of the SHA-256 digest of the upper-cased name, 44 characters long.
// Names that differ only in case therefore share one document. The kernel interface is not part of
// the hash; the file calls pass it to the host separately.
CStatus CCosmosDBContainer::GetDocumentKey(const CString& name, CString& key) {
  CStatus s = OpenHashProvider();
  if (s.Failed()) return s;
  std::unique_ptr<BYTE[]> object(new (std::nothrow) BYTE[m_cbHashObject]);
  if (!object) return CErrorGenMemory(__FILE__, __LINE__, m_cbHashObject);
  std::unique_ptr<BYTE[]> digest(new (std::nothrow) BYTE[m_cbHash]);
  if (!digest) return CErrorGenMemory(__FILE__, __LINE__, m_cbHash);

  // Every site must compute the same key for a name: the upper-casing is the one fixed table of
  // the platform, never the locale of the process.
  std::vector<BYTE> units;
  units.reserve(std::size_t(name.GetLength()) * 2);
  for (char16_t c : std::u16string_view(name.GetString(), std::size_t(name.GetLength()))) {
    const char16_t u = kv::detail::BuiltinToUpper(c);
    // The low byte goes first whatever the machine's byte order: 'a' becomes 'A', which is hashed
    // as 41 00. A change here would give existing files new keys.
    units.push_back(BYTE(u & 0xFF));
    units.push_back(BYTE(u >> 8));
  }

  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS st = BCryptCreateHash(m_hAlgorithm, &hash, object.get(), m_cbHashObject, nullptr, 0, 0);
  if (st == 0) st = BCryptHashData(hash, units.data(), ULONG(units.size()), 0);
  if (st == 0) st = BCryptFinishHash(hash, digest.get(), m_cbHash, 0);
  // Runs after a failed step too, and before the buffer in object, which holds the hash's working
  // state, is freed.
  if (hash) BCryptDestroyHash(hash);
  if (st != 0) return CErrorGenBCrypt(__FILE__, __LINE__, st);

  CString text;
  s = EncodeBase64(digest.get(), m_cbHash, text);
  if (s.Failed()) return s;
  // '-' does not occur in standard Base64, so the replacement cannot make two different digests
  // equal.
  text.Replace(u'/', u'-');
  key = text;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Files

CStatus CCosmosDBContainer::WriteObject(DWORD kernelInterface, const CString& name, DWORD attributes, DWORD length,
                                        const BYTE* content) {
  // Encoding and key come first: if either fails, no change has been noted yet and nothing has to
  // be taken back.
  CString data;
  CStatus s = EncodeBase64(content, length, data);
  if (s.Failed()) return s;
  CString key;
  s = GetDocumentKey(name, key);
  if (s.Failed()) return s;
  // Noted before the write is sent: the poll may read the write back before the call returns.
  BeginOwnChange(kernelInterface, key);
  s = m_host.WriteFile(key, kernelInterface, name, attributes, length, data);
  if (s.Failed()) OwnChangeFailed(kernelInterface, key);
  return s;
}

void CCosmosDBContainer::BeginOwnChange(DWORD kernelInterface, const CString& key) {
  std::lock_guard<std::mutex> lock(m_ownMutex);
  // The first change to a file creates its entry; further ones raise the count, so several writes
  // of one file can be under way together.
  ++m_own[{kernelInterface, key}].inFlight;
}

void CCosmosDBContainer::OwnChangeFailed(DWORD kernelInterface, const CString& key) {
  CString passedOver;
  {
    std::lock_guard<std::mutex> lock(m_ownMutex);
    auto it = m_own.find({kernelInterface, key});
    if (it == m_own.end()) return;
    // Another change of this site is still on its way, so the entry and any change held back in it
    // must stay.
    if (--it->second.inFlight > 0) return;
    // Copied out so that it can be applied after the lock is released: ApplyChange takes
    // m_ownMutex again through PassOverOlder, and a std::mutex locked twice by one thread would
    // hang.
    passedOver = it->second.passedOver;
    m_own.erase(it);
  }
  // Nothing of this site's came after the other site's change: it holds after all.
  if (!passedOver.IsEmpty()) {
    CStatus s = ApplyChange(passedOver);
    if (s.Failed()) s.Discard();
  }
}

void CCosmosDBContainer::OwnChangeSeen(DWORD kernelInterface, const CString& key) {
  std::lock_guard<std::mutex> lock(m_ownMutex);
  auto it = m_own.find({kernelInterface, key});
  // With two writes under way the first one seen lowers the count to 1 and changes of other sites
  // are still held back. The second brings it to 0 and drops the entry with the held change, which
  // is older than this site's last write.
  if (it != m_own.end() && --it->second.inFlight <= 0) m_own.erase(it);
}

bool CCosmosDBContainer::PassOverOlder(DWORD kernelInterface, const CString& key, const CString& text) {
  std::lock_guard<std::mutex> lock(m_ownMutex);
  auto it = m_own.find({kernelInterface, key});
  if (it == m_own.end()) return false;
  // Only the latest change is kept; it replaces an earlier one because each record describes the
  // whole file.
  it->second.passedOver = text;
  return true;
}

// The counterpart of the new[] in ReadObject; null is allowed.
void CCosmosDBContainer::FreeReadReply(BYTE* reply) { delete[] reply; }

CStatus CCosmosDBContainer::ReadObject(DWORD kernelInterface, const CString& name, ULONGLONG context,
                                       ULONGLONG offset, DWORD wanted, BYTE*& reply) {
  CString key;
  CStatus s = GetDocumentKey(name, key);
  if (s.Failed()) return s;
  CComBSTR content;
  s = m_host.ReadFile(key, kernelInterface, content.m_str);
  if (s.Failed()) return s;
  const CString text(content.View());
  DWORD size = 0;
  s = DecodedSize(text, size);
  if (s.Failed()) return s;
  // One block carries the header and the decoded content behind it, so the caller has a single
  // pointer to free.
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[ReplyHeaderSize + std::size_t(size)]);
  if (!buffer) return CErrorGenMemory(__FILE__, __LINE__, size);
  // Header bytes not set further down must go out as zeros, not as leftovers of the heap.
  std::memset(buffer.get(), 0, ReplyHeaderSize);
  BYTE* data = buffer.get() + ReplyHeaderSize;
  if (size != 0) {
    DWORD decoded = size;
    if (!CryptStringToBinaryW(text.GetString(), DWORD(text.GetLength()), CRYPT_STRING_BASE64, data, &decoded,
                              nullptr, nullptr))
      return Win32(__FILE__, __LINE__);
    size = decoded;
  }
  // The document is fetched whole, so the offset is applied here. With 10 bytes and offset 4 the
  // last 6 move to the front, and the ranges overlap, hence memmove. An offset at or past the end
  // gives an empty reply with success.
  if (offset != 0) {
    if (offset < size) {
      std::memmove(data, data + offset, std::size_t(size - offset));
      size -= DWORD(offset);
    } else {
      size = 0;
    }
  }
  kv::PutU64(buffer.get() + 8, context);
  // The reply states the smaller of what is left and what was asked: 6 bytes left and 4 wanted
  // give 4.
  kv::PutU32(buffer.get() + 16, size < wanted ? size : wanted);
  // The output is set only on success; from here the caller owns the block and returns it through
  // FreeReadReply.
  reply = buffer.release();
  return {};
}

CStatus CCosmosDBContainer::DeleteObject(DWORD kernelInterface, const CString& name) {
  CString key;
  CStatus s = GetDocumentKey(name, key);
  if (s.Failed()) return s;
  // A deletion is noted as an own change before it is sent, just like a write, and taken back if
  // it fails.
  BeginOwnChange(kernelInterface, key);
  s = m_host.DeleteFile(key, kernelInterface, name);
  if (s.Failed()) OwnChangeFailed(kernelInterface, key);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Global locks

CStatus CCosmosDBContainer::LockFile(DWORD kernelInterface, const CString& name, bool release, WORD* shareAccess,
                                     DWORD* holder, ULONGLONG* elapsed) {
  CSystem* system = GetSystem();
  CKernelInterface* kernel = system->FindKernelInterface(kernelInterface);
  if (!kernel)
    return CErrorGenMessage(__FILE__, __LINE__, NoKernelInterface, kv::Format(u"%d", int(kernelInterface)));
  // The three pointers are optional. On a claim shareAccess is read here as the wish and written
  // later with what the store granted.
  const WORD share = shareAccess ? *shareAccess : 0;

  CString key;
  CStatus s = GetDocumentKey(name, key);
  if (s.Failed()) return s;
  const CString lockId = CString(u"lock-") + key;

  // The record read, the store's answer and the record written are one step for this site.
  std::shared_ptr<std::mutex> fileLock;
  {
    std::lock_guard<std::mutex> lock(m_locksMutex);
    // One mutex per document key, so locks on different files do not wait for each other during
    // the store call. The shared_ptr copy lets m_locksMutex go before the file's own mutex is
    // taken.
    auto& slot = m_fileLocks[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    fileLock = slot;
  }
  std::lock_guard<std::mutex> serial(*fileLock);

  std::array<BYTE, GlobalLockRecord::Size> bytes{};
  s = kernel->ReadGlobalLockData(name, bytes.data(), GlobalLockRecord::Size);
  if (s.Failed()) return s;
  const GlobalLockRecord record = GlobalLockRecord::Decode(bytes);
  const DWORD self = system->GetSystemID().GetValue();

  ULONGLONG start = 0, end = 0;
  bool timed = false;
  if (release) {
    if (holder) *holder = 0;
    // The store is asked only when the local record names this system. An id of 0 means no record,
    // so a system whose own id is 0 must not match it.
    if (record.systemId == self && self != 0) {
      start = CounterNow();
      s = m_host.ReleaseLock(lockId, CString::FromUtf8(record.etag));
      // Leaves before the record is cleared, so the etag is still there for another attempt.
      if (s.Failed()) return s;
      end = CounterNow();
      timed = true;
    }
    // A record of another system is only cleared: this site never held that lock.
    if (record.systemId != 0) {
      bytes.fill(0);
      s = kernel->WriteGlobalLockData(name, bytes.data(), GlobalLockRecord::Size);
      if (s.Failed()) return s;
    }
  } else {
    // The etag goes along only if the record is this system's own; otherwise the claim is sent
    // with an empty one.
    const CString etag = record.systemId == self ? CString::FromUtf8(record.etag) : CString();
    CComBSTR reply;
    start = CounterNow();
    s = m_host.ClaimLock(lockId, etag, kernelInterface, name, share, reply.m_str);
    if (s.Failed()) return s;
    end = CounterNow();
    timed = true;
    json document;
    s = ParseJson(CString(reply.View()), document);
    if (s.Failed()) return s;
    GlobalLockRecord claimed;
    WORD replyShare = 0;
    CString replyEtag;
    // A reply lacking one of the three fields is refused whole, before an output or the local
    // record is touched.
    if (!ReadSystemID(document, claimed.systemId) || !ReadUnsigned(document, "ShareAccess", replyShare) ||
        !ReadText(document, "etag", replyEtag))
      return CErrorNumber::OsError(__FILE__, __LINE__, InvalidData);
    claimed.shareAccess = replyShare;
    claimed.etag = replyEtag.ToUtf8();
    std::array<BYTE, GlobalLockRecord::Size> newBytes{};
    // The etag must fit the record in full, since a later release sends it back to the store from
    // there.
    if (replyEtag.GetLength() > int(GlobalLockRecord::MaxEtagLength) || !claimed.Encode(newBytes))
      return CErrorGenMessage(__FILE__, __LINE__, UnexpectedState, CString(u"etag length"));
    if (shareAccess) *shareAccess = claimed.shareAccess;
    // A claim answers success even when another system holds the lock; the caller must compare
    // holder with its own id.
    if (holder) *holder = claimed.systemId;
    // Only a lock this system holds is recorded, so a later release does not ask the store to free
    // another system's lock.
    if (claimed.systemId == self) {
      s = kernel->WriteGlobalLockData(name, newBytes.data(), GlobalLockRecord::Size);
      if (s.Failed()) return s;
    }
  }
  // Covers the store call alone, not the local record. It is left untouched when a release did not
  // need the store.
  if (timed && elapsed) *elapsed = ElapsedHundredNanoseconds(end - start, CounterFrequency);
  return s;
}

// ---------------------------------------------------------------------------------------------
// The change feed

// The store's stand-in for a stored document that breaks its rules: "Field" names what is wrong.
bool CCosmosDBContainer::SkipBadDocument(const json& document, const CString& text) {
  CString type, field;
  // True tells the caller that the record is dealt with; it then returns success, so one bad
  // document does not stop the load or the feed.
  if (!ReadText(document, "RecordType", type) || type != CString(BadDocumentRecordType)) return false;
  if (!ReadText(document, "Field", field)) field = CString(u"RecordType");
  GetSystem()->GetTrace().Write(&Source(), TraceSkippedDocument, field, text);
  return true;
}

// The content's length as its Base64 "Data" gives it; the field at fault otherwise. A document
// whose "Data" is not Base64, or says another length than its "FileSize", cannot be read back
// whole: it is passed over like one that lacks a field.
const char* CCosmosDBContainer::DataLength(const json& document, bool needData, DWORD& size) {
  auto data = document.find("Data");
  // Feed records must carry the content, while query records may come without it; size then keeps
  // what the caller read from "FileSize".
  if (data == document.end()) return needData ? "Data" : nullptr;
  if (!data->is_string()) return "Data";
  DWORD decoded = 0;
  CStatus s = DecodedSize(CString::FromUtf8(data->get_ref<const std::string&>()), decoded);
  if (s.Failed()) {
    s.Discard();
    return "Data";
  }
  DWORD stated = 0;
  if (document.contains("FileSize")) {
    if (!ReadUnsigned(document, "FileSize", stated)) return "FileSize";
    // "SGVsbG8=" decodes to 5 bytes, so a "FileSize" of 5 passes and one of 6 puts "Data" at
    // fault.
    if (stated != decoded) return "Data";
  }
  size = decoded;
  return nullptr;
}

CStatus CCosmosDBContainer::ApplyQueryRecord(const CString& text) {
  json document;
  CStatus s = ParseJson(text, document);
  // Text that is not JSON is an error and ends the load, unlike a bad field, which is traced and
  // skipped.
  if (s.Failed()) return s;
  if (SkipBadDocument(document, text)) return {};
  DWORD number = 0;
  if (!ReadUnsigned(document, "KernelInterface", number)) {
    GetSystem()->GetTrace().Write(&Source(), TraceSkippedDocument, CString(u"KernelInterface"), text);
    return {};
  }
  CKernelInterface* kernel = GetSystem()->FindKernelInterface(number);
  // The document belongs to a kernel interface this system does not have, so it is ignored without
  // a trace.
  if (!kernel) return {};
  CString name;
  bool deleted = false;
  DWORD writer = 0, attributes = 0, size = 0;
  // The chain stops at the first bad field and names it. A deleted document needs only its name
  // and flag, so the remaining fields are not asked for.
  const char* missing = !ReadText(document, "FileName", name)          ? "FileName"
                        : !ReadBool(document, "DeleteFlag", deleted)     ? "DeleteFlag"
                        : deleted                                        ? nullptr
                        : !ReadSystemID(document, writer)                ? "SystemID"
                        : !ReadUnsigned(document, "FileAttributes", attributes) ? "FileAttributes"
                        : !ReadUnsigned(document, "FileSize", size)      ? "FileSize"
                                                                         : DataLength(document, false, size);
  if (missing) {
    GetSystem()->GetTrace().Write(&Source(), TraceSkippedDocument, CString::FromUtf8(missing), text);
    return {};
  }
  if (deleted) return {};
  return kernel->CreatePassthroughFile(name, writer, attributes, size);
}

CStatus CCosmosDBContainer::LoadFiles() {
  CStatus s = m_host.CreateFilesQuery();
  while (s.Succeeded()) {
    CComBSTR record;
    s = m_host.GetQueryRecord(record.m_str);
    if (s.Failed()) break;
    const CString text(record.View());
    // An empty record marks the end of the query and leaves the status a success, which Poll takes
    // as a complete load.
    if (text.IsEmpty()) break;
    s = ApplyQueryRecord(text);
  }
  return s;
}

CStatus CCosmosDBContainer::ApplyChange(const CString& text) {
  json document;
  CStatus s = ParseJson(text, document);
  if (s.Failed()) return s;
  CString type;
  if (SkipBadDocument(document, text)) return {};
  if (!ReadText(document, "RecordType", type)) {
    GetSystem()->GetTrace().Write(&Source(), TraceSkippedDocument, CString(u"RecordType"), text);
    return {};
  }
  if (type != CString(u"File")) return {};
  DWORD writer = 0;
  if (!ReadSystemID(document, writer)) {
    GetSystem()->GetTrace().Write(&Source(), TraceSkippedDocument, CString(u"SystemID"), text);
    return {};
  }
  const bool own = writer == GetSystem()->GetSystemID().GetValue();
  DWORD number = 0;
  if (!ReadUnsigned(document, "KernelInterface", number)) {
    if (!own) GetSystem()->GetTrace().Write(&Source(), TraceSkippedDocument, CString(u"KernelInterface"), text);
    return {};
  }
  if (own) {
    // This site's list has its own change already; what comes after it in the feed is newer.
    CString name, key;
    // The key is computed from the name again so that it matches the entry BeginOwnChange made
    // under the same interface and key.
    if (ReadText(document, "FileName", name) && GetDocumentKey(name, key).Succeeded()) OwnChangeSeen(number, key);
    return {};
  }
  CKernelInterface* kernel = GetSystem()->FindKernelInterface(number);
  if (!kernel) return {};
  CString name;
  bool deleted = false;
  DWORD attributes = 0, size = 0;
  const char* missing = !ReadText(document, "FileName", name)        ? "FileName"
                        : !ReadBool(document, "DeleteFlag", deleted)   ? "DeleteFlag"
                        : deleted                                      ? nullptr
                        : !ReadUnsigned(document, "FileAttributes", attributes) ? "FileAttributes"
                                                                       : DataLength(document, true, size);
  if (missing) {
    GetSystem()->GetTrace().Write(&Source(), TraceSkippedDocument, CString::FromUtf8(missing), text);
    return {};
  }
  CString key;
  s = GetDocumentKey(name, key);
  if (s.Failed()) return s;
  // Comes after the field checks, so that only a usable record is held back. If this site's change
  // fails, OwnChangeFailed sends the same text through this method again.
  if (PassOverOlder(number, key, text)) return {};
  if (deleted) return kernel->DeletePassthroughFile(name, false);
  return kernel->CreatePassthroughFile(name, writer, attributes, size);
}

CStatus CCosmosDBContainer::Poll(const std::atomic<bool>* stop) {
  CStatus s;
  // The flag is set only once the whole collection has been loaded: a first load that failed
  // half-way is run again on the next pass, or the files it missed would never appear here.
  if (!m_bFirstLoad.load()) {
    s = LoadFiles();
    if (s.Succeeded()) m_bFirstLoad.store(true);
  }
  // The flag is looked at before each record, so a stop takes effect between two changes and not
  // in the middle of one. A null pointer means the pass cannot be stopped.
  while (s.Succeeded() && !(stop && stop->load())) {
    CComBSTR record;
    s = m_host.GetChangeFeedRecord(record.m_str);
    if (s.Failed()) break;
    const CString text(record.View());
    // An empty record means that the feed has nothing more for now; the next pass carries on.
    if (text.IsEmpty()) break;
    s = ApplyChange(text);
  }
  // Booked after a failed load or change too, so a passing fault of the store does not end the
  // mirroring.
  CStatus rearm = GetSystem()->GetPollEngine().AddPoll(this, m_nPollInterval.load(), CString(PollName), false);
  if (rearm.Failed()) {
    // Without the next pass no change of another site would reach this one again: say so.
    GetSystem()->GetTrace().Write(&Source(), TraceRearmFailed, CString(PollName));
    // An earlier error of the pass takes precedence; the booking's error is returned only when
    // everything before it succeeded.
    if (s.Succeeded()) return rearm;
    rearm.Discard();
  }
  return s;
}
