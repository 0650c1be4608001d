// Endpoint texts. The account's endpoint decides where the documents live: a PostgreSQL server
// shared by several hosts, an SQLite file named directly, or (for the endpoint the account builds
// from its name when none is configured) an SQLite file named after the host under one folder.
#include "DocStore/Endpoint.h"
#include "Win/Ascii.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace docstore {
namespace {

// Turns an endpoint text into an Endpoint and hands it to the matching back-end. ParseEndpoint
// picks a parser by the text's prefix: PostgreSQL URIs are split far enough to learn their hosts
// and sslmode, while the sqlite and http(s) forms each end as a database file path. Open runs that
// parse first, then requires a key, then calls the back-end. Failures come back as StoreError
// results built here, so an Endpoint is meaningful only after success.
Result Refuse(const std::string& why) { return Result::Make(Code::StoreError, why); }

// Returns -1 for anything but a hex digit; PercentDecode tests for that before it combines two
// digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A plus sign stays a plus sign. On false, out holds whatever was decoded before the bad escape.
bool PercentDecode(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow the percent sign: "%4" has size 2, so 0 + 2 >= 2 refuses it,
    // while "%41" passes and gives 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) return false;
    out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
    i += 2;
  }
  return true;
}

// A host that is this machine: the name localhost, an IPv4 loopback address, ::1, or a
// Unix-socket folder (a path), which libpq reaches without the network.
bool IsLoopbackHost(const std::string& host) {
  if (host.empty() || host[0] == '/' || host[0] == '@') return true;
  std::string h = kv::AsciiLower(host);
  if (h == "localhost" || h == "::1" || h == "[::1]") return true;
  // The digits-and-dots test keeps a DNS name such as "127.example.com" from passing as this
  // machine.
  if (h.rfind("127.", 0) == 0) return h.find_first_not_of("0123456789.") == std::string::npos;
  return false;
}

// The hosts of a URI's authority ("h1:5432,h2", "[::1]:5433"), without ports.
std::vector<std::string> SplitHosts(const std::string& hostList) {
  std::vector<std::string> hosts;
  std::size_t start = 0;
  // The <= makes an empty list yield one empty host, which counts as the local socket, and makes
  // "h1," yield "h1" and an empty host.
  while (start <= hostList.size()) {
    std::size_t end = hostList.find(',', start);
    if (end == std::string::npos) end = hostList.size();
    std::string part = hostList.substr(start, end - start);
    if (!part.empty() && part[0] == '[') {
      std::size_t close = part.find(']');
      // For "[::1]:5433" the bracket closes at index 4, so substr(1, 3) leaves "::1". Without a
      // closing bracket the part is kept whole.
      part = close == std::string::npos ? part : part.substr(1, close - 1);
    } else {
      part = part.substr(0, part.find(':'));
    }
    hosts.push_back(part);
    start = end + 1;
  }
  return hosts;
}

Result ParsePostgres(const std::string& text, std::size_t schemeEnd, Endpoint& endpoint) {
  std::string rest = text.substr(schemeEnd);
  std::size_t authorityEnd = rest.find_first_of("/?");
  std::string authority = rest.substr(0, authorityEnd);
  std::string query;
  std::size_t q = rest.find('?');
  if (q != std::string::npos) query = rest.substr(q + 1);

  // The last @ ends the user part, so an earlier one stays out of the host.
  std::size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    if (authority.substr(0, at).find(':') != std::string::npos) {
      return Refuse("the PostgreSQL endpoint carries a password: the authorization key is the password, give it there");
    }
    authority = authority.substr(at + 1);
  }
  std::vector<std::string> hosts = SplitHosts(authority);
  bool sslmodeSet = false;
  // Parameters given in the query override the authority's hosts, as libpq reads them.
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    std::size_t eq = pair.find('=');
    // A parameter without "=" is all name, and its value stays empty.
    std::string name = pair.substr(0, eq);
    std::string value;
    if (eq != std::string::npos && !PercentDecode(pair.substr(eq + 1), value)) {
      return Refuse("the PostgreSQL endpoint has a badly encoded parameter \"" + name + "\"");
    }
    if (name == "password") {
      return Refuse("the PostgreSQL endpoint carries a password: the authorization key is the password, give it there");
    }
    if (name == "sslmode") sslmodeSet = true;
    if (name == "host") hosts = SplitHosts(value);
    start = end + 1;
  }

  // One remote host is enough to clear this: "localhost,db1" is not loopback and so gets
  // verify-full by default.
  bool loopback = true;
  std::string shown;
  for (std::string& host : hosts) {
    std::string decoded;
    if (!PercentDecode(host, decoded)) return Refuse("the PostgreSQL endpoint has a badly encoded host");
    host = decoded;
    loopback = loopback && IsLoopbackHost(host);
    if (!shown.empty()) shown += ",";
    shown += host;
  }
  endpoint.kind = Endpoint::Kind::Postgres;
  // The URI is kept undecoded; the decoded hosts go only into endpoint.host.
  endpoint.uri = text;
  endpoint.host = shown;
  endpoint.loopback = loopback;
  endpoint.sslmode = (sslmodeSet || loopback) ? std::string() : std::string("verify-full");
  return Result::Success();
}

Result ParseHttp(const std::string& text, std::size_t schemeEnd, Endpoint& endpoint) {
  std::string rest = text.substr(schemeEnd);
  std::string host = rest.substr(0, rest.find_first_of(":/?#"));
  if (host.empty()) return Refuse("the endpoint \"" + text + "\" names no host");
  // The host becomes a file name, so only letters, digits, dots and hyphens pass, with no dot at
  // either end and no two in a row. That keeps the file directly inside the folder.
  if (host.front() == '.' || host.back() == '.' || host.find("..") != std::string::npos ||
      host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
          std::string::npos) {
    return Refuse("the endpoint's host \"" + host + "\" cannot name a document store file");
  }
  // An unset and an empty variable both select the default folder, so dir is never empty when
  // back() reads it.
  const char* folder = std::getenv("KORVANE_DOCSTORE");
  std::string dir = folder && *folder ? folder : "/var/lib/korvane/docstore";
  if (dir.back() != '/') dir += '/';
  endpoint.kind = Endpoint::Kind::Sqlite;
  endpoint.path = dir + kv::AsciiLower(host) + ".db";
  return Result::Success();
}

}  // namespace

Result ParseEndpoint(const std::string& text, Endpoint& endpoint) {
  // Clears fields left from an earlier parse, since each parser sets only those of its own kind.
  endpoint = Endpoint{};
  // The number passed along is the prefix's length, where the rest of the text begins.
  if (kv::AsciiStartsWithNoCase(text, "postgresql://")) return ParsePostgres(text, 13, endpoint);
  if (kv::AsciiStartsWithNoCase(text, "postgres://")) return ParsePostgres(text, 11, endpoint);
  if (kv::AsciiStartsWithNoCase(text, "sqlite:")) {
    endpoint.kind = Endpoint::Kind::Sqlite;
    // The path is taken as written, with no percent-decoding.
    endpoint.path = text.substr(7);
    if (endpoint.path.empty()) return Refuse("the endpoint \"sqlite:\" names no file");
    return Result::Success();
  }
  if (kv::AsciiStartsWithNoCase(text, "https://")) return ParseHttp(text, 8, endpoint);
  if (kv::AsciiStartsWithNoCase(text, "http://")) return ParseHttp(text, 7, endpoint);
  // Only the scheme is repeated: the rest might hold a secret typed in the wrong place.
  std::string scheme = text.substr(0, std::min(text.find(':'), std::size_t(24)));
  return Refuse("the endpoint (\"" + scheme + (text.size() > scheme.size() ? "...\"" : "\"") +
                ") names no document store: give postgresql://..., sqlite:<path> or http(s)://host");
}

Result Open(const std::string& endpointText, const std::string& key, std::unique_ptr<Store>& store,
            const Options& options) {
  // Emptied first, so a refusal below cannot leave the caller holding an earlier store.
  store.reset();
  Endpoint endpoint;
  Result result = ParseEndpoint(endpointText, endpoint);
  if (!result) return result;
  if (key.empty()) return Refuse("no authorization key was given for the document store");
  if (endpoint.kind == Endpoint::Kind::Postgres) return OpenPostgres(endpoint, key, options, store);
  return OpenSqlite(endpoint, key, options, store);
}

}  // namespace docstore
