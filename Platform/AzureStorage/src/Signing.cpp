// Shared Key signing and the encodings around it. The canonical header order is the service's
// culture-aware one, not byte order: a client that sorts by bytes signs a different string as
// soon as two metadata names differ where '_' meets a digit, and the service refuses it.
#include "AzureStorage/Signing.h"
#include "Win/Ascii.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>

namespace azstore {

namespace {

// Punctuation and symbols in the order the service's comparison gives them; all of them come
// before the digits, and the digits before the letters. '-' and '\'' are absent: they are passed
// over at the first level and only break ties.
constexpr std::string_view kSymbolOrder = " !\"#$%&()*,./:;?@[\\]^_`{|}~+<=>";

// 0: passed over at the first level.
int PrimaryWeight(unsigned char c) {
  if (c == '-' || c == '\'') return 0;
  if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
  const auto at = kSymbolOrder.find(char(c));
  if (at != std::string_view::npos) return 1 + int(at);
  if (c >= '0' && c <= '9') return 100 + (c - '0');
  if (c >= 'a' && c <= 'z') return 200 + (c - 'a');
  // Control characters first, bytes beyond ASCII last, by value.
  return c < 0x20 ? 50 + c : 300 + c;
}

std::string Trim(std::string_view v) {
  std::size_t b = 0, e = v.size();
  while (b < e && (v[b] == ' ' || v[b] == '\t')) ++b;
  while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t')) --e;
  return std::string(v.substr(b, e - b));
}

// Calls fn(name, value, hasValue) for every non-empty "name[=value]" item of a query, as written.
template <typename Fn>
void ForEachQueryItem(std::string_view query, Fn fn) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    fn(item.substr(0, eq), eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1),
       eq != std::string_view::npos);
  }
}

}  // namespace

bool CanonicalHeaderLess(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size() && PrimaryWeight(static_cast<unsigned char>(a[i])) == 0) ++i;
    while (j < b.size() && PrimaryWeight(static_cast<unsigned char>(b[j])) == 0) ++j;
    if (i == a.size() || j == b.size()) {
      if (i != a.size() || j != b.size()) return i == a.size();
      break;
    }
    const int wa = PrimaryWeight(static_cast<unsigned char>(a[i]));
    const int wb = PrimaryWeight(static_cast<unsigned char>(b[j]));
    if (wa != wb) return wa < wb;
    ++i;
    ++j;
  }
  // Equal but for the characters passed over: the name with fewer of them comes first.
  const auto skipped = [](std::string_view s) { return std::count_if(s.begin(), s.end(), [](char c) { return c == '-' || c == '\''; }); };
  const auto sa = skipped(a), sb = skipped(b);
  if (sa != sb) return sa < sb;
  return a < b;
}

std::string SharedKeyStringToSign(const std::string& method, const std::string& account, const std::string& path,
                                  const std::string& query, const http::HeaderList& headers,
                                  std::uint64_t contentLength, bool hasBody) {
  const auto standard = [&](const char* name) {
    for (const auto& [k, v] : headers)
      if (kv::AsciiLower(k) == name) return Trim(v);
    return std::string();
  };
  std::string s = method + "\n";
  s += standard("content-encoding") + "\n";
  s += standard("content-language") + "\n";
  s += (hasBody && contentLength > 0 ? std::to_string(contentLength) : std::string()) + "\n";
  s += standard("content-md5") + "\n";
  s += standard("content-type") + "\n";
  s += standard("date") + "\n";
  s += standard("if-modified-since") + "\n";
  s += standard("if-match") + "\n";
  s += standard("if-none-match") + "\n";
  s += standard("if-unmodified-since") + "\n";
  s += standard("range") + "\n";

  std::vector<std::pair<std::string, std::string>> own;
  for (const auto& [k, v] : headers) {
    std::string name = kv::AsciiLower(k);
    if (name.rfind("x-ms-", 0) == 0) own.emplace_back(std::move(name), Trim(v));
  }
  std::stable_sort(own.begin(), own.end(),
                   [](const auto& x, const auto& y) { return CanonicalHeaderLess(x.first, y.first); });
  for (const auto& [k, v] : own) s += k + ":" + v + "\n";

  s += "/" + account + (path.empty() ? "/" : path);
  std::vector<std::pair<std::string, std::string>> params;
  ForEachQueryItem(query, [&](std::string_view rawName, std::string_view rawValue, bool) {
    std::string name = kv::AsciiLower(PercentDecode(rawName));
    std::string value = PercentDecode(rawValue);
    auto it = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
    if (it == params.end())
      params.emplace_back(std::move(name), std::move(value));
    else
      it->second += "," + value;
  });
  std::sort(params.begin(), params.end());
  for (const auto& [k, v] : params) s += "\n" + k + ":" + v;
  return s;
}

std::string Base64Encode(const std::uint8_t* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(size));
  out.resize(std::size_t(n));
  return out;
}

bool Base64Decode(const std::string& text, std::vector<std::uint8_t>& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    const bool pad = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!alpha && !pad) return false;
  }
  out.resize(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return false;
  std::size_t size = std::size_t(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() > 1 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return true;
}

std::string HmacSha256Base64(const std::string& base64Key, const std::string& text) {
  std::vector<std::uint8_t> key;
  if (!Base64Decode(base64Key, key)) throw std::invalid_argument("the account key is not Base64");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macSize = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
       mac, &macSize);
  return Base64Encode(mac, macSize);
}

std::string NormaliseSas(std::string_view sas) {
  if (!sas.empty() && sas.front() == '?') sas.remove_prefix(1);
  std::string out;
  ForEachQueryItem(sas, [&](std::string_view name, std::string_view value, bool hasValue) {
    if (!out.empty()) out += '&';
    out += PercentEncode(PercentDecode(name));
    if (hasValue) out += "=" + PercentEncode(PercentDecode(value));
  });
  return out;
}

std::string HttpDate(std::time_t t) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::uint64_t ParseHttpDate(const std::string& text) {
  static const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  char day[4] = {0}, month[4] = {0}, zone[4] = {0};
  int d = 0, y = 0, h = 0, m = 0, s = 0;
  if (std::sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d %3s", day, &d, month, &y, &h, &m, &s, zone) != 8) return 0;
  // The date comes from a server: fields out of their ranges (a year of -2147483648 would
  // overflow the calendar's arithmetic) make it no date. A second of 60 is a leap second.
  if (y < 1601 || y > 9999 || d < 1 || d > 31 || h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 60) return 0;
  const char* at = std::strstr(months, month);
  if (!at || std::strlen(month) != 3 || (at - months) % 3 != 0) return 0;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = int(at - months) / 3;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  const std::time_t unix = timegm(&tm);
  // The calendar carries a day past the month's end, or a leap second, into the next: the last
  // second of 9999 would become a date of the year 10000, which is none here either.
  if (unix < -11644473600LL || unix > 253402300799LL) return 0;
  return (std::uint64_t(unix) + 11644473600ULL) * 10000000ULL;
}

}  // namespace azstore
