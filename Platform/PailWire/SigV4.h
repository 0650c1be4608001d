// AWS Signature Version 4 for requests in the Authorization header. Kept apart from the transport
// so that it can be checked against the published examples byte for byte.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#define PAILWIRE_SIGV4_API __attribute__((visibility("default")))

namespace pailwire {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The hash to put in x-amz-content-sha256 when the payload is not signed (allowed over TLS only).
inline constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr const char* kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Percent-encoding of RFC 3986: unreserved bytes stay, everything else is %XX in upper case; '/'
// stays when keepSlash (object keys in the path).
PAILWIRE_SIGV4_API std::string UriEncode(std::string_view s, bool keepSlash);
PAILWIRE_SIGV4_API std::string HexSha256(const void* data, std::size_t size);
// The host as it is sent in the Host header and signed: a port that is the scheme's default (80
// over HTTP, 443 over TLS) is left out, as other clients and proxies write it; any other port
// stays. "[v6]:port" literals are understood; anything else with more than one ':' is kept.
PAILWIRE_SIGV4_API std::string CanonicalHost(std::string_view hostAndPort, bool tls);

struct SigV4Request {
  std::string method;
  std::string encodedPath;  // already encoded, as sent on the wire
  HeaderList query;         // raw names and values, not encoded
  HeaderList headers;       // every header that is signed, as sent
  std::string payloadHash;  // hex SHA-256 or UNSIGNED-PAYLOAD
};

PAILWIRE_SIGV4_API std::string CanonicalQuery(const HeaderList& query);
// The canonical request and the list of signed header names.
PAILWIRE_SIGV4_API std::string CanonicalRequest(const SigV4Request& request, std::string& signedHeaders);

class PAILWIRE_SIGV4_API SigV4Signer {
 public:
  SigV4Signer(std::string accessKeyId, std::string secret, std::string region, std::string service);
  ~SigV4Signer();
  // amzDate is "YYYYMMDDTHHMMSSZ". Answers the value of the Authorization header.
  std::string Authorization(const SigV4Request& request, const std::string& amzDate);
  // Exposed for tests: the string that is signed.
  std::string StringToSign(const SigV4Request& request, const std::string& amzDate, std::string& signedHeaders);

 private:
  std::string m_accessKeyId;
  std::string m_secret;
  std::string m_region;
  std::string m_service;
  // The derived key depends only on the day: deriving it costs four HMACs per request otherwise.
  std::mutex m_lock;
  std::string m_keyDay;
  std::vector<std::uint8_t> m_key;
};

}  // namespace pailwire
