// The service's run and the hand-over of one change. See PailTideService.h.
#include "PailTideService.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>
#include <vector>

#include "FeedVolumes.h"
#include "InterfaceRef.h"
#include "Lib/ISOTime.h"
#include "LibService/ArchiveServiceWait.h"
#include "LibService/EncryptedSecret.h"
#include "LibService/EventLog.h"
#include "LibService/ServiceLogger.h"

using svc::CEventLog;
using svc::CStatus;

namespace {

constexpr const char* kKinds[] = {"CreateObject", "StorageClass", "RestoreObject", "DeleteObject", "DeleteObjects"};

bool IsLower(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < 'a' || c > 'z') return false;
  return true;
}

// Settings of the service's key are 32-bit numbers of any type; an absent or unreadable one keeps
// its default. Each one read is traced.
bool ReadNumber(HKEY key, const char16_t* name, DWORD* value, DWORD traceId, const svc::CTraceLoggable* source) {
  DWORD type = 0, v = 0, size = sizeof v;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
      size != sizeof v)
    return false;
  *value = v;
  svc::CServiceLogger::Get().Trace(source, traceId, v);
  return true;
}

BSTR NewBstr(const CString& text) { return SysAllocStringLen(text.GetString(), UINT(text.GetLength())); }

}  // namespace

bool pailtide::IsRegionName(std::string_view name) {
  std::vector<std::string_view> words;
  for (std::size_t start = 0;;) {
    const std::size_t dash = name.find('-', start);
    words.push_back(name.substr(start, dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (words.size() < 3 || words.size() > 4) return false;
  if (words.front().size() != 2 || !IsLower(words.front())) return false;
  for (std::size_t i = 1; i + 1 < words.size(); ++i)
    if (!IsLower(words[i])) return false;
  const std::string_view number = words.back();
  if (number.empty() || number.size() > 2) return false;
  for (char c : number)
    if (c < '0' || c > '9') return false;
  return true;
}

CPailTideService::CPailTideService() : CPailTideApp<CPailTideService>(u"KVPailTide", u"Korvane PailTide") {}

CPailTideService::~CPailTideService() {
  m_readers.clear();
  m_main.reset();
  m_executor.reset();
  OPENSSL_cleanse(m_config.secretAccessKey.data(), m_config.secretAccessKey.size());
  if (m_volumeSet) m_volumeSet->Release();
  if (m_system) m_system->Release();
}

bool CPailTideService::StopRequested() const { return WaitForSingleObject(GetStopEvent(), 0) == WAIT_OBJECT_0; }

CStatus CPailTideService::ReadBucketSettings(CAWSEndpointConfig& config) {
  CRegKey bucket;
  LONG rc = bucket.Open(m_serviceKey, u"Bucket", KEY_READ | KEY_WRITE);
  // The administrator makes this key; without it there is no log bucket to read, and the error
  // says which key that is.
  if (rc == ERROR_FILE_NOT_FOUND)
    return SVC_OS_ERROR_AT(DWORD(rc), u"The setting key HKEY_LOCAL_MACHINE\\Software\\Korvane\\" + GetDisplayName() +
                                          u"\\Bucket (the log bucket: values Bucket, AccessKeyID, SecretKey) is missing");
  if (rc != ERROR_SUCCESS)
    return SVC_OS_ERROR_AT(DWORD(rc), u"The setting key HKEY_LOCAL_MACHINE\\Software\\Korvane\\" + GetDisplayName() +
                                          u"\\Bucket cannot be opened");
  CStatus status;
  rc = kv::RegForEachValue(bucket, [&](const kv::RegValue& v) {
    const CString valueName(v.name);
    if (v.type == REG_SZ) {
      std::u16string text = kv::RegDataText(v.data);
      const CString value(text);
      if (valueName.CompareNoCase(u"AccessKeyID") == 0)
        config.accessKeyId = value.ToUtf8();
      else if (valueName.CompareNoCase(u"Bucket") == 0)
        config.bucketName = value.ToUtf8();
      else if (valueName.CompareNoCase(u"SecretKey") == 0)
        config.secretAccessKey = value.ToUtf8();
      else
        CS3Client::ApplySetting(config, valueName, value);
      OPENSSL_cleanse(text.data(), text.size() * 2);
    } else if (v.type == REG_BINARY && valueName.CompareNoCase(u"SecretKey") == 0) {
      // The archive service keeps the secret; the marker's content means nothing.
      CString secret;
      status = svc::GetEncryptedSecret(GetDisplayName() + u"\\Bucket\\SecretKey", secret);
      if (status.Succeeded()) config.secretAccessKey = secret.ToUtf8();
      if (!secret.IsEmpty()) OPENSSL_cleanse(secret.GetBuffer(), std::size_t(secret.GetLength()) * 2);
    } else if (v.type == REG_DWORD && v.data.size() == sizeof(DWORD)) {
      DWORD value = 0;
      std::memcpy(&value, v.data.data(), sizeof value);
      CS3Client::ApplySetting(config, valueName, value);
    }
    return status.Succeeded();
  });
  if (rc != ERROR_SUCCESS) status = SVC_OS_ERROR(DWORD(rc));
  return status;
}

CStatus CPailTideService::Setup() {
  HRESULT hr = CreateSystem(&m_system);
  if (hr != S_OK) return SVC_HRESULT_ERROR(hr);
  LONG rc = m_serviceKey.Create(HKEY_LOCAL_MACHINE, (u"Software\\Korvane\\" + GetDisplayName()).GetString(), nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
  if (rc == ERROR_SUCCESS)
    rc = m_logsKey.Create(m_serviceKey, u"Logs", nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
  if (rc != ERROR_SUCCESS) return SVC_OS_ERROR(DWORD(rc));
  ReadNumber(m_serviceKey, u"Poll Interval", &m_pollInterval, pailtide::TRC_POLL_INTERVAL, this);
  ReadNumber(m_serviceKey, u"Requests Per Connection", &m_requestsPerConnection,
             pailtide::TRC_REQUESTS_PER_CONNECTION, this);
  if (m_requestsPerConnection == 0) {
    // No thread would ever complete a request, and the first pass would wait for ever.
    m_requestsPerConnection = pailtide::kDefaultRequestsPerConnection;
    CEventLog::LogMessage(nullptr, pailtide::MSG_REQUESTS_DEFAULTED, m_requestsPerConnection);
  }

  CAWSEndpointConfig config;
  // The secret key may be kept by the archive service, which an init system may be starting
  // beside this service: it is waited for.
  bool stopped = false;
  CStatus status = svc::WhenArchiveServiceAnswers(
      [&] {
        config = CS3Client::DefaultConfig("us-east-1");
        return ReadBucketSettings(config);
      },
      GetStopEvent(), stopped);
  if (stopped) {
    OPENSSL_cleanse(config.secretAccessKey.data(), config.secretAccessKey.size());
    return {};
  }
  if (status.Failed() || config.accessKeyId.empty() || config.bucketName.empty() || config.secretAccessKey.empty()) {
    if (status.Succeeded()) {
      // Without all three there is no log bucket to read; the settings are read again only by a
      // new start, so the service is over.
      CString missing;
      for (const auto& [name, value] : {std::pair{u"Bucket", &config.bucketName},
                                        std::pair{u"AccessKeyID", &config.accessKeyId},
                                        std::pair{u"SecretKey", &config.secretAccessKey}}) {
        if (!value->empty()) continue;
        if (!missing.IsEmpty()) missing += u", ";
        missing += name;
      }
      SetEndReason(u"the setting key HKEY_LOCAL_MACHINE\\Software\\Korvane\\" + GetDisplayName() +
                   u"\\Bucket lacks " + missing + u": no log bucket to follow");
    }
    OPENSSL_cleanse(config.secretAccessKey.data(), config.secretAccessKey.size());
    return status;
  }
  config.requestLimit = m_requestsPerConnection;
  m_config = std::move(config);
  m_executor = std::make_shared<CS3Executor>(2 * m_requestsPerConnection);
  m_main = std::make_unique<CS3Client>(m_config, m_executor);

  std::string location;
  const CS3Result r = m_main->GetBucketLocation(m_config.bucketName, location);
  if (!r) return SVC_MESSAGE_ERROR(pailtide::MSG_NO_BUCKET_LOCATION, m_config.bucketName, r.Message());
  // Buckets made before regions had names answer "EU" for Ireland.
  if (location == "EU") location = "eu-west-1";
  if (!location.empty()) {
    if (!pailtide::IsRegionName(location))
      return SVC_MESSAGE_ERROR(pailtide::MSG_NO_BUCKET_LOCATION, m_config.bucketName,
                               "\"" + location + "\" is no region name");
    m_config.region = location;
    m_main = std::make_unique<CS3Client>(m_config, m_executor);
  }
  return {};
}

CStatus CPailTideService::Discover() {
  const std::string& bucket = m_config.bucketName;
  CS3ListPage accounts;
  CS3Result r = m_main->ListObjectsV2(bucket, "AWSLogs/", "/", std::string(), 1000, accounts);
  if (!r) {
    CEventLog::LogStatus(SVC_MESSAGE_ERROR(CPailTide::MSG_LIST_FAILED, bucket, r.Message()));
    return {};
  }
  for (const std::string& account : accounts.commonPrefixes) {
    const std::string listed = account + "CloudTrail/";
    CS3ListPage regions;
    r = m_main->ListObjectsV2(bucket, listed, "/", std::string(), 1000, regions);
    if (!r) {
      CEventLog::LogStatus(SVC_MESSAGE_ERROR(CPailTide::MSG_LIST_FAILED, bucket, r.Message()));
      continue;
    }
    for (const std::string& prefix : regions.commonPrefixes) {
      if (m_readers.count(prefix) || !prefix.starts_with(listed) || prefix.size() < listed.size() + 2) continue;
      const std::string region = prefix.substr(listed.size(), prefix.size() - listed.size() - 1);
      if (!pailtide::IsRegionName(region)) {
        if (m_notRegions.insert(prefix).second)
          CEventLog::LogMessage(nullptr, pailtide::MSG_NOT_A_REGION, bucket, prefix);
        continue;
      }
      CAWSEndpointConfig regional = m_config;
      regional.region = region;
      auto reader = std::make_unique<CPailTide>(bucket, prefix);
      const CStatus status = reader->Open(m_logsKey, regional, m_executor);
      OPENSSL_cleanse(regional.secretAccessKey.data(), regional.secretAccessKey.size());
      if (status.Failed()) return status;
      m_readers.emplace(prefix, std::move(reader));
    }
  }
  return {};
}

CStatus CPailTideService::TakeFeedBuckets(std::shared_ptr<const std::set<std::string>>& names) {
  if (m_volumeSet) {
    m_volumeSet->Release();
    m_volumeSet = nullptr;
  }
  auto media = std::make_shared<std::set<std::string>>();
  names = media;
  BSTR id = NewBstr(CString(KV_FOREIGN_S3_VOLUME_SET));
  const HRESULT hr = m_system->GetVolumeSetById(id, &m_volumeSet);
  SysFreeString(id);
  // No such set: no bucket is mirrored, and every change is dropped before any request.
  if (hr == KV_E_NOT_FOUND || (SUCCEEDED(hr) && !m_volumeSet)) return {};
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  return ForEachFeedVolume(m_volumeSet, [&](IVolume*, IMedium*, const CString& name) {
    media->insert(name.ToUtf8());
    return false;
  });
}

CStatus CPailTideService::HandOver(const CPailTide::CChange& change) {
  const CString kind = CString::FromUtf8(change.kind);
  const CString bucket = CString::FromUtf8(change.bucket);
  const CString key = CString::FromUtf8(change.key);
  bool known = false;
  for (const char* k : kKinds) known = known || kind.CompareNoCase(CString::FromUtf8(k)) == 0;
  auto traceNotHandled = [&] {
    svc::CServiceLogger::Get().Trace(this, pailtide::TRC_CHANGE_NOT_HANDLED, kind, bucket, key);
  };

  CString upper = bucket;
  upper.MakeUpper();
  HRESULT hr;
  {
    CInterfaceRef<IVolume> archive;
    BSTR name = NewBstr(upper);
    hr = m_system->GetVolumeByName(name, &archive);
    SysFreeString(name);
    if (SUCCEEDED(hr) && archive) {
      // An archive volume of its own keeps the bucket: the change-feed does not touch it.
      if (!known) traceNotHandled();
      return {};
    }
  }
  if (FAILED(hr) && hr != KV_E_NOT_FOUND) return SVC_HRESULT_ERROR(hr);
  if (!m_volumeSet) return {};

  CStatus applied;
  CStatus status = ForEachFeedVolume(m_volumeSet, [&](IVolume* volume, IMedium*, const CString& medium) {
    if (medium != bucket) return false;
    if (kind.CompareNoCase(u"CreateObject") == 0) {
      ULONGLONG time = 0;
      applied = svc::ISOStringToFileTime(CString::FromUtf8(change.eventTime), false, &time);
      if (applied.Succeeded()) applied = AddObject(this, m_client, volume, key, change.size, time);
    } else if (kind.CompareNoCase(u"DeleteObject") == 0) {
      applied = DeleteObject(this, m_client, volume, key);
    } else if (!known) {
      traceNotHandled();
    }
    return true;
  });
  return status.Failed() ? status : applied;
}

CStatus CPailTideService::Drain(CPailTide& reader) {
  CStatus status = reader.FirstError();
  if (status.Failed()) return status;
  while (!reader.QueueEmpty()) {
    // The changes not handed over yet stay unread: the next run reads their logs again and skips
    // what went through.
    if (StopRequested()) return {};
    const CPailTide::CChange change = reader.FrontChange();
    if (reader.Refused(change.bucket)) {
      // Read again at the next pass, with the rest of its log.
      reader.Erase(change.eventTime, change.sequence);
      continue;
    }
    status = HandOver(change);
    if (status.Succeeded()) status = reader.NoteHandedOver(change);
    if (status.Failed()) return status;
    reader.Erase(change.eventTime, change.sequence);
  }
  // A refused bucket's changes are still unread: the logs stay uncommitted and are read again,
  // their handed-over changes skipped. Told once per bucket and pass.
  const std::map<std::string, CStatus> refused = reader.RefusedBuckets();
  for (const auto& [bucket, error] : refused) CEventLog::LogStatus(error);
  return refused.empty() ? reader.Commit() : CStatus();
}

CStatus CPailTideService::Poll() {
  CStatus status = Discover();
  if (status.Failed()) return status;
  if (m_readers.empty()) return {};
  std::shared_ptr<const std::set<std::string>> buckets;
  status = TakeFeedBuckets(buckets);
  if (status.Failed()) {
    // Without the names no change could be handed over: the logs wait for the next poll. An
    // archive service away is told once, not at every poll.
    if (!svc::WaitingForArchiveService(status)) CEventLog::LogStatus(status);
    return {};
  }
  svc::ArchiveServiceReached();
  for (auto& [prefix, reader] : m_readers) reader->StartPass(*m_main, buckets);
  for (auto& [prefix, reader] : m_readers) {
    reader->IdleEvent().Lock();
    if (StopRequested()) continue;
    status = Drain(*reader);
    if (status.Failed() && !svc::WaitingForArchiveService(status)) CEventLog::LogStatus(status);
  }
  return {};
}

CStatus CPailTideService::Run() {
  CStatus status = Setup();
  if (status.Failed() || !m_main) return status;
  do {
    status = Poll();
    if (status.Failed()) break;
  } while (WaitForSingleObject(GetStopEvent(), m_pollInterval) != WAIT_OBJECT_0);
  // Every poll waits for each pass it started, so no request is left that would call a reader.
  m_readers.clear();
  m_main.reset();
  m_executor.reset();
  return status;
}
