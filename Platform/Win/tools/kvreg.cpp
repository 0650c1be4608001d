// kvreg: reads and writes the registry store from the shell, and exports and imports it as
// .reg text so that an administrator can configure the system with the files they know.
//
//   kvreg get KEY [NAME]            print a value's data; without NAME, the key's values as .reg lines
//   kvreg set KEY NAME TYPE [DATA...]
//   kvreg delete KEY [NAME]         without NAME, the key and everything under it
//   kvreg export [KEY] [FILE]       whole HKEY_LOCAL_MACHINE and standard output by default; a
//                                   lone argument is the KEY (the whole registry into a file:
//                                   kvreg export HKLM FILE)
//   kvreg import FILE               "-" reads standard input
//   kvreg protect KEY NAME          store the first line of standard input as a protected value
//
// KEY is "HKEY_LOCAL_MACHINE\...", "HKLM\..." or a path below HKEY_LOCAL_MACHINE. NAME "" is the
// default value. TYPE is REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (each further argument is one item,
// none gives an empty list), REG_DWORD and REG_QWORD (decimal or 0x hex), REG_BINARY and
// REG_NONE (hex bytes, optionally separated by spaces, commas or colons). Arguments and files are
// UTF-8; import also takes the UTF-16 files Windows writes.
//
// Exit status: 0 done, 1 a failure, 2 a command line not understood (also DATA that is not of its
// TYPE), 3 key or value not found, with one line on standard error; --help and --version answer
// on standard output. Messages name keys and values, never their data: values hold passwords and
// keys.
//
// get, export and delete refuse a store file that does not exist (a mistyped KORVANE_REGISTRY
// would otherwise read as an empty registry, and leave one behind); set, import and protect make
// it, and say so on standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "RegistrySecret.h"
#include "Win/ProgramVersion.h"
#include "Win/Registry.h"
#include "Win/Utf.h"
#include "Win/Ascii.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotFound = 3;
constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kRootName = "HKEY_LOCAL_MACHINE";

// A failure on its way to main(): the message and the exit status.
struct Failure {
  std::string message;
  int status = kExitFailed;
};

std::string Printable(std::string s) {
  for (auto& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return s;
}

std::string Printable(std::u16string_view s) { return Printable(kv::Utf16ToUtf8(s)); }

std::string CodeText(LONG rc) {
  switch (rc) {
    case ERROR_FILE_NOT_FOUND: return "not found";
    case ERROR_ACCESS_DENIED: return "access denied (is the store read-only?)";
    case ERROR_INVALID_PARAMETER: return "invalid name or data";
    case ERROR_KEY_DELETED: return "the key was deleted meanwhile";
    case ERROR_REGISTRY_CORRUPT: return "the store file is damaged";
    case ERROR_REGISTRY_IO_FAILED: return "the store file cannot be used";
    case ERROR_DISK_FULL: return "disk full";
    case ERROR_OUTOFMEMORY: return "out of memory";
    default: return "error " + std::to_string(rc);
  }
}

[[noreturn]] void Fail(const std::string& what, LONG rc) {
  throw Failure{what + ": " + CodeText(rc), rc == ERROR_FILE_NOT_FOUND ? kExitNotFound : kExitFailed};
}

[[noreturn]] void Usage(const std::string& what) { throw Failure{what + " (kvreg --help shows usage)", kExitUsage}; }

// The key path below HKEY_LOCAL_MACHINE, from any of the spellings an administrator uses.
std::u16string KeyBelowRoot(std::string_view key) {
  auto cut = key.find('\\');
  std::string_view first = key.substr(0, cut);
  if (kv::AsciiEqualNoCase(first, kRootName) || kv::AsciiEqualNoCase(first, "HKLM"))
    return kv::Utf8ToUtf16(cut == std::string_view::npos ? std::string_view() : key.substr(cut + 1));
  if (first.size() > 5 && kv::AsciiEqualNoCase(first.substr(0, 5), "HKEY_"))
    throw Failure{"only HKEY_LOCAL_MACHINE is kept in this registry: " + Printable(std::string(first))};
  return kv::Utf8ToUtf16(key);
}

std::string ShownKey(std::u16string_view below) {
  return below.empty() ? std::string(kRootName) : std::string(kRootName) + "\\" + Printable(below);
}

// A key handle closed on every path out.
class Key {
 public:
  Key() = default;
  ~Key() { Reset(); }
  void Reset() {
    if (h_ && h_ != HKEY_LOCAL_MACHINE) RegCloseKey(h_);
    h_ = nullptr;
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return h_; }
  HKEY* out() { return &h_; }

 private:
  HKEY h_ = nullptr;
};

LONG OpenBelowRoot(std::u16string_view below, REGSAM sam, Key* key) {
  return kv::RegOpenPath(HKEY_LOCAL_MACHINE, below, sam, key->out());
}

// --- value data ------------------------------------------------------------------------------

void AppendText(std::vector<BYTE>* d, std::u16string_view t) {
  for (char16_t c : t) {
    d->push_back(BYTE(c & 0xFF));
    d->push_back(BYTE(c >> 8));
  }
}

std::vector<BYTE> EncodeText(std::u16string_view t) {
  std::vector<BYTE> d;
  AppendText(&d, t);
  AppendText(&d, std::u16string(1, u'\0'));
  return d;
}

ULONGLONG ReadLE(const std::vector<BYTE>& d) {
  ULONGLONG v = 0;
  for (std::size_t i = d.size(); i-- > 0;) v = (v << 8) | d[i];
  return v;
}

std::vector<BYTE> WriteLE(ULONGLONG v, std::size_t n) {
  std::vector<BYTE> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = BYTE(v >> (8 * i));
  return d;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseNumber(std::string_view s, ULONGLONG max, ULONGLONG* out) {
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  ULONGLONG v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0 || unsigned(d) >= base) return false;
    if (v > (max - ULONGLONG(d)) / base) return false;
    v = v * base + ULONGLONG(d);
  }
  *out = v;
  return true;
}

// Hex bytes as written on the command line: "0a0b", "0a 0b", "0a,0b" or "0a:0b".
bool ParseHexArg(std::string_view s, std::vector<BYTE>* out) {
  std::string digits;
  for (char c : s) {
    if (c == ' ' || c == ',' || c == ':' || c == '\t') continue;
    if (HexDigit(c) < 0) return false;
    digits.push_back(c);
  }
  if (digits.size() % 2) return false;
  for (std::size_t i = 0; i < digits.size(); i += 2)
    out->push_back(BYTE(HexDigit(digits[i]) * 16 + HexDigit(digits[i + 1])));
  return true;
}

std::string HexBytes(const std::vector<BYTE>& d, const char* sep) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i) s += sep;
    s += kDigits[d[i] >> 4];
    s += kDigits[d[i] & 15];
  }
  return s;
}

// --- .reg text -------------------------------------------------------------------------------

std::string Quote(std::u16string_view s) {
  std::string out = "\"";
  for (char c : kv::Utf16ToUtf8(s)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Text that a quoted .reg string carries unchanged; anything else is written as hex so that an
// import gives back the same bytes.
bool FitsQuoted(std::u16string_view s) {
  return kv::IsWellFormedUtf16(s) && s.find_first_of(u"\r\n") == std::u16string_view::npos &&
         s.find(u'\0') == std::u16string_view::npos;
}

void CheckExportableName(std::u16string_view name, const std::string& where) {
  if (!FitsQuoted(name))
    throw Failure{"cannot export " + where + ": its name holds a line break or broken UTF-16"};
}

// Names are refused on the way in when export could not write them back: one such name would
// otherwise block the export of the whole tree it sits in.
bool StorableName(std::u16string_view name) { return FitsQuoted(name); }
constexpr std::string_view kNameRule = "a name may not hold a line break or broken UTF-16";

std::string ValueLine(std::u16string_view name, DWORD type, const std::vector<BYTE>& data) {
  std::string line = name.empty() ? "@=" : Quote(name) + "=";
  // Not kv::RegDataText: an export must import back to the same bytes, so only data that is
  // exactly one text and its terminator is written as text; anything else goes as hex.
  if (type == REG_SZ && data.size() >= 2 && data.size() % 2 == 0) {
    std::u16string text = kv::RegDataUnits(data);
    if (text.back() == 0) {
      text.pop_back();
      if (FitsQuoted(text)) return line + Quote(text);
    }
  }
  if (type == REG_DWORD && data.size() == 4) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08llx", static_cast<unsigned long long>(ReadLE(data)));
    return line + buf;
  }
  if (type == REG_BINARY) {
    line += "hex:";
  } else {
    char buf[24];
    std::snprintf(buf, sizeof buf, "hex(%x):", unsigned(type));
    line += buf;
  }
  // Long data goes on continuation lines, as regedit writes it.
  std::string out = line;
  std::size_t col = out.size();
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (col > 76) {
      out += "\\\n  ";
      col = 2;
    }
    out += HexBytes({data[i]}, "");
    col += 2;
    if (i + 1 < data.size()) {
      out += ',';
      ++col;
    }
  }
  return out;
}

struct ValueItem {
  std::u16string name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

// All values of a key in their order.
std::vector<ValueItem> ReadValues(HKEY h, const std::string& where) {
  std::vector<ValueItem> out;
  const LSTATUS rc = kv::RegForEachValue(h, [&](const kv::RegValue& v) {
    out.push_back({std::u16string(v.name), v.type, std::vector<BYTE>(v.data.begin(), v.data.end())});
    return true;
  });
  if (rc != ERROR_SUCCESS) Fail("cannot read " + where, rc);
  return out;
}

std::vector<std::u16string> ReadSubkeys(HKEY h, const std::string& where) {
  std::vector<std::u16string> out;
  for (DWORD index = 0;; ++index) {
    char16_t name[KV_REG_MAX_KEY_NAME + 1];
    DWORD cch = KV_REG_MAX_KEY_NAME + 1;
    LONG rc = RegEnumKeyExW(h, index, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) Fail("cannot list the subkeys of " + where, rc);
    out.emplace_back(name, cch);
  }
  return out;
}

void ExportKey(HKEY h, const std::u16string& below, std::string* out) {
  std::string where = ShownKey(below);
  CheckExportableName(below, "key " + where);
  auto values = ReadValues(h, where);
  // Every key gets its section, so empty keys come back too; the root only when it has values.
  if (!below.empty() || !values.empty()) {
    *out += "[" + std::string(kRootName) + (below.empty() ? "" : "\\" + kv::Utf16ToUtf8(below)) + "]\n";
    for (auto& v : values) {
      CheckExportableName(v.name, "a value of " + where);
      *out += ValueLine(v.name, v.type, v.data) + "\n";
    }
    *out += "\n";
  }
  for (auto& sub : ReadSubkeys(h, where)) {
    std::u16string child = below.empty() ? sub : below + u"\\" + sub;
    Key key;
    LONG rc = kv::RegOpenPath(h, sub, KEY_READ, key.out());
    if (rc == ERROR_FILE_NOT_FOUND) continue;  // deleted while we were listing
    if (rc != ERROR_SUCCESS) Fail("cannot open " + ShownKey(child), rc);
    ExportKey(key.get(), child, out);
  }
}

// Writes all of `text` to `fd`; the error text of the first failure, empty when none.
std::string WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? std::strerror(errno) : "nothing written";
    done += std::size_t(n);
  }
  return {};
}

// An export holds every secret in the store. Writing into an existing file would keep whatever
// mode it has (0644 lets everyone read the secrets) and would follow a symlink planted at the
// name to wherever it points. So the text goes to a new 0600 file beside the target, created
// exclusively and never through a link, which then replaces the name in one rename: a symlink
// there is replaced, not followed, and a reader never sees half an export.
void WriteFileReplacing(const std::string& file, const std::string& text) {
  const std::string shown = Printable(file);
  const std::size_t slash = file.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") throw Failure{"cannot write " + shown + ": not a file name"};

  std::random_device rd;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", unsigned(rd()), unsigned(rd()));
    temp = dir + "/.kvreg-export-" + suffix + ".tmp";
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt == 99))
      throw Failure{"cannot write " + shown + ": " + std::strerror(errno)};
  }
  // The umask may have taken bits away; the file is to be exactly the owner's.
  std::string err = fchmod(fd, 0600) != 0 ? std::strerror(errno) : WriteAll(fd, text);
  if (err.empty() && fsync(fd) != 0) err = std::strerror(errno);
  if (close(fd) != 0 && err.empty()) err = std::strerror(errno);
  if (err.empty() && rename(temp.c_str(), file.c_str()) != 0) err = std::strerror(errno);
  if (!err.empty()) {
    unlink(temp.c_str());
    throw Failure{"cannot write " + shown + ": " + err};
  }
  // The new name is lasting once the folder is on disk too; a folder that cannot be synced
  // leaves a complete file all the same.
  const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
}

void WriteOutput(const std::string& file, const std::string& text) {
  if (!file.empty() && file != "-") return WriteFileReplacing(file, text);
  const std::string err = WriteAll(STDOUT_FILENO, text);
  if (!err.empty()) throw Failure{"cannot write standard output: " + err};
}

// --- import ----------------------------------------------------------------------------------

struct Operation {
  enum Kind { OpenKey, DeleteKey, SetValue, DeleteValue } kind;
  std::u16string key;  // below HKEY_LOCAL_MACHINE
  std::u16string name;
  DWORD type = 0;
  std::vector<BYTE> data;
  int line = 0;
};

std::string ReadInput(const std::string& file) {
  std::string raw;
  if (file == "-") {
    raw.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Failure{"cannot read " + Printable(file) + ": " + std::strerror(errno)};
    raw.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) return raw.substr(3);
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE) {
    std::u16string t;
    for (std::size_t i = 2; i + 1 < raw.size(); i += 2)
      t.push_back(char16_t(static_cast<unsigned char>(raw[i]) | (static_cast<unsigned char>(raw[i + 1]) << 8)));
    return kv::Utf16ToUtf8(t);
  }
  return raw;
}

class Parser {
 public:
  explicit Parser(const std::string& text) {
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines_.push_back(line);
    }
  }

  std::vector<Operation> Parse() {
    std::size_t i = 0;
    while (i < lines_.size() && Trim(lines_[i]).empty()) ++i;
    if (i == lines_.size()) Error(1, "empty file");
    if (Trim(lines_[i]) == "REGEDIT4") Error(int(i + 1), "REGEDIT4 files are not supported; save as version 5.00");
    if (Trim(lines_[i]) != kHeader) Error(int(i + 1), "the first line must be \"" + std::string(kHeader) + "\"");
    std::vector<Operation> ops;
    bool inKey = false;
    for (++i; i < lines_.size(); ++i) {
      int lineNo = int(i + 1);
      std::string_view line = Trim(lines_[i]);
      if (line.empty() || line[0] == ';') continue;
      if (line[0] == '[') {
        if (line.back() != ']') Error(lineNo, "a key line must end with ']'");
        std::string_view inside = line.substr(1, line.size() - 2);
        bool remove = !inside.empty() && inside[0] == '-';
        if (remove) inside.remove_prefix(1);
        std::u16string key = KeyFrom(inside, lineNo);
        if (!remove && !StorableName(key)) Error(lineNo, std::string(kNameRule));
        if (remove && key.empty()) Error(lineNo, "HKEY_LOCAL_MACHINE itself cannot be deleted");
        ops.push_back({remove ? Operation::DeleteKey : Operation::OpenKey, key, {}, 0, {}, lineNo});
        inKey = !remove;
        continue;
      }
      if (!inKey) Error(lineNo, "a value outside a key section");
      Operation op{Operation::SetValue, ops.back().key, {}, 0, {}, lineNo};
      std::size_t pos = 0;
      if (line[0] == '@') {
        pos = 1;
      } else if (line[0] == '"') {
        op.name = kv::Utf8ToUtf16(Unquote(line, &pos, lineNo));
      } else {
        Error(lineNo, "expected \"name\"= or @=");
      }
      SkipSpace(line, &pos);
      if (pos >= line.size() || line[pos] != '=') Error(lineNo, "expected '=' after the value name");
      ++pos;
      SkipSpace(line, &pos);
      std::string_view data = line.substr(pos);
      // A name that export cannot write back may still be deleted.
      if (data != "-" && !StorableName(op.name)) Error(lineNo, std::string(kNameRule));
      if (data == "-") {
        op.kind = Operation::DeleteValue;
      } else if (!data.empty() && data[0] == '"') {
        std::size_t p = pos;
        op.type = REG_SZ;
        op.data = EncodeText(kv::Utf8ToUtf16(Unquote(line, &p, lineNo)));
        SkipSpace(line, &p);
        if (p != line.size()) Error(lineNo, "text after the closing quote");
      } else if (kv::AsciiStartsWithNoCase(data, "dword:")) {
        ULONGLONG v = 0;
        std::string_view digits = Trim(data.substr(6));
        if (digits.empty() || digits.size() > 8 || !ParseNumber("0x" + std::string(digits), 0xFFFFFFFFull, &v))
          Error(lineNo, "bad dword data for value " + Printable(op.name));
        op.type = REG_DWORD;
        op.data = WriteLE(v, 4);
      } else if (kv::AsciiStartsWithNoCase(data, "hex")) {
        ParseHex(data, &i, &op);
      } else {
        Error(lineNo, "unknown data form for value " + Printable(op.name));
      }
      ops.push_back(std::move(op));
    }
    return ops;
  }

 private:
  [[noreturn]] static void Error(int line, const std::string& what) {
    throw Failure{"line " + std::to_string(line) + ": " + what};
  }

  static std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }

  static void SkipSpace(std::string_view s, std::size_t* pos) {
    while (*pos < s.size() && (s[*pos] == ' ' || s[*pos] == '\t')) ++*pos;
  }

  static std::u16string KeyFrom(std::string_view key, int lineNo) {
    try {
      return KeyBelowRoot(key);
    } catch (const Failure& f) {
      Error(lineNo, f.message);
    }
  }

  // A quoted string starting at *pos, with \\ and \" escaped; *pos ends after the closing quote.
  static std::string Unquote(std::string_view s, std::size_t* pos, int lineNo) {
    std::string out;
    std::size_t i = *pos + 1;
    for (; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\') {
        if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) Error(lineNo, "a backslash must be doubled");
        ++i;
      }
      out += s[i];
    }
    if (i >= s.size()) Error(lineNo, "missing closing quote");
    *pos = i + 1;
    return out;
  }

  // hex:..., hex(N):..., continued on the next lines while a line ends in a backslash.
  void ParseHex(std::string_view data, std::size_t* index, Operation* op) {
    int lineNo = int(*index + 1);
    std::size_t colon = data.find(':');
    if (colon == std::string_view::npos) Error(lineNo, "expected ':' after hex");
    std::string_view form = data.substr(0, colon);
    ULONGLONG type = REG_BINARY;
    if (form.size() > 3) {
      if (form.size() < 6 || form[3] != '(' || form.back() != ')' ||
          !ParseNumber("0x" + std::string(form.substr(4, form.size() - 5)), 0xFFFFFFFFull, &type))
        Error(lineNo, "bad hex(type) for value " + Printable(op->name));
    }
    op->type = DWORD(type);
    std::string body(data.substr(colon + 1));
    while (!body.empty() && Trim(body).size() && Trim(body).back() == '\\') {
      body = std::string(Trim(body));
      body.pop_back();
      if (++*index >= lines_.size()) Error(lineNo, "the file ends inside hex data");
      body += lines_[*index];
    }
    std::string_view rest = Trim(body);
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view byte = Trim(rest.substr(0, comma));
      if (byte.size() != 2 || HexDigit(byte[0]) < 0 || HexDigit(byte[1]) < 0)
        Error(lineNo, "bad hex byte in value " + Printable(op->name));
      op->data.push_back(BYTE(HexDigit(byte[0]) * 16 + HexDigit(byte[1])));
      if (comma == std::string_view::npos) break;
      rest = Trim(rest.substr(comma + 1));
      if (rest.empty()) Error(lineNo, "trailing comma in value " + Printable(op->name));
    }
  }

  std::vector<std::string> lines_;
};

void Apply(const std::vector<Operation>& ops) {
  Key current;
  HKEY h = nullptr;
  std::string where;
  for (const auto& op : ops) {
    std::string at = "line " + std::to_string(op.line) + ": ";
    switch (op.kind) {
      case Operation::OpenKey: {
        current.Reset();
        where = ShownKey(op.key);
        if (op.key.empty()) {
          h = HKEY_LOCAL_MACHINE;
          break;
        }
        LONG rc = kv::RegCreatePath(HKEY_LOCAL_MACHINE, op.key, KEY_ALL_ACCESS, current.out(), nullptr);
        if (rc != ERROR_SUCCESS) Fail(at + "cannot create " + where, rc);
        h = current.get();
        break;
      }
      case Operation::DeleteKey: {
        LONG rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, std::u16string(op.key).c_str());
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) Fail(at + "cannot delete " + ShownKey(op.key), rc);
        break;
      }
      case Operation::SetValue: {
        LONG rc = kv::RegSetValueBytes(h, op.name, op.type, op.data.data(), DWORD(op.data.size()));
        if (rc != ERROR_SUCCESS) Fail(at + "cannot set value " + Printable(op.name) + " in " + where, rc);
        break;
      }
      case Operation::DeleteValue: {
        LONG rc = RegDeleteValueW(h, std::u16string(op.name).c_str());
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
          Fail(at + "cannot delete value " + Printable(op.name) + " in " + where, rc);
        break;
      }
    }
  }
}

// --- commands --------------------------------------------------------------------------------

// The commands that read or delete refuse a store that is not there, once their command line
// is understood.
void RequireStore() {
  if (!kv::RegistryExists())
    throw Failure{"the registry " + kv::RegistryPath() +
                  " does not exist (is KORVANE_REGISTRY right? set, import and protect make it)"};
}

int CmdGet(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) Usage("get takes KEY [NAME]");
  RequireStore();
  std::u16string below = KeyBelowRoot(args[0]);
  Key key;
  LONG rc = OpenBelowRoot(below, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) Fail("cannot open " + ShownKey(below), rc);
  if (args.size() == 1) {
    std::string out;
    for (auto& v : ReadValues(key.get(), ShownKey(below))) out += ValueLine(v.name, v.type, v.data) + "\n";
    WriteOutput("", out);
    return kExitOk;
  }
  std::u16string name = kv::Utf8ToUtf16(args[1]);
  DWORD type = 0;
  std::vector<BYTE> data;
  rc = kv::RegQueryValueBytes(key.get(), name, &type, &data);
  if (rc != ERROR_SUCCESS) Fail("cannot read value " + Printable(name) + " of " + ShownKey(below), rc);
  std::string out;
  if ((type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) && data.size() % 2 == 0) {
    // Not kv::RegDataText: an administrator is shown everything stored up to the trailing zeros,
    // also what stands behind a zero the readers would stop at (and every item of a list).
    std::u16string text = kv::RegDataUnits(data);
    while (!text.empty() && text.back() == 0) text.pop_back();
    if (type == REG_MULTI_SZ)
      for (auto& c : text)
        if (c == 0) c = u'\n';
    out = kv::Utf16ToUtf8(text);
  } else if ((type == REG_DWORD && data.size() == 4) || (type == REG_QWORD && data.size() == 8)) {
    out = std::to_string(ReadLE(data));
  } else {
    out = HexBytes(data, "");
  }
  WriteOutput("", out + "\n");
  return kExitOk;
}

int CmdSet(const std::vector<std::string>& args) {
  if (args.size() < 3) Usage("set takes KEY NAME TYPE [DATA...]");
  std::u16string below = KeyBelowRoot(args[0]);
  std::u16string name = kv::Utf8ToUtf16(args[1]);
  const std::string& typeName = args[2];
  std::vector<std::string> items(args.begin() + 3, args.end());
  if (!StorableName(below) || !StorableName(name))
    throw Failure{"cannot set value " + Printable(name) + " in " + ShownKey(below) + ": " + std::string(kNameRule)};
  auto bad = [&](const std::string& why) {
    return Failure{"bad " + typeName + " data for value " + Printable(name) + ": " + why, kExitUsage};
  };
  auto single = [&]() -> const std::string& {
    if (items.size() != 1) throw bad("give exactly one DATA argument");
    return items[0];
  };
  DWORD type = 0;
  std::vector<BYTE> data;
  if (kv::AsciiEqualNoCase(typeName, "REG_SZ") || kv::AsciiEqualNoCase(typeName, "REG_EXPAND_SZ")) {
    type = kv::AsciiEqualNoCase(typeName, "REG_SZ") ? REG_SZ : REG_EXPAND_SZ;
    data = EncodeText(kv::Utf8ToUtf16(single()));
  } else if (kv::AsciiEqualNoCase(typeName, "REG_MULTI_SZ")) {
    type = REG_MULTI_SZ;
    for (auto& item : items) {
      if (item.empty()) throw bad("an item may not be empty");
      AppendText(&data, kv::Utf8ToUtf16(item));
      AppendText(&data, std::u16string(1, u'\0'));
    }
    AppendText(&data, std::u16string(1, u'\0'));
  } else if (kv::AsciiEqualNoCase(typeName, "REG_DWORD") || kv::AsciiEqualNoCase(typeName, "REG_QWORD")) {
    bool dword = kv::AsciiEqualNoCase(typeName, "REG_DWORD");
    ULONGLONG v = 0;
    if (!ParseNumber(single(), dword ? 0xFFFFFFFFull : ~0ull, &v)) throw bad("not a number in range");
    type = dword ? REG_DWORD : REG_QWORD;
    data = WriteLE(v, dword ? 4 : 8);
  } else if (kv::AsciiEqualNoCase(typeName, "REG_BINARY") || kv::AsciiEqualNoCase(typeName, "REG_NONE")) {
    type = kv::AsciiEqualNoCase(typeName, "REG_BINARY") ? REG_BINARY : REG_NONE;
    if (items.size() > 1) throw bad("give the bytes as one argument");
    if (!items.empty() && !ParseHexArg(items[0], &data)) throw bad("not hex bytes");
  } else {
    Usage("unknown type " + Printable(typeName));
  }
  Key key;
  LONG rc = kv::RegCreatePath(HKEY_LOCAL_MACHINE, below, KEY_READ | KEY_WRITE, key.out(), nullptr);
  if (rc != ERROR_SUCCESS) Fail("cannot create " + ShownKey(below), rc);
  rc = kv::RegSetValueBytes(key.get(), name, type, data.data(), DWORD(data.size()));
  if (rc != ERROR_SUCCESS) Fail("cannot set value " + Printable(name) + " in " + ShownKey(below), rc);
  return kExitOk;
}

int CmdDelete(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) Usage("delete takes KEY [NAME]");
  RequireStore();
  std::u16string below = KeyBelowRoot(args[0]);
  if (args.size() == 2) {
    Key key;
    LONG rc = OpenBelowRoot(below, KEY_READ | KEY_WRITE, &key);
    if (rc != ERROR_SUCCESS) Fail("cannot open " + ShownKey(below), rc);
    std::u16string name = kv::Utf8ToUtf16(args[1]);
    rc = RegDeleteValueW(key.get(), name.c_str());
    if (rc != ERROR_SUCCESS) Fail("cannot delete value " + Printable(name) + " of " + ShownKey(below), rc);
    return kExitOk;
  }
  if (below.empty()) throw Failure{"refusing to delete HKEY_LOCAL_MACHINE itself"};
  Key probe;  // validates the path the same way the other commands do
  LONG rc = OpenBelowRoot(below, KEY_READ, &probe);
  if (rc == ERROR_SUCCESS) rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, below.c_str());
  if (rc != ERROR_SUCCESS) Fail("cannot delete " + ShownKey(below), rc);
  return kExitOk;
}

int CmdExport(const std::vector<std::string>& args) {
  if (args.size() > 2) Usage("export takes [KEY] [FILE]");
  RequireStore();
  std::u16string below = args.empty() ? std::u16string() : KeyBelowRoot(args[0]);
  Key key;
  LONG rc = OpenBelowRoot(below, KEY_READ, &key);
  // A key name may hold '/' and '.', so a lone argument is a key even where it looks like a file:
  // one that names no key is told with the form that writes a file.
  if (rc == ERROR_FILE_NOT_FOUND && args.size() == 1)
    throw Failure{"cannot open " + ShownKey(below) + ": " + CodeText(rc) + " (export takes [KEY] [FILE]: one argument is a key; " +
                      "the whole registry into a file is kvreg export HKLM FILE)",
                  kExitNotFound};
  if (rc != ERROR_SUCCESS) Fail("cannot open " + ShownKey(below), rc);
  std::u16string stored;
  rc = kv::RegQueryKeyPath(key.get(), &stored);  // sections carry the names as first written
  if (rc != ERROR_SUCCESS) Fail("cannot open " + ShownKey(below), rc);
  std::string out = std::string(kHeader) + "\n\n";
  ExportKey(key.get(), stored, &out);
  WriteOutput(args.size() == 2 ? args[1] : std::string(), out);
  return kExitOk;
}

int CmdImport(const std::vector<std::string>& args) {
  if (args.size() != 1) Usage("import takes FILE");
  // The whole file is checked before the store is touched, so a typo changes nothing.
  auto ops = Parser(ReadInput(args[0])).Parse();
  Apply(ops);
  return kExitOk;
}

// The secret comes on standard input so that it never shows in a process list or a shell history.
// One line is taken; its line end (LF or CR LF) is not part of it.
int CmdProtect(const std::vector<std::string>& args) {
  if (args.size() != 2) Usage("protect takes KEY NAME and the text on standard input");
  std::u16string below = KeyBelowRoot(args[0]);
  std::u16string name = kv::Utf8ToUtf16(args[1]);
  if (!StorableName(below) || !StorableName(name))
    throw Failure{"cannot set value " + Printable(name) + " in " + ShownKey(below) + ": " + std::string(kNameRule)};
  std::string line;
  if (!std::getline(std::cin, line)) throw Failure{"no text on standard input for value " + Printable(name)};
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::u16string text = kv::Utf8ToUtf16(line);
  if (!text.empty() && text.back() == u'\0') throw Failure{"the text of value " + Printable(name) + " may not end in a zero character"};
  CRegistrySecret key;
  LONG rc = key.Create(HKEY_LOCAL_MACHINE, below.c_str(), nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE);
  if (rc != ERROR_SUCCESS) Fail("cannot create " + ShownKey(below), rc);
  bool madeKey = false;
  rc = LONG(key.SetSecret(name.c_str(), text.data(), DWORD(text.size()), &madeKey));
  kv::crypto::Wipe(text.data(), text.size() * sizeof(char16_t));
  kv::crypto::Wipe(line.data(), line.size());
  if (rc != ERROR_SUCCESS) Fail("cannot protect value " + Printable(name) + " in " + ShownKey(below), rc);
  if (madeKey) std::fputs(CRegistrySecret::MadeKeyNote("kvreg").c_str(), stderr);
  return kExitOk;
}

const char kUsageText[] =
      "usage: kvreg get KEY [NAME]\n"
      "       kvreg set KEY NAME TYPE [DATA...]\n"
      "       kvreg delete KEY [NAME]\n"
      "       kvreg export [KEY] [FILE]   (one argument is a KEY; the whole registry into a file:\n"
      "                                   kvreg export HKLM FILE)\n"
      "       kvreg import FILE\n"
      "       kvreg protect KEY NAME   (the text: one line on standard input)\n"
      "KEY: HKEY_LOCAL_MACHINE\\..., HKLM\\... or a path below HKEY_LOCAL_MACHINE; NAME \"\" is the default value.\n"
      "TYPE: REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (one argument per item), REG_DWORD, REG_QWORD\n"
      "      (decimal or 0x hex), REG_BINARY, REG_NONE (hex bytes).\n"
      "The store is $KORVANE_REGISTRY (default /var/lib/korvane/registry.db); protect seals with the\n"
      "machine key in $KORVANE_KEYSTORE (default /var/lib/korvane/keys).\n"
      "Exit status: 0 done, 1 a failure, 2 a command line not understood, 3 key or value not found.\n"
      "kvreg --help shows this text, kvreg --version the version.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "kvreg: no command given\n\n%s", kUsageText);
    return kExitUsage;
  }
  std::string cmd = argv[1];
  if (cmd == "help" || kv::IsHelpSwitch(cmd)) return kv::PrintHelp(kUsageText);
  if (kv::IsVersionSwitch(cmd)) return kv::PrintVersion("kvreg");
  std::vector<std::string> args(argv + 2, argv + argc);
  try {
    const std::string store = kv::RegistryPath();
    const bool there = kv::RegistryExists();
    int status = kExitFailed;
    if (cmd == "get") return CmdGet(args);
    if (cmd == "delete") return CmdDelete(args);
    if (cmd == "export") return CmdExport(args);
    if (cmd == "set")
      status = CmdSet(args);
    else if (cmd == "import")
      status = CmdImport(args);
    else if (cmd == "protect")
      status = CmdProtect(args);
    if (cmd == "set" || cmd == "import" || cmd == "protect") {
      if (!there && status == kExitOk && kv::RegistryExists())
        std::fprintf(stderr, "kvreg: made the registry %s\n", store.c_str());
      return status;
    }
    Usage("unknown command " + Printable(cmd));
  } catch (const Failure& f) {
    std::fprintf(stderr, "kvreg: %s\n", f.message.c_str());
    return f.status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvreg: %s\n", e.what());
    return kExitFailed;
  }
}
