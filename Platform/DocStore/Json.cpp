// Reads the JSON text of stored documents. Every feed record and query row is read back from its
// stored text, and the general parser spends most of its time on long strings one character at a
// time (a 64 KiB document took milliseconds, far more than the database's own read). This reader
// takes runs of plain characters whole and builds the same values: it accepts and refuses what
// the general parser does, keeps non-negative integers unsigned as it does, lets a repeated key's
// last value win, takes a leading byte-order mark and ends the text at a NUL byte after the value.
// Nesting is followed with a stack of its own, never by recursion, and is bounded (kMaxJsonDepth):
// what is read is later compared and written out by recursive code, which a row nested a few
// hundred thousand levels deep, planted by hand, would run off the thread's stack.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "DocStore/Rules.h"

namespace docstore {
namespace {

using json = nlohmann::json;

class Reader {
 public:
  Reader(const char* text, std::size_t size) : m_p(text), m_end(text + size) {}

  bool Parse(json& root) {
    if (m_end - m_p >= 3 && std::memcmp(m_p, "\xEF\xBB\xBF", 3) == 0) m_p += 3;
    std::vector<json*> open;  // the arrays and objects being filled, innermost last
    json* slot = &root;       // where the next value goes
    for (;;) {
      SkipSpace();
      if (m_p == m_end) return false;
      switch (*m_p) {
        case '{':
          // The new object lies one level below those being filled.
          if (open.size() >= kMaxJsonDepth) return false;
          ++m_p;
          *slot = json::object();
          SkipSpace();
          if (m_p < m_end && *m_p == '}') {
            ++m_p;
            break;
          }
          open.push_back(slot);
          if (!(slot = Member(*slot))) return false;
          continue;
        case '[':
          if (open.size() >= kMaxJsonDepth) return false;
          ++m_p;
          *slot = json::array();
          SkipSpace();
          if (m_p < m_end && *m_p == ']') {
            ++m_p;
            break;
          }
          open.push_back(slot);
          slot->push_back(nullptr);
          slot = &slot->back();
          continue;
        case '"': {
          std::string text;
          if (!String(text)) return false;
          *slot = std::move(text);
          break;
        }
        case 't':
          if (!Word("true", 4)) return false;
          *slot = true;
          break;
        case 'f':
          if (!Word("false", 5)) return false;
          *slot = false;
          break;
        case 'n':
          if (!Word("null", 4)) return false;
          *slot = nullptr;
          break;
        default:
          if (!Number(*slot)) return false;
          break;
      }
      // A value is complete: close what ends here, and find the slot of the next value.
      for (;;) {
        SkipSpace();
        // The general parser takes a NUL byte as the end of the text, whatever follows it.
        if (open.empty()) return m_p == m_end || *m_p == '\0';
        if (m_p == m_end) return false;
        json& in = *open.back();
        if (*m_p == ',') {
          ++m_p;
          if (in.is_object()) {
            if (!(slot = Member(in))) return false;
          } else {
            in.push_back(nullptr);
            slot = &in.back();
          }
          break;
        }
        if (*m_p != (in.is_object() ? '}' : ']')) return false;
        ++m_p;
        open.pop_back();
      }
    }
  }

 private:
  void SkipSpace() {
    while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t')) ++m_p;
  }

  bool Word(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(m_end - m_p) < n || std::memcmp(m_p, word, n) != 0) return false;
    m_p += n;
    return true;
  }

  // `"name" :` of an object's member; the member's value slot (the last of a repeated name wins).
  json* Member(json& object) {
    SkipSpace();
    if (m_p == m_end || *m_p != '"') return nullptr;
    std::string name;
    if (!String(name)) return nullptr;
    SkipSpace();
    if (m_p == m_end || *m_p != ':') return nullptr;
    ++m_p;
    return &object[name];
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u".
  bool Code(unsigned& code) {
    if (m_end - m_p < 4) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      int d = Hex(m_p[i]);
      if (d < 0) return false;
      code = code * 16 + static_cast<unsigned>(d);
    }
    m_p += 4;
    return true;
  }

  static void Append(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // One UTF-8 sequence of 2-4 bytes, well formed (no overlong forms, surrogates or values past
  // U+10FFFF); its length, or 0.
  std::size_t Utf8() const {
    auto at = [this](std::size_t i) -> unsigned {
      return m_p + i < m_end ? static_cast<unsigned char>(m_p[i]) : 0u;
    };
    auto tail = [](unsigned c) { return c >= 0x80 && c <= 0xBF; };
    unsigned c0 = at(0), c1 = at(1);
    if (c0 >= 0xC2 && c0 <= 0xDF) return tail(c1) ? 2 : 0;
    if (c0 >= 0xE0 && c0 <= 0xEF) {
      unsigned low = c0 == 0xE0 ? 0xA0 : 0x80, high = c0 == 0xED ? 0x9F : 0xBF;
      return c1 >= low && c1 <= high && tail(at(2)) ? 3 : 0;
    }
    if (c0 >= 0xF0 && c0 <= 0xF4) {
      unsigned low = c0 == 0xF0 ? 0x90 : 0x80, high = c0 == 0xF4 ? 0x8F : 0xBF;
      return c1 >= low && c1 <= high && tail(at(2)) && tail(at(3)) ? 4 : 0;
    }
    return 0;
  }

  bool String(std::string& out) {
    ++m_p;  // the opening quote
    for (;;) {
      const char* run = m_p;
      while (m_p < m_end) {
        unsigned char c = static_cast<unsigned char>(*m_p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++m_p;
      }
      out.append(run, m_p);
      if (m_p == m_end) return false;
      unsigned char c = static_cast<unsigned char>(*m_p);
      if (c == '"') {
        ++m_p;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        std::size_t n = Utf8();
        if (n == 0) return false;
        out.append(m_p, n);
        m_p += n;
        continue;
      }
      // An escape.
      if (++m_p == m_end) return false;
      char e = *m_p++;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned code = 0;
          if (!Code(code)) return false;
          if (code >= 0xDC00 && code <= 0xDFFF) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u') return false;
            m_p += 2;
            if (!Code(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          Append(out, code);
          break;
        }
        default:
          return false;
      }
    }
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?: an integer without fraction or exponent that
  // fits is kept as one (unsigned when not negative), anything else as a finite double.
  bool Number(json& out) {
    const char* start = m_p;
    bool negative = m_p < m_end && *m_p == '-';
    if (negative) ++m_p;
    auto digits = [this] {
      const char* from = m_p;
      while (m_p < m_end && *m_p >= '0' && *m_p <= '9') ++m_p;
      return m_p - from;
    };
    const char* whole = m_p;
    std::ptrdiff_t n = digits();
    if (n == 0 || (n > 1 && *whole == '0')) return false;
    bool integral = true;
    if (m_p < m_end && *m_p == '.') {
      ++m_p;
      if (digits() == 0) return false;
      integral = false;
    }
    const char* mantissaEnd = m_p;
    bool negativeExponent = false;
    const char* exponent = nullptr;
    if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
      ++m_p;
      if (m_p < m_end && (*m_p == '+' || *m_p == '-')) negativeExponent = *m_p++ == '-';
      exponent = m_p;
      if (digits() == 0) return false;
      integral = false;
    }
    if (integral) {
      if (negative) {
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(start, m_p, v);
        if (ec == std::errc() && end == m_p) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto [end, ec] = std::from_chars(start, m_p, v);
        if (ec == std::errc() && end == m_p) {
          out = v;
          return true;
        }
      }
    }
    double v = 0;
    auto [end, ec] = std::from_chars(start, m_p, v);
    if (end != m_p) return false;
    if (ec == std::errc::result_out_of_range) {
      // Too small to tell from zero is zero; too large has no finite value and is refused. Which
      // of the two is the value's, not the exponent's sign: 1 with 400 zeros and "e-10" is too
      // large, "0." with 400 zeros and a 1 too small.
      if (!TooSmall(whole, mantissaEnd, exponent, m_p, negativeExponent)) return false;
      v = negative ? -0.0 : 0.0;
    } else if (ec != std::errc()) {
      return false;
    }
    out = v;
    return true;
  }

  // Whether a number that does not fit a double is below its range rather than above: the power of
  // ten of its first significant digit is negative. digits: the mantissa; exponent: the exponent's
  // digits (null when there are none).
  static bool TooSmall(const char* digits, const char* digitsEnd, const char* exponent, const char* exponentEnd,
                       bool negativeExponent) {
    long long before = 0, first = -1, at = 0;  // digits before the point; index of the first non-zero
    bool point = false;
    for (const char* p = digits; p < digitsEnd; ++p) {
      if (*p == '.') {
        point = true;
        continue;
      }
      if (!point) ++before;
      if (first < 0 && *p != '0') first = at;
      ++at;
    }
    if (first < 0) return true;  // zero itself
    // The exponent saturates: any exponent of more than nine digits is beyond every double.
    long long e = 0;
    for (const char* p = exponent; p && p < exponentEnd; ++p) e = std::min(e * 10 + (*p - '0'), 1000000000LL);
    const long long power = (before - 1 - first) + (negativeExponent ? -e : e);
    return power < 0;
  }

  const char* m_p;
  const char* m_end;
};

}  // namespace

bool ParseJson(const char* text, std::size_t size, nlohmann::json& value) {
  value = nullptr;
  Reader reader(text, size);
  if (reader.Parse(value)) return true;
  value = nullptr;
  return false;
}

}  // namespace docstore
