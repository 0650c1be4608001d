// The kvreg command, run as the administrator runs it: the real binary on a real store file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Win/Registry.h"
#include "registry_fixture.h"

// Runs the real kvreg binary as a child process and judges it by its exit code, its captured
// standard output and standard error, and what the store holds afterwards. A test seeds keys
// through the fixture's Make and the Set helper, or writes .reg text with WriteFile, then passes
// an argument list to Kvreg and compares the Result. Both sides meet in the store file: the child
// finds it through KORVANE_REGISTRY, while this process reads it through the Registry API. The
// fixture's path_ is the default store, and a test that needs another one names it to Kvreg or
// switches this process with RegistrySetPath.
extern char** environ;

namespace {

using kvtest::Bytes;
using kvtest::RawValue;
using ::testing::HasSubstr;
using ::testing::Not;

struct Result {
  // Stays -1 when the child could not be started or was killed by a signal. No exit code is
  // negative, so a crash cannot pass for one of the expected failures 1, 2 or 3.
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class KvregTest : public kvtest::RegistryTest {
 protected:
  // Runs kvreg on the given store with the rest of this process's environment.
  Result Kvreg(const std::vector<std::string>& args, const std::string& store = "", bool readOnly = false) {
    // The inherited settings are dropped first, so that a store named in the tester's own shell
    // never reaches the child. The prefix also matches KORVANE_REGISTRY_READONLY, so read-only is
    // on only when the caller asks for it.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("KORVANE_REGISTRY", 0) != 0) env.emplace_back(*e);
    // An empty store argument means the fixture's own store, so this helper cannot run kvreg with
    // an empty KORVANE_REGISTRY.
    env.push_back("KORVANE_REGISTRY=" + (store.empty() ? path_ : store));
    if (readOnly) env.push_back("KORVANE_REGISTRY_READONLY=1");
    // These arrays only borrow characters: args and env must outlive the execve and must not
    // change once their pointers are taken.
    std::vector<char*> argv{const_cast<char*>(KVREG_PATH)}, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Pointers are taken only now that env has stopped growing. A later push_back could move the
    // strings and leave the earlier pointers dangling.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Each run truncates and reuses the same two files, so calls must follow one another; two at
    // once would mix their output.
    const std::string out = dir_ + "/kvreg.out", err = dir_ + "/kvreg.err";
    pid_t pid = fork();
    // All strings and arrays are built before the fork, so the child makes nothing but system
    // calls until execve. It leaves through _exit, which does not flush the copy of the test
    // program's buffers or run its exit handlers.
    if (pid == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // 120 tells a failed redirection and 121 a failed execve; both lie apart from the codes the
      // tests expect of kvreg.
      if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(120);
      execve(KVREG_PATH, argv.data(), envp.data());
      _exit(121);
    }
    Result r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }

  // Binary mode keeps \r\n and lone \r as given. The stream is a temporary that closes at the end
  // of the statement, so the text is in the file before kvreg starts.
  void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // Switches this process to the given store for the dump and then back to path_, not to whatever
  // was set before the call.
  std::string DumpStore(const std::string& store) {
    kv::RegistrySetPath(store);
    std::string dump = kvtest::DumpTree(HKEY_LOCAL_MACHINE);
    kv::RegistrySetPath(path_);
    return dump;
  }
};

// Gives the little-endian bytes the registry stores, low byte first: u"ab" becomes 61 00 62 00 and
// then 00 00. Without the terminator it is 4 bytes instead of 6. The view keeps embedded zeros
// when the caller gives it an explicit length.
std::vector<BYTE> Utf16(std::u16string_view s, bool terminated = true) {
  std::vector<BYTE> d;
  for (char16_t c : s) {
    d.push_back(BYTE(c & 0xFF));
    d.push_back(BYTE(c >> 8));
  }
  if (terminated) d.insert(d.end(), {0, 0});
  return d;
}

// A failed ASSERT leaves only this helper, not the calling test, which goes on with the value
// unset. The size passed on is in bytes, not characters.
void Set(HKEY h, const std::u16string& name, DWORD type, const std::vector<BYTE>& data) {
  ASSERT_EQ(RegSetValueExW(h, name.c_str(), 0, type, data.data(), DWORD(data.size())), ERROR_SUCCESS) << kvtest::U8(name);
}

// Counts line ends, so a last line without one is not counted. A result of 1 therefore also shows
// that the message ends its line.
int Lines(const std::string& s) { return int(std::count(s.begin(), s.end(), '\n')); }

TEST_F(KvregTest, ExportThenImportIntoAnEmptyStoreGivesTheSameRegistry) {
  HKEY s3 = Make(u"Software\\Korvane\\Tessaline\\S3");
  Set(s3, u"", REG_SZ, Utf16(u"default text"));
  // Quotes and backslashes must both be escaped in the text form. The last backslash is the hard
  // case: unescaped, it would swallow the closing quote.
  Set(s3, u"Endpoint", REG_SZ, Utf16(u"http://127.0.0.1:9000/p?x=\"q\"&y=\\\\share\\"));
  Set(s3, u"Quote\"And\\Back", REG_DWORD, Bytes({10, 0, 0, 0}));
  // U+1F600 lies outside the 16-bit range and takes two UTF-16 units, D83D DE00, so the trip
  // through the text must keep the pair together.
  Set(s3, u"Ünïcödé ключ Ω", REG_SZ, Utf16(u"значение \U0001F600"));
  Set(s3, u"Expand", REG_EXPAND_SZ, Utf16(u"%ProgramData%\\Korvane"));
  // The length is given because the literal holds zeros: 3 + 1 + 3 + 1 = 8 units. Utf16 adds one
  // more zero, which is the empty string that ends a REG_MULTI_SZ.
  Set(s3, u"Multi", REG_MULTI_SZ, Utf16(std::u16string(u"one\0two\0", 8)));
  Set(s3, u"Q", REG_QWORD, Bytes({0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  std::vector<BYTE> blob(200);
  for (int i = 0; i < 200; ++i) blob[i] = BYTE(i);
  Set(s3, u"Blob", REG_BINARY, blob);
  Set(s3, u"Empty", REG_BINARY, {});
  Set(s3, u"None", REG_NONE, Bytes({1, 2, 3}));
  // Four bytes with no terminator. An imported quoted string gets a terminator, so this value must
  // travel in a way that brings back 4 bytes and not 6.
  Set(s3, u"Bare", REG_SZ, Utf16(u"ab", false));
  // The .reg format goes line by line, so a line break inside the data must not split the entry.
  Set(s3, u"Lines", REG_SZ, Utf16(u"a\r\nb"));
  // An empty string with its terminator is 2 bytes, while the next value has none at all; the copy
  // must keep the two apart.
  Set(s3, u"EmptySz", REG_SZ, Utf16(u""));
  Set(s3, u"NoBytesSz", REG_SZ, {});
  // A type number that has no name here must survive with its bytes.
  Set(s3, u"Odd", 0x1234, Bytes({1, 2}));
  Make(u"Software\\Korvane\\Empty");
  // The key name holds a closing bracket, quotes and a semicolon, so a reader that ends the key at
  // the first ] or cuts at ; would lose part of it. The value's name is itself the = sign that
  // separates names from data.
  Set(Make(u"Software\\Weird]Name [x] 'q' \"dq\" ; not a comment"), u"=", REG_SZ, Utf16(u"[x]"));
  Set(HKEY_LOCAL_MACHINE, u"RootValue", REG_DWORD, Bytes({1, 0, 0, 0}));

  const std::string file = dir_ + "/all.reg";
  // An empty KEY stands for the root, which leaves room for the FILE argument after it.
  Result r = Kvreg({"export", "", file});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds every secret of the store
  const std::string text = Slurp(file);
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
  // The bytes 0A 00 00 00 are the number 10, written as eight lower-case hex digits. The name
  // shows both escapes at once.
  EXPECT_THAT(text, HasSubstr("\"Quote\\\"And\\\\Back\"=dword:0000000a\n"));
  EXPECT_THAT(text, HasSubstr("@=\"default text\"\n"));

  const std::string copy = dir_ + "/copy.db";
  r = Kvreg({"import", file}, copy);
  ASSERT_EQ(r.status, 0) << r.err;
  // The stores are compared twice: first through the Registry API, then by exporting the copy
  // again. The second needs identical text, so the order of keys and values has to survive the
  // import too.
  const std::string original = DumpStore(path_);
  EXPECT_EQ(DumpStore(copy), original);
  // Guards the comparison above, which would also hold if both dumps left out a key without
  // values.
  EXPECT_THAT(original, HasSubstr("[Software\\Korvane\\Empty]"));
  r = Kvreg({"export"}, copy);
  EXPECT_EQ(r.out, text);

  // A subtree named in any case exports under the names as stored.
  const std::string part = dir_ + "/part.reg";
  ASSERT_EQ(Kvreg({"export", "hklm\\SOFTWARE\\korvane\\tessaline\\s3", part}).status, 0);
  EXPECT_EQ(Slurp(part).rfind("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Korvane\\Tessaline\\S3]\n", 0), 0u);
  const std::string partStore = dir_ + "/part.db";
  ASSERT_EQ(Kvreg({"import", part}, partStore).status, 0);
  // From here HKEY_LOCAL_MACHINE means the partial store, while s3 stays on the store it was
  // opened on. That lets the two dumps below be compared side by side.
  kv::RegistrySetPath(partStore);
  HKEY imported = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Tessaline\\S3", 0, KEY_READ, &imported), ERROR_SUCCESS);
  EXPECT_EQ(kvtest::DumpTree(imported), kvtest::DumpTree(s3));
  RegCloseKey(imported);
  EXPECT_THAT(kvtest::SubkeyNames(HKEY_LOCAL_MACHINE), ::testing::ElementsAre(u"Software"));
}

// The file is written by hand from the .reg format; the bytes expected are Windows' own.
TEST_F(KvregTest, ImportsHandWrittenRegText) {
  // The subkey makes sure that the [-...] line in the file removes a whole tree and not just a
  // childless key.
  Make(u"Software\\Hand\\Doomed\\Deep");
  const std::string file = dir_ + "/hand.reg";
  // The text starts with a UTF-8 byte order mark and ends its lines with \r\n, both of which the
  // import must accept. The hex data of "Raw" runs over two lines, joined by the trailing
  // backslash, with the indent skipped. "Gone" is set and then removed, so entries have to take
  // effect in file order.
  WriteFile(file,
            "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
            "\r\n"
            "; comments and blank lines are skipped\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Hand]\r\n"
            "@=\"default\"\r\n"
            "\"Text\"=\"say \\\"hi\\\" C:\\\\dir\"\r\n"
            "\"Count\"=dword:0000000a\r\n"
            "\"Big\"=hex(b):08,07,06,05,04,03,02,01\r\n"
            "\"Path\"=hex(2):25,00,58,00,25,00,00,00\r\n"
            "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
            "\"Raw\"=hex:de,ad,\\\r\n"
            "  be,ef\r\n"
            "\"Gone\"=\"x\"\r\n"
            "\"Gone\"=-\r\n"
            "\r\n"
            "[HKLM\\Software\\Hand\\Kept]\r\n"
            "\r\n"
            "[-HKEY_LOCAL_MACHINE\\Software\\Hand\\Doomed]\r\n");
  Result r = Kvreg({"import", file});
  ASSERT_EQ(r.status, 0) << r.err;

  HKEY h = Open(u"Software\\Hand", KEY_READ);
  struct Expect {
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> bytes;
  };
  // The rows stand in the order of the file, because their names also serve as the expected value
  // order below. hex(2), hex(7) and hex(b) give the types REG_EXPAND_SZ, REG_MULTI_SZ and
  // REG_QWORD, and their bytes are taken as written, with no terminator added.
  const Expect table[] = {
      {u"", REG_SZ, Bytes({'d', 0, 'e', 0, 'f', 0, 'a', 0, 'u', 0, 'l', 0, 't', 0, 0, 0})},
      {u"Text", REG_SZ, Utf16(u"say \"hi\" C:\\dir")},
      {u"Count", REG_DWORD, Bytes({0x0A, 0, 0, 0})},
      {u"Big", REG_QWORD, Bytes({8, 7, 6, 5, 4, 3, 2, 1})},
      {u"Path", REG_EXPAND_SZ, Bytes({'%', 0, 'X', 0, '%', 0, 0, 0})},
      {u"List", REG_MULTI_SZ, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0})},
      {u"Raw", REG_BINARY, Bytes({0xDE, 0xAD, 0xBE, 0xEF})},
  };
  std::vector<std::u16string> names;
  for (const auto& e : table) {
    SCOPED_TRACE(kvtest::U8(e.name));
    DWORD type = 0;
    EXPECT_EQ(RawValue(h, e.name, &type), e.bytes);
    EXPECT_EQ(type, e.type);
    names.push_back(e.name);
  }
  EXPECT_EQ(kvtest::ValueNames(h), names);  // file order, and "Gone" gone
  // Kept has a header and no values, yet the header alone must create it. Doomed must be gone
  // together with Deep.
  EXPECT_EQ(kvtest::SubkeyNames(h), std::vector<std::u16string>{u"Kept"});
}

TEST_F(KvregTest, CommandsExitCodesAndMessages) {
  const std::string key = "HKEY_LOCAL_MACHINE\\Software\\Cli";
  struct SetGet {
    std::vector<std::string> set;
    std::string printed;
  };
  // Each row holds the name, type and data as typed, then what get prints. Numbers may be decimal
  // or 0x hex and come back in decimal, with the largest DWORD and QWORD as limits. %HOME% must
  // come back unexpanded, and binary digits may be split by spaces, commas or colons.
  const SetGet cases[] = {
      {{"Text", "REG_SZ", "héllo wörld"}, "héllo wörld\n"},
      {{"Path", "REG_EXPAND_SZ", "%HOME%/x"}, "%HOME%/x\n"},
      {{"Dec", "REG_DWORD", "4294967295"}, "4294967295\n"},
      {{"Hex", "REG_DWORD", "0x10"}, "16\n"},
      {{"Q", "REG_QWORD", "0xFFFFFFFFFFFFFFFF"}, "18446744073709551615\n"},
      {{"Bin", "REG_BINARY", "de ad,be:ef"}, "deadbeef\n"},
      {{"List", "REG_MULTI_SZ", "one", "two words", "three"}, "one\ntwo words\nthree\n"},
      {{"", "REG_SZ", "default"}, "default\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set[0] + " " + c.set[1]);
    std::vector<std::string> args{"set", key};
    args.insert(args.end(), c.set.begin(), c.set.end());
    Result r = Kvreg(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Reads back through the short root name and in lower case, so each row also checks that both
    // spellings reach the key set above.
    r = Kvreg({"get", "HKLM\\software\\cli", c.set[0]});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.printed);
  }
  // 4 + 10 + 6 = 20 units with the zero after each string, and Utf16 adds the one that closes the
  // list.
  EXPECT_EQ(RawValue(Open(u"Software\\Cli", KEY_READ), u"List"), Utf16(std::u16string(u"one\0two words\0three\0", 20)));
  Result r = Kvreg({"get", "Software\\Cli"});
  EXPECT_EQ(r.status, 0);
  // Without a name, get prints the key's values in .reg form, so the 16 from the table above
  // appears here as 00000010.
  EXPECT_THAT(r.out, HasSubstr("\"Hex\"=dword:00000010\n"));

  // Failures: one line on standard error, 3 for what is not there, 2 for a command line not
  // understood, 1 for the rest.
  struct Failing {
    std::vector<std::string> args;
    int status;
    std::string says;
    bool readOnly = false;
  };
  // 4294967296 is one more than a DWORD holds and must be refused, not wrapped to 0. Several rows
  // carry secret-looking data, so that the loop can check that no message repeats it. None of
  // these commands may change the store, since the steps after the loop still use what was set
  // above.
  const Failing failing[] = {
      {{"get", key, "Missing"}, 3, "not found"},
      {{"get", "Software\\NoSuchKey", "x"}, 3, "not found"},
      {{"delete", key, "Missing"}, 3, "not found"},
      {{"delete", "Software\\NoSuchKey"}, 3, "not found"},
      {{"set", key, "Pin", "REG_DWORD", "hunter2-secret"}, 2, "REG_DWORD"},
      {{"set", key, "Pin", "REG_BINARY", "secretzz"}, 2, "REG_BINARY"},
      {{"set", key, "Pin", "REG_DWORD", "4294967296"}, 2, "REG_DWORD"},
      {{"set", key, "Pin", "REG_WORD", "1"}, 2, "unknown type REG_WORD"},
      {{"get"}, 2, "get takes KEY [NAME]"},
      {{"set", key, "Pin", "REG_SZ", "secret-text"}, 1, "access denied", true},
      {{"set", "HKEY_CURRENT_USER\\Software", "x", "REG_SZ", "y"}, 1, "HKEY_LOCAL_MACHINE"},
      {{"set", "Software\\\\Twice", "x", "REG_SZ", "y"}, 1, "invalid"},
      {{"delete", "HKLM"}, 1, "HKEY_LOCAL_MACHINE"},
      {{"frobnicate"}, 2, "unknown command"},
      // A lone argument is a key, also one that reads as a file: told with the form that backs up.
      {{"export", dir_ + "/reg.export"}, 3, "not found (export takes [KEY] [FILE]: one argument is a key; the whole "
                                            "registry into a file is kvreg export HKLM FILE)"},
  };
  for (const auto& f : failing) {
    SCOPED_TRACE(f.args[0] + " " + (f.args.size() > 2 ? f.args[2] : ""));
    r = Kvreg(f.args, "", f.readOnly);
    EXPECT_EQ(r.status, f.status);
    EXPECT_THAT(r.err, HasSubstr(f.says));
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    // A message may name the type or the key but not the data, which could be a password and would
    // end up in terminals and logs.
    EXPECT_THAT(r.err, Not(HasSubstr("secret")));
    EXPECT_THAT(r.err, Not(HasSubstr("hunter2")));
  }

  ASSERT_EQ(Kvreg({"delete", key, "Text"}).status, 0);
  EXPECT_EQ(Kvreg({"get", key, "Text"}).status, 3);
  // With subkeys below it, the key can only go if delete without a name removes the whole tree.
  Make(u"Software\\Cli\\Sub\\Deeper");
  ASSERT_EQ(Kvreg({"delete", "HKLM\\Software\\Cli"}).status, 0);
  HKEY out = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Cli", 0, KEY_READ, &out), LONG(ERROR_FILE_NOT_FOUND));
}

// An export holds every secret of the store: whatever is at the target name beforehand, the
// result is a new file of the owner's alone, and nothing a link there points to is written.
TEST_F(KvregTest, ExportReplacesWhatIsAtTheTargetName) {
  Set(Make(u"Software\\Korvane"), u"Password", REG_SZ, Utf16(u"s3cr3t"));
  const std::string target = dir_ + "/out.reg", elsewhere = dir_ + "/elsewhere.txt";
  struct Case {
    const char* what;
    bool existing;      // a file of mode 0644 at the target name
    bool link;          // a symlink at the target name, to `elsewhere`
    bool linkDangling;  // ... which does not exist
  } cases[] = {
      {"new file", false, false, false},
      {"existing 0644 file", true, false, false},
      {"symlink to a file", false, true, false},
      {"symlink to nothing", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left. Nothing may be there, so the result is ignored; unlink
    // takes away a symlink itself and not what it points to.
    unlink(target.c_str());
    unlink(elsewhere.c_str());
    if (c.existing) {
      WriteFile(target, "old\n");
      // Set explicitly, because the mode the file is created with depends on the umask.
      ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    }
    if (c.link) {
      if (!c.linkDangling) {
        WriteFile(elsewhere, "precious\n");
        ASSERT_EQ(chmod(elsewhere.c_str(), 0644), 0);
      }
      ASSERT_EQ(symlink(elsewhere.c_str(), target.c_str()), 0);
    }

    Result r = Kvreg({"export", "", target});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    // lstat does not follow links. With stat, a symlink left in place would pass as the regular
    // file behind it.
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_THAT(Slurp(target), HasSubstr("\"Password\"=\"s3cr3t\""));
    if (c.link && !c.linkDangling) {
      EXPECT_EQ(Slurp(elsewhere), "precious\n");
      // The mode is checked as well as the text, because tightening the rights through the link
      // would leave the text alone and still change the other file.
      ASSERT_EQ(stat(elsewhere.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    if (c.linkDangling) {
      // Writing through a dangling link would create the file it names, so that file must still be
      // missing.
      EXPECT_NE(access(elsewhere.c_str(), F_OK), 0);
    }
  }
  // A target the new file cannot replace (a folder) fails the export and leaves it as it was.
  const std::string folder = dir_ + "/folder.reg";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // The file inside shows afterwards whether the folder was emptied or replaced.
  WriteFile(folder + "/kept", "kept\n");
  Result r = Kvreg({"export", "", folder});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("cannot write"));
  EXPECT_EQ(Slurp(folder + "/kept"), "kept\n");

  // No temporary file is left behind, after success or failure.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("kvreg-export")));
  }
}

// Export refuses a name with a line break (it could not be written back), so such a name is
// refused where it would enter the store; one stored would block the export of its whole tree.
TEST_F(KvregTest, NamesExportCannotWriteBackAreRefusedOnTheWayIn) {
  const std::vector<std::string> refused[] = {
      {"set", "Software\\Bad\nKey", "x", "REG_SZ", "y"},
      {"set", "Software\\Bad\rKey", "x", "REG_SZ", "y"},
      {"set", "Software\\Good", "line\nbreak", "REG_SZ", "y"},
      {"set", "Software\\Good", "carriage\rreturn", "REG_DWORD", "1"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args[1] + " " + args[2]);
    Result r = Kvreg(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("line break"));
    // The name in the second and fourth refusals, or the key in the first, must not be echoed with
    // a raw line break: a \n would make the count 2.
    EXPECT_EQ(Lines(r.err), 1) << r.err;
  }
  HKEY out = nullptr;
  // Not even Software exists, so the name is checked before any key is made. That includes the
  // rows where the key is fine and only the value name is bad.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &out), LONG(ERROR_FILE_NOT_FOUND));

  // A lone carriage return survives the line split of an import: refused there too.
  const std::string file = dir_ + "/cr.reg";
  // The first body has the carriage return in a key name, the second in a value name. Followed by
  // \n it would count as part of the line end; alone it stays in the name.
  for (const std::string body : {"[HKLM\\Software\\Bad\rKey]\n", "[HKLM\\Software\\Good]\n\"a\rb\"=\"y\"\n"}) {
    WriteFile(file, "Windows Registry Editor Version 5.00\n" + body);
    Result r = Kvreg({"import", file});
    EXPECT_EQ(r.status, 1) << body;
    EXPECT_THAT(r.err, HasSubstr("line break")) << body;
  }
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &out), LONG(ERROR_FILE_NOT_FOUND));

  // The counterpart to the refusals: an ordinary name goes into the same key, and the whole store
  // still exports.
  ASSERT_EQ(Kvreg({"set", "Software\\Good", "plain", "REG_SZ", "y"}).status, 0);
  EXPECT_EQ(Kvreg({"export"}).status, 0);
}

TEST_F(KvregTest, ImportChecksTheWholeFileBeforeWriting) {
  const std::string file = dir_ + "/bad.reg";
  WriteFile(file,
            "Windows Registry Editor Version 5.00\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Partial]\n"
            "\"First\"=dword:00000001\n"
            "\"Second\"=hex:0g\n");
  Result r = Kvreg({"import", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("line 4"));
  EXPECT_EQ(Lines(r.err), 1);
  HKEY out = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Partial", 0, KEY_READ, &out), LONG(ERROR_FILE_NOT_FOUND));

  // Each text has a single fault, paired with a word its message must contain. The dword has nine
  // digits where eight are the limit, and the hex data ends in a backslash with no line after it.
  const std::pair<std::string, std::string> broken[] = {
      {"REGEDIT4\n", "REGEDIT4"},
      {"Windows Registry Editor Version 5.00\n\"x\"=\"y\"\n", "outside a key"},
      {"Windows Registry Editor Version 5.00\n[HKLM\\A]\n\"x\"=\"unterminated\n", "quote"},
      {"Windows Registry Editor Version 5.00\n[HKLM\\A]\n\"x\"=dword:123456789\n", "dword"},
      {"Windows Registry Editor Version 5.00\n[HKLM\\A]\n\"x\"=hex:01,\\\n", "ends inside"},
      {"Windows Registry Editor Version 5.00\n[HKLM\\A\n", "]"},
  };
  for (const auto& [text, says] : broken) {
    WriteFile(file, text);
    r = Kvreg({"import", file});
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_THAT(r.err, HasSubstr(says)) << text;
  }
}

}  // namespace

namespace {

// A mistyped KORVANE_REGISTRY: what reads or deletes refuses the store that is not there and
// leaves nothing behind; what writes makes it and says so, once.
TEST_F(KvregTest, AStoreThatIsNotThereIsMadeOnlyByWhatWrites) {
  // Neither the folder nor the file exists, so a command that prepares the path before checking
  // would give itself away by leaving the folder.
  const std::string folder = dir_ + "/typo";
  const std::string store = folder + "/registry.db";
  const std::string file = dir_ + "/in.reg";
  WriteFile(file, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\In]\n\"A\"=\"b\"\n");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"get", "Software\\Cli", "x"}, {"get", "Software\\Cli"}, {"export"}, {"delete", "Software\\Cli"}}) {
    SCOPED_TRACE(args[0]);
    const Result r = Kvreg(args, store);
    // The code is 1 and not the 3 of a missing key, so a script can tell a wrong store from a
    // value that is not set.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kvreg: the registry " + store +
                         " does not exist (is KORVANE_REGISTRY right? set, import and protect make it)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(folder));
  }
  struct Writing {
    std::vector<std::string> args;
  } writing[] = {{{"set", "Software\\Cli", "x", "REG_SZ", "y"}}, {{"import", file}}};
  for (const Writing& w : writing) {
    SCOPED_TRACE(w.args[0]);
    // Each command starts without a store; otherwise the second would find the one the first had
    // made and print nothing.
    std::filesystem::remove_all(folder);
    Result r = Kvreg(w.args, store);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "kvreg: made the registry " + store + "\n");
    EXPECT_TRUE(std::filesystem::exists(store));
    // The same command again, now on an existing store, must stay silent.
    r = Kvreg(w.args, store);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

// kvreg closes the store when it ends, so that its write-ahead log is folded into the file: a
// plain copy of the file alone, without the log beside it, is the whole registry.
TEST_F(KvregTest, ACopyOfTheStoreFileAloneHoldsWhatKvregWrote) {
  const std::string store = dir_ + "/own/registry.db", copy = dir_ + "/copy.db";
  Result r = Kvreg({"set", "Software\\Copy", "Name", "REG_SZ", "kept"}, store);
  ASSERT_EQ(r.status, 0) << r.err;
  // The store is not opened between the end of kvreg and this copy. Opening it here could fold in
  // a log that kvreg had left behind and so hide the fault this looks for.
  std::filesystem::copy_file(store, copy);
  r = Kvreg({"get", "Software\\Copy", "Name"}, copy);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "kept\n");
}

}  // namespace
