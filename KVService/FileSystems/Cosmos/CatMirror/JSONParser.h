// Reads one catalogue record document as the records client hands it out: indented JSON, one
// member per line, lines ended by CR LF. It is not a general JSON reader: each line's member
// name and value text go into one flat map (nested lines land in the same map), and typed
// getters turn a value into a number, a boolean, a time or a counted UTF-16 string, with the
// service's status codes for a member that is missing or malformed.
//
// Values are decoded as JSON strings are (\n, \uXXXX with surrogate pairs, ...): names of files
// travel with their control and non-ASCII characters escaped. Numbers are refused rather than
// wrapped when they pass their width, and a time keeps at most seven fraction digits (100 ns),
// further digits being cut: a block number or a time read wrongly would put a record in the
// wrong place of a catalogue.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>

#include "LibService/Status.h"
#include "Win/CString.h"
#include "Win/LastError.h"
#include "Win/Time.h"
#include "Win/WinTypes.h"

namespace catmirror {

// Statuses of the getters (event messages of the service); inserts in brackets.
constexpr DWORD MSG_JSON_MEMBER_MISSING = 0xC00000C8;   // (name)
constexpr DWORD MSG_JSON_BAD_NUMBER = 0xC00000C9;       // (name, value)
constexpr DWORD MSG_JSON_BAD_DATE_TIME = 0xC00000CA;    // (name, value)
constexpr DWORD MSG_JSON_BAD_BOOLEAN = 0xC00000CB;      // (name, value)

template <class TString>
class CJSONParser {
 public:
  CJSONParser() = default;
  explicit CJSONParser(const TString& text) { Parse(text.View()); }
  virtual ~CJSONParser() = default;
  CJSONParser(const CJSONParser&) = default;
  CJSONParser& operator=(const CJSONParser&) = default;

  // The member's text; empty when it is missing.
  TString GetText(const TString& name) const {
    auto it = m_members.find(name);
    return it == m_members.end() ? TString() : it->second;
  }
  bool HasMember(const TString& name) const { return m_members.count(name) != 0; }

  svc::CStatus GetBoolean(const TString& name, BYTE& value) const {
    const TString* text = nullptr;
    if (svc::CStatus s = Find(name, text); s.Failed()) return s;
    if (text->CompareNoCase(u"true") == 0) {
      value = 1;
    } else if (text->CompareNoCase(u"false") == 0) {
      value = 0;
    } else {
      return SVC_MESSAGE_ERROR(MSG_JSON_BAD_BOOLEAN, name, *text);
    }
    return {};
  }

  svc::CStatus GetULong(const TString& name, ULONG& value) const { return GetUnsigned(name, value); }
  svc::CStatus GetUInt32(const TString& name, std::uint32_t& value) const { return GetUnsigned(name, value); }
  svc::CStatus GetULongLong(const TString& name, ULONGLONG& value) const { return GetUnsigned(name, value); }
  svc::CStatus GetUInt64(const TString& name, std::uint64_t& value) const { return GetUnsigned(name, value); }

  // ISO 8601: YYYY-MM-DDTHH:MM:SS[.fraction][(+|-)HH[:MM]], as a FILETIME in UTC. A zone letter
  // is refused. Years before 1601 give 0 plus fraction and offset.
  svc::CStatus GetDateTime(const TString& name, ULONGLONG& fileTime) const {
    const TString* text = nullptr;
    if (svc::CStatus s = Find(name, text); s.Failed()) return s;
    const std::u16string_view v = text->View();
    const auto bad = [&] { return SVC_MESSAGE_ERROR(MSG_JSON_BAD_DATE_TIME, name, *text); };
    std::size_t pos = 0;
    char16_t ended = 0;
    WORD parts[6] = {};
    static constexpr std::u16string_view kEnds[6] = {u"-", u"-", u"T", u":", u":", u"+-."};
    for (int i = 0; i < 6; ++i) {
      std::u16string_view token = Token(v, pos, kEnds[i], ended);
      ULONGLONG number = 0;
      if (!Digits(token, 0xFFFF, number)) return bad();
      parts[i] = WORD(number);
    }
    ULONGLONG result = 0;
    if (parts[0] >= 1601) {
      SYSTEMTIME st{};
      st.wYear = parts[0];
      st.wMonth = parts[1];
      st.wDay = parts[2];
      st.wHour = parts[3];
      st.wMinute = parts[4];
      st.wSecond = parts[5];
      FILETIME ft{};
      if (!SystemTimeToFileTime(&st, &ft)) return SVC_OS_ERROR(GetLastError());
      result = (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    }
    if (ended == u'.') {
      std::u16string_view fraction = Token(v, pos, u"+-", ended);
      if (fraction.empty()) return bad();
      ULONGLONG units = 0;
      for (std::size_t i = 0; i < fraction.size(); ++i) {
        if (fraction[i] < u'0' || fraction[i] > u'9') return bad();
        if (i < 7) units = units * 10 + ULONGLONG(fraction[i] - u'0');
      }
      for (std::size_t i = fraction.size(); i < 7; ++i) units *= 10;
      result += units;
    }
    if (ended == u'+' || ended == u'-') {
      const char16_t sign = ended;
      ULONGLONG hours = 0, minutes = 0;
      if (!Digits(Token(v, pos, u":", ended), 99, hours)) return bad();
      if (pos < v.size() || ended == u':') {
        if (!Digits(Token(v, pos, u"", ended), 59, minutes)) return bad();
      }
      const ULONGLONG offset = hours * 36'000'000'000ULL + minutes * 600'000'000ULL;
      result = sign == u'+' ? result - offset : result + offset;
    } else if (pos < v.size()) {
      return bad();
    }
    fileTime = result;
    return {};
  }

  // The member's text into buffer (capacity in characters, terminator included) and its length
  // in bytes without the terminator. A missing member is the empty text.
  svc::CStatus GetString(const TString& name, ULONG& byteLength, char16_t* buffer, std::size_t capacity) const {
    auto it = m_members.find(name);
    const std::u16string_view text = it == m_members.end() ? std::u16string_view() : it->second.View();
    if (!buffer || capacity <= text.size()) {
      if (buffer && capacity) buffer[0] = 0;
      return SVC_OS_ERROR(ERANGE);
    }
    if (!text.empty()) std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
    buffer[text.size()] = 0;
    byteLength = ULONG(text.size() * sizeof(char16_t));
    return {};
  }

 private:
  struct Less {
    bool operator()(const TString& a, const TString& b) const { return a.View() < b.View(); }
  };

  void Parse(std::u16string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find_first_of(u"\r\n", start);
      if (end == std::u16string_view::npos) end = text.size();
      if (end > start) ParseLine(text.substr(start, end - start));
      start = end + 1;
    }
  }

  // Runs of characters between double quotes: the first is the indentation, the second the name,
  // and the value follows the character after the name's closing quote.
  void ParseLine(std::u16string_view line) {
    std::size_t runs = 0, pos = 0, nameStart = 0, nameEnd = 0;
    while (pos < line.size() && runs < 2) {
      while (pos < line.size() && line[pos] == u'"') ++pos;
      if (pos >= line.size()) break;
      const std::size_t runStart = pos;
      while (pos < line.size() && line[pos] != u'"') ++pos;
      if (++runs == 2) nameStart = runStart, nameEnd = pos;
    }
    if (runs < 2 || nameEnd == nameStart) return;
    std::u16string_view value = nameEnd + 2 <= line.size() ? line.substr(nameEnd + 2) : std::u16string_view();
    value = Trim(value);
    if (!value.empty() && value.back() == u',') value = Trim(value.substr(0, value.size() - 1));
    if (!value.empty() && value.front() == u'"') value = value.size() >= 2 ? value.substr(1, value.size() - 2) : u"";
    m_members.emplace(TString(line.substr(nameStart, nameEnd - nameStart)), Unescape(value));
  }

  static std::u16string_view Trim(std::u16string_view v) {
    auto space = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; };
    while (!v.empty() && space(v.front())) v.remove_prefix(1);
    while (!v.empty() && space(v.back())) v.remove_suffix(1);
    return v;
  }

  static int Hex(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
  }

  // JSON string escapes. An escape JSON does not know keeps the character after the backslash;
  // \u without four hex digits keeps the "u". A \u escape of a surrogate gives that UTF-16 unit,
  // so a pair gives the pair.
  static TString Unescape(std::u16string_view v) {
    std::u16string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] != u'\\' || i + 1 >= v.size()) {
        if (v[i] != u'\\') out += v[i];
        continue;
      }
      const char16_t c = v[++i];
      switch (c) {
        case u'n': out += u'\n'; break;
        case u'r': out += u'\r'; break;
        case u't': out += u'\t'; break;
        case u'b': out += u'\b'; break;
        case u'f': out += u'\f'; break;
        case u'u': {
          int unit = 0;
          bool ok = i + 4 < v.size();
          for (std::size_t k = 1; ok && k <= 4; ++k) {
            const int h = Hex(v[i + k]);
            ok = h >= 0;
            unit = unit * 16 + h;
          }
          if (!ok) {
            out += c;
            break;
          }
          out += char16_t(unit);
          i += 4;
          break;
        }
        default: out += c; break;
      }
    }
    return TString(std::move(out));
  }

  svc::CStatus Find(const TString& name, const TString*& text) const {
    auto it = m_members.find(name);
    if (it == m_members.end() || it->second.IsEmpty()) return SVC_MESSAGE_ERROR(MSG_JSON_MEMBER_MISSING, name);
    text = &it->second;
    return {};
  }

  // Decimal digits only, at most `limit`; false for anything else (empty included).
  static bool Digits(std::u16string_view token, ULONGLONG limit, ULONGLONG& value) {
    if (token.empty()) return false;
    value = 0;
    for (char16_t c : token) {
      if (c < u'0' || c > u'9') return false;
      const ULONGLONG digit = ULONGLONG(c - u'0');
      if (value > (limit - digit) / 10) return false;
      value = value * 10 + digit;
    }
    return true;
  }

  template <class T>
  svc::CStatus GetUnsigned(const TString& name, T& value) const {
    const TString* text = nullptr;
    if (svc::CStatus s = Find(name, text); s.Failed()) return s;
    ULONGLONG number = 0;
    if (!Digits(text->View(), ULONGLONG(T(~T(0))), number)) return SVC_MESSAGE_ERROR(MSG_JSON_BAD_NUMBER, name, *text);
    value = T(number);
    return {};
  }

  // The text from pos up to the first of `ends` (or the end); pos moves past the delimiter, which
  // `ended` receives (0 at the end of the text).
  static std::u16string_view Token(std::u16string_view v, std::size_t& pos, std::u16string_view ends, char16_t& ended) {
    const std::size_t start = std::min(pos, v.size());
    std::size_t end = ends.empty() ? std::u16string_view::npos : v.find_first_of(ends, start);
    if (end == std::u16string_view::npos) {
      pos = v.size();
      ended = 0;
      return v.substr(start);
    }
    pos = end + 1;
    ended = v[end];
    return v.substr(start, end - start);
  }

  std::map<TString, TString, Less> m_members;
};

}  // namespace catmirror
