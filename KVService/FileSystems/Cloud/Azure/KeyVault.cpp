// The key-vault client. Its requests are few (a discovery, a listing, one read per secret and
// token, then a refresh now and then), so each is sent on the caller's thread and waited for;
// resends after a busy answer wait in linear steps of the base delay (3, 6, 9 s by default) rather
// than with the HTTP layer's jittered back-off, and a 401 gets one fresh token before it counts as
// the answer.
#include "KeyVault.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "AzureStorage/Signing.h"
#include "Win/Guid.h"
#include "Win/Utf.h"
#include "Win/Ascii.h"

namespace blobgate {

namespace {

using json = nlohmann::json;

// Reads secrets from a key vault over HTTP and keeps each value, and the token needed to ask for
// it, until near its expiry. Initialise must come first: its request without a token draws a 401
// that names the token issuer. ListSecrets and CSecret::Fetch then call EnsureToken before they
// build a request, and CRequest::Send handles busy answers and a refused token. Tokens and secrets
// share one timing scheme: a background refresh in the last tenth of the lifetime, a waited
// request once the final two minutes begin. m_tokenLock guards the token and issuer fields and is
// not held during network calls.
std::string NewRequestId() {
  GUID guid{};
  CoCreateGuid(&guid);
  return kv::Utf16ToUtf8(kv::GuidToString(guid, true));
}

// Replies are JSON; one that does not parse fails the call with the parser's own text.
json ParseBody(const std::string& body) {
  // Only a syntax error is translated here. A missing field or a wrong type surfaces later as the
  // JSON library's own exception from at() or get().
  try {
    return json::parse(body);
  } catch (const json::parse_error& e) {
    throw std::runtime_error(e.what());
  }
}

// A challenge word such as `authorization="https://issuer/tenant",` holds the URL between the
// quotes; a word without a URL is kept as it is (and refused later where a URL is required).
std::string CleanChallengeWord(const std::string& word) {
  // Without a closing quote the URL runs to the end of the word, a trailing comma included.
  auto at = word.find("https://");
  if (at == std::string::npos) at = word.find("http://");
  if (at == std::string::npos) return word;
  const auto quote = word.find('"', at);
  return word.substr(at, quote == std::string::npos ? std::string::npos : quote - at);
}

// One tenth of the remaining lifetime before the expiry: with now 1000 and expires 4600, 3600 * 10
// / 100 is 360, so the refresh is due at 4240. Below a lifetime of 1200 s this falls after the
// expiry less 120 s that callers store, so the waited request comes first.
std::int64_t RefreshAt(std::int64_t expires, std::int64_t now) { return expires - ((expires - now) * 10 / 100); }

}  // namespace

// --- URLs and encodings -------------------------------------------------------------------------

bool VaultUrl::Parse(const std::string& text, VaultUrl& url) {
  // The result is written only after the checks have passed, so a false return leaves the caller's
  // url as it was.
  const auto sep = text.find("://");
  if (sep == std::string::npos) return false;
  const std::string scheme = kv::AsciiLower(text.substr(0, sep));
  if (scheme != "https" && scheme != "http") return false;
  const std::string rest = text.substr(sep + 3);
  // The path and query go into requests as they stand, so blanks, line breaks and non-ASCII bytes
  // are refused here, not encoded later.
  for (unsigned char c : rest)
    if (c <= 0x20 || c >= 0x7f || c == '\\' || c == '#') return false;
  const auto hostEnd = rest.find_first_of("/?");
  const std::string host = rest.substr(0, hostEnd);
  // Host: a name or an address in brackets, then an optional port of digits. Anything else
  // (user info above all: "https://issuer@elsewhere") could send the request somewhere else.
  std::size_t i = 0;
  // Both branches leave i just past the name or address. An i of 1 would mean empty brackets.
  if (!host.empty() && host[0] == '[') {
    i = host.find(']');
    if (i == std::string::npos || i == 1) return false;
    ++i;
  } else {
    while (i < host.size() && (std::isalnum(static_cast<unsigned char>(host[i])) || host[i] == '-' ||
                               host[i] == '.' || host[i] == '_'))
      ++i;
    if (i == 0) return false;
  }
  // What is left must be a colon and at least one digit: "vault:8443" passes, while "vault:"
  // fails, and so does "user@vault", where the scan stops at the '@'.
  if (i < host.size()) {
    if (host[i] != ':' || i + 1 == host.size()) return false;
    for (std::size_t k = i + 1; k < host.size(); ++k)
      if (!std::isdigit(static_cast<unsigned char>(host[k]))) return false;
  }
  url.scheme = scheme;
  url.host = host;
  url.path.clear();
  url.query.clear();
  // "vault/a/b/?x=1" gives the path "/a/b" and the query "x=1"; "vault?x=1" gives an empty path.
  // Trailing slashes go so that callers can append "/" and a name.
  if (hostEnd != std::string::npos) {
    const auto q = rest.find('?', hostEnd);
    url.path = rest.substr(hostEnd, q == std::string::npos ? std::string::npos : q - hostEnd);
    if (q != std::string::npos) url.query = rest.substr(q + 1);
  }
  while (!url.path.empty() && url.path.back() == '/') url.path.pop_back();
  return true;
}

// The form used to compare hosts and to key clients: "Vault:443" under https becomes "vault",
// while "vault:8443" keeps its port.
std::string VaultUrl::HostLower() const {
  std::string h = kv::AsciiLower(host);
  const std::string defaultPort = scheme == "https" ? ":443" : ":80";
  if (h.size() > defaultPort.size() && h.compare(h.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0)
    h.resize(h.size() - defaultPort.size());
  return h;
}

bool LiesOn(const std::string& base, const std::string& url) {
  VaultUrl b, u;
  if (!VaultUrl::Parse(base, b) || !VaultUrl::Parse(url, u)) return false;
  if (b.scheme != u.scheme || b.HostLower() != u.HostLower()) return false;
  // The added slash makes the match end at a path segment: a base path "/kv" accepts "/kv" and
  // "/kv/secrets" but not "/kvother". The path comparison is case-sensitive, unlike that of the
  // host.
  return b.path.empty() || u.path == b.path || u.path.compare(0, b.path.size() + 1, b.path + "/") == 0;
}

// Does not return. The status and reason travel in the exception next to the text, for example
// "the token request answered 400 Bad Request".
void ThrowStatus(const http::Response& response, const std::string& what) {
  std::string message = what + " answered " + std::to_string(response.status);
  if (!response.reason.empty()) message += " " + response.reason;
  throw CHTTPException(response.status, response.reason, message);
}

// --- requests -----------------------------------------------------------------------------------

CHTTPEndpoint::CRequest::CRequest(std::shared_ptr<http::Client> client, std::string method, const VaultUrl& url,
                                  RetryLimits limits, std::function<void(std::chrono::milliseconds)> sleep)
    : m_client(std::move(client)),
      m_method(std::move(method)),
      m_host(url.host),
      m_path(url.path.empty() ? "/" : url.path),
      m_query(url.query),
      m_maxRetries(limits.maxRetries),
      m_baseDelayMs(limits.baseDelayMs),
      m_sleep(std::move(sleep)) {}

http::Response CHTTPEndpoint::CRequest::Send() {
  // Each pass builds the HTTP request anew from the members, so a header changed by m_on401
  // reaches the resend.
  for (;;) {
    http::Request rq;
    rq.method = m_method;
    rq.host = m_host;
    rq.path = m_path;
    rq.query = m_query;
    bool typed = false;
    for (const auto& [name, value] : m_headers) {
      rq.headers.emplace_back(name, value);
      typed = typed || kv::AsciiLower(name) == "content-type";
    }
    if (!m_body.empty()) {
      // Copied, not moved, because a resend needs the body again.
      rq.ownedBody = m_body;
      if (!typed) rq.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    }
    // The path and API version only: a next-page link's query is the vault's business.
    rq.logText = m_method + " " + m_path;
    // The status rules below decide about resends, not the HTTP layer.
    rq.retryPolicy = [](const http::Request&, const http::Response&, const http::Attempt&) { return http::Verdict{}; };
    http::Response rs;
    http::Attempt attempt;
    // No answer at all is reported at once with status 0; only the statuses below lead to a
    // resend.
    if (!m_client->Execute(rq, rs, attempt))
      throw CHTTPException(0, attempt.transportError, "the key vault could not be reached: " + attempt.transportError);

    switch (rs.status) {
      case 401:
        if (m_authenticated) return rs;
        // Set before the handler runs, so a second 401 is final even after a fresh token. An
        // exception from the handler leaves Send and replaces the 401 as the outcome.
        m_authenticated = true;
        if (m_on401 && m_on401(*this)) continue;
        return rs;
      case 408:
      case 500:
      case 502:
      case 503:
      case 504: {
        // With 3 retries and a base of 3000 ms the waits are 3000, 6000 and 9000 ms, and a fourth
        // busy answer is returned to the caller. The count lasts for the whole request; a resend
        // after a 401 does not reset it.
        if (m_retries >= m_maxRetries) return rs;
        ++m_retries;
        const std::chrono::milliseconds wait(std::uint64_t(m_retries) * m_baseDelayMs);
        if (m_sleep)
          m_sleep(wait);
        else
          std::this_thread::sleep_for(wait);
        continue;
      }
      default:
        return rs;
    }
  }
}

// --- the endpoint -------------------------------------------------------------------------------

CHTTPEndpoint::CHTTPEndpoint(VaultEnvironment environment) : m_env(std::move(environment)) {
  char agent[128];
  std::snprintf(agent, sizeof agent, "APN/1.0 %s/1.0 %s/%s", "Korvane", "Tessaline", "7.28");
  m_userAgent = agent;
}

CHTTPEndpoint::~CHTTPEndpoint() = default;

std::int64_t CHTTPEndpoint::Now() const {
  // The environment can supply its own clock; every expiry comparison goes through here, in whole
  // seconds since 1970.
  if (m_env.now) return m_env.now();
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? -1 : std::int64_t(s);
}

// The caller does not wait for the job, so the job must own what it uses; the refreshes below
// capture a shared pointer for that reason.
void CHTTPEndpoint::RunInBackground(std::function<void()> job) const {
  if (m_env.post)
    m_env.post(std::move(job));
  else
    http::WorkPool::Instance().Post(std::move(job));
}

void CHTTPEndpoint::Configure(const std::string& clientId, const std::string& clientSecret,
                              const std::string& endpoint) {
  std::string base = endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  VaultUrl url;
  // Checked before any member is assigned, so a refused endpoint leaves the earlier configuration
  // in place. A query is refused because CreateRequest puts the API version there.
  if (!VaultUrl::Parse(base, url) || !url.query.empty()) throw std::invalid_argument("KeyVaultEndpoint");
  m_clientId = clientId;
  m_clientSecret = clientSecret;
  m_endpoint = base;
  m_endpointUrl = url;
}

void CHTTPEndpoint::SetAuthority(const std::string& authority, const std::string& resource) {
  VaultUrl url;
  // RequestToken posts the client secret to this address, which is why plain http is accepted for
  // a vault but not for an issuer.
  if (!VaultUrl::Parse(authority, url) || url.scheme != "https" || !url.query.empty())
    throw std::runtime_error(
        "the key vault names a token issuer that is not an https URL with a host; the client secret is not sent "
        "there");
  std::lock_guard<std::mutex> g(m_tokenLock);
  m_authority = url.scheme + "://" + url.host + url.path;
  m_authorityUrl = url;
  m_resource = resource;
}

std::shared_ptr<http::Client> CHTTPEndpoint::ClientFor(const VaultUrl& url) {
  // One client per scheme, host and port, shared by all requests there; spelling differences in
  // case or a written default port do not create a second one.
  const std::string key = url.scheme + "://" + url.HostLower();
  std::lock_guard<std::mutex> g(m_clientsLock);
  auto& client = m_clients[key];
  if (!client) {
    http::ClientConfig config;
    config.useTls = url.scheme == "https";
    config.caFile = m_env.caFile;
    // One attempt per Execute call, because CRequest::Send does the resending and counts it.
    config.maxAttempts = 1;
    // A vault or issuer that stops answering fails the call instead of holding the caller forever.
    config.timeoutBaseMs = 120000;
    config.lowSpeedTime = 60;
    client = std::make_shared<http::Client>(std::move(config));
  }
  return client;
}

void CHTTPEndpoint::Authorise(CRequest& request) {
  std::lock_guard<std::mutex> g(m_tokenLock);
  // An empty type stands for "no token yet". The header is then removed, so the discovery request
  // goes out without one.
  if (m_tokenType.empty())
    request.m_headers.erase("Authorization");
  else
    request.m_headers["Authorization"] = m_tokenType + " " + m_accessToken;
}

CHTTPEndpoint::RequestPtr CHTTPEndpoint::CreateRequestForUrl(const std::string& method, const VaultUrl& url,
                                                             RetryLimits limits) {
  RequestPtr request(new CRequest(ClientFor(url), method, url, limits, m_env.sleep));
  request->m_headers["User-Agent"] = m_userAgent;
  request->m_headers["Accept"] = "application/json";
  request->m_headers["client-request-id"] = NewRequestId();
  request->m_headers["return-client-request-id"] = "true";
  Authorise(*request);
  // A weak pointer, so that a request does not keep the endpoint alive. Once the endpoint is gone
  // the handler declines and Send returns the 401.
  std::weak_ptr<CHTTPEndpoint> weak = weak_from_this();
  request->m_on401 = [weak](CRequest& r) {
    auto self = weak.lock();
    if (!self) return false;
    {
      std::lock_guard<std::mutex> g(self->m_tokenLock);
      if (self->m_tokenType.empty()) return false;  // no token was sent: a new one changes nothing
    }
    // The lock above is released first, since RequestToken takes the same mutex. The new token
    // request inherits this request's retry limits, so a refresh that must not retry does not do
    // so here either.
    self->RequestToken({r.m_maxRetries, r.m_baseDelayMs});
    self->Authorise(r);
    return true;
  };
  return request;
}

CHTTPEndpoint::RequestPtr CHTTPEndpoint::CreateRequest(const std::string& method, const std::string& path,
                                                       RetryLimits limits) {
  VaultUrl url = m_endpointUrl;
  url.path += "/" + azstore::PercentEncode(path, true);
  std::string version = GetApiVersion();
  // The version may be written with or without a leading '?'; the query is stored without it.
  if (!version.empty() && version[0] == '?') version.erase(0, 1);
  url.query = version;
  return CreateRequestForUrl(method, url, limits);
}

void CHTTPEndpoint::RequestToken(RetryLimits limits) {
  VaultUrl url;
  std::string resource;
  {
    // Copied out so that the lock is free during the network call and other threads can still
    // authorise requests with the current token.
    std::lock_guard<std::mutex> g(m_tokenLock);
    url = m_authorityUrl;
    resource = m_resource;
  }
  if (url.host.empty()) throw std::runtime_error("the key vault has not named a token issuer");
  url.path += "/oauth2/token";
  url.query.clear();
  // Built directly, without a 401 handler or an Authorization header: refused credentials must
  // come back as the answer instead of asking for another token.
  RequestPtr request(new CRequest(ClientFor(url), "POST", url, limits, m_env.sleep));
  request->m_headers["User-Agent"] = m_userAgent;
  request->m_headers["Content-Type"] = "application/x-www-form-urlencoded";
  request->m_headers["Accept"] = "application/json";
  request->m_headers["return-client-request-id"] = "true";
  request->m_headers["client-request-id"] = NewRequestId();
  // Every value form-encoded: a client secret holding '+', '&', '=' or '%' must arrive as it is.
  using azstore::PercentEncode;
  request->m_body = "resource=" + PercentEncode(resource) + "&client_id=" + PercentEncode(m_clientId) +
                    "&client_secret=" + PercentEncode(m_clientSecret) + "&grant_type=client_credentials";
  const http::Response rs = request->Send();
  if (rs.status != 200) ThrowStatus(rs, "the token request");
  const json reply = ParseBody(rs.body);
  const std::string token = azstore::PercentDecode(reply.at("access_token").get<std::string>());
  const std::string type = azstore::PercentDecode(reply.at("token_type").get<std::string>());
  const json& on = reply.at("expires_on");
  // The expiry may arrive as a JSON string or as a number; both are read as seconds since 1970.
  const std::int64_t expires = on.is_string() ? std::int64_t(std::stoll(on.get<std::string>())) : on.get<std::int64_t>();
  const std::int64_t now = Now();
  // Locked only after the whole reply has been read, so a malformed one leaves the old token
  // untouched and readers see the four fields change together.
  std::lock_guard<std::mutex> g(m_tokenLock);
  m_accessToken = token;
  m_tokenType = type;
  m_tokenRefresh = RefreshAt(expires, now);
  // Treated as expired 120 s early, so a token is not sent in its last moments. For expires 4600
  // the limit is 4480.
  m_tokenExpiry = expires - 120;
}

void CHTTPEndpoint::EnsureToken() {
  // Held through the waited request: threads that find the token expired queue here, and the later
  // ones then see the new expiry and return without a request of their own.
  std::lock_guard<std::mutex> serial(m_tokenRefreshLock);
  const std::int64_t now = Now();
  std::int64_t refresh, expiry;
  {
    std::lock_guard<std::mutex> g(m_tokenLock);
    refresh = m_tokenRefresh;
    expiry = m_tokenExpiry;
  }
  if (expiry < now) {
    RequestToken(m_defaultLimits);
    return;
  }
  // Not yet due. Past this point the token is still usable, so the caller goes on with it while
  // one job renews it.
  if (refresh >= now) return;
  {
    // The scope ends before the job is handed over, because the job takes this mutex too and the
    // environment's post may run it at once.
    std::lock_guard<std::mutex> g(m_tokenLock);
    if (m_tokenRefreshRunning) return;
    m_tokenRefreshRunning = true;
  }
  auto self = shared_from_this();
  RunInBackground([self] {
    // A failed refresh leaves the current token in use until its expiry forces a waited request.
    try {
      self->RequestToken({0, 0});
    } catch (...) {
    }
    std::lock_guard<std::mutex> g(self->m_tokenLock);
    self->m_tokenRefreshRunning = false;
  });
}

// --- the vault ----------------------------------------------------------------------------------

std::shared_ptr<CAzureKeyVault> CAzureKeyVault::Create(VaultEnvironment environment) {
  // The object must live in a shared_ptr: the 401 handler, the background refresh and NewSecret
  // all derive pointers from it.
  return std::shared_ptr<CAzureKeyVault>(new CAzureKeyVault(std::move(environment)));
}

void CAzureKeyVault::Initialise(const SettingsMap& settings) {
  auto required = [&](const char16_t* name) {
    // A missing setting and an empty one are treated alike, and the exception's text is the name
    // of the setting.
    auto it = settings.find(CString(name));
    if (it == settings.end() || it->second.IsEmpty()) throw std::invalid_argument(kv::Utf16ToUtf8(name));
    return it->second.ToUtf8();
  };
  const std::string id = required(u"ApplicationID");
  const std::string secret = required(u"ApplicationKey");
  const std::string endpoint = required(u"KeyVaultEndpoint");
  // A CA file given by the environment wins over the setting. It must be in place before Discover,
  // since ClientFor copies it into each client on creation.
  if (m_env.caFile.empty()) {
    auto it = settings.find(CString(u"CAFile"));
    if (it != settings.end()) m_env.caFile = it->second.ToUtf8();
  }
  Configure(id, secret, endpoint);
  Discover();
}

void CAzureKeyVault::Discover() {
  // Asked without a token on purpose: the 401 challenge is the answer.
  const http::Response rs = CreateRequest("GET", "secrets", {})->Send();
  if (rs.status != 401) ThrowStatus(rs, "the key vault's unauthenticated request");
  auto it = rs.headers.find("www-authenticate");
  if (it == rs.headers.end() || it->second.empty())
    throw std::runtime_error("the key vault's challenge has no WWW-Authenticate header");
  // The header is split at blanks. In a challenge of three words, a scheme, an issuer and a
  // resource, the second gives the issuer and the last the resource; with only two words, one word
  // serves as both.
  std::vector<std::string> words;
  std::size_t start = 0;
  for (;;) {
    const auto space = it->second.find(' ', start);
    words.push_back(it->second.substr(start, space == std::string::npos ? std::string::npos : space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  if (words.size() < 2)
    throw std::runtime_error("the key vault's challenge names no token issuer (WWW-Authenticate has one word)");
  SetAuthority(CleanChallengeWord(words[1]), CleanChallengeWord(words.back()));
}

std::vector<CString> CAzureKeyVault::ListSecrets(const CString& contentType) {
  // Asked for once, before the first page; a token that runs out during a long listing is replaced
  // by the 401 handling in Send.
  EnsureToken();
  const std::string wanted = contentType.ToUtf8();
  const std::string idPrefix = Endpoint() + "/secrets/";
  std::vector<CString> names;
  std::set<std::string> links;
  RequestPtr request = CreateRequest("GET", "secrets", {});
  for (;;) {
    const http::Response rs = request->Send();
    if (rs.status != 200) ThrowStatus(rs, "the key vault's listing");
    const json reply = ParseBody(rs.body);
    for (const json& item : reply.at("value")) {
      auto type = item.find("contentType");
      // Entries without a content type are skipped, and the comparison is exact, case included.
      if (type == item.end() || type->is_null() || type->get<std::string>() != wanted) continue;
      // Only the vault's own secrets: an id elsewhere would make up an account name.
      const std::string id = azstore::PercentDecode(item.at("id").get<std::string>());
      if (!kv::AsciiStartsWithNoCase(id, idPrefix)) continue;
      const std::string name = id.substr(idPrefix.size());
      // The rest of the id must be one bare name: "db" is kept, "db/1" is not.
      if (name.empty() || name.find('/') != std::string::npos) continue;
      names.push_back(CString::FromUtf8(name));
    }
    auto next = reply.find("nextLink");
    if (next == reply.end() || next->is_null()) break;
    const std::string link = next->get<std::string>();
    if (link.empty()) break;
    // The next request carries the token: it goes to the vault or nowhere.
    if (!LiesOn(Endpoint(), link))
      throw std::runtime_error("the key vault's listing continues outside the vault; the link is not followed");
    // A link seen before would make the loop run forever, so a repeat fails the listing.
    if (!links.insert(link).second) throw std::runtime_error("the key vault's listing repeats a page");
    VaultUrl url;
    // The result needs no check, as LiesOn has just parsed the same link. The link brings its own
    // query, so CreateRequest, which would set another, is not used.
    VaultUrl::Parse(link, url);
    request = CreateRequestForUrl("GET", url, {});
  }
  return names;
}

std::shared_ptr<CAzureKeyVault::CSecret> CAzureKeyVault::NewSecret(const CString& name) {
  // The secret holds a strong reference to the vault, so it stays usable after the caller drops
  // its own. The cast is needed because shared_from_this yields the base class.
  return std::make_shared<CSecret>(std::static_pointer_cast<CAzureKeyVault>(shared_from_this()), name);
}

// --- secrets ------------------------------------------------------------------------------------

std::int64_t CAzureKeyVault::CSecret::RefreshTime() const {
  std::lock_guard<std::mutex> g(m_updateLock);
  return m_refresh;
}

std::int64_t CAzureKeyVault::CSecret::ExpiryTime() const {
  std::lock_guard<std::mutex> g(m_updateLock);
  return m_expiry;
}

CString CAzureKeyVault::CSecret::Fetch(RetryLimits limits) {
  // Comes before CreateRequest, which copies the token into the headers as it is built. The limits
  // passed in do not apply to a token request waited for here.
  m_vault->EnsureToken();
  const std::string name = m_name.ToUtf8();
  const http::Response rs = m_vault->CreateRequest("GET", "secrets/" + name, limits)->Send();
  if (rs.status != 200) ThrowStatus(rs, "the key vault's secret " + name);
  const json reply = ParseBody(rs.body);
  const CString value = CString::FromUtf8(azstore::PercentDecode(reply.at("value").get<std::string>()));
  const json& exp = reply.at("attributes").at("exp");
  // A fractional expiry is cut to whole seconds, 1700.9 to 1700. A secret without an expiry fails
  // the call, because at() throws.
  const std::int64_t expires =
      exp.is_number_integer() ? exp.get<std::int64_t>() : std::int64_t(std::trunc(exp.get<double>()));
  const std::int64_t now = m_vault->Now();
  // Value and times are replaced together and only on success, so a failed read keeps the earlier
  // ones.
  std::lock_guard<std::mutex> g(m_updateLock);
  m_value = value;
  m_refresh = RefreshAt(expires, now);
  m_expiry = expires - 120;
  return value;
}

CString CAzureKeyVault::CSecret::GetValue() {
  // Held to the end, even during a waited read, so threads that meet an expired value cause one
  // request and the rest use its result. Fetch itself takes only m_updateLock, so a background
  // refresh does not wait for this lock.
  std::lock_guard<std::mutex> access(m_accessLock);
  const std::int64_t now = m_vault->Now();
  std::int64_t refresh, expiry;
  CString value;
  {
    std::lock_guard<std::mutex> g(m_updateLock);
    refresh = m_refresh;
    expiry = m_expiry;
    value = m_value;
  }
  // No usable value is left, so the caller waits, and a failure reaches it as an exception.
  if (expiry < now) return Fetch({});
  if (refresh < now) {
    bool start = false;
    {
      std::lock_guard<std::mutex> g(m_updateLock);
      // Test and set happen under one lock, so only one caller starts the job; the job clears the
      // flag whether its read worked or not.
      if (!m_refreshRunning) start = m_refreshRunning = true;
    }
    if (start) {
      auto self = shared_from_this();
      m_vault->RunInBackground([self] {
        // A failed refresh keeps the value in use until its expiry forces a waited read.
        try {
          self->Fetch({0, 0});
        } catch (...) {
        }
        std::lock_guard<std::mutex> g(self->m_updateLock);
        self->m_refreshRunning = false;
      });
    }
  }
  // The value as it was when this use came: a refresh it started runs behind it, whichever
  // thread the scheduler lets go first.
  return value;
}

}  // namespace blobgate
