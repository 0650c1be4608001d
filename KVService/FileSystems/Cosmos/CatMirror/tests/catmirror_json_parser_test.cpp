// The line reader of record documents: the line layout, the getters' statuses, and the faults a
// plain reading would let through (numbers that wrap, escapes left undecoded, fraction digits
// past the seventh counted as seconds). Expected values are worked out by hand from the texts.
#include <gtest/gtest.h>

#include <string>

#include "JSONParser.h"
#include "Win/Utf.h"

namespace catmirror {
namespace {

using Parser = CJSONParser<CString>;

CString W(const char* utf8) { return CString::FromUtf8(utf8); }

DWORD MessageOf(const svc::CStatus& s) { return s.Failed() ? s.GetError()->GetMessageId() : 0; }

// A document as the records client writes it: two-space indentation, CR LF, a comma after every
// member but the last.
const char kDocument[] =
    "{\r\n"
    "  \"RecordType\": \"Archive\",\r\n"
    "  \"BlockNumber\": 12,\r\n"
    "  \"FileName\": \"0/a\\\\b\",\r\n"
    "  \"BlockNumber\": 13,\r\n"
    "  \"Flag\": true,\r\n"
    "\r\n"
    "  \"Last\": \"end\"\r\n"
    "}";

TEST(JSONParser, ReadsOneMemberPerLine) {
  Parser p(W(kDocument));
  ULONGLONG block = 0;
  ASSERT_FALSE(p.GetULongLong(W("BlockNumber"), block).Failed());
  EXPECT_EQ(block, 12u) << "the first of two members of one name wins, its comma dropped";
  EXPECT_EQ(p.GetText(W("FileName")), W("0/a\\b")) << "a doubled backslash is one";
  EXPECT_EQ(p.GetText(W("Last")), W("end")) << "the last member has no comma";
  EXPECT_EQ(p.GetText(W("RecordType")), W("Archive"));
  EXPECT_TRUE(p.GetText(W("Missing")).IsEmpty());

  // A line without indentation takes the text after the name as its name.
  Parser bare(W("\"a\": 1"));
  EXPECT_TRUE(bare.HasMember(W(": 1")));
  EXPECT_TRUE(bare.GetText(W(": 1")).IsEmpty());
  EXPECT_FALSE(bare.HasMember(W("a")));

  // Copies are deep.
  Parser copy = p;
  p = Parser(W("  \"BlockNumber\": 99"));
  ASSERT_FALSE(copy.GetULongLong(W("BlockNumber"), block).Failed());
  EXPECT_EQ(block, 12u);
}

TEST(JSONParser, DecodesJsonEscapes) {
  struct Case {
    const char* line;      // as it stands in the document
    std::u16string value;  // the decoded text
  } cases[] = {
      {"  \"v\": \"line\\nbreak\\ttab\\r\",", u"line\nbreak\ttab\r"},
      {"  \"v\": \"caf\\u00e9\",", u"caf\u00e9"},
      {"  \"v\": \"\\ud83d\\ude00!\",", u"\U0001F600!"},
      {"  \"v\": \"say \\\"hi\\\" \\/ \\\\\",", u"say \"hi\" / \\"},
      {"  \"v\": \"\\b\\f\",", u"\b\f"},
      {"  \"v\": \"\\u00\",", u"u00"},  // not four hex digits: kept as text
  };
  for (const Case& c : cases) {
    Parser p(W(c.line));
    EXPECT_EQ(p.GetText(W("v")).Str(), c.value) << c.line;
  }
}

TEST(JSONParser, NumbersAreDigitsWithinTheirWidth) {
  struct Case {
    const char* text;
    DWORD message64;  // 0: reads
    ULONGLONG value64;
    DWORD message32;
    ULONG value32;
  } cases[] = {
      {"12", 0, 12, 0, 12},
      {"0", 0, 0, 0, 0},
      {"4294967295", 0, 4294967295ULL, 0, 4294967295UL},
      {"4294967296", 0, 4294967296ULL, MSG_JSON_BAD_NUMBER, 0},
      {"18446744073709551615", 0, 18446744073709551615ULL, MSG_JSON_BAD_NUMBER, 0},
      // One past the largest block number, and a 20-digit number far past it: both would wrap.
      {"18446744073709551616", MSG_JSON_BAD_NUMBER, 0, MSG_JSON_BAD_NUMBER, 0},
      {"99999999999999999999", MSG_JSON_BAD_NUMBER, 0, MSG_JSON_BAD_NUMBER, 0},
      {"12a", MSG_JSON_BAD_NUMBER, 0, MSG_JSON_BAD_NUMBER, 0},
      {"-1", MSG_JSON_BAD_NUMBER, 0, MSG_JSON_BAD_NUMBER, 0},
      {"\"\"", MSG_JSON_MEMBER_MISSING, 0, MSG_JSON_MEMBER_MISSING, 0},
  };
  for (const Case& c : cases) {
    Parser p(W((std::string("  \"n\": ") + c.text + ",").c_str()));
    ULONGLONG v64 = 0;
    ULONG v32 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    svc::CStatus s = p.GetULongLong(W("n"), v64);
    EXPECT_EQ(MessageOf(s), c.message64) << c.text;
    EXPECT_EQ(MessageOf(p.GetUInt64(W("n"), u64)), c.message64) << c.text;
    if (!c.message64) {
      EXPECT_EQ(v64, c.value64) << c.text;
    }
    if (c.message64) {
      EXPECT_EQ(s.GetError()->GetParameter(0), W("n"));
      if (c.message64 == MSG_JSON_BAD_NUMBER) {
        EXPECT_EQ(s.GetError()->GetParameter(1), W(c.text));
      }
    }
    EXPECT_EQ(MessageOf(p.GetULong(W("n"), v32)), c.message32) << c.text;
    EXPECT_EQ(MessageOf(p.GetUInt32(W("n"), u32)), c.message32) << c.text;
    if (!c.message32) {
      EXPECT_EQ(v32, c.value32) << c.text;
    }
  }
  ULONGLONG v = 0;
  EXPECT_EQ(MessageOf(Parser(W("{}")).GetULongLong(W("n"), v)), MSG_JSON_MEMBER_MISSING);
}

TEST(JSONParser, BooleansIgnoreCase) {
  struct Case {
    const char* text;
    DWORD message;
    BYTE value;
  } cases[] = {{"true", 0, 1}, {"TRUE", 0, 1}, {"False", 0, 0}, {"yes", MSG_JSON_BAD_BOOLEAN, 0},
               {"1", MSG_JSON_BAD_BOOLEAN, 0}, {"\"\"", MSG_JSON_MEMBER_MISSING, 0}};
  for (const Case& c : cases) {
    Parser p(W((std::string("  \"b\": ") + c.text).c_str()));
    BYTE b = 7;
    EXPECT_EQ(MessageOf(p.GetBoolean(W("b"), b)), c.message) << c.text;
    if (!c.message) {
      EXPECT_EQ(b, c.value) << c.text;
    }
  }
}

TEST(JSONParser, DateTimesAreUtcFileTimes) {
  struct Case {
    const char* text;
    DWORD message;  // 0: reads
    ULONGLONG fileTime;
  } cases[] = {
      // 28 October 2024 11:34:56 UTC is 133745888960000000.
      {"2024-10-28T12:34:56.5+01:00", 0, 133745888965000000ULL},
      {"2024-10-28T11:34:56.5", 0, 133745888965000000ULL},
      {"2024-10-28T09:04:56-02:30", 0, 133745888960000000ULL},
      {"2024-10-28T13:34:56+02", 0, 133745888960000000ULL},
      // Seven fraction digits are 100 ns units; further digits are cut, never added as seconds
      // (read whole, .12345678 would land 1.23 s late at ...72345678).
      {"2024-10-28T11:34:56.1234567", 0, 133745888961234567ULL},
      {"2024-10-28T11:34:56.12345678", 0, 133745888961234567ULL},
      {"2024-10-28T11:34:56.123456789+00:00", 0, 133745888961234567ULL},
      {"1601-01-01T00:00:00", 0, 0},
      {"1600-12-31T23:59:59.5", 0, 5000000},  // before 1601: 0, the fraction still added
      {"2024-10-28T11:34:56Z", MSG_JSON_BAD_DATE_TIME, 0},
      {"2024-10-28T11:34:56.5Z", MSG_JSON_BAD_DATE_TIME, 0},
      {"2024-10-28 11:34:56", MSG_JSON_BAD_DATE_TIME, 0},
      {"2024-10-28T11:34", MSG_JSON_BAD_DATE_TIME, 0},
      {"2024-10-28T11:34:56.", MSG_JSON_BAD_DATE_TIME, 0},
      {"99999-10-28T11:34:56", MSG_JSON_BAD_DATE_TIME, 0},
      {"\"\"", MSG_JSON_MEMBER_MISSING, 0},
  };
  for (const Case& c : cases) {
    std::string text = c.text[0] == '"' ? c.text : std::string("\"") + c.text + "\"";
    Parser p(W(("  \"t\": " + text + ",").c_str()));
    ULONGLONG ft = 1;
    svc::CStatus s = p.GetDateTime(W("t"), ft);
    EXPECT_EQ(MessageOf(s), c.message) << c.text;
    if (!c.message) {
      EXPECT_EQ(ft, c.fileTime) << c.text;
    }
    if (c.message == MSG_JSON_BAD_DATE_TIME) {
      EXPECT_EQ(s.GetError()->GetParameter(1), W(c.text));
    }
  }
  // An impossible day is the conversion's own error.
  ULONGLONG ft = 0;
  svc::CStatus s = Parser(W("  \"t\": \"2024-02-30T00:00:00\"")).GetDateTime(W("t"), ft);
  ASSERT_TRUE(s.Failed());
  EXPECT_NE(s.GetError()->GetErrorCode(), 0u);
}

TEST(JSONParser, CountedStringsCopyWithinTheBuffer) {
  Parser p(W("  \"name\": \"0/d\\u00e9j\\u00e0\","));
  char16_t buffer[16];
  ULONG bytes = 0;
  ASSERT_FALSE(p.GetString(W("name"), bytes, buffer, 16).Failed());
  EXPECT_EQ(bytes, 12u) << "two bytes per UTF-16 unit, no terminator";
  EXPECT_EQ(std::u16string(buffer), u"0/d\u00e9j\u00e0");
  ASSERT_FALSE(p.GetString(W("absent"), bytes, buffer, 16).Failed());
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_TRUE(p.GetString(W("name"), bytes, buffer, 6).Failed()) << "no room for the terminator";
}

}  // namespace
}  // namespace catmirror
