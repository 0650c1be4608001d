// An account's own operations: connecting it (retry policy, User-Agent, log level, client) and
// making its containers and container listings.
#include "AccountImpl.h"

#include <mutex>
#include <stdexcept>

#include "ContainerImpl.h"
#include "KVService/ETWTrace.h"
#include "Lists.h"
#include "RetryPolicy.h"
#include "Win/Guid.h"

namespace blobgate {
namespace {

std::mutex g_sinkLock;
LogSink g_sink;

// The provider under which the client's lines go out as events (ClientEventProvider), parsed
// once. Every line is one event of keyword 1; the client's levels 1 error ... 4 verbose become the
// event levels 2 ... 5.
const GUID& ClientProvider() {
  static const GUID provider = [] {
    GUID g;
    kv::GuidFromString(ClientEventProvider, &g);
    return g;
  }();
  return provider;
}
constexpr ULONGLONG kClientKeyword = 0x1;

void Log(int level, const std::string& line) {
  LogSink sink;
  {
    std::lock_guard<std::mutex> lock(g_sinkLock);
    sink = g_sink;
  }
  if (sink) sink(level, line);
  const BYTE eventLevel = BYTE(level + 1);
  if (CETWTrace::IsEnabled(ClientProvider(), eventLevel, kClientKeyword))
    CETWTrace::WriteEvent(ClientProvider(), eventLevel, kClientKeyword, CString::FromUtf8(line).View());
}

// The standard conversion, with the texts the callers report (libstdc++ says only "stoi").
int ToInt(const CString& text) {
  const std::string narrow = text.ToUtf8();
  try {
    return std::stoi(narrow);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("invalid stoi argument");
  } catch (const std::out_of_range&) {
    throw std::out_of_range("stoi argument out of range");
  }
}

int TakeInt(SettingsMap& settings, const char16_t* name, int fallback) {
  const CString text = TakeSetting(settings, name);
  return text.IsEmpty() ? fallback : ToInt(text);
}

// A duration or count that cannot be negative: a negative value is refused as out of range.
std::uint32_t TakeCount(SettingsMap& settings, const char16_t* name, std::uint32_t fallback) {
  const CString text = TakeSetting(settings, name);
  if (text.IsEmpty()) return fallback;
  const int value = ToInt(text);
  if (value < 0) throw std::out_of_range(CString(name).ToUtf8() + " may not be negative");
  return std::uint32_t(value);
}

}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(g_sinkLock);
  g_sink = std::move(sink);
}

std::string ConnectionString(const SettingsMap& settings) {
  std::u16string text;
  for (const auto& [name, value] : settings) {
    // A value read with an embedded zero ends there, as the registry's text would.
    std::u16string_view v = value.View();
    v = v.substr(0, v.find(u'\0'));
    if (v.empty()) continue;
    if (!text.empty()) text += u';';
    text += name.View();
    text += u'=';
    text += v;
  }
  return CString(text).ToUtf8();
}

}  // namespace blobgate

using blobgate::SettingsMap;

CStorageAccountImpl::CStorageAccountImpl(const CString& name, const SettingsMap& settings) {
  Impl::InternalConstructor(static_cast<CStorageAccount&>(*this));
  Account().name = name;
  Account().settings = settings;
}

CStorageAccountImpl::CStorageAccountImpl(const CStorageAccountImpl& other) : CStorageAccount(other), Impl() {}

CStorageAccountImpl::~CStorageAccountImpl() = default;

void CStorageAccountImpl::InitialiseCommon(azstore::ClientOptions& options) {
  SettingsMap& settings = Settings();
  // An account configured with any of the basic policy's values keeps that policy (its waits of
  // seconds, its retry count). Any other account gets the back-off every store shares: a first
  // wait of a tenth of a second, doubling up to 20 s, for two minutes at most. The basic policy's
  // defaults (3 s, then 6 s and 12 s, giving up after 4 attempts) ended restores at the first
  // passing outage of half a minute.
  bool basic = false;
  for (const char16_t* name : {u"RetryScaleFactor", u"RetryMinDelay", u"RetryMaxDelay", u"RetryMaxAttempts"}) {
    const auto it = settings.find(name);
    basic = basic || (it != settings.end() && !it->second.IsEmpty());
  }
  const int scale = blobgate::TakeInt(settings, u"RetryScaleFactor", 3);
  const int minDelay = blobgate::TakeInt(settings, u"RetryMinDelay", 3);
  const int maxDelay = blobgate::TakeInt(settings, u"RetryMaxDelay", 120);
  const int maxRetries = blobgate::TakeInt(settings, u"RetryMaxAttempts", 3);
  if (basic) {
    blobgate::BasicRetryPolicy policy(scale, std::int64_t(minDelay) * 1000, std::int64_t(maxDelay) * 1000,
                                      maxRetries);
    options.retryPolicy = policy.AsPolicy();
    options.maxAttempts = maxRetries > 0 ? std::uint32_t(maxRetries) + 1 : 1;
  } else {
    const azstore::ClientOptions defaults;
    options.retryPolicy = nullptr;
    options.maxAttempts = defaults.maxAttempts;
  }
  options.retryFirstDelayMs = blobgate::TakeCount(settings, u"RetryFirstDelayMs", 100);
  options.retryDelayCapMs = blobgate::TakeCount(settings, u"RetryDelayCapMs", 20000);
  options.retryTimeLimitMs = blobgate::TakeCount(settings, u"RetryTimeLimitMs", 120000);
  options.stallTimeoutSeconds = blobgate::TakeCount(settings, u"StallTimeout", 60);

  options.userAgent = CString(kv::Format(u"APN/1.0 %s/1.0 %s/%s", u"Korvane", u"Tessaline", u"7.28")).ToUtf8();

  static const struct {
    const char16_t* name;
    int level;
  } kLevels[] = {{u"Off", 0}, {u"Error", 1}, {u"Warning", 2}, {u"Informational", 3}, {u"Verbose", 4}};
  const CString level = blobgate::TakeSetting(settings, u"LogLevel");
  for (const auto& l : kLevels)
    if (level.CompareNoCase(l.name) == 0) options.logLevel = l.level;
  options.log = &blobgate::Log;

  // Tests list over several pages of a few entries; the service's own page size otherwise.
  const CString pageSize = blobgate::TakeSetting(settings, u"ListPageSize");
  if (!pageSize.IsEmpty()) options.listPageSize = std::uint32_t(blobgate::ToInt(pageSize));
}

void CStorageAccountImpl::SetClient(std::shared_ptr<azstore::BlobClient> client) {
  Account().logName = client ? client->Account().scheme : std::string();
  Account().client = std::move(client);
}

void CStorageAccountImpl::Initialise() { InitialiseCommon(Account().options); }

void CConnectionStringStorageAccountImpl::Initialise() {
  CStorageAccountImpl::Initialise();
  azstore::AccountInfo info;
  try {
    info = azstore::AccountInfo::Parse(blobgate::ConnectionString(Settings()));
  } catch (const std::invalid_argument& e) {
    // The parser knows which value is wrong and why; the person needs to know where it is written.
    throw std::invalid_argument("storage account " + Account().name.ToUtf8() + " (registry key " +
                                blobgate::StorageAccountKeyPath(Account().name).ToUtf8() + "): " + e.what());
  }
  SetClient(std::make_shared<azstore::BlobClient>(std::move(info), Account().options));
}

const std::shared_ptr<azstore::BlobClient>& CStorageAccountImpl::ClientHandle() const {
  const auto& client = Account().client;
  if (!client) throw std::logic_error("the account is not initialised");
  return client;
}

azstore::BlobClient& CStorageAccountImpl::Client() const { return *ClientHandle(); }

refcnt_ptr<CStorageAccount::CBlobContainer> CStorageAccountImpl::CreateBlobContainer() {
  return blobgate::MakeHandle<CBlobContainer, blobgate::CBlobContainerImpl>(*this);
}

refcnt_ptr<CCloudList<CString>> CStorageAccountImpl::ListContainers() const {
  return blobgate::NewContainerList(*this);
}

CString CStorageAccountImpl::GetAccountName() const { return Account().name; }

std::string CStorageAccountImpl::GetLogName() const { return Account().logName; }
