// What the catalogue tool's queries select: the dialect's evaluation, and where a text that is
// not of the dialect is refused.
#include <gtest/gtest.h>

#include "Clr/CosmosDB/RecordQuery.h"

namespace cosmosdb {
namespace {

// The values are picked for edge cases: FileName holds both a quote and a backslash (0/dir/a'b\c),
// Big is the largest unsigned 64-bit number, and Nothing is present with a null, unlike Missing in
// the conditions below, which is absent altogether.
const nlohmann::json kDoc = {{"id", "00000000000000000007"},
                             {"RecordType", "Archive"},
                             {"FileName", "0/dir/a'b\\c"},
                             {"BlockNumber", 7},
                             {"Big", 18446744073709551615ull},
                             {"Deleted", false},
                             {"Nothing", nullptr}};

// Selects answers a plain bool, so false and undefined look alike until NOT is put in front: NOT
// false selects, NOT undefined does not. With Missing absent, "r.Missing = 1 OR r.BlockNumber = 8"
// is undefined OR false, hence undefined, and its negation still selects nothing.
TEST(RecordQuery, SelectsByTheThreeValuedLogic) {
  struct Case {
    const char* where;
    bool selected;
  };
  const Case cases[] = {
      {"r.RecordType = 'Archive'", true},
      {"r.recordtype = 'Archive'", false},  // members are named exactly
      {"r.RecordType = \"archive\"", false},
      {"r.FileName = '0/dir/a\\'b\\\\c'", true},
      {"r.FileName = \"0/dir/a'b\\\\c\"", true},
      {"STARTSWITH(r.FileName, '0/dir/')", true},
      {"STARTSWITH(r.FileName, '0/DIR/')", false},
      {"r.BlockNumber >= 7 AND r.BlockNumber < 8", true},
      {"r.BlockNumber = 7.0", true},
      {"r.BlockNumber <> 7", false},
      {"r.Big = 18446744073709551615", true},
      {"r.Big > 18446744073709551614", true},
      {"r.BlockNumber = '7'", false},  // a number is no text
      {"NOT (r.BlockNumber = '7')", false},  // nor is the comparison false: undefined
      {"r.Deleted = false", true},
      {"r.Nothing = null", true},
      // A member the document lacks selects nothing, under NOT too.
      {"r.Missing = 1", false},
      {"NOT r.Missing = 1", false},
      {"NOT (r.Missing != 1)", false},
      {"r.Missing = 1 OR r.BlockNumber = 7", true},
      {"r.Missing = 1 AND r.BlockNumber = 7", false},
      {"NOT (r.Missing = 1 AND r.BlockNumber = 8)", true},  // false AND undefined is false
      {"NOT (r.Missing = 1 OR r.BlockNumber = 8)", false},
      {"'\\u0030/dir/a\\'b\\\\c' = r.FileName", true},
      {"true", true},
      {"NOT true", false},
  };
  for (const Case& c : cases) {
    RecordQuery query;
    std::string error;
    // An ASSERT, because a query that failed to parse has no meaningful answer for Selects; it
    // ends the whole test, not just this case.
    ASSERT_TRUE(RecordQuery::Parse(std::string("SELECT r.id FROM Record r WHERE ") + c.where, query, error))
        << c.where << ": " << error;
    EXPECT_EQ(query.Selects(kDoc), c.selected) << c.where;
  }
  RecordQuery all;
  std::string error;
  // Without WHERE every document is selected. This text also covers lower-case keywords and a FROM
  // with a single name, which then serves as the alias.
  ASSERT_TRUE(RecordQuery::Parse("select c.id from c", all, error)) << error;
  EXPECT_TRUE(all.Selects(kDoc));
}

TEST(RecordQuery, RefusesWhatIsNotOfTheDialectNamingWhere) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Positions count from 1. "SELECT r.id FROM Record r WHERE " is 32 characters long, so LOWER is
  // reported at 33, and the unclosed text at 39, its opening quote rather than the end of the
  // input.
  const Case cases[] = {
      {"", "at character 1: expected SELECT"},
      {"SELECT * FROM Record r", "at character 8:"},
      {"SELECT r.FileName FROM Record r", "at character 10: only the id"},
      {"SELECT r.id FROM Record c", "is not the one FROM names"},
      {"SELECT r.id FROM Record r WHERE r.a = 'x", "at character 39: a quoted text is not closed"},
      {"SELECT r.id FROM Record r WHERE r.a = 'x' --", "at character 43: unexpected character '-'"},
      {"SELECT r.id FROM Record r WHERE r.a = 'x'; DROP", "at character 42: unexpected character ';'"},
      {"SELECT r.id FROM Record r WHERE r.a = 'x' /* c */", "at character 43: unexpected character '/'"},
      {"SELECT r.id FROM Record r WHERE LOWER(r.a) = 'x'", "at character 33: unknown function \"LOWER\""},
      {"SELECT r.id FROM Record r WHERE r.a.b = 1", "only plain members"},
      {"SELECT r.id FROM Record r WHERE r.a IN ('x')", "at character 37: expected a comparison"},
      {"SELECT r.id FROM Record r WHERE 1 = 1", "a comparison needs a member"},
      {"SELECT r.id FROM Record r WHERE r.a = 'x\\q'", "unknown escape \\q"},
      {"SELECT r.id FROM Record r WHERE r.a = 12a", "not a number"},
      {"SELECT r.id FROM Record r WHERE (r.a = 1", "expected )"},
      {"SELECT r.id FROM Record r WHERE r.a = 1 UNION SELECT r.id FROM Record r", "expected the end of the query"},
  };
  for (const Case& c : cases) {
    RecordQuery query;
    std::string error;
    EXPECT_FALSE(RecordQuery::Parse(c.text, query, error)) << c.text;
    // Only a part of the message is compared, so a case may name the position, the reason or both.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
  }
  // Nesting is bounded rather than a stack overflow.
  RecordQuery query;
  std::string error;
  // The 5000 parentheses are never closed either, so the expected message also shows that the
  // depth limit is met before the parser misses a closing one.
  EXPECT_FALSE(RecordQuery::Parse("SELECT r.id FROM Record r WHERE " + std::string(5000, '(') + "r.a = 1", query, error));
  EXPECT_NE(error.find("nests too deeply"), std::string::npos) << error;
}

}  // namespace
}  // namespace cosmosdb
