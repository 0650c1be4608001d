// The record queries an administrator gives the catalogue tool: "SELECT r.id FROM Record r
// [WHERE condition]", the condition made of comparisons (= != <> < <= > >=) between a member
// ("r.Name") and a value (a quoted text with escapes, a number, true, false, null),
// STARTSWITH(member, text), AND, OR, NOT and parentheses. Keywords are compared without regard
// to case.
//
// The text is parsed into a tree that our own code evaluates against each document: nothing of
// it ever becomes SQL, so a value can only ever be matched as a value. Anything outside this
// dialect (other functions, subqueries, comments, a second statement) is refused with the
// character position where the parser stopped.
//
// A comparison on a member the document lacks, or of values of different kinds, is undefined:
// it selects nothing, and NOT of it selects nothing either (AND and OR follow the three-valued
// logic of SQL).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cosmosdb {

class RecordQuery {
 public:
  struct Node;

  // Parses the text; false with `error` ("at character N: ...", N counting from 1) when it is
  // not a query of the dialect.
  static bool Parse(const std::string& text, RecordQuery& query, std::string& error);

  // Whether the document is selected.
  bool Selects(const nlohmann::json& document) const;

  RecordQuery();
  ~RecordQuery();
  RecordQuery(RecordQuery&&) noexcept;
  RecordQuery& operator=(RecordQuery&&) noexcept;

 private:
  std::unique_ptr<Node> m_where;  // none: every document
};

}  // namespace cosmosdb
