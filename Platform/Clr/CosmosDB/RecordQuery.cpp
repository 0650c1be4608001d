/*
 * Turns the text of a record query into a condition tree and tests JSON documents against it.
 * Tokenise cuts the text into tokens, Parser walks them by recursive descent and builds Node
 * objects, and Parse hands the finished tree to the query, where Selects evaluates it for one
 * document at a time. The first failure ends the work and leaves a message with a position counted
 * from 1. Evaluation has three outcomes, and a document is selected only when the whole condition
 * comes out true, so an undefined result counts as not selected.
 */
#include "Clr/CosmosDB/RecordQuery.h"

#include <cctype>
#include <cmath>
#include <optional>

#include "Win/Ascii.h"

namespace cosmosdb {

namespace {

// Undefined is a result of its own rather than a kind of False: NOT turns False into True but
// leaves Undefined as it is.
enum class Truth { False, True, Undefined };

enum class Tok { End, Ident, Text, Number, Dot, Comma, LParen, RParen, Op };

// For a quoted text, text holds the decoded characters without the quotes. pos is where the token
// starts, so a parser error can point back into the query.
struct Token {
  Tok kind = Tok::End;
  std::string text;      // identifier, decoded string, operator
  nlohmann::json value;  // number
  std::size_t pos = 0;   // 1-based
};

bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// b must be given in upper case, because only a is converted. Both must end together: "select"
// matches SELECT, while "selects" stops at b's end with a letter left over and does not.
bool SameWord(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (kv::AsciiUpperChar(a[i]) != b[i]) return false;
  return i == a.size() && !b[i];
}

// Each further byte carries six bits of the code point. For example 0xE9 takes the two-byte
// branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

std::string At(std::size_t pos, const std::string& what) { return "at character " + std::to_string(pos) + ": " + what; }

// On success the list ends with exactly one End token, even for a blank text. The parser relies on
// it: it can look at the current token without checking for the end of the list.
bool Tokenise(const std::string& s, std::vector<Token>& out, std::string& error) {
  std::size_t i = 0;
  while (true) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    Token t;
    t.pos = i + 1;
    if (i >= s.size()) {
      out.push_back(t);
      return true;
    }
    const char c = s[i];
    if (IsIdentStart(c)) {
      std::size_t j = i;
      while (j < s.size() && IsIdentChar(s[j])) ++j;
      t.kind = Tok::Ident;
      t.text = s.substr(i, j - i);
      i = j;
    } else if (c == '\'' || c == '"') {
      t.kind = Tok::Text;
      ++i;
      for (;;) {
        if (i >= s.size()) {
          error = At(t.pos, "a quoted text is not closed");
          return false;
        }
        char d = s[i++];
        if (d == c) break;
        if (d != '\\') {
          t.text += d;
          continue;
        }
        // i already stands one past the backslash, so as a count from 1 it is the backslash's own
        // position.
        if (i >= s.size()) {
          error = At(i, "a backslash ends the text");
          return false;
        }
        char e = s[i++];
        switch (e) {
          case '\'': case '"': case '\\': case '/': t.text += e; break;
          case 'b': t.text += '\b'; break;
          case 'f': t.text += '\f'; break;
          case 'n': t.text += '\n'; break;
          case 'r': t.text += '\r'; break;
          case 't': t.text += '\t'; break;
          case 'u': {
            unsigned cp = 0;
            for (int k = 0; k < 4; ++k, ++i) {
              if (i >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i]))) {
                error = At(i + 1, "\\u takes four hexadecimal digits");
                return false;
              }
              // Builds the value digit by digit: for 00e9 it goes 0, 0, 14, then 14 * 16 + 9 =
              // 233.
              cp = cp * 16 + unsigned(std::isdigit(static_cast<unsigned char>(s[i]))
                                          ? s[i] - '0'
                                          : std::tolower(static_cast<unsigned char>(s[i])) - 'a' + 10);
            }
            // Half of a surrogate pair is no character and has no valid UTF-8 form. Pairs are
            // refused at their first half, so a character above U+FFFF has to stand in the text
            // directly. With the four digits consumed, i - 5 is the position of the backslash,
            // counted from 1.
            if (cp >= 0xD800 && cp <= 0xDFFF) {
              error = At(i - 5, "\\u of a surrogate");
              return false;
            }
            AppendUtf8(t.text, cp);
            break;
          }
          default:
            error = At(i - 1, std::string("unknown escape \\") + e);
            return false;
        }
      }
    } else if (std::isdigit(static_cast<unsigned char>(c)) || (c == '-' && i + 1 < s.size() &&
                                                              std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      // The scan only finds where the number ends and is looser than JSON; the JSON parser below
      // decides. "1." and "1e" are scanned whole and then refused there, as is "01" for its
      // leading zero.
      std::size_t j = i + (c == '-' ? 1 : 0);
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      if (j < s.size() && s[j] == '.') {
        ++j;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      }
      if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        ++j;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      }
      t.kind = Tok::Number;
      t.value = nlohmann::json::parse(s.substr(i, j - i), nullptr, false);
      if (t.value.is_discarded() || !t.value.is_number()) {
        error = At(t.pos, "not a number");
        return false;
      }
      // Without this check "12abc" would split into the number 12 and the name abc. It is refused
      // at the a instead.
      if (j < s.size() && IsIdentChar(s[j])) {
        error = At(j + 1, "not a number");
        return false;
      }
      i = j;
    } else if (c == '.') {
      t.kind = Tok::Dot, ++i;
    } else if (c == ',') {
      t.kind = Tok::Comma, ++i;
    } else if (c == '(') {
      t.kind = Tok::LParen, ++i;
    } else if (c == ')') {
      t.kind = Tok::RParen, ++i;
    } else if (c == '=') {
      t.kind = Tok::Op, t.text = "=", ++i;
    } else if (c == '!' && i + 1 < s.size() && s[i + 1] == '=') {
      t.kind = Tok::Op, t.text = "!=", i += 2;
    } else if (c == '<' || c == '>') {
      t.kind = Tok::Op;
      t.text = c;
      ++i;
      if (i < s.size() && (s[i] == '=' || (c == '<' && s[i] == '>'))) t.text += s[i++];
      // Both spellings of "not equal" become one here, so evaluation knows only "!=".
      if (t.text == "<>") t.text = "!=";
    } else {
      error = At(t.pos, std::string("unexpected character '") + c + "'");
      return false;
    }
    out.push_back(std::move(t));
  }
}

}  // namespace

// One node of the condition tree, owning its children. And and Or use both children, Not only the
// left. StartsWith keeps its member in leftMember and its prefix in rightValue; Literal keeps a
// boolean in leftValue.
struct RecordQuery::Node {
  enum class Kind { And, Or, Not, Compare, StartsWith, Literal };
  Kind kind = Kind::Literal;
  std::unique_ptr<Node> left, right;
  // Compare: each side a member or a value.
  std::optional<std::string> leftMember, rightMember;
  nlohmann::json leftValue, rightValue;
  std::string op;

  Truth Eval(const nlohmann::json& doc) const;
};

namespace {

// The member's value, or none when the document lacks it.
const nlohmann::json* Member(const nlohmann::json& doc, const std::string& name) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(name);
  // The pointer leads into the document itself, so it holds only while the document lives
  // unchanged. A member stored as null is found and gives a pointer to a null value, unlike a
  // member that is absent.
  return it == doc.end() ? nullptr : &*it;
}

// -1, 0, 1; none when the two are not of one kind that orders.
std::optional<int> Order(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) {
    // Integers of the same signedness are compared as integers, since a double cannot hold every
    // 64-bit value exactly. Other pairs, such as -1 with 5 or 2 with 2.5, go through double below.
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
      auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.is_number_integer() && b.is_number_integer() && !a.is_number_unsigned() && !b.is_number_unsigned()) {
      auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    double x = a.get<double>(), y = b.get<double>();
    // NaN has no order, so even != on it is undefined rather than true.
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_string() && b.is_string()) {
    int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  // False orders before true; the difference is already -1, 0 or 1.
  if (a.is_boolean() && b.is_boolean()) return int(a.get<bool>()) - int(b.get<bool>());
  // Lets "r.Name = null" select a document whose member is stored as null. With the member absent,
  // the comparison never gets this far and is undefined.
  if (a.is_null() && b.is_null()) return 0;
  return std::nullopt;
}

}  // namespace

Truth RecordQuery::Node::Eval(const nlohmann::json& doc) const {
  switch (kind) {
    case Kind::Literal:
      return leftValue.get<bool>() ? Truth::True : Truth::False;
    case Kind::Not: {
      Truth t = left->Eval(doc);
      return t == Truth::Undefined ? t : t == Truth::True ? Truth::False : Truth::True;
    }
    case Kind::And: {
      Truth a = left->Eval(doc);
      // One False settles AND whatever the other side is. With r.A absent and r.B being 3, "r.A =
      // 1 AND r.B = 2" is Undefined with False, hence False, and NOT of it is True.
      if (a == Truth::False) return a;
      Truth b = right->Eval(doc);
      if (b == Truth::False) return b;
      return a == Truth::True && b == Truth::True ? Truth::True : Truth::Undefined;
    }
    case Kind::Or: {
      Truth a = left->Eval(doc);
      // The mirror of AND: one True settles it even beside an Undefined side, and the result is
      // False only when both sides are False.
      if (a == Truth::True) return a;
      Truth b = right->Eval(doc);
      if (b == Truth::True) return b;
      return a == Truth::False && b == Truth::False ? Truth::False : Truth::Undefined;
    }
    case Kind::StartsWith: {
      const nlohmann::json* m = Member(doc, *leftMember);
      if (!m || !m->is_string()) return Truth::Undefined;
      const std::string& text = m->get_ref<const std::string&>();
      const std::string& prefix = rightValue.get_ref<const std::string&>();
      // Compares bytes, so case matters. A text shorter than the prefix, such as "ab" with "abc",
      // compares as different and gives False.
      return text.compare(0, prefix.size(), prefix) == 0 ? Truth::True : Truth::False;
    }
    case Kind::Compare: {
      const nlohmann::json* a = leftMember ? Member(doc, *leftMember) : &leftValue;
      const nlohmann::json* b = rightMember ? Member(doc, *rightMember) : &rightValue;
      if (!a || !b) return Truth::Undefined;
      std::optional<int> o = Order(*a, *b);
      if (!o) return Truth::Undefined;
      // The last branch stands for ">=", the only operator left. An operator added to Tokenise
      // needs its own test here, or it would act as ">=".
      bool r = op == "=" ? *o == 0 : op == "!=" ? *o != 0 : op == "<" ? *o < 0 : op == "<=" ? *o <= 0 : op == ">" ? *o > 0 : *o >= 0;
      return r ? Truth::True : Truth::False;
    }
  }
  return Truth::Undefined;
}

namespace {

// Methods that match something move m_i past it. Keyword and Ident return false without moving or
// setting an error, so the caller can try another reading; the grammar methods set the error when
// they fail.
class Parser {
 public:
  Parser(std::vector<Token> tokens, std::string& error) : m_t(std::move(tokens)), m_error(error) {}

  bool Query(std::unique_ptr<RecordQuery::Node>& where) {
    if (!Keyword("SELECT")) return Fail("expected SELECT");
    std::string alias;
    if (!Ident(alias)) return Fail("expected the alias of the records, as in r.id");
    // Kept because a mismatch shows only after FROM is read. In "SELECT r.id FROM Record c" the
    // error names character 8, where r stands.
    const std::size_t aliasPos = m_t[m_i - 1].pos;
    if (!Is(Tok::Dot)) return Fail("expected .id");
    ++m_i;
    std::string field;
    // Compared with case, unlike the keywords: r.ID is refused.
    if (!Ident(field) || field != "id") return Fail("only the id is selected, as in r.id", m_t[m_i - 1].pos);
    if (!Keyword("FROM")) return Fail("expected FROM");
    std::string collection;
    if (!Ident(collection)) return Fail("expected the collection's name");
    std::string named = collection;
    // The alias is optional: in "SELECT r.id FROM r" the collection's name serves as the alias.
    // WHERE must be excluded here, or it would be considered as the alias.
    if (Cur().kind == Tok::Ident && !SameWord(Cur().text, "WHERE")) {
      Ident(named);
    }
    if (named != alias) return Fail("the selected alias \"" + alias + "\" is not the one FROM names", aliasPos);
    m_alias = alias;
    if (Keyword("WHERE")) {
      if (!Or(where)) return false;
    }
    // Refuses anything left over, such as a second condition without AND or an extra closing
    // parenthesis.
    if (Cur().kind != Tok::End) return Fail("expected the end of the query");
    return true;
  }

 private:
  using NodePtr = std::unique_ptr<RecordQuery::Node>;
  using Kind = RecordQuery::Node::Kind;

  const Token& Cur() const { return m_t[m_i]; }
  bool Is(Tok k) const { return Cur().kind == k; }
  // Keeps the first message, which is the most exact one, when callers further out fail in turn. A
  // pos of 0 means the current token; real positions start at 1.
  bool Fail(const std::string& what, std::size_t pos = 0) {
    if (m_error.empty()) m_error = At(pos ? pos : Cur().pos, what);
    return false;
  }
  bool Keyword(const char* word) {
    if (Cur().kind == Tok::Ident && SameWord(Cur().text, word)) {
      ++m_i;
      return true;
    }
    return false;
  }
  bool Reserved(const std::string& word) const {
    for (const char* w : {"SELECT", "FROM", "WHERE", "AND", "OR", "NOT", "TRUE", "FALSE", "NULL", "STARTSWITH"})
      if (SameWord(word, w)) return true;
    return false;
  }
  bool Ident(std::string& out) {
    if (Cur().kind != Tok::Ident || Reserved(Cur().text)) return false;
    out = Cur().text;
    ++m_i;
    return true;
  }

  // For Not, b is null and right stays empty.
  static NodePtr Join(Kind kind, NodePtr a, NodePtr b) {
    auto n = std::make_unique<RecordQuery::Node>();
    n->kind = kind;
    n->left = std::move(a);
    n->right = std::move(b);
    return n;
  }

  // Or calls And, and And calls Unary, so NOT binds tightest and OR loosest: "a OR b AND c"
  // becomes a OR (b AND c). Equal operators group from the left.
  bool Or(NodePtr& out) {
    if (!And(out)) return false;
    while (Keyword("OR")) {
      NodePtr right;
      if (!And(right)) return false;
      out = Join(Kind::Or, std::move(out), std::move(right));
    }
    return true;
  }
  bool And(NodePtr& out) {
    if (!Unary(out)) return false;
    while (Keyword("AND")) {
      NodePtr right;
      if (!Unary(right)) return false;
      out = Join(Kind::And, std::move(out), std::move(right));
    }
    return true;
  }
  bool Unary(NodePtr& out) {
    // Each NOT and each parenthesis comes through here again, so this limits the parser's
    // recursion and keeps a long run of "(" from exhausting the stack.
    if (++m_depth > 100) return Fail("the condition nests too deeply");
    bool ok;
    if (Keyword("NOT")) {
      NodePtr inner;
      ok = Unary(inner);
      if (ok) out = Join(Kind::Not, std::move(inner), nullptr);
    } else {
      ok = Primary(out);
    }
    --m_depth;
    return ok;
  }
  bool Primary(NodePtr& out) {
    if (Is(Tok::LParen)) {
      ++m_i;
      if (!Or(out)) return false;
      if (!Is(Tok::RParen)) return Fail("expected )");
      ++m_i;
      return true;
    }
    if (Keyword("STARTSWITH")) {
      auto n = std::make_unique<RecordQuery::Node>();
      n->kind = Kind::StartsWith;
      if (!Is(Tok::LParen)) return Fail("expected ( after STARTSWITH");
      ++m_i;
      std::string member;
      if (!MemberRef(member)) return Fail("STARTSWITH takes a member first, as in r.FileName");
      n->leftMember = member;
      if (!Is(Tok::Comma)) return Fail("expected , in STARTSWITH");
      ++m_i;
      if (!Is(Tok::Text)) return Fail("STARTSWITH takes a quoted text second");
      n->rightValue = Cur().text;
      ++m_i;
      if (!Is(Tok::RParen)) return Fail("expected ) closing STARTSWITH");
      ++m_i;
      out = std::move(n);
      return true;
    }
    auto n = std::make_unique<RecordQuery::Node>();
    n->kind = Kind::Compare;
    const std::size_t start = Cur().pos;
    if (!Operand(n->leftMember, n->leftValue)) return false;
    if (!Is(Tok::Op)) {
      // A bare true or false stands for itself.
      if (!n->leftMember && n->leftValue.is_boolean()) {
        // The node began as a comparison; its value already sits in leftValue, where evaluation of
        // a literal reads it.
        n->kind = Kind::Literal;
        out = std::move(n);
        return true;
      }
      return Fail("expected a comparison (= != <> < <= > >=)");
    }
    n->op = Cur().text;
    ++m_i;
    if (!Operand(n->rightMember, n->rightValue)) return false;
    // Refuses conditions like "1 = 1" that do not depend on the record. Two members, as in r.A =
    // r.B, are accepted. start points at the left side, as both sides are consumed by now.
    if (!n->leftMember && !n->rightMember) return Fail("a comparison needs a member on one side", start);
    out = std::move(n);
    return true;
  }
  // Returns false in two ways: with no error and nothing consumed when the token is not the alias,
  // or with an error when the alias is there but what follows is wrong. Operand tells them apart
  // by m_error.
  bool MemberRef(std::string& member) {
    if (!(Cur().kind == Tok::Ident && Cur().text == m_alias)) return false;
    ++m_i;
    if (!Is(Tok::Dot)) return Fail("expected . and a member name after " + m_alias);
    ++m_i;
    if (Cur().kind != Tok::Ident) return Fail("expected a member name");
    // Reserved words are not refused after the dot, so a member named From can be written as
    // r.From.
    member = Cur().text;
    ++m_i;
    if (Is(Tok::Dot) || Is(Tok::LParen)) return Fail("only plain members of a record are compared");
    return true;
  }
  bool Operand(std::optional<std::string>& member, nlohmann::json& value) {
    const Token& t = Cur();
    if (t.kind == Tok::Text) {
      value = t.text;
      ++m_i;
      return true;
    }
    if (t.kind == Tok::Number) {
      value = t.value;
      ++m_i;
      return true;
    }
    if (t.kind == Tok::Ident) {
      if (SameWord(t.text, "TRUE") || SameWord(t.text, "FALSE")) {
        value = SameWord(t.text, "TRUE");
        ++m_i;
        return true;
      }
      if (SameWord(t.text, "NULL")) {
        value = nullptr;
        ++m_i;
        return true;
      }
      std::string name;
      if (MemberRef(name)) {
        member = name;
        return true;
      }
      if (!m_error.empty()) return false;
      // Looking one token ahead stays within the list, because the current token is a name and End
      // comes after it.
      if (m_t[m_i + 1].kind == Tok::LParen) return Fail("unknown function \"" + t.text + "\"");
      return Fail("unknown name \"" + t.text + "\"; members are written " + m_alias + ".Name");
    }
    return Fail("expected a member or a value");
  }

  std::vector<Token> m_t;
  std::size_t m_i = 0;
  int m_depth = 0;
  std::string m_alias;
  // Refers to the string given to Parse, so it must be empty when parsing starts and outlive the
  // parser.
  std::string& m_error;
};

}  // namespace

// These are defined here, not in the header, because destroying the owned tree needs the complete
// Node type.
RecordQuery::RecordQuery() = default;
RecordQuery::~RecordQuery() = default;
RecordQuery::RecordQuery(RecordQuery&&) noexcept = default;
RecordQuery& RecordQuery::operator=(RecordQuery&&) noexcept = default;

// Fills query only on success; after a failure it keeps the condition it had. Clearing error first
// matters, since the parser writes its message only into an empty string.
bool RecordQuery::Parse(const std::string& text, RecordQuery& query, std::string& error) {
  error.clear();
  std::vector<Token> tokens;
  if (!Tokenise(text, tokens, error)) return false;
  Parser parser(std::move(tokens), error);
  std::unique_ptr<Node> where;
  if (!parser.Query(where)) return false;
  query.m_where = std::move(where);
  return true;
}

// Without WHERE there is no tree, and every document is selected, even one that is not a JSON
// object.
bool RecordQuery::Selects(const nlohmann::json& document) const {
  return !m_where || m_where->Eval(document) == Truth::True;
}

}  // namespace cosmosdb
