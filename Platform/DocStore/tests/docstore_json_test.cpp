// The store's own JSON reader against the general parser it stands in for: the same texts refused,
// the same values (number kinds included) for the rest, over a table of the grammar's corners and
// over texts mangled at random from documents like the stored ones.
#include <gtest/gtest.h>

#include <random>

#include "DocStore/Rules.h"

namespace docstore::test {
namespace {

using nlohmann::json;

// Value and kind of every node: 5 unsigned and 5 signed compare equal, but are not the same reading.
std::string Kinds(const json& v) {
  std::string out = v.type_name();
  if (v.is_number_unsigned()) out += "+";
  if (v.is_number_float()) out += ".";
  if (v.is_structured()) {
    out += "(";
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (v.is_object()) out += it.key() + ":";
      out += Kinds(*it) + ",";
    }
    out += ")";
  }
  return out;
}

void ExpectSameReading(const std::string& text) {
  json expected = json::parse(text, nullptr, false);
  json got;
  bool ok = ParseJson(text.data(), text.size(), got);
  std::string shown = text.size() > 80 ? text.substr(0, 80) + "..." : text;
  ASSERT_EQ(ok, !expected.is_discarded()) << shown;
  if (!ok) {
    EXPECT_TRUE(got.is_null()) << shown;
    return;
  }
  EXPECT_EQ(got, expected) << shown;
  EXPECT_EQ(Kinds(got), Kinds(expected)) << shown;
}

TEST(DocStoreJson, ReadsWhatTheGeneralParserReads) {
  const std::vector<std::string> texts = {
      // Structure.
      "{}", "[]", " { \"a\" : [ 1 , { } , [ ] ] } \n", "{\"a\":1,\"a\":2}", "[1,2,]", "{\"a\":1,}", "{\"a\" 1}",
      "{1:2}", "[1 2]", "{\"a\":}", "[", "{", "]", "{\"a\":1}}", "[[]", "{} x", "{}{}", "", "  ", "\t\r\n[]\t",
      "\xEF\xBB\xBF{\"bom\":true}", "\xEF\xBB{}", std::string(1, '\0'), "{}" + std::string(1, '\0') + "x", "[1" + std::string(1, '\0') + "]",
      // Literals.
      "true", "false", "null", "nul", "truex", "[true,false,null]", "True", "NULL",
      // Numbers.
      "0", "-0", "1.5", "-1.5e-3", "2E+10", "1e400", "-1e400", "1e-400", "4.9e-324", "1.7976931348623157e308",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "9223372036854775808", "01", "-01", "1.", ".5", "-", "1e", "1e+", "+1", "0x10", "1.0", "-0.0", "[-]",
      "123456789012345678901234567890", "[1e5,1E-5,0.1e1]", "NaN", "Infinity",
      // Out of a double's range: too large or too small by the value, whatever the exponent's sign.
      "1" + std::string(400, '0') + "e-10", "0." + std::string(400, '0') + "1", "-0." + std::string(400, '0') + "1",
      "0." + std::string(400, '0') + "1e100", "1e99999999999999999999", "1e-99999999999999999999",
      "-" + std::string(320, '9'), "0.000" + std::string(320, '0') + "5e10",
      // Strings.
      "\"\"", "\"\\u00e9\"", "\"\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83dx\"", "\"\\ud83d\\u0041\"",
      "\"\\u0000\"", "\"\\x\"", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"a\x01\"", "\"a\tb\"", "\"\\u12\"", "\"\\uZZZZ\"",
      "\"abc", "\"\\", "\"\xC3\xA9\"", "\"\xC0\x80\"", "\"\xC3\"", "\"\xE2\x82\xAC\"", "\"\xE0\x80\xAF\"",
      "\"\xED\xA0\x80\"", "\"\xED\x9F\xBF\"", "\"\xF0\x9F\x98\x80\"", "\"\xF0\x8F\xBF\xBF\"", "\"\xF4\x8F\xBF\xBF\"",
      "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\xFF\"", "\"\x80\"", "\"\xE2\x82\"", "\"\xF0\x9F\x98\"",
      "{\"\xC3\xA9\":\"k\\u00e9y\"}", "{\"a\\u0000b\":1}",
  };
  for (const std::string& text : texts) ExpectSameReading(text);
  // Nesting is bounded: as deep as the bound reads as the general parser reads it, deeper is
  // refused, and a depth that would run a recursive comparison off the stack is refused without
  // recursing.
  for (std::size_t depth : {kMaxJsonDepth - 1, kMaxJsonDepth})
    ExpectSameReading(std::string(depth, '[') + std::string(depth, ']'));
  for (std::size_t depth : {kMaxJsonDepth + 1, std::size_t(200000)}) {
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    json got;
    EXPECT_FALSE(ParseJson(deep.data(), deep.size(), got)) << depth;
    EXPECT_FALSE(SameBody("{\"a\":" + deep + "}", "{ \"a\": " + deep + "}")) << depth;  // texts differ: values compared
  }
  // A body to be written nested deeper than the bound is refused before it is written out.
  const auto nested = [](std::size_t arrays) {
    json body = {{"id", "deep"}};
    json* at = &body["x"];
    for (std::size_t i = 0; i < arrays; ++i) {
      *at = json::array({nullptr});
      at = &(*at)[0];
    }
    return body;
  };
  CheckedBody checked;
  EXPECT_TRUE(CheckBody(nested(kMaxJsonDepth - 1), "/id", 1 << 20, checked).Ok());
  const Result refused = CheckBody(nested(kMaxJsonDepth), "/id", 1 << 20, checked);
  EXPECT_EQ(refused.code, Code::BadDocument);
  EXPECT_EQ(refused.field, "body");
  std::string big = json{{"id", "f1"}, {"data", std::string(65536, 'x') + "\"\\\xC3\xA9\x01"}, {"n", -3}}.dump();
  ExpectSameReading(big);
}

TEST(DocStoreJson, MangledDocumentsReadAsTheGeneralParserReadsThem) {
  const std::vector<std::string> bases = {
      json{{"id", "a/b"}, {"FileName", "\xE2\x82\xAC dir\\x"}, {"Size", 18446744073709551615u}, {"N", -7},
           {"F", 0.25}, {"Deleted", false}, {"Data", nullptr}, {"List", {1, "two", json::object(), json::array()}}}
          .dump(),
      "{\"s\":\"\\ud83d\\ude00\\n\\u00e9\",\"e\":-1.5e-300,\"z\":0}",
  };
  const std::string alphabet = "{}[]\":,\\-+.eE0123456789tfnulrsa \x01\x7f\xC3\xA9\xED\xF0\xBF";
  std::mt19937 random(20261215);
  for (int i = 0; i < 4000; ++i) {
    std::string text = bases[i % bases.size()];
    int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = random() % text.size();
      char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1); break;
      }
      if (text.empty()) text = "x";
    }
    ExpectSameReading(text);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace docstore::test
