// Names and values as they travel to the store.
//
// Metadata values travel in HTTP headers, which carry printable ASCII only and lose leading and
// trailing blanks: every byte outside '!'..'~', and '%' itself, is sent as %XX. Metadata names are
// lower case with "_" as "-" (the test server drops header names with "_"); they are compared the
// same way, so either spelling finds the item.
//
// Tag values are limited to 256 characters of letters, digits and " + - = . _ : / @" (the
// strictest set the services document): every other byte, and '@' itself, is sent as @XX. A value
// that needs more than 256 characters after that goes into continuation tags "name.2", "name.3"...
// so that a DACL of ten ACEs (about 750 characters encoded) fits in three tags. An object holds
// at most 10 tags and a bucket 50; a set that would need more is refused before it is sent.
#include <openssl/evp.h>

#include <pugixml.hpp>

#include <cstring>
#include <ctime>

#include "Internal.h"
#include "Win/Crypto.h"

namespace pailwire {

namespace {
const char kUpperHex[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool TagSafe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '=' || c == '.' || c == '_' || c == ':' || c == '/';
}

// "name.N" with N >= 2 is a continuation of "name".
bool ContinuationOf(const std::string& key, std::string& base, unsigned& index) {
  const auto dot = key.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 >= key.size() || key.size() - dot > 4) return false;
  unsigned n = 0;
  for (std::size_t i = dot + 1; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return false;
    n = n * 10 + unsigned(key[i] - '0');
  }
  if (n < 2) return false;
  base = key.substr(0, dot);
  index = n;
  return true;
}
}  // namespace

std::string Utf8(const CString& s) { return s.ToUtf8(); }
CString Wide(std::string_view s) { return CString::FromUtf8(s); }

std::string NormaliseName(std::string_view name) {
  std::string out(name);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  return out;
}

bool IsSecurityItem(std::string_view name) {
  static const char* const kItems[] = {"korvane-owner", "korvane-group", "korvane-dacl", "korvane-sacl",
                                       "korvane-sacllabel", "korvane-saclattribute", "korvane-saclscope"};
  const std::string n = NormaliseName(name);
  for (const char* item : kItems)
    if (n == item) return true;
  return false;
}

std::string EncodeMetadataValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c > ' ' && c < 0x7F && c != '%') {
      out += char(c);
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

std::string DecodeMetadataValue(std::string_view value) {
  // A '%' not followed by two hex digits was not written by us; it stays as it is.
  return http::PercentDecode(value);
}

std::string EncodeTagValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + value.size() / 4);
  for (unsigned char c : value) {
    if (TagSafe(c)) {
      out += char(c);
    } else {
      out += '@';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

bool DecodeTagValue(std::string_view value, std::string& out) {
  out.clear();
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '@') {
      out += value[i];
      continue;
    }
    if (i + 2 >= value.size()) return false;
    const int h = HexValue(value[i + 1]), l = HexValue(value[i + 2]);
    if (h < 0 || l < 0) return false;
    out += char(h * 16 + l);
    i += 2;
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> SplitTag(const std::string& name, const std::string& value) {
  const std::string encoded = EncodeTagValue(value);
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  unsigned index = 1;
  do {
    std::size_t len = std::min(kTagValueLimit, encoded.size() - pos);
    // Never cut an escape in two.
    if (pos + len < encoded.size()) {
      if (len >= 1 && encoded[pos + len - 1] == '@') len -= 1;
      else if (len >= 2 && encoded[pos + len - 2] == '@') len -= 2;
    }
    out.emplace_back(index == 1 ? name : name + "." + std::to_string(index), encoded.substr(pos, len));
    pos += len;
    ++index;
  } while (pos < encoded.size());
  return out;
}

bool JoinTags(const std::vector<std::pair<std::string, std::string>>& tags,
              std::map<std::string, std::pair<std::string, std::string>>& out) {
  std::map<std::string, std::pair<std::string, std::map<unsigned, std::string>>> pieces;
  bool ok = true;
  for (const auto& [key, value] : tags) {
    std::string base;
    unsigned index = 1;
    if (!ContinuationOf(key, base, index)) base = key;
    auto& entry = pieces[NormaliseName(base)];
    if (index == 1) entry.first = base;
    entry.second[index] = value;
  }
  for (auto& [norm, entry] : pieces) {
    if (entry.first.empty()) {
      ok = false;
      continue;
    }
    std::string encoded;
    unsigned expect = 1;
    for (const auto& [index, piece] : entry.second) {
      if (index != expect) {
        ok = false;
        break;
      }
      encoded += piece;
      ++expect;
    }
    std::string decoded;
    if (!DecodeTagValue(encoded, decoded)) {
      // Tags written by someone else may use '@' freely: keep such a value as it stands.
      decoded = encoded;
    }
    out[norm] = {entry.first, decoded};
  }
  return ok;
}

std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {
bool CollectTags(const std::map<std::string, std::pair<std::string, std::string>>& tags,
                 std::vector<std::pair<std::string, std::string>>& flat, CS3Result& result, std::size_t limit) {
  for (const auto& [norm, entry] : tags) {
    if (entry.first.size() + 4 > kTagKeyLimit) {
      result = Failure(0, "InvalidTag", "the tag name '" + entry.first + "' is too long");
      return false;
    }
    for (auto& piece : SplitTag(entry.first, entry.second)) flat.push_back(std::move(piece));
  }
  if (flat.size() > limit) {
    result = Failure(0, "InvalidTag",
                     "the attributes need " + std::to_string(flat.size()) + " tags; the store keeps at most " +
                         std::to_string(limit));
    return false;
  }
  return true;
}
}  // namespace

std::string TaggingXml(const std::map<std::string, std::pair<std::string, std::string>>& tags, CS3Result& result,
                       std::size_t limit) {
  std::vector<std::pair<std::string, std::string>> flat;
  if (!CollectTags(tags, flat, result, limit)) return {};
  std::string xml = "<Tagging xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><TagSet>";
  for (const auto& [k, v] : flat) xml += "<Tag><Key>" + XmlEscape(k) + "</Key><Value>" + XmlEscape(v) + "</Value></Tag>";
  xml += "</TagSet></Tagging>";
  return xml;
}

std::string TaggingHeader(const std::map<std::string, std::pair<std::string, std::string>>& tags, CS3Result& result) {
  std::vector<std::pair<std::string, std::string>> flat;
  if (!CollectTags(tags, flat, result, kObjectTagLimit)) return {};
  std::string out;
  for (const auto& [k, v] : flat) {
    if (!out.empty()) out += '&';
    out += UriEncode(k, false) + "=" + UriEncode(v, false);
  }
  return out;
}

bool ParseTagging(const std::string& xml, std::map<std::string, std::pair<std::string, std::string>>& out) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return false;
  auto root = doc.child("Tagging");
  if (!root) return false;
  std::vector<std::pair<std::string, std::string>> flat;
  for (auto tag : root.child("TagSet").children("Tag"))
    flat.emplace_back(tag.child_value("Key"), tag.child_value("Value"));
  out.clear();
  JoinTags(flat, out);
  return true;
}

std::string Base64(const std::uint8_t* data, std::size_t size) {
  return kv::Base64Encode(std::span<const std::uint8_t>(data, size));
}

std::string Base64Md5(const void* data, std::size_t size) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, size, digest, &len, EVP_md5(), nullptr);
  return Base64(digest, len);
}

namespace {
constexpr std::uint64_t kEpochTicks = 116444736000000000ull;  // 1601-01-01 to 1970-01-01
std::uint64_t Ticks(std::tm& tm, unsigned millis) {
  const std::time_t t = timegm(&tm);
  if (t < 0) return 0;
  return std::uint64_t(t) * 10000000ull + std::uint64_t(millis) * 10000ull + kEpochTicks;
}
}  // namespace

std::uint64_t ParseIsoTime(std::string_view text) {
  // 2024-10-27T12:34:56.000Z
  std::tm tm{};
  unsigned ms = 0;
  const std::string s(text);
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return 0;
  if (*end == '.') {
    ++end;
    unsigned digits = 0;
    while (*end >= '0' && *end <= '9') {
      if (digits < 3) ms = ms * 10 + unsigned(*end - '0');
      ++digits;
      ++end;
    }
    while (digits < 3) {
      ms *= 10;
      ++digits;
    }
  }
  return Ticks(tm, ms);
}

std::uint64_t ParseHttpTime(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  if (!strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) return 0;
  return Ticks(tm, 0);
}

}  // namespace pailwire
