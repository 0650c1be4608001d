// Checking a log's JSON text in pieces. See LogScanner.h.
#include "LogScanner.h"

#include <algorithm>
#include <string_view>

namespace pailtide {
namespace {

// The top-level keys are short; one that grows past this cannot read "Records".
constexpr std::size_t kKeyMax = 64;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when a key, as written (already checked), reads "Records". Its letters may be written as
// \u escapes; any other escape gives a character "Records" does not hold.
bool IsRecordsKey(std::string_view raw) {
  std::string text;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      text += raw[i];
      continue;
    }
    if (i + 5 >= raw.size() || raw[i + 1] != 'u') return false;
    unsigned v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) v = v * 16 + unsigned(HexValue(raw[k]));
    // Above 0x7F the value is no ASCII letter and would not survive the cast to char below.
    if (v >= 0x80) return false;
    text += char(v);
    i += 5;
  }
  return text == "Records";
}

}  // namespace

CLogScanner::CLogScanner(std::size_t maxDepth) : m_maxDepth(maxDepth) {}

// Assigning a fresh scanner clears the failure, the open containers and the offsets together, and
// keeps the depth limit. The sink is set afterwards because the assignment nulls it.
void CLogScanner::Reset(CSink* sink) {
  *this = CLogScanner(m_maxDepth);
  m_sink = sink;
}

// Takes the first byte of a value and picks the state that reads the rest. The depth is taken
// before any push, so 1 means the value of a top-level member and 2, with m_inRecords, an entry of
// "Records".
bool CLogScanner::ValueBegins(char c) {
  const std::size_t depth = m_objects.size();
  // The entry is announced before its first byte is checked, so a sink can see a begin that no end
  // follows when the text then fails.
  if (depth == 2 && m_inRecords && m_sink) m_sink->OnEntryBegin(m_member, m_offset);
  // A repeated "Records" overwrites both fields, so the last one counts. Entries of an earlier one
  // have already gone to the sink, under their own member number.
  if (depth == 1 && m_memberIsRecords) {
    m_recordsMember = m_member;
    m_recordsIsArray = c == '[';
  }
  if (depth == 0 && c != '{') return false;  // a log is one object
  switch (c) {
    case '{':
    case '[':
      // With a limit of 2, {"Records":[ passes and a "{" or "[" inside that array fails. m_failed
      // is set here so that Feed reports TooDeep and not NotJson.
      if (depth >= m_maxDepth) {
        m_failed = Result::TooDeep;
        return false;
      }
      m_objects.push_back(c == '{' ? 1 : 0);
      if (c == '{') {
        m_lex = Lex::KeyOrEnd;
      } else {
        m_lex = Lex::ValueOrEnd;
        if (depth == 1 && m_memberIsRecords) m_inRecords = true;
      }
      return true;
    case '"':
      m_lex = Lex::String;
      m_key = false;
      return true;
    case '-':
      m_lex = Lex::Number;
      m_num = Num::Minus;
      return true;
    case '0':
      m_lex = Lex::Number;
      m_num = Num::Zero;
      return true;
    case 't':
      m_lex = Lex::Literal;
      m_literal = "rue";
      return true;
    case 'f':
      m_lex = Lex::Literal;
      m_literal = "alse";
      return true;
    case 'n':
      m_lex = Lex::Literal;
      m_literal = "ull";
      return true;
    default:
      if (c >= '1' && c <= '9') {
        m_lex = Lex::Number;
        m_num = Num::Int;
        return true;
      }
      return false;
  }
}

// A value has ended; its last byte is before `end`.
bool CLogScanner::ValueEnds(std::uint64_t end) {
  const std::size_t depth = m_objects.size();
  if (depth == 0) {
    m_lex = Lex::Done;
    return true;
  }
  if (depth == 2 && m_inRecords && m_sink) m_sink->OnEntryEnd(m_member, end);
  m_lex = Lex::CommaOrEnd;
  return true;
}

bool CLogScanner::KeyEnds() {
  // Keys of nested objects must leave m_member and m_memberIsRecords alone, since these describe
  // the top-level member still being read.
  if (m_objects.size() == 1) {
    ++m_member;
    m_memberIsRecords = !m_keyLong && IsRecordsKey(m_keyText);
  }
  m_lex = Lex::Colon;
  return true;
}

// The byte at m_offset closes the innermost container, which must be of this kind.
bool CLogScanner::Close(bool object) {
  if (m_objects.empty() || (m_objects.back() != 0) != object) return false;
  m_objects.pop_back();
  // Size 1 means a top-level member's own container has closed. Closing an entry leaves size 2, so
  // the flag stays set and ValueEnds can report that entry's end.
  if (m_objects.size() == 1) m_inRecords = false;
  return ValueEnds(m_offset + 1);
}

// All progress is kept in members, so a piece may end anywhere, even inside an escape, a number or
// a multi-byte character, and the next call carries on there.
CLogScanner::Result CLogScanner::Feed(const char* data, std::size_t size) {
  if (m_failed != Result::Ok) return m_failed;
  for (std::size_t i = 0; i < size; ++i, ++m_offset) {
    const char c = data[i];
    const unsigned char u = static_cast<unsigned char>(c);
    bool ok = true;
    switch (m_lex) {
      case Lex::String: {
        // Plain characters in a run: most of a log's text.
        std::size_t j = i;
        while (j < size) {
          const unsigned char b = static_cast<unsigned char>(data[j]);
          if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) break;
          ++j;
        }
        const bool keep = m_key && m_objects.size() == 1 && !m_keyLong;
        // One byte over the limit is enough to trip the length check at the end of the loop, so a
        // run of a megabyte copies 65 bytes.
        if (keep) m_keyText.append(data + i, std::min(j - i, kKeyMax + 1));
        m_offset += j - i;
        i = j;
        if (i == size) {
          --i;  // the loop steps past the end
          --m_offset;
          break;
        }
        const char d = data[i];
        const unsigned char v = static_cast<unsigned char>(d);
        if (keep && d != '"') m_keyText += d;
        if (d == '"') {
          ok = m_key ? KeyEnds() : ValueEnds(m_offset + 1);
        } else if (d == '\\') {
          m_lex = Lex::Escape;
        } else if (v < 0x20) {
          ok = false;
        } else if (v >= 0xC2 && v <= 0xDF) {
          // Leads 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes.
          // The narrowed ranges below likewise refuse overlong forms (after 0xE0 and 0xF0),
          // surrogates (after 0xED) and values past U+10FFFF (after 0xF4).
          m_lex = Lex::Utf8, m_utf8Left = 1, m_utf8Low = 0x80, m_utf8High = 0xBF;
        } else if (v >= 0xE0 && v <= 0xEF) {
          m_lex = Lex::Utf8, m_utf8Left = 2;
          m_utf8Low = v == 0xE0 ? 0xA0 : 0x80;
          m_utf8High = v == 0xED ? 0x9F : 0xBF;
        } else if (v >= 0xF0 && v <= 0xF4) {
          m_lex = Lex::Utf8, m_utf8Left = 3;
          m_utf8Low = v == 0xF0 ? 0x90 : 0x80;
          m_utf8High = v == 0xF4 ? 0x8F : 0xBF;
        } else {
          ok = false;  // a continuation byte without its lead, or a lead no character has
        }
        break;
      }
      case Lex::Utf8:
        if (u < m_utf8Low || u > m_utf8High) {
          ok = false;
          break;
        }
        if (m_key && m_objects.size() == 1 && !m_keyLong) m_keyText += c;
        // The narrowed range holds for the first continuation byte; later ones take the full
        // range.
        m_utf8Low = 0x80, m_utf8High = 0xBF;
        if (--m_utf8Left == 0) m_lex = Lex::String;
        break;
      case Lex::Escape:
        if (m_key && m_objects.size() == 1 && !m_keyLong) m_keyText += c;
        if (c == 'u') {
          m_lex = Lex::Hex, m_hexLeft = 4, m_hex = 0;
        } else if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') {
          m_lex = Lex::String;
        } else {
          ok = false;
        }
        break;
      case Lex::Hex: {
        const int h = HexValue(c);
        if (h < 0) {
          ok = false;
          break;
        }
        if (m_key && m_objects.size() == 1 && !m_keyLong) m_keyText += c;
        m_hex = m_hex * 16 + unsigned(h);
        if (--m_hexLeft) break;
        const bool high = m_hex >= 0xD800 && m_hex <= 0xDBFF, low = m_hex >= 0xDC00 && m_hex <= 0xDFFF;
        // A surrogate stands only in a pair, high then low.
        if (m_wantLow) {
          ok = low;
          m_wantLow = false;
          m_lex = Lex::String;
        } else if (high) {
          m_lex = Lex::LowEscape;
        } else {
          ok = !low;
          m_lex = Lex::String;
        }
        break;
      }
      case Lex::LowEscape:
      case Lex::LowU:
        if (m_key && m_objects.size() == 1 && !m_keyLong) m_keyText += c;
        if (m_lex == Lex::LowEscape) {
          ok = c == '\\';
          m_lex = Lex::LowU;
        } else {
          ok = c == 'u';
          m_lex = Lex::Hex, m_hexLeft = 4, m_hex = 0, m_wantLow = true;
        }
        break;
      // A number has no closing byte, so it ends at the first byte that cannot extend it. In "01"
      // the zero ends at the "1", which CommaOrEnd then refuses.
      case Lex::Number: {
        bool more = true;
        switch (m_num) {
          case Num::Minus:
            ok = IsDigit(c);
            m_num = c == '0' ? Num::Zero : Num::Int;
            break;
          case Num::Zero:
          case Num::Int:
          case Num::Frac:
            if (IsDigit(c))
              more = m_num != Num::Zero;
            else if (c == '.' && m_num != Num::Frac)
              m_num = Num::Dot;
            else if (c == 'e' || c == 'E')
              m_num = Num::Exp;
            else
              more = false;
            break;
          case Num::Dot:
            ok = IsDigit(c);
            m_num = Num::Frac;
            break;
          case Num::Exp:
            ok = IsDigit(c) || c == '+' || c == '-';
            m_num = IsDigit(c) ? Num::ExpDigits : Num::ExpSign;
            break;
          case Num::ExpSign:
            ok = IsDigit(c);
            m_num = Num::ExpDigits;
            break;
          case Num::ExpDigits:
            more = IsDigit(c);
            break;
        }
        if (more) break;
        // The byte that ended the number is read again after it.
        ok = ValueEnds(m_offset);
        // When the number began in an earlier piece, i may be 0 here. The unsigned wrap is undone
        // by the loop's increment, and the byte is read again as index 0.
        --i;
        --m_offset;
        break;
      }
      case Lex::Literal:
        ok = c == *m_literal;
        if (ok && *++m_literal == '\0') ok = ValueEnds(m_offset + 1);
        break;
      case Lex::Start:
      case Lex::Value:
        if (!IsSpace(c)) ok = ValueBegins(c);
        break;
      case Lex::ValueOrEnd:
        if (IsSpace(c)) break;
        // "]" is accepted here but not in Lex::Value, the state after a comma, so [] passes and
        // [1,] fails.
        ok = c == ']' ? Close(false) : ValueBegins(c);
        break;
      case Lex::KeyOrEnd:
      case Lex::Key:
        if (IsSpace(c)) break;
        if (c == '}' && m_lex == Lex::KeyOrEnd) {
          ok = Close(true);
        } else if (c == '"') {
          m_lex = Lex::String;
          m_key = true;
          m_keyText.clear();
          m_keyLong = false;
        } else {
          ok = false;
        }
        break;
      case Lex::Colon:
        if (IsSpace(c)) break;
        ok = c == ':';
        m_lex = Lex::Value;
        break;
      case Lex::CommaOrEnd:
        if (IsSpace(c)) break;
        // This state is entered with a container open, so m_objects.back() exists. It decides
        // whether a key or a value follows the comma.
        if (c == ',')
          m_lex = m_objects.back() ? Lex::Key : Lex::Value;
        else if (c == '}' || c == ']')
          ok = Close(c == '}');
        else
          ok = false;
        break;
      case Lex::Done:
        ok = IsSpace(c);
        break;
    }
    // Too long to be "Records": the text is dropped and m_keyLong stops further collecting until
    // the next key starts.
    if (m_keyText.size() > kKeyMax) {
      m_keyLong = true;
      m_keyText.clear();
    }
    if (!ok) return Fail(m_failed == Result::Ok ? Result::NotJson : m_failed);
  }
  return Result::Ok;
}

CLogScanner::Result CLogScanner::Finish() {
  if (m_failed != Result::Ok) return m_failed;
  // A text cut off at any point, or an empty one, leaves another state than Done and is NotJson.
  return m_lex == Lex::Done ? Result::Ok : Fail(Result::NotJson);
}

}  // namespace pailtide
