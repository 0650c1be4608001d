// The pieces of request signing that tests and other layers need on their own: the order in
// which the service lists canonical headers, the Shared Key string to sign, HMAC-SHA256 and
// Base64, the encoding of a shared access signature's query, and dates as the service writes them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "AzureStorage/AzureStorage.h"
#include "Http/Http.h"

namespace azstore {

// True when header name a (lower case) comes before b in the service's canonical order. The
// service sorts with its culture-aware comparison, not by bytes: '-' is passed over at first,
// '_' and the other punctuation come before digits and digits before letters, so "x-ms-meta-a_b"
// precedes "x-ms-meta-a1" although '1' is the smaller byte.
KVAZURE_API bool CanonicalHeaderLess(std::string_view a, std::string_view b);

// The Shared Key string to sign (versions from 2015 on): the verb, the standard headers (a
// Content-Length of 0 as an empty line), the canonical x-ms- headers and the canonical resource
// "/<account><path>" followed by the query's names (lower case, sorted) with their decoded values.
// `path` and `query` are as sent (percent-encoded); `contentLength` is what the request sends.
KVAZURE_API std::string SharedKeyStringToSign(const std::string& method, const std::string& account,
                                              const std::string& path, const std::string& query,
                                              const http::HeaderList& headers, std::uint64_t contentLength,
                                              bool hasBody);

KVAZURE_API std::string Base64Encode(const std::uint8_t* data, std::size_t size);
// False when the text is not Base64.
KVAZURE_API bool Base64Decode(const std::string& text, std::vector<std::uint8_t>& out);
// HMAC-SHA256 of the text with the Base64 key, as Base64; throws std::invalid_argument for a key
// that is not Base64.
KVAZURE_API std::string HmacSha256Base64(const std::string& base64Key, const std::string& text);

// Percent coding as the HTTP layer does it for every service.
using http::PercentDecode;
using http::PercentEncode;

// A shared access signature as it goes on the wire, whether it was stored raw or already encoded:
// every value decoded once and encoded again ('+' as %2B); a leading '?' and empty items dropped.
KVAZURE_API std::string NormaliseSas(std::string_view sas);

// A time as the service's date headers write it: "Tue, 15 Dec 2026 04:36:51 GMT".
KVAZURE_API std::string HttpDate(std::time_t t);
// Such a date as 100-ns intervals since 1601; 0 when it is no such date.
KVAZURE_API std::uint64_t ParseHttpDate(const std::string& text);

}  // namespace azstore
