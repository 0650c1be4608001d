/*
 * Keeps typed values under names, turns them into a text document and back, and supplies the
 * defaults for objects that persist nothing. Saving escapes names and texts so that a raw line
 * feed can only end a record and the first bare '=' can only end a name; loading relies on both
 * when it splits the document. The kind letter at the start of a line carries the type across, and
 * reads check that type.
 */
#include "KVService/Persistence.h"

#include <sstream>
#include <vector>

namespace {

// Works byte by byte on UTF-8, where no byte of a multi-byte character equals one of these four
// ASCII characters.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '=': out += "\\="; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Unescapes up to an unescaped '=' (when stopAtEquals) or the end; false on a dangling or
// unknown escape. *used is how many bytes were consumed (the '=' included).
bool Unescape(const std::string& s, std::size_t from, bool stopAtEquals, std::string* out, std::size_t* used) {
  // Starting at 2 in "D a\=b=5", the name comes out as a=b and *used is 5, so the value starts at
  // 7. Text is appended to *out, which is not cleared first.
  std::size_t i = from;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '=' && stopAtEquals) {
      *used = i + 1 - from;
      return true;
    }
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (++i >= s.size()) return false;
    switch (s[i]) {
      case '\\': out->push_back('\\'); break;
      case '=': out->push_back('='); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      default: return false;
    }
  }
  *used = i - from;
  // Running out of text is the normal end of a value, but for a name it means the '=' is missing.
  return !stopAtEquals;
}

bool ParseUnsigned(const std::string& s, ULONGLONG max, ULONGLONG* v) {
  if (s.empty() || s.size() > 20) return false;
  ULONGLONG r = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const ULONGLONG d = ULONGLONG(c - '0');
    // Tested before multiplying, so r cannot overflow. With max 4294967295 and r 429496729, digit
    // 5 passes (limit 429496729) and digit 6 fails (limit 429496728).
    if (r > (max - d) / 10) return false;
    r = r * 10 + d;
  }
  *v = r;
  return true;
}

CStatus NotFound(const CString& name) {
  return CErrorGenMessage(__FILE__, __LINE__, kvcode::PropertyNotFound, name);
}

}  // namespace

// Replaces a value of any kind, so the kind may change; an entry already there keeps the spelling
// of its name.
CStatus CPersistanceEngine::CNode::WriteValue(const CString& name, DWORD value) {
  m_values[name] = value;
  return {};
}
CStatus CPersistanceEngine::CNode::WriteValue(const CString& name, ULONGLONG value) {
  m_values[name] = value;
  return {};
}
CStatus CPersistanceEngine::CNode::WriteValue(const CString& name, const CString& value) {
  m_values[name] = value;
  return {};
}

CStatus CPersistanceEngine::CNode::ReadValue(const CString& name, DWORD& value) const {
  auto it = m_values.find(name);
  if (it == m_values.end() || !std::holds_alternative<DWORD>(it->second)) return NotFound(name);
  value = std::get<DWORD>(it->second);
  return {};
}
// Widens a stored 32-bit value, whereas the DWORD read refuses a 64-bit one, however small.
CStatus CPersistanceEngine::CNode::ReadValue(const CString& name, ULONGLONG& value) const {
  auto it = m_values.find(name);
  if (it == m_values.end()) return NotFound(name);
  if (const auto* q = std::get_if<ULONGLONG>(&it->second)) {
    value = *q;
    return {};
  }
  if (const auto* d = std::get_if<DWORD>(&it->second)) {
    value = *d;
    return {};
  }
  return NotFound(name);
}
CStatus CPersistanceEngine::CNode::ReadValue(const CString& name, CString& value) const {
  auto it = m_values.find(name);
  if (it == m_values.end() || !std::holds_alternative<CString>(it->second)) return NotFound(name);
  value = std::get<CString>(it->second);
  return {};
}

bool CPersistanceEngine::CNode::HasValue(const CString& name) const { return m_values.count(name) != 0; }
void CPersistanceEngine::CNode::RemoveValue(const CString& name) { m_values.erase(name); }

std::string CPersistanceEngine::CNode::SaveDocument() const {
  std::string doc;
  for (const auto& [name, value] : m_values) {
    if (const auto* d = std::get_if<DWORD>(&value))
      doc += "D " + Escape(name.ToUtf8()) + "=" + std::to_string(*d) + "\n";
    else if (const auto* q = std::get_if<ULONGLONG>(&value))
      doc += "Q " + Escape(name.ToUtf8()) + "=" + std::to_string(*q) + "\n";
    else
      doc += "S " + Escape(name.ToUtf8()) + "=" + Escape(std::get<CString>(value).ToUtf8()) + "\n";
  }
  return doc;
}

CStatus CPersistanceEngine::CNode::LoadDocument(const std::string& document) {
  decltype(m_values) values;
  std::size_t pos = 0;
  int lineNo = 0;
  while (pos < document.size()) {
    std::size_t end = document.find('\n', pos);
    if (end == std::string::npos) end = document.size();
    const std::string line = document.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    // Blank lines are skipped but already counted, so the line number in an error still matches
    // the text.
    if (line.empty()) continue;
    auto bad = [&] {
      return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord, CString(u"node document"),
                              kv::Format(u"%d", lineNo));
    };
    if (line.size() < 3 || line[1] != ' ') return bad();
    std::string name, text;
    std::size_t used = 0;
    if (!Unescape(line, 2, true, &name, &used)) return bad();
    const std::size_t valueAt = 2 + used;
    if (!Unescape(line, valueAt, false, &text, &used)) return bad();
    ULONGLONG n = 0;
    switch (line[0]) {
      case 'D':
        if (!ParseUnsigned(text, 0xFFFFFFFFull, &n)) return bad();
        // The limit passed above makes this cast lossless. When a name is repeated, even in
        // different case, the later line wins.
        values[CString::FromUtf8(name)] = DWORD(n);
        break;
      case 'Q':
        if (!ParseUnsigned(text, ~0ull, &n)) return bad();
        values[CString::FromUtf8(name)] = n;
        break;
      case 'S':
        values[CString::FromUtf8(name)] = CString::FromUtf8(text);
        break;
      default:
        return bad();
    }
  }
  // Reached only when the whole document parsed; the early returns drop the local map and leave
  // m_values untouched.
  m_values = std::move(values);
  return {};
}

// An object that overrides nothing saves and loads with success and leaves the node unchanged.
CPersistable::~CPersistable() = default;
CString CPersistable::GetTypeName() { return CString(); }
CStatus CPersistable::Save(CSystem*, CPersistanceEngine::CNode&) { return {}; }
CStatus CPersistable::Load(CSystem*, CPersistanceEngine::CNode&) { return {}; }
void CPersistable::Default() {}
