// Accounts from connection strings. A connection string is configuration an administrator
// typed: every complaint names the setting at fault and never quotes a key or a signature.
#include <cctype>
#include <stdexcept>

#include "AzureStorage/AzureStorage.h"
#include "AzureStorage/Signing.h"
#include "Win/Ascii.h"

namespace azstore {

StorageError::StorageError(long status, std::string code, const std::string& message, std::string transportReason)
    : std::runtime_error(message),
      m_status(status),
      m_code(std::move(code)),
      m_transportReason(std::move(transportReason)) {}

namespace {

std::string Trim(const std::string& v) {
  std::size_t b = 0, e = v.size();
  while (b < e && (v[b] == ' ' || v[b] == '\t')) ++b;
  while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t')) --e;
  return v.substr(b, e - b);
}

// scheme://host[:port][/path]: the scheme http or https, a host, no query or fragment.
void ParseEndpoint(const std::string& url, AccountInfo& a) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) throw std::invalid_argument("BlobEndpoint is not a URL");
  a.scheme = kv::AsciiLower(url.substr(0, sep));
  if (a.scheme != "http" && a.scheme != "https")
    throw std::invalid_argument("BlobEndpoint must use http or https, not \"" + a.scheme + "\"");
  std::string rest = url.substr(sep + 3);
  if (rest.find_first_of("?#@") != std::string::npos)
    throw std::invalid_argument("BlobEndpoint must not hold a query, a fragment or user information");
  const auto slash = rest.find('/');
  a.host = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (a.host.empty() || a.host.find_first_of(" \t") != std::string::npos)
    throw std::invalid_argument("BlobEndpoint has no host");
  a.basePath = path;
}

// An account's access key: 512 bits.
constexpr std::size_t kAccountKeyBytes = 64;

// Why a key that Base64Decode refused is no Base64 text, without showing the key: it is a secret.
std::string WhyNotBase64(const std::string& key) {
  const auto pad = key.find('=');
  for (std::size_t i = 0; i < key.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (std::isalnum(c) || c == '+' || c == '/' || c == '=') continue;
    const std::string shown = std::isprint(c) ? "'" + std::string(1, char(c)) + "'" : "a control or non-ASCII byte";
    return "character " + std::to_string(i + 1) + " is " + shown +
           ", which is not one of A-Z, a-z, 0-9, '+', '/' and the '=' padding";
  }
  if (key.size() % 4 != 0)
    return "its " + std::to_string(key.size()) + " characters are not a whole number of groups of four (cut short?)";
  if (pad != std::string::npos && key.find_first_not_of('=', pad) != std::string::npos)
    return "its '=' padding stands before its end";
  return "it holds more than two '=' of padding";
}

}  // namespace

AccountInfo AccountInfo::Parse(const std::string& connectionString) {
  std::string name, key, sas, endpoint, protocol, suffix = "core.windows.net";
  bool hasKey = false, hasSas = false;
  std::size_t at = 0;
  while (at <= connectionString.size()) {
    auto end = connectionString.find(';', at);
    if (end == std::string::npos) end = connectionString.size();
    const std::string item = connectionString.substr(at, end - at);
    at = end + 1;
    if (Trim(item).empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string::npos)
      throw std::invalid_argument("the connection string holds an item without '=': \"" +
                                  Trim(item).substr(0, 40) + "\"");
    const std::string field = kv::AsciiLower(Trim(item.substr(0, eq)));
    // Values keep their '=' (Base64 padding, signature items) and lose only surrounding blanks.
    const std::string value = Trim(item.substr(eq + 1));
    if (field == "accountname") name = value;
    else if (field == "accountkey") key = value, hasKey = true;
    else if (field == "sharedaccesssignature") sas = value, hasSas = true;
    else if (field == "blobendpoint") endpoint = value;
    else if (field == "defaultendpointsprotocol") protocol = kv::AsciiLower(value);
    else if (field == "endpointsuffix") suffix = value;
  }
  if (!sas.empty() && sas.front() == '?') sas.erase(0, 1);
  if (hasKey && !key.empty() && hasSas && !sas.empty())
    throw std::invalid_argument("the connection string holds both AccountKey and SharedAccessSignature");
  if (key.empty() && sas.empty())
    throw std::invalid_argument("the connection string holds neither an AccountKey nor a SharedAccessSignature");
  std::vector<std::uint8_t> bytes;
  if (!key.empty() && !Base64Decode(key, bytes))
    throw std::invalid_argument("AccountKey is not Base64: " + WhyNotBase64(key) +
                                "; copy the account's access key again");
  // A shorter key is one cut short in the copying, which the store would only answer with a
  // refusal that names no value.
  if (!key.empty() && bytes.size() < kAccountKeyBytes)
    throw std::invalid_argument("AccountKey is too short: its " + std::to_string(key.size()) +
                                " characters hold " + std::to_string(bytes.size()) + " bytes, and an account's access "
                                "key has " + std::to_string(kAccountKeyBytes) + " (88 characters); copy it again");

  AccountInfo a;
  a.key = key;
  a.sas = sas;
  if (!endpoint.empty()) {
    ParseEndpoint(endpoint, a);
  } else {
    if (name.empty()) throw std::invalid_argument("the connection string names neither AccountName nor BlobEndpoint");
    a.scheme = protocol.empty() ? "https" : protocol;
    if (a.scheme != "http" && a.scheme != "https")
      throw std::invalid_argument("DefaultEndpointsProtocol must be http or https");
    if (suffix.empty()) throw std::invalid_argument("EndpointSuffix is empty");
    a.host = name + ".blob." + suffix;
  }
  if (name.empty()) {
    // A path-style endpoint names the account in its first segment, a host-style one in its
    // first label.
    if (!a.basePath.empty()) {
      const auto next = a.basePath.find('/', 1);
      name = a.basePath.substr(1, next == std::string::npos ? std::string::npos : next - 1);
    } else {
      name = a.host.substr(0, a.host.find_first_of(".:"));
    }
  }
  if (name.empty()) throw std::invalid_argument("the connection string gives no account name");
  a.name = name;
  return a;
}

}  // namespace azstore
