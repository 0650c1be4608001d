// A check of a log's JSON text that reads it in pieces as it is inflated, without recursion and
// without holding it: every token is checked against the grammar (strings as UTF-8, escapes,
// numbers, literals), nesting is bounded by a fixed depth, and the top-level members named
// "Records" are found, with where each entry of their arrays begins and ends.
//
// The decoder runs it over the whole text before any record is offered, so that a damaged object
// never applies a part of itself, and again over a text too long to hold, to cut its records into
// windows that the field reader takes one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pailtide {

class CLogScanner {
 public:
  enum class Result { Ok, NotJson, TooDeep };

  // Told of each entry of a top-level "Records" array: its bytes are [begin, end) of the text.
  // `member` counts the top-level members from 1.
  class CSink {
   public:
    virtual void OnEntryBegin(std::size_t member, std::uint64_t begin) = 0;
    virtual void OnEntryEnd(std::size_t member, std::uint64_t end) = 0;

   protected:
    ~CSink() = default;
  };

  // maxDepth counts the top-level object as 1.
  explicit CLogScanner(std::size_t maxDepth);

  void Reset(CSink* sink);
  // The next bytes of the text. After a result other than Ok the rest is not read.
  Result Feed(const char* data, std::size_t size);
  // The text has ended: Ok when it was one whole object and nothing else.
  Result Finish();

  // After Finish: the last top-level member named "Records" (0: none), and whether its value is an
  // array.
  std::size_t RecordsMember() const { return m_recordsMember; }
  bool RecordsIsArray() const { return m_recordsIsArray; }

 private:
  enum class Lex : std::uint8_t {
    Start,        // before the top-level value
    Value,        // a value must come
    ValueOrEnd,   // after "[": a value or "]"
    KeyOrEnd,     // after "{": a key or "}"
    Key,          // after "," in an object
    Colon,
    CommaOrEnd,   // after a value inside a container
    Done,         // after the top-level object: only white space
    String,
    Escape,
    Hex,          // inside \uXXXX
    LowEscape,    // a high surrogate's "\" of the low one must come
    LowU,         // ... then its "u"
    Utf8,         // continuation bytes of a multi-byte character
    Number,
    Literal,
  };
  enum class Num : std::uint8_t { Minus, Zero, Int, Dot, Frac, Exp, ExpSign, ExpDigits };

  Result Fail(Result r) {
    m_failed = r;
    return r;
  }
  bool ValueBegins(char c);
  bool ValueEnds(std::uint64_t end);
  bool KeyEnds();
  bool Close(bool object);

  std::size_t m_maxDepth;
  CSink* m_sink = nullptr;
  std::uint64_t m_offset = 0;  // of the byte being read
  Result m_failed = Result::Ok;
  Lex m_lex = Lex::Start;
  Num m_num = Num::Int;
  std::vector<char> m_objects;  // per open container: an object (else an array)
  bool m_key = false;           // the string being read is a key
  std::string m_keyText;        // a top-level key as written, while it may still be "Records"
  bool m_keyLong = false;
  const char* m_literal = nullptr;  // the rest of "true", "false" or "null" still to come
  unsigned m_hexLeft = 0;
  std::uint32_t m_hex = 0;
  bool m_wantLow = false;           // the \u escape being read must be a low surrogate
  unsigned m_utf8Left = 0;
  unsigned char m_utf8Low = 0x80, m_utf8High = 0xBF;  // range of the next continuation byte
  std::size_t m_member = 0;
  bool m_memberIsRecords = false;
  std::size_t m_recordsMember = 0;
  bool m_recordsIsArray = false;
  bool m_inRecords = false;  // the open array at depth 2 is a "Records" array
};

}  // namespace pailtide
