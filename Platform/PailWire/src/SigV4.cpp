// Signature Version 4 as the service documents it: canonical request, string to sign, derived
// key per day, region and service.
#include "PailWire/SigV4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "Win/Ascii.h"
#include "Win/Crypto.h"

namespace pailwire {

namespace {

// Builds the Authorization header value for one request. Authorization calls StringToSign, which
// hashes the text CanonicalRequest makes of the method, path, query, headers and payload hash, and
// signs the result with a key chained through HMAC from the secret, day, region and service.
// CanonicalRequest also hands back the names of the signed headers, and these must come from the
// same call as the hash, since both describe one header set. The key is kept for its day under
// m_lock, as callers on several threads share it.
const char kHex[] = "0123456789abcdef";

std::string ToHex(const std::uint8_t* p, std::size_t n) {
  std::string s(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = kHex[p[i] >> 4];
    s[2 * i + 1] = kHex[p[i] & 15];
  }
  return s;
}

std::vector<std::uint8_t> Hmac(const std::vector<std::uint8_t>& key, std::string_view data) {
  std::vector<std::uint8_t> out(32);
  unsigned int len = 32;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

// A gap is only noted when met and written before the next other character, so leading and
// trailing gaps vanish: "  a   b " gives "a b". Tabs count as spaces.
std::string Trim(std::string_view v) {
  // Sequential spaces inside a value become one, as the canonical form asks.
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

// Works on bytes, so a multi-byte UTF-8 character becomes several escapes. With keepSlash "a b/c"
// gives "a%20b/c", which suits a key in a path; without it the slash becomes %2F.
std::string UriEncode(std::string_view s, bool keepSlash) {
  static const char kUpper[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + 16);
  // The unsigned type matters: a negative char would give a negative index into kUpper.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (keepSlash && c == '/')) {
      out += char(c);
    } else {
      out += '%';
      out += kUpper[c >> 4];
      out += kUpper[c & 15];
    }
  }
  return out;
}

// Drops the port only when it is the scheme's default: "h:443" becomes "h" with TLS and stays
// whole without it.
std::string CanonicalHost(std::string_view host, bool tls) {
  std::size_t colon = std::string_view::npos;
  // Colons inside brackets belong to an IPv6 address, so only one right after the closing bracket
  // starts a port. A bare address such as "::1" has several colons, fails the test below and is
  // returned whole.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':') colon = close + 1;
  } else if (host.find(':') == host.rfind(':')) {
    colon = host.find(':');
  }
  if (colon == std::string_view::npos) return std::string(host);
  const std::string_view port = host.substr(colon + 1);
  if (port == (tls ? "443" : "80")) return std::string(host.substr(0, colon));
  return std::string(host);
}

std::string HexSha256(const void* data, std::size_t size) {
  std::uint8_t digest[32];
  SHA256(static_cast<const unsigned char*>(data), size, digest);
  return ToHex(digest, 32);
}

std::string CanonicalQuery(const HeaderList& query) {
  std::vector<std::pair<std::string, std::string>> q;
  q.reserve(query.size());
  for (const auto& [k, v] : query) q.emplace_back(UriEncode(k, false), UriEncode(v, false));
  // Sorted after encoding, because the canonical order is that of the encoded text; equal names
  // are ordered by value.
  std::sort(q.begin(), q.end());
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += k;
    // Written for an empty value too: the URL may carry a bare "uploads", but the signed text
    // needs "uploads=".
    out += '=';
    out += v;
  }
  return out;
}

// The path must arrive encoded, as it is copied unchanged, and the query raw, as CanonicalQuery
// encodes it. Whatever signedHeaders held is replaced.
std::string CanonicalRequest(const SigV4Request& request, std::string& signedHeaders) {
  std::vector<std::pair<std::string, std::string>> h;
  h.reserve(request.headers.size());
  for (const auto& [k, v] : request.headers) h.emplace_back(kv::AsciiLower(k), Trim(v));
  // A stable sort keeps repeated names in the order given, which is the order their values are
  // joined in.
  std::stable_sort(h.begin(), h.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonicalHeaders;
  signedHeaders.clear();
  for (std::size_t i = 0; i < h.size(); ++i) {
    // Repeated names are joined with commas into one line.
    if (i > 0 && h[i].first == h[i - 1].first) {
      // Removes the newline that ended the previous line, so "x-a:1" and "x-a:2" become "x-a:1,2".
      // The name is already in signedHeaders and must not be listed twice.
      canonicalHeaders.pop_back();
      canonicalHeaders += ',' + h[i].second + '\n';
      continue;
    }
    canonicalHeaders += h[i].first + ':' + h[i].second + '\n';
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += h[i].first;
  }
  std::string out;
  out.reserve(256 + canonicalHeaders.size());
  out += request.method;
  out += '\n';
  out += request.encodedPath.empty() ? "/" : request.encodedPath;
  out += '\n';
  out += CanonicalQuery(request.query);
  out += '\n';
  out += canonicalHeaders;
  // The header block already ends in a newline; this one makes the blank line the format wants
  // before the signed names.
  out += '\n';
  out += signedHeaders;
  out += '\n';
  out += request.payloadHash;
  return out;
}

SigV4Signer::SigV4Signer(std::string accessKeyId, std::string secret, std::string region, std::string service)
    : m_accessKeyId(std::move(accessKeyId)),
      m_secret(std::move(secret)),
      m_region(std::move(region)),
      m_service(std::move(service)) {}

// Takes no lock, so no thread may still be signing at this point.
SigV4Signer::~SigV4Signer() {
  kv::crypto::Wipe(m_secret.data(), m_secret.size());
  kv::crypto::Wipe(m_key.data(), m_key.size());
}

std::string SigV4Signer::StringToSign(const SigV4Request& request, const std::string& amzDate,
                                      std::string& signedHeaders) {
  const std::string canonical = CanonicalRequest(request, signedHeaders);
  std::string s = "AWS4-HMAC-SHA256\n";
  s += amzDate;
  s += '\n';
  // This scope must equal the one in Authorization's Credential and the inputs of the key, or the
  // signature does not verify.
  s += amzDate.substr(0, 8) + '/' + m_region + '/' + m_service + "/aws4_request\n";
  s += HexSha256(canonical.data(), canonical.size());
  return s;
}

std::string SigV4Signer::Authorization(const SigV4Request& request, const std::string& amzDate) {
  std::string signedHeaders;
  const std::string toSign = StringToSign(request, amzDate, signedHeaders);
  const std::string day = amzDate.substr(0, 8);
  std::vector<std::uint8_t> key;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Secret, region and service are fixed at construction, so only a new day makes the key stale.
    // An empty key means none was derived yet.
    if (m_keyDay != day || m_key.empty()) {
      std::string first = "AWS4" + m_secret;
      std::vector<std::uint8_t> k(first.begin(), first.end());
      kv::crypto::Wipe(first.data(), first.size());
      auto kDate = Hmac(k, day);
      kv::crypto::Wipe(k.data(), k.size());
      auto kRegion = Hmac(kDate, m_region);
      auto kService = Hmac(kRegion, m_service);
      m_key = Hmac(kService, "aws4_request");
      m_keyDay = day;
    }
    // Signing works on a copy, so the lock is not held for it and another thread may replace m_key
    // meanwhile.
    key = m_key;
  }
  const auto sig = Hmac(key, toSign);
  kv::crypto::Wipe(key.data(), key.size());
  return "AWS4-HMAC-SHA256 Credential=" + m_accessKeyId + '/' + day + '/' + m_region + '/' + m_service +
         "/aws4_request,SignedHeaders=" + signedHeaders + ",Signature=" + ToHex(sig.data(), sig.size());
}

}  // namespace pailwire
