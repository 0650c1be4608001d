// Storage accounts whose shared access signatures live as secrets in a key vault: the vault
// client, its secrets, and the small HTTP endpoint underneath that obtains OAuth2 access tokens
// with the client-credentials grant and resends requests the service could not serve.
//
// Everything here is synchronous: a caller that would wait for the answer anyway gets it on its
// own thread. Only the refreshes that run ahead of an expiry go to the background, at most one
// per token and one per secret at a time.
//
// The vault is outside input. Its challenge names where the client secret is posted, so that
// place must be an https URL with a host; the listing's next-page link is followed only while it
// stays on the vault; secret ids that are not the vault's own are skipped. Nothing here writes a
// client secret, token or signature into a message or a log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Http/Http.h"
#include "Settings.h"
#include "Win/CString.h"

namespace blobgate {

// An answer with a status the caller did not expect, or no answer at all (status 0, the
// transport's text as the reason). It leaves the library through CountAccounts, NewAccount and
// Initialise, so its type is visible to the callers' catch clauses.
class __attribute__((visibility("default"))) CHTTPException : public std::runtime_error {
 public:
  CHTTPException(long status, std::string reason, const std::string& message)
      : std::runtime_error(message), m_status(status), m_reason(std::move(reason)) {}
  long Status() const { return m_status; }
  const std::string& Reason() const { return m_reason; }

 private:
  long m_status;
  std::string m_reason;
};

struct RetryLimits {
  std::uint32_t maxRetries = 3;
  std::uint32_t baseDelayMs = 3000;
};

// What the vault client takes from its surroundings; tests replace each part.
struct VaultEnvironment {
  std::function<std::int64_t()> now;                     // Unix seconds; empty: the system clock
  std::function<void(std::chrono::milliseconds)> sleep;  // waits before a resend; empty: really wait
  std::function<void(std::function<void()>)> post;       // background refreshes; empty: http::WorkPool
  std::string caFile;  // trusted in place of the system's store when set
};

// A URL taken apart: "https://host:port/base" gives scheme "https", host "host:port", path "/base".
struct VaultUrl {
  std::string scheme;  // lower case
  std::string host;    // as written, port included
  std::string path;    // "" or "/..." without a trailing "/"
  std::string query;   // without "?"
  // False for anything but http(s)://host[:port][/path][?query] with a non-empty host and
  // nothing that could hide another host (user info, white space, control characters).
  static bool Parse(const std::string& text, VaultUrl& url);
  std::string HostLower() const;     // lower case, the scheme's default port removed
};

// True when `url` names a place below `base` (same scheme, host and port, its path inside the
// base's path). Hosts compare without case; an explicit default port is the same as none.
bool LiesOn(const std::string& base, const std::string& url);

class CHTTPEndpoint : public std::enable_shared_from_this<CHTTPEndpoint> {
 public:
  class CRequest;
  using RequestPtr = std::shared_ptr<CRequest>;

  virtual ~CHTTPEndpoint();
  CHTTPEndpoint(const CHTTPEndpoint&) = delete;
  CHTTPEndpoint& operator=(const CHTTPEndpoint&) = delete;

  // The query text appended to every request path ("?api-version=...").
  virtual std::string GetApiVersion() const = 0;

  // A request for endpoint + "/" + path carrying the current token, ready to send.
  RequestPtr CreateRequest(const std::string& method, const std::string& path, RetryLimits limits);
  // Before every listing and fetch: a token that has expired is requested and waited for; one
  // that has passed its refresh time is renewed in the background.
  void EnsureToken();
  void RequestToken(RetryLimits limits);

  const std::string& Endpoint() const { return m_endpoint; }
  const std::string& Authority() const { return m_authority; }
  const std::string& Resource() const { return m_resource; }
  const std::string& UserAgent() const { return m_userAgent; }
  std::int64_t Now() const;

 protected:
  explicit CHTTPEndpoint(VaultEnvironment environment);
  // Endpoint, client id and secret; throws std::invalid_argument naming a missing or unusable one.
  void Configure(const std::string& clientId, const std::string& clientSecret, const std::string& endpoint);
  // The issuer and resource named by the vault's challenge. Throws std::runtime_error when the
  // issuer is not an https URL with a host: the client secret is never posted anywhere else.
  void SetAuthority(const std::string& authority, const std::string& resource);
  // A request for a URL the vault itself gave (a next-page link); the caller has checked that it
  // lies on the endpoint.
  RequestPtr CreateRequestForUrl(const std::string& method, const VaultUrl& url, RetryLimits limits);
  void RunInBackground(std::function<void()> job) const;

  VaultEnvironment m_env;

 private:
  std::shared_ptr<http::Client> ClientFor(const VaultUrl& url);
  void Authorise(CRequest& request);

  std::string m_clientId;
  std::string m_clientSecret;
  std::string m_endpoint;
  VaultUrl m_endpointUrl;
  std::string m_authority;
  VaultUrl m_authorityUrl;
  std::string m_resource;
  RetryLimits m_defaultLimits;
  std::string m_userAgent;
  std::string m_accessToken;
  std::string m_tokenType;
  std::int64_t m_tokenRefresh = 0;
  std::int64_t m_tokenExpiry = 0;
  bool m_tokenRefreshRunning = false;
  std::mutex m_tokenRefreshLock;
  mutable std::mutex m_tokenLock;
  std::mutex m_clientsLock;
  std::map<std::string, std::shared_ptr<http::Client>> m_clients;
};

// One HTTP exchange with its own resend count and re-authentication flag.
class CHTTPEndpoint::CRequest {
 public:
  using Handler401 = std::function<bool(CRequest&)>;

  // Sends until an answer is final: 200; a 401 after the handler has had its one chance; 408, 500,
  // 502, 503 or 504 once the retries are spent (the n-th resend waits n times the base delay);
  // any other status at once. No answer at all raises CHTTPException with status 0.
  http::Response Send();

  void SetHeader(const std::string& name, const std::string& value) { m_headers[name] = value; }
  void SetBody(std::string body) { m_body = std::move(body); }
  std::uint32_t RetriesMade() const { return m_retries; }

 private:
  friend class CHTTPEndpoint;
  CRequest(std::shared_ptr<http::Client> client, std::string method, const VaultUrl& url, RetryLimits limits,
           std::function<void(std::chrono::milliseconds)> sleep);

  std::shared_ptr<http::Client> m_client;
  std::string m_method;
  std::string m_host;
  std::string m_path;
  std::string m_query;
  std::map<std::string, std::string> m_headers;
  std::string m_body;
  std::uint32_t m_maxRetries;
  std::uint32_t m_baseDelayMs;
  std::uint32_t m_retries = 0;
  bool m_authenticated = false;
  Handler401 m_on401;
  std::function<void(std::chrono::milliseconds)> m_sleep;
};

// The raising form of an unexpected answer: what a caller does with any status but the one it
// wanted.
[[noreturn]] void ThrowStatus(const http::Response& response, const std::string& what);

class CAzureKeyVault : public CHTTPEndpoint {
 public:
  class CSecret;

  static std::shared_ptr<CAzureKeyVault> Create(VaultEnvironment environment = {});

  std::string GetApiVersion() const override { return "?api-version=2016-10-01"; }

  // Copies "ApplicationID", "ApplicationKey" and "KeyVaultEndpoint" (a missing one raises
  // std::invalid_argument with its name) and learns where tokens come from (Discover).
  void Initialise(const SettingsMap& settings);
  // Asks without a token; the 401 challenge names the token issuer and the resource.
  void Discover();
  // The names of the secrets whose content type is exactly `contentType`, page after page, in the
  // order the vault lists them.
  std::vector<CString> ListSecrets(const CString& contentType);
  // A secret that has not been read yet; its first GetValue reads it.
  std::shared_ptr<CSecret> NewSecret(const CString& name);

 private:
  using CHTTPEndpoint::CHTTPEndpoint;
};

class CAzureKeyVault::CSecret : public std::enable_shared_from_this<CSecret> {
 public:
  CSecret(std::shared_ptr<CAzureKeyVault> vault, CString name) : m_vault(std::move(vault)), m_name(std::move(name)) {}

  // The current value: read and waited for when it has expired (or was never read), renewed in
  // the background once it has passed its refresh time, else the stored one.
  CString GetValue();
  // Reads the value from the vault and stores it with its two times.
  CString Fetch(RetryLimits limits);

  const CString& Name() const { return m_name; }
  std::int64_t RefreshTime() const;
  std::int64_t ExpiryTime() const;

 private:
  std::shared_ptr<CAzureKeyVault> m_vault;
  CString m_name;
  CString m_value;
  std::int64_t m_refresh = 0;
  std::int64_t m_expiry = 0;
  bool m_refreshRunning = false;
  std::mutex m_accessLock;
  mutable std::mutex m_updateLock;
};

}  // namespace blobgate
