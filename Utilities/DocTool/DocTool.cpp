// DocTool: lists, or deletes, the catalogue records that the sync service keeps for one archive
// volume in the document store, through the outside "CosmosDB" type and the account the sync
// service's registry key names.
//
// Exit codes: 0 done, 1 failed, 2 usage (bad command, an id that is not a volume id, a query the
// type does not understand, a deletion neither confirmed nor forced), 3 no registry, no account
// or the store unreachable, 4 credentials refused or unusable. A 32-bit status code does not fit an exit
// status (one ending in 00 would read as success), so it goes into the error line instead.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Clr/CosmosDB/RecordQuery.h"
#include "DocStore/Endpoint.h"
#include "DocToolHost.h"
#include "Lib/ISOTime.h"
#include "LibService/EncryptedSecret.h"
#include "RegistrySecret.h"
#include "Win/ProgramVersion.h"
#include "Win/Registry.h"
#include "Win/Ascii.h"

using nlohmann::json;

namespace {

enum Exit { ExitDone = 0, ExitFailed = 1, ExitUsage = 2, ExitNoStore = 3, ExitCredentials = 4 };

constexpr const char16_t* AccountsKey = u"Software\\Korvane\\Korvane Sync Service\\CosmosDB Accounts";
constexpr REGSAM AccountsAccess = 0x20019;
constexpr REGSAM AccountAccess = 0x2001F;
constexpr LONG BatchSize = 512;

const char* g_program = "DocTool";

std::string Utf8(const CString& s) { return s.ToUtf8(); }

// A failure and the exit code it earns.
struct CFailure {
  CStatus status;
  int exit = ExitFailed;
  std::string text;  // empty: the status's own description
};

void PrintError(const std::string& text, DWORD code) {
  std::fprintf(stderr, "%s: %s (0x%08X)\n", g_program, text.c_str(), unsigned(code));
}

void Usage(FILE* out) {
  const char* n = g_program;
  std::fprintf(out,
               "To dump contents of a CosmosDB volume catalog:\n"
               "%s dump <VolumeID>\n"
               "\n"
               "To delete entries from a CosmosDB volume catalog:\n"
               "%s delete <VolumeID> <query>\n"
               "\n"
               "For example, to delete all records for a volume:\n"
               "%s delete 12345678-00000000-87654321 \"SELECT r.id FROM Record r WHERE "
               "r.VolumeId='12345678-00000000-87654321'\"\n"
               "\n"
               "Other sample queries:\n"
               "delete a single file\n"
               "\"SELECT r.id FROM Record r WHERE r.VolumeId = '12345678-00000000-87654321' AND r.FileName = "
               "'0/file.dat'\"\n"
               "delete a directory tree\n"
               "\"SELECT r.id FROM Record r WHERE r.VolumeId = '12345678-00000000-87654321' AND "
               "STARTSWITH(r.FileName, '0/dir/')\"\n"
               "\n"
               "Options:\n"
               "  -h, --help   this text; --version the version\n"
               "  --json       dump: each record as one line of JSON\n"
               "  --yes        delete: no question asked (for scripts)\n"
               "Exit codes: 0 done, 1 failed, 2 usage, 3 no account or store unreachable,\n"
               "4 credentials refused or unusable.\n",
               n, n, n);
}

bool IsVolumeId(const std::string& id) {
  if (id.size() != 26) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 17) {
      if (id[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(id[i]))) {
      return false;
    }
  }
  return true;
}

struct CAccount {
  CString name, endpoint, key;
  std::string path;  // its registry key, as a person writes it
};

// Reads the account the way the file system and the sync service read it; the tool takes the
// batch size of its own and ignores the numeric settings. An account that cannot be used is an
// error here: connecting nothing would let a dump print an empty table as if the volume had no
// records.
bool ReadAccount(CAccount& account, CFailure& failure) {
  HKEY accounts = nullptr;
  const std::string keyPath = "HKLM\\" + CString(AccountsKey).ToUtf8();
  // Where the missing account goes, and the two ways of putting it there.
  const std::string addOne = "; add the account as a subkey of it, with the values \"Endpoint\" and "
                             "\"AuthorizationKey\": kvreg import FILE.reg, the file holding the key "
                             "[HKEY_LOCAL_MACHINE\\" + CString(AccountsKey).ToUtf8() +
                             "\\NAME], or kvreg set '" + keyPath + "\\NAME' Endpoint REG_SZ ENDPOINT";
  LSTATUS rc = kv::RegOpenPath(HKEY_LOCAL_MACHINE, AccountsKey, AccountsAccess, &accounts);
  if (rc == ERROR_FILE_NOT_FOUND) {
    failure = {CErrorNumber::OsError(__FILE__, __LINE__, DWORD(rc)), ExitNoStore,
               "no document-store account: there is no key " + keyPath + addOne};
    return false;
  }
  if (rc != 0) {
    failure = {CErrorNumber::OsError(__FILE__, __LINE__, DWORD(rc)), ExitNoStore,
               "no document-store account: cannot open " + keyPath};
    return false;
  }
  DWORD subkeys = 0, maxSubkey = 0;
  rc = RegQueryInfoKeyW(accounts, nullptr, nullptr, nullptr, &subkeys, &maxSubkey, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr);
  if (rc == 0 && subkeys == 0) {
    RegCloseKey(accounts);
    failure = {CErrorNumber::OsError(__FILE__, __LINE__, ERROR_NO_MORE_ITEMS), ExitNoStore,
               "no document-store account: " + keyPath + " has no subkey" + addOne};
    return false;
  }
  std::u16string name(std::size_t(maxSubkey) + 1, u'\0');
  DWORD nameLength = DWORD(name.size());
  if (rc == 0) rc = RegEnumKeyExW(accounts, 0, name.data(), &nameLength, nullptr, nullptr, nullptr, nullptr);
  HKEY subkey = nullptr;
  if (rc == 0) {
    name.resize(nameLength);
    rc = RegOpenKeyExW(accounts, name.c_str(), 0, AccountAccess, &subkey);
  }
  RegCloseKey(accounts);
  if (rc != 0) {
    failure = {CErrorNumber::OsError(__FILE__, __LINE__, DWORD(rc)), ExitFailed, "cannot read " + keyPath};
    return false;
  }
  account.name = CString(name);
  const std::string accountPath = keyPath + "\\" + account.name.ToUtf8();
  account.path = accountPath;
  CString protocol(u"https"), port(u"443"), suffix(u"documents.azure.com");
  bool ok = true;
  rc = kv::RegForEachValue(subkey, [&](const kv::RegValue& v) {
    const CString value(v.name);
    const DWORD maxData = v.longestData;
    if (v.type == REG_BINARY) {
      // A key store without the machine key is a key that cannot be unsealed, not a missing key:
      // the error names the value and the key store.
      CStatus s = ReadProtectedAuthorizationKey(subkey, value.GetString(), maxData, account.key,
                                                u"\"" + value + u"\" of " + CString::FromUtf8(accountPath));
      if (s.Failed()) {
        failure = {s, ExitCredentials, s.GetFirstInsert().ToUtf8()};
        ok = false;
        return false;
      }
    } else if (v.type == REG_SZ) {
      const CString text(kv::RegDataText(v.data));
      if (value.CompareNoCase(CString(u"AccountName")) == 0) account.name = text;
      else if (value.CompareNoCase(CString(u"AuthorizationKey")) == 0) account.key = text;
      else if (value.CompareNoCase(CString(u"Endpoint")) == 0) account.endpoint = text;
      else if (value.CompareNoCase(CString(u"DefaultEndpointsProtocol")) == 0) {
        protocol = text;
        if (text.CompareNoCase(CString(u"http")) == 0) port = CString(u"80");
        else if (text.CompareNoCase(CString(u"https")) == 0) port = CString(u"443");
      } else if (value.CompareNoCase(CString(u"EndpointSuffix")) == 0) suffix = text;
      else if (value.CompareNoCase(CString(u"Port")) == 0) port = text;
    }
    return true;
  });
  if (rc != 0) {
    failure = {CErrorNumber::OsError(__FILE__, __LINE__, DWORD(rc)), ExitFailed, "cannot read " + accountPath};
    ok = false;
  }
  RegCloseKey(subkey);
  if (!ok) return false;
  if (account.endpoint.IsEmpty())
    account.endpoint = protocol + u"://" + account.name + u"." + suffix + u":" + port;
  if (account.key.IsEmpty()) {
    failure = {CErrorNumber::OsError(__FILE__, __LINE__, ERROR_FILE_NOT_FOUND), ExitNoStore,
               "no authorization key: " + accountPath + " has no value \"AuthorizationKey\""};
    return false;
  }
  return true;
}

// What a failed Connect means for the administrator: the store refused the key, or could not be
// reached at all.
int ConnectExit(const std::string& text) {
  for (const char* sign : {"authorization key is not", "password authentication failed", "authentication failed",
                           "no password supplied", "permission denied"})
    if (text.find(sign) != std::string::npos) return ExitCredentials;
  return ExitNoStore;
}

// A member's failure as a person reads it: what the tool was doing, in place of the member's
// name that the type puts first, then the store's own reason on the same line (a PostgreSQL
// message breaks its lines and indents them with tabs).
std::string StoreFailure(const std::string& doing, const std::string& member, std::string text) {
  if (text.compare(0, member.size() + 2, member + ": ") == 0) text.erase(0, member.size() + 2);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t end = text.find_first_not_of(" \t\r\n", i);
    if (end == i) {
      out += text[i++];
      continue;
    }
    const std::string blank = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (blank.find_first_of("\t\r\n") == std::string::npos) out += blank;
    else if (!out.empty() && end != std::string::npos) out += ' ';
    if (end == std::string::npos) break;
    i = end;
  }
  return out.empty() ? doing : doing + ": " + out;
}

bool CallConnect(CDocToolHost& host, const CString& system, const CAccount& account, CFailure& failure) {
  // The store must be there already: only its owners (the sync service, a host of the file
  // system) make it, and a mistyped endpoint must not leave an empty store behind.
  CStatus s = host.Call(CString(u"ConnectExisting"), {{VT_BSTR, CString(u"Records"), 0},
                                              {VT_BSTR, system, 0},
                                              {VT_BSTR, account.endpoint, 0},
                                              {VT_BSTR, account.key, 0},
                                              {VT_I4, CString(), ULONGLONG(BatchSize)}});
  if (s.Succeeded()) return true;
  std::string text = Utf8(host.GetLastExceptionText());
  if (text.empty()) text = s.Describe().ToUtf8();
  // An endpoint that does not read as one may hold what it should not (a password in a URI):
  // then the account's key names where it came from.
  docstore::Endpoint parsed;
  const std::string endpoint = Utf8(account.endpoint);
  const std::string where = docstore::ParseEndpoint(endpoint, parsed).Ok() ? "at " + endpoint : "of " + account.path;
  failure = {s, ConnectExit(text),
             StoreFailure("could not connect to the document store " + where, "ConnectExisting", text)};
  return false;
}

bool ConnectAccount(CDocToolHost& host, const CString& system, CFailure& failure) {
  CAccount account;
  return ReadAccount(account, failure) && CallConnect(host, system, account, failure);
}

// doing: what the call was for, in the words of the person who ran the tool.
bool MemberFailed(CDocToolHost& host, const CStatus& s, const char* member, const std::string& doing,
                  CFailure& failure) {
  if (s.Succeeded()) return false;
  std::string text = Utf8(host.GetLastExceptionText());
  if (text.empty()) text = s.Describe().ToUtf8();
  failure = {s, ExitFailed, StoreFailure(doing, member, text)};
  return true;
}

std::string ReadingRecords(const CString& volume) { return "could not read the records of volume " + Utf8(volume); }

bool CreateRecordQuery(CDocToolHost& host, const CString& volume, CFailure& failure) {
  return !MemberFailed(host, host.Call(CString(u"CreateQueryFromBlockNumber"), {{VT_UI8, CString(), 0}}),
                       "CreateQueryFromBlockNumber", ReadingRecords(volume), failure);
}

// Control characters of names are shown escaped: a name must not move the cursor or end a row.
// In a record's name a backslash is doubled, so that what the escapes show stays unambiguous; in
// a message (registry keys, what the user typed) it stays single, as a person writes a key.
std::string Escape(const std::string& text, bool doubleBackslashes = true) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else if (c == '\\' && doubleBackslashes) {
      out += "\\\\";
    } else {
      out += char(c);
    }
  }
  return out;
}

// Characters (code points) of UTF-8 text.
std::size_t Columns(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The byte offset of the character at index `chars`.
std::size_t ByteAt(const std::string& text, std::size_t chars) {
  std::size_t i = 0, n = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (n == chars) return i;
      ++n;
    }
  }
  return i;
}

// A name too long for what is left of the line loses its middle; it keeps enough of both ends to
// be told apart, even when that overruns a narrow terminal.
std::string Fit(const std::string& name, std::size_t room) {
  constexpr std::size_t kLeast = 24;
  const std::size_t n = Columns(name);
  if (room < kLeast) room = kLeast;
  if (n <= room) return name;
  const std::size_t head = (room - 3) / 2, tail = room - 3 - head;
  return name.substr(0, ByteAt(name, head)) + "..." + name.substr(ByteAt(name, n - tail));
}

class CPrinter {
 public:
  CPrinter(bool json) : m_json(json) {
    struct winsize ws {};
    if (!json && isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
      m_width = ws.ws_col;
  }

  void Header() {
    if (!m_json)
      std::printf("index blockNumber    fileSize    fragSize flg frg gen ver       creation time            mod time name\n");
  }

  void Record(int index, const json& doc) {
    if (m_json) {
      std::printf("%s\n", doc.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
      return;
    }
    m_index = index;
    const std::string type = Text(doc, "RecordType");
    const std::string block = U64(doc, "BlockNumber");
    if (kv::AsciiEqualNoCase(type, "Archive")) {
      std::string created, modified;
      unsigned flags = 0;
      if (Time(doc, "CreationTime", created)) flags |= 4;
      if (Time(doc, "ModificationTime", modified)) flags |= 8;
      Row(Printf("%5d%12s%12s%12s 0x%1.1X%4s%4s%4s %19.19s %19.19s ", index, block.c_str(), U64(doc, "FileSize").c_str(),
                 U64(doc, "FragmentSize").c_str(), flags, U32(doc, "Fragment").c_str(), U32(doc, "Generation").c_str(),
                 U32(doc, "Version").c_str(), created.c_str(), modified.c_str()),
          Name(doc, "FileName"));
    } else if (type == "Rename") {
      const std::string k = I32(doc, "KernelInterface");
      const std::string head = Printf("%5d%12s  rename                 0x%1.1X    %4s%4s                                         %s/",
                                      index, block.c_str(), 0u, U32(doc, "OldGeneration").c_str(),
                                      U32(doc, "OldVersion").c_str(), k.c_str());
      const std::string oldName = Name(doc, "OldName"), newName = Name(doc, "NewName");
      const std::string middle = Printf(" --> %4s%4s %s/", U32(doc, "NewGeneration").c_str(),
                                        U32(doc, "NewVersion").c_str(), k.c_str());
      std::size_t room = m_width ? (m_width > head.size() + middle.size() ? m_width - head.size() - middle.size() : 0) : 0;
      std::printf("%s%s%s%s\n", head.c_str(), (room ? Fit(oldName, room / 2) : oldName).c_str(), middle.c_str(),
                  (room ? Fit(newName, room - room / 2) : newName).c_str());
    } else if (type == "Delete") {
      Row(Printf("%5d%12s  delete                 0x%1.1X    %4s%4s                                         %s/", index,
                 block.c_str(), 0u, U32(doc, "Generation").c_str(), U32(doc, "Version").c_str(),
                 I32(doc, "KernelInterface").c_str()),
          Name(doc, "FileName"));
    } else if (type == "SecurityDescriptor") {
      std::string dir = "?";
      auto flag = doc.find("DirectoryFlag");
      if (flag != doc.end() && flag->is_boolean()) dir = flag->get<bool>() ? "8" : "0";
      else Warn("DirectoryFlag", "true or false");
      Row(Printf("%5d%12s  set security           0x%s    %4s%4s                                         %s/", index,
                 block.c_str(), dir.c_str(), U32(doc, "Generation").c_str(), U32(doc, "Version").c_str(),
                 I32(doc, "KernelInterface").c_str()),
          Name(doc, "ObjectName"));
      Row(Printf("                   %-12s", I32(doc, "SecurityInformation").c_str()), Name(doc, "SecurityDescriptor"));
    } else if (kv::AsciiEqualNoCase(type, "Sync")) {
      std::string flags = "?";
      std::optional<bool> fs = Bool(doc, "FileSystemFlag"), nc = Bool(doc, "NoCatalogueFlag");
      const std::string bytes = U64(doc, "Bytes"), generation = U32(doc, "Generation");
      if (fs && nc && bytes != "?" && generation != "?")
        flags = Printf("%X", (*nc ? 8u : 0u) | (*fs ? 4u : 0u) | (bytes != "0" || generation != "0" ? 2u : 0u));
      std::printf("%5d%12s  sync record            0x%s    %4s     %s bytes\n", index, block.c_str(), flags.c_str(),
                  generation.c_str(), bytes.c_str());
    } else if (kv::AsciiEqualNoCase(type, "VolumeCatalogue")) {
      std::optional<bool> deleted = Bool(doc, "Deleted");
      std::printf("%5d%12s  volume catalogue%s\n", index, block.c_str(),
                  !deleted ? " ?" : *deleted ? " (deleted)" : "");
    } else {
      std::printf("Unknown record type %s\n", Escape(type).c_str());
    }
  }

 private:
  template <class... A>
  static std::string Printf(const char* format, A... args) {
    int n = std::snprintf(nullptr, 0, format, args...);
    std::string out(std::size_t(n > 0 ? n : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, format, args...);
    return out;
  }

  void Row(const std::string& head, const std::string& name) {
    const std::size_t used = Columns(head);
    std::string shown = name;
    if (m_width) shown = Fit(name, m_width > used ? m_width - used : 0);
    std::printf("%s%s\n", head.c_str(), shown.c_str());
  }

  void Warn(const char* member, const char* kind) {
    std::fprintf(stderr, "%s: record %d: member \"%s\" is missing or not %s; shown as ?\n", g_program, m_index, member,
                 kind);
  }

  std::string Text(const json& doc, const char* member) {
    auto it = doc.find(member);
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
    Warn(member, "a text");
    return "?";
  }
  std::string Name(const json& doc, const char* member) {
    auto it = doc.find(member);
    if (it != doc.end() && it->is_string()) return Escape(it->get<std::string>());
    Warn(member, "a text");
    return "?";
  }
  std::string Unsigned(const json& doc, const char* member, std::uint64_t max) {
    auto it = doc.find(member);
    if (it != doc.end()) {
      if (it->is_number_unsigned() && it->get<std::uint64_t>() <= max) return std::to_string(it->get<std::uint64_t>());
      if (it->is_number_float()) {
        double d = it->get<double>();
        if (d >= 0 && d <= double(max) && d == double(std::uint64_t(d))) return std::to_string(std::uint64_t(d));
      }
    }
    Warn(member, max == 0xFFFFFFFFu ? "a 32-bit unsigned number" : "a 64-bit unsigned number");
    return "?";
  }
  std::string U64(const json& doc, const char* member) { return Unsigned(doc, member, ~std::uint64_t(0)); }
  std::string U32(const json& doc, const char* member) { return Unsigned(doc, member, 0xFFFFFFFFu); }
  std::string I32(const json& doc, const char* member) {
    auto it = doc.find(member);
    if (it != doc.end() && it->is_number_integer()) {
      const std::int64_t v = it->is_number_unsigned() ? std::int64_t(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1ull << 40))
                                                      : it->get<std::int64_t>();
      if (v >= INT32_MIN && v <= UINT32_MAX) return std::to_string(v);
    }
    Warn(member, "a 32-bit number");
    return "?";
  }
  std::optional<bool> Bool(const json& doc, const char* member) {
    auto it = doc.find(member);
    if (it != doc.end() && it->is_boolean()) return it->get<bool>();
    Warn(member, "true or false");
    return std::nullopt;
  }
  // Local time as "YYYY-MM-DD HH:MM:SS"; "unknown" for a text that is not a time. The writers
  // store an unset time (FILETIME 0) as the first moment of 1601, which --json shows as stored:
  // here it is "-", never a date a person would take for the file's.
  bool Time(const json& doc, const char* member, std::string& shown) {
    auto it = doc.find(member);
    ULONGLONG fileTime = 0;
    if (it == doc.end() || !it->is_string() ||
        svc::ISOStringToFileTime(CString::FromUtf8(it->get<std::string>()), false, &fileTime).Failed()) {
      shown = "unknown";
      return false;
    }
    if (fileTime == 0) {
      shown = "-";
      return true;
    }
    // Seconds from 1970, negative before it: a time before 1970 is shown as it is.
    const std::time_t t = std::time_t(fileTime / 10000000ull) - std::time_t(11644473600ll);
    std::tm local{};
    if (!localtime_r(&t, &local)) {
      shown = Printf("0x%16.16llX", static_cast<unsigned long long>(fileTime));
      return false;
    }
    char text[32];
    shown = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) ? text : "";
    return true;
  }

  bool m_json;
  std::size_t m_width = 0;  // 0: not a terminal, whole names
  int m_index = 0;
};

bool Dump(CDocToolHost& host, const CString& volume, bool asJson, CFailure& failure) {
  if (!CreateRecordQuery(host, volume, failure)) return false;
  CPrinter printer(asJson);
  for (int index = 0;; ++index) {
    CString record;
    if (MemberFailed(host, host.GetQueryRecord(record), "GetQueryRecord", ReadingRecords(volume), failure)) return false;
    // The header once the store has answered: a store that cannot be read shows no table at all.
    if (index == 0) printer.Header();
    if (record.IsEmpty()) return true;
    json doc = json::parse(record.ToUtf8(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      failure = {CErrorNumber::OsError(__FILE__, __LINE__, ERROR_INVALID_DATA), ExitFailed,
                 "record " + std::to_string(index) + " is not a JSON object"};
      return false;
    }
    printer.Record(index, doc);
    std::fflush(stdout);
  }
}

bool Ask(const std::string& question) {
  std::fprintf(stderr, "%s: %s [y/N] ", g_program, question.c_str());
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

}  // namespace

int wmain(int argc, char16_t** argv) {
  std::setlocale(LC_ALL, "");
  // The program name: the last part of the path, up to its first full stop.
  CString path(argc > 0 ? argv[0] : u"DocTool");
  int slash = std::max(path.ReverseFind(u'/'), path.ReverseFind(u'\\'));
  CString name = path.Mid(slash + 1);
  if (int dot = name.Find(u'.'); dot > 0) name = name.Left(dot);
  static std::string programName;
  programName = name.IsEmpty() ? "DocTool" : name.ToUtf8();
  g_program = programName.c_str();

  bool asJson = false, yes = false;
  std::vector<CString> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = CString(argv[i]).ToUtf8();
    if (kv::IsHelpSwitch(a)) {
      Usage(stdout);
      return std::fflush(stdout) == 0 ? ExitDone : ExitFailed;
    }
    if (kv::IsVersionSwitch(a)) return kv::PrintVersion(g_program);
    if (a == "--json") asJson = true;
    else if (a == "--yes") yes = true;
    else if (a == "--") {
      for (++i; i < argc; ++i) args.emplace_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      std::fprintf(stderr, "%s: unknown option %s\n", g_program, a.c_str());
      Usage(stderr);
      return ExitUsage;
    } else {
      args.emplace_back(argv[i]);
    }
  }
  const bool dump = !args.empty() && args[0].CompareNoCase(CString(u"dump")) == 0;
  const bool remove = !args.empty() && args[0].CompareNoCase(CString(u"delete")) == 0;
  // A mistyped command is named first: twenty lines of help alone do not say what was wrong.
  if (!args.empty() && !dump && !remove)
    std::fprintf(stderr, "%s: unknown command \"%s\"\n", g_program, Escape(args[0].ToUtf8(), false).c_str());
  if ((!dump && !remove) || (dump && args.size() != 2) || (remove && args.size() != 3)) {
    Usage(stderr);
    return ExitUsage;
  }
  CString volume = args[1];
  volume.MakeUpper();
  if (!IsVolumeId(volume.ToUtf8())) {
    PrintError("\"" + Escape(args[1].ToUtf8(), false) + "\" is not a volume id (XXXXXXXX-XXXXXXXX-XXXXXXXX, hexadecimal)",
               ERROR_INVALID_PARAMETER);
    return ExitUsage;
  }
  // A query the tool cannot read is the administrator's to mend: say where, before connecting.
  std::string queryText;
  if (remove) {
    queryText = args[2].ToUtf8();
    cosmosdb::RecordQuery query;
    std::string error;
    if (!cosmosdb::RecordQuery::Parse(queryText, query, error)) {
      PrintError("the query is not understood " + error, ERROR_INVALID_PARAMETER);
      return ExitUsage;
    }
    if (!yes && !isatty(STDIN_FILENO)) {
      PrintError("delete asks for confirmation on a terminal; give --yes to delete without asking",
                 ERROR_INVALID_PARAMETER);
      return ExitUsage;
    }
  }

  // Reading the account would make an empty registry at a mistyped KORVANE_REGISTRY.
  if (!kv::RegistryExists()) {
    PrintError(kv::RegistryMissingText(), ERROR_FILE_NOT_FOUND);
    return ExitNoStore;
  }
  CDocToolHost host;
  CFailure failure;
  bool ok = ConnectAccount(host, volume.Left(8), failure) &&
            !MemberFailed(host, host.CallWithText(CString(u"SetVolumeId"), volume), "SetVolumeId",
                          "could not choose volume " + volume.ToUtf8(), failure);
  if (ok && dump) ok = Dump(host, volume, asJson, failure);
  if (ok && remove) {
    ULONGLONG count = 0;
    ok = !MemberFailed(host, host.CallForCount(CString(u"CountRecords"), args[2], count), "CountRecords",
                       "could not count the records the query selects", failure);
    if (ok && !yes) {
      if (!Ask("delete " + std::to_string(count) + " record(s) of volume " + volume.ToUtf8() + "?")) {
        std::fprintf(stderr, "%s: nothing deleted\n", g_program);
        return ExitFailed;
      }
    }
    ULONGLONG deleted = 0;
    if (ok)
      ok = !MemberFailed(host, host.CallForCount(CString(u"DeleteRecords"), args[2], deleted), "DeleteRecords",
                         "could not delete the records the query selects", failure);
    if (ok) std::fprintf(stderr, "%s: deleted %llu record(s)\n", g_program, static_cast<unsigned long long>(deleted));
  }
  if (ok) return ExitDone;
  std::string text = failure.text.empty() ? failure.status.Describe().ToUtf8() : failure.text;
  PrintError(Escape(text, false), failure.status.GetErrorCode());
  return failure.exit;
}

// The entry of the process: the arguments as wide texts.
int main(int argc, char** argv) {
  std::vector<std::u16string> wide;
  std::vector<char16_t*> pointers;
  wide.reserve(std::size_t(argc));
  for (int i = 0; i < argc; ++i) wide.push_back(CString(argv[i]).GetString());
  for (auto& w : wide) pointers.push_back(w.data());
  pointers.push_back(nullptr);
  return wmain(argc, pointers.data());
}
