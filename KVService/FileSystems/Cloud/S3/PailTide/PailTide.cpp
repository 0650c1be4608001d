// The reader of one region's CloudTrail logs. See PailTide.h.
#include "PailTide.h"

#include <cstring>
#include <vector>

#include "LibService/EventLog.h"

namespace pailtide {
std::atomic<bool> g_readOnlyReported{false};
}

using pailtide::CLogRecord;
using pailtide::DecodeResult;
using pailtide::RecordAction;
using svc::CEventLog;
using svc::CStatus;

namespace {

constexpr const char16_t* kRestart = u"Restart";
constexpr const char16_t* kProcessed = u"Processed";
constexpr const char16_t* kHandedOver = u"Handed Over";

// A REG_MULTI_SZ as UTF-8 texts; anything else (or nothing) as none.
std::set<std::string> ReadList(HKEY key, const char16_t* name) {
  std::set<std::string> out;
  DWORD type = 0;
  std::vector<BYTE> data;
  if (kv::RegQueryValueBytes(key, name, &type, &data) != ERROR_SUCCESS || type != REG_MULTI_SZ) return out;
  std::u16string text(data.size() / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data.data(), text.size() * 2);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(u'\0', start);
    if (end == std::u16string::npos) end = text.size();
    if (end > start) out.insert(CString(std::u16string_view(text).substr(start, end - start)).ToUtf8());
    start = end + 1;
  }
  return out;
}

DWORD InflateMessage(DecodeResult r) {
  switch (r) {
    case DecodeResult::NeedDict: return CPailTide::MSG_NEED_DICT;
    case DecodeResult::StreamError: return CPailTide::MSG_STREAM_ERROR;
    case DecodeResult::DataError: return CPailTide::MSG_DATA_ERROR;
    case DecodeResult::MemError: return CPailTide::MSG_MEM_ERROR;
    case DecodeResult::BufError: return CPailTide::MSG_BUF_ERROR;
    default: return CPailTide::MSG_BAD_CONTENT;
  }
}

const char* DropReason(RecordAction a) {
  switch (a) {
    case RecordAction::BadTime: return "no valid eventTime";
    case RecordAction::BadBucket: return "no valid bucketName";
    case RecordAction::NotARecord: return "an entry that is not a record object";
    default: return "a key no archive volume can hold";
  }
}

}  // namespace

CPailTide::CPailTide(std::string bucket, std::string prefix)
    : m_bucket(std::move(bucket)), m_prefix(std::move(prefix)), m_clock([] { return std::time(nullptr); }) {}

CPailTide::~CPailTide() {
  // The last request's thread signals the idle event while it still holds the request lock; the
  // reader may go only once that thread has let go of it.
  CSingleLock lock(&m_requestLock, TRUE);
}

CString CPailTide::SubkeyName(const std::string& prefix) {
  std::string name = prefix;
  if (!name.empty()) name.pop_back();
  for (char& c : name)
    if (c == '/') c = '_';
  return CString::FromUtf8(name);
}

bool CPailTide::WalksFolder(const std::string& startKey, const std::string& folder) {
  return startKey.compare(0, folder.size(), folder) <= 0;
}

CStatus CPailTide::Open(HKEY logsKey, const CAWSEndpointConfig& regional, std::shared_ptr<CS3Executor> executor) {
  m_regional = std::make_unique<CS3Client>(regional, std::move(executor));
  const CString name = SubkeyName(m_prefix);
  LONG rc = m_key.Create(logsKey, name.GetString(), nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
  if (rc != ERROR_SUCCESS) return SVC_OS_ERROR(DWORD(rc));
  DWORD type = 0;
  std::vector<BYTE> data;
  rc = kv::RegQueryValueBytes(m_key, kRestart, &type, &data);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return SVC_OS_ERROR(DWORD(rc));
  if (rc == ERROR_SUCCESS && type == REG_SZ) {
    m_startKey = m_prefix + CString(kv::RegDataText(data)).ToUtf8();
  }
  CSingleLock lock(&m_keyLock, TRUE);
  // Keys of days before the restart day are never listed again.
  for (const std::string& key : ReadList(m_key, kProcessed))
    if (key >= m_startKey) m_processed.insert(key);
  CRegKey handed;
  if (handed.Open(m_key, kHandedOver, KEY_READ) == ERROR_SUCCESS) {
    kv::RegForEachValue(handed, [&](const kv::RegValue& v) {
      m_handedOver.insert(CString(v.name).ToUtf8());
      return true;
    });
  }
  return {};
}

void CPailTide::StartPass(CS3Client& main, std::shared_ptr<const std::set<std::string>> buckets) {
  {
    CSingleLock lock(&m_keyLock, TRUE);
    m_seen.clear();
  }
  {
    // A pass queues every change of the objects it reads; what an earlier, failed drain left
    // would be queued twice.
    CSingleLock lock(&m_queueLock, TRUE);
    m_queue.clear();
  }
  {
    CSingleLock lock(&m_requestLock, TRUE);
    m_firstError = CStatus();
    m_refused.clear();
  }
  m_logBucketReported = false;
  m_main = &main;
  m_buckets = std::move(buckets);
  ListLevel(m_prefix, "/", &CPailTide::OnYearList);
}

void CPailTide::ListLevel(const std::string& prefix, const char* delimiter,
                          void (CPailTide::*next)(const CS3Result&, CS3ListPage&)) {
  RequestStarted();
  m_main->ListObjectsV2Async(m_bucket, prefix, delimiter, std::string(), 1000,
                             [this, next](const CS3Result& r, CS3ListPage& page) { (this->*next)(r, page); });
}

void CPailTide::ListObjects(const std::string& dayPrefix, const std::string& token) {
  RequestStarted();
  m_main->ListObjectsV2Async(m_bucket, dayPrefix, std::string(), token, m_pageSize,
                             [this, dayPrefix](const CS3Result& r, CS3ListPage& page) {
                               OnObjectList(dayPrefix, r, page);
                             });
}

void CPailTide::WalkLevel(const CS3Result& result, CS3ListPage& page,
                          const std::function<void(const std::string&)>& walk) {
  if (!result) return RequestFailed(MSG_LIST_FAILED, std::string(), result);
  for (const std::string& folder : page.commonPrefixes)
    if (folder.starts_with(m_prefix) && WalksFolder(m_startKey, folder)) walk(folder);
  RequestDone();
}

void CPailTide::OnYearList(const CS3Result& result, CS3ListPage& page) {
  WalkLevel(result, page, [this](const std::string& year) { ListLevel(year, "/", &CPailTide::OnMonthList); });
}

void CPailTide::OnMonthList(const CS3Result& result, CS3ListPage& page) {
  WalkLevel(result, page, [this](const std::string& month) { ListLevel(month, "/", &CPailTide::OnDayList); });
}

void CPailTide::OnDayList(const CS3Result& result, CS3ListPage& page) {
  WalkLevel(result, page, [this](const std::string& day) { ListObjects(day, std::string()); });
}

void CPailTide::OnObjectList(const std::string& dayPrefix, const CS3Result& result, CS3ListPage& page) {
  if (!result) return RequestFailed(MSG_LIST_FAILED, std::string(), result);
  if (page.truncated && !page.nextContinuationToken.empty()) ListObjects(dayPrefix, page.nextContinuationToken);
  for (const CS3ObjectInfo& object : page.objects) {
    if (!object.key.starts_with(dayPrefix)) continue;
    {
      CSingleLock lock(&m_keyLock, TRUE);
      if (m_processed.count(object.key) || !m_seen.insert(object.key).second) continue;
    }
    RequestStarted();
    const std::string key = object.key;
    // Bounded before the body is read: a declared length over the bound fails at once.
    m_main->GetObjectAsync(m_bucket, key, m_limits.maxObjectBytes,
                           [this, key](const CS3Result& r, std::string& body) { OnLogObject(key, r, body); });
  }
  RequestDone();
}

void CPailTide::OnLogObject(const std::string& key, const CS3Result& result, std::string& body) {
  if (!result && result.Code() == "TooLarge") {
    // Over the bound: the object will never become smaller, so it is told once and counts as read.
    CEventLog::LogMessage(nullptr, MSG_BAD_CONTENT, m_bucket + "/" + key,
                          pailtide::DecodeResultText(DecodeResult::ObjectTooLarge));
    return RequestDone();
  }
  if (!result) return RequestFailed(MSG_GET_FAILED, key, result);
  if (body.empty())
    CEventLog::LogMessage(nullptr, MSG_EMPTY_OBJECT, m_bucket, key);
  else
    ReadLogContent(key, body);
  // The download's memory goes back before the pass waits for the rest.
  std::string().swap(body);
  RequestDone();
}

void CPailTide::ReadLogContent(const std::string& key, std::string_view object) {
  // Each executor thread keeps its decoder: its buffers and parser grow to the largest log once.
  thread_local pailtide::CLogDecoder decoder;
  decoder.SetLimits(m_limits);
  const DecodeResult r = decoder.Decode(object, [&](const CLogRecord& record) { MapOne(key, record); });
  if (r == DecodeResult::Ok) return;
  const std::string where = m_bucket + "/" + key;
  if (r == DecodeResult::MemError) {
    // This host ran short, not the object: read it again next pass.
    SetError(SVC_MESSAGE_ERROR(MSG_MEM_ERROR, where));
    return;
  }
  // The content will never get better: report it once and count the key as read.
  CEventLog::LogMessage(nullptr, InflateMessage(r), where, pailtide::DecodeResultText(r));
}

bool CPailTide::Wanted(const std::string& bucket) const { return !m_buckets || m_buckets->count(bucket) != 0; }

void CPailTide::MapOne(const std::string& logKey, const CLogRecord& r) {
  const RecordAction action = pailtide::MapRecord(r, m_bucket);
  switch (action) {
    case RecordAction::Ignore:
      return;
    case RecordAction::LogBucket:
      if (!m_logBucketReported.exchange(true))
        CEventLog::LogMessage(nullptr, MSG_LOG_BUCKET_RECORD, m_bucket, "arn:aws:s3:::" + m_bucket + "/");
      return;
    case RecordAction::ReadOnly:
      if (!pailtide::g_readOnlyReported.exchange(true)) CEventLog::LogMessage(nullptr, MSG_READ_ONLY_EVENT);
      return;
    case RecordAction::BadTime:
    case RecordAction::BadBucket:
    case RecordAction::BadKey:
    case RecordAction::NotARecord:
      CEventLog::LogMessage(nullptr, MSG_RECORD_DROPPED, m_bucket + "/" + logKey, r.eventId, DropReason(action));
      return;
    default:
      break;
  }
  const std::string bucket(r.bucketName);
  // Buckets that no change-feed volume mirrors are left alone before any request: a HeadObject
  // in a bucket outside the archive may be refused and would hold the pass for ever.
  if (!Wanted(bucket)) return;
  if (!r.eventId.empty()) {
    CSingleLock lock(&m_keyLock, TRUE);
    if (m_handedOver.count(std::string(r.eventId))) return;
  }
  CChange change;
  change.eventTime = r.eventTime;
  change.eventId = r.eventId;
  change.bucket = bucket;
  change.key = r.key;
  switch (action) {
    case RecordAction::HeadThenCreate:
      return QueueCreateObject(change.eventTime, change.eventId, bucket, change.key);
    case RecordAction::StorageClass:
      change.kind = "StorageClass";
      change.storageClass = r.storageClass;
      break;
    case RecordAction::RestoreObject:
      change.kind = "RestoreObject";
      break;
    case RecordAction::DeleteObject:
      change.kind = "DeleteObject";
      break;
    case RecordAction::DeleteObjects:
      change.kind = "DeleteObjects";
      change.key = r.deleteText;
      break;
    default:
      return;
  }
  QueueChange(std::move(change));
}

void CPailTide::QueueCreateObject(std::string eventTime, std::string eventId, std::string bucket, std::string key) {
  RequestStarted();
  CS3Client& client = m_regional ? *m_regional : *m_main;
  client.HeadObjectAsync(bucket, key,
                         [this, eventTime = std::move(eventTime), eventId = std::move(eventId), bucket,
                          key](const CS3Result& r, CS3HeadInfo& info) {
                           if (r) {
                             CChange change;
                             change.eventTime = eventTime;
                             change.eventId = eventId;
                             change.kind = "CreateObject";
                             change.bucket = bucket;
                             change.key = key;
                             change.storageClass = info.storageClass;
                             change.lastModified = info.lastModified;
                             change.size = info.size;
                             QueueChange(std::move(change));
                           } else if (r.HttpStatus() == 403) {
                             // A mirrored bucket these credentials may not read holds back its own
                             // changes only: the buckets beside it in the same logs go on.
                             CSingleLock lock(&m_requestLock, TRUE);
                             m_refused.emplace(bucket, SVC_MESSAGE_ERROR(MSG_HEAD_FAILED, m_bucket,
                                                                         bucket + "/" + key, r.Message()));
                           } else if (r.HttpStatus() != 404) {
                             // The object gone again (404) is no change; anything else holds the pass.
                             return RequestFailed(MSG_HEAD_FAILED, key, r);
                           }
                           RequestDone();
                         });
}

void CPailTide::QueueChange(CChange change) {
  change.sequence = ++m_sequence;
  QueueKey key(change.eventTime, change.sequence);
  CSingleLock lock(&m_queueLock, TRUE);
  m_queue.emplace(std::move(key), std::move(change));
}

void CPailTide::RequestStarted() {
  CSingleLock lock(&m_requestLock, TRUE);
  if (m_outstanding++ == 0) m_idle.ResetEvent();
}

void CPailTide::RequestDone() {
  CSingleLock lock(&m_requestLock, TRUE);
  if (--m_outstanding == 0) m_idle.SetEvent();
}

void CPailTide::SetError(const CStatus& status) {
  CSingleLock lock(&m_requestLock, TRUE);
  if (m_firstError.Succeeded()) m_firstError = status;
}

void CPailTide::RequestFailed(DWORD messageId, const std::string& text, const CS3Result& error) {
  SetError(text.empty() ? SVC_MESSAGE_ERROR(messageId, m_bucket, error.Message())
                        : SVC_MESSAGE_ERROR(messageId, m_bucket, text, error.Message()));
  RequestDone();
}

CStatus CPailTide::FirstError() {
  CSingleLock lock(&m_requestLock, TRUE);
  return m_firstError;
}

std::map<std::string, CStatus> CPailTide::RefusedBuckets() {
  CSingleLock lock(&m_requestLock, TRUE);
  return m_refused;
}

bool CPailTide::Refused(const std::string& bucket) {
  CSingleLock lock(&m_requestLock, TRUE);
  return m_refused.count(bucket) != 0;
}

bool CPailTide::QueueEmpty() {
  CSingleLock lock(&m_queueLock, TRUE);
  return m_queue.empty();
}

std::size_t CPailTide::QueueSize() {
  CSingleLock lock(&m_queueLock, TRUE);
  return m_queue.size();
}

CPailTide::CChange CPailTide::FrontChange() {
  CSingleLock lock(&m_queueLock, TRUE);
  return m_queue.begin()->second;
}

void CPailTide::Erase(const std::string& eventTime, std::int32_t sequence) {
  CSingleLock lock(&m_queueLock, TRUE);
  m_queue.erase(QueueKey(eventTime, sequence));
}

std::set<std::string> CPailTide::ProcessedKeys() {
  CSingleLock lock(&m_keyLock, TRUE);
  return m_processed;
}

CStatus CPailTide::WriteList(const char16_t* name, const std::set<std::string>& values) {
  std::u16string text;
  for (const std::string& v : values) {
    text += CString::FromUtf8(v).GetString();
    text += u'\0';
  }
  text += u'\0';
  const LSTATUS rc = kv::RegSetValueBytes(m_key, name, REG_MULTI_SZ, text.data(), DWORD(text.size() * 2));
  return rc == ERROR_SUCCESS ? CStatus() : SVC_OS_ERROR(DWORD(rc));
}

CStatus CPailTide::NoteHandedOver(const CChange& change) {
  // An id that cannot be a value name is not remembered: refusing the note would hold the change
  // at the queue's front for good. CloudTrail's ids are UUIDs.
  if (change.eventId.empty() || change.eventId.size() > 255) return {};
  for (unsigned char c : change.eventId)
    if (c < 0x20 || c == 0x7F) return {};
  CSingleLock lock(&m_keyLock, TRUE);
  // One value per id, so that a long drain writes each id once rather than the whole list again
  // for every change.
  LONG rc = ERROR_SUCCESS;
  if (!m_handedKey) rc = m_handedKey.Create(m_key, kHandedOver, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
  if (rc == ERROR_SUCCESS) {
    const DWORD one = 1;
    rc = kv::RegSetValueBytes(m_handedKey, CString::FromUtf8(change.eventId).Str(), REG_DWORD, &one, sizeof one);
  }
  if (rc != ERROR_SUCCESS) return SVC_OS_ERROR(DWORD(rc));
  m_handedOver.insert(change.eventId);
  return {};
}

CStatus CPailTide::Commit() {
  CSingleLock lock(&m_keyLock, TRUE);
  m_processed.insert(m_seen.begin(), m_seen.end());
  m_seen.clear();
  const std::time_t yesterday = m_clock() - 86400;
  std::tm tm{};
  gmtime_r(&yesterday, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y/%m/%d", &tm);
  const std::string startKey = m_prefix + date;
  // Keys of days before the new restart day are never listed again.
  std::set<std::string> kept(m_processed.lower_bound(startKey), m_processed.end());
  // Order matters for a crash between the writes: the processed keys first, so that a restart
  // never reads a committed object again; the handed-over ids last, so that they are forgotten
  // only once their objects count as read.
  CStatus status = WriteList(kProcessed, kept);
  if (status.Failed()) return status;
  const CString text = CString::FromUtf8(date);
  const LSTATUS rc = kv::RegSetValueBytes(m_key, kRestart, REG_SZ, text.GetString(), DWORD((text.GetLength() + 1) * 2));
  if (rc != ERROR_SUCCESS) return SVC_OS_ERROR(DWORD(rc));
  m_startKey = startKey;
  m_processed.swap(kept);
  m_handedOver.clear();
  m_handedKey.Close();
  const LSTATUS gone = RegDeleteTreeW(m_key, kHandedOver);
  return gone == ERROR_SUCCESS || gone == ERROR_FILE_NOT_FOUND ? CStatus() : SVC_OS_ERROR(DWORD(gone));
}
