// kvhost's command line before any endpoint is reached: usage errors exit with 2 and one line on
// stderr that points to the help, help exits with 0 and the usage on stdout, a host that cannot start says why, a
// registry or host that is not there is refused rather than made, and kvhost serve runs as
// systemd runs it, from the unit kvhost install-service writes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "kvhost_fixture.h"

namespace {

using namespace hosttest;

class KvhostCli : public KvhostTest {};

// A usage error is one line: what was wrong and where the help is, for the command when one was
// named; the whole usage would bury the cause.
TEST_F(KvhostCli, WrongArgumentsExitWith2AndOneLineThatPointsToTheHelp) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
    const char* help;  // the command whose help it points to; "" for kvhost's own
  } cases[] = {
      {{}, "no command given", ""},
      {{"frobnicate"}, "unknown command 'frobnicate'", ""},
      {{"--colour", "volumes"}, "unknown option '--colour'", ""},
      {{"--data"}, "option --data needs a value", ""},
      {{"--progress", "sometimes", "volumes"}, "--progress is auto, bar, lines or none, not 'sometimes'", ""},
      {{"volumes", "--progress", "sometimes"}, "--progress is auto, bar, lines or none, not 'sometimes'", ""},
      {{"--system-id", "xyz", "volumes"}, "--system-id is eight hex digits, not all zero, not 'xyz'", ""},
      {{"--system-id=00000000", "recognise"}, "--system-id is eight hex digits, not all zero, not '00000000'", ""},
      {{"archive", "v1"}, "archive takes VOLUME FOLDER", "archive"},
      {{"archive", "--bogus", "v1", "dir"}, "unknown option '--bogus' for archive", "archive"},
      {{"restore", "v1", "out", "extra"}, "unexpected argument 'extra'", "restore"},
      {{"catalogue"}, "catalogue takes VOLUME", "catalogue"},
      {{"create-volume", "v1"}, "create-volume needs --type TYPE", "create-volume"},
      {{"create-volume", "v1", "--type", "Core S3", "--write-strategy", "3"}, "--write-strategy is 1 or 2",
       "create-volume"},
      {{"create-volume", "v1", "--type", "Core S3", "--block-size", "big"},
       "option --block-size needs a number, not 'big'", "create-volume"},
      {{"media", "--endpoint"}, "option --endpoint needs a value", "media"},
      {{"volumes", "--all"}, "unknown option '--all' for volumes", "volumes"},
      {{"help", "frobnicate"}, "unknown command 'frobnicate'", ""},
      {{"rename", "v1", "a.txt"}, "rename takes VOLUME PATH NEWPATH", "rename"},
      {{"mvdir", "v1", "a", "b", "c"}, "unexpected argument 'c'", "mvdir"},
      {{"security", "v1", "a.txt"}, "security takes VOLUME PATH SDDL", "security"},
      {{"security", "v1", "a.txt", "O:BA", "--recursive"}, "unknown option '--recursive' for security", "security"},
      {{"property", "v1", "a.txt", "--set"}, "option --set needs a value", "property"},
      {{"property", "v1", "a.txt", "--priority", "high"}, "--priority goes with --set", "property"},
      {{"media", "--account", "a", "--endpoint", "a"}, "--account and --endpoint name the same thing: give one",
       "media"},
      {{"recognise", "--container", "c", "--bucket", "c"}, "--container and --bucket name the same thing: give one",
       "recognise"},
      {{"recognise", "extra"}, "unexpected argument 'extra'", "recognise"},
      {{"sync"}, "sync takes VOLUME", "sync"},
      {{"secret", "set"}, "secret takes set|delete NAME", "secret"},
      {{"secret", "show", "n"}, "secret takes set or delete, not 'show'", "secret"},
      {{"unique", "GetBlockSize"}, "unique needs --endpoint SERIAL", "unique"},
      {{"unique", "--endpoint", "e"}, "unique takes CALL...", "unique"},
      {{"unique", "--endpoint", "e", "Format"}, "unknown call 'Format'", "unique"},
      {{"unique", "--endpoint", "e", "drive@x"}, "unknown call 'drive@x'", "unique"},
      {{"unique", "--endpoint", "e", "GetBlockSize:noremaining"},
       "unknown modifier ':noremaining' in 'GetBlockSize:noremaining'", "unique"},
      {{"unique", "--endpoint", "e", "GetBlockSize=1"}, "'GetBlockSize' takes no argument", "unique"},
      {{"unique", "--endpoint", "e", "SetTextLabel"}, "SetTextLabel needs =LABEL (=\"\" for an empty one)", "unique"},
      {{"unique", "--endpoint", "e", "DeleteMedium=bucket"}, "DeleteMedium takes =SERIAL/NAME, not 'bucket'",
       "unique"},
      {{"trace"}, "trace takes FILE...", "trace"},
      {{"trace", "--since", "x.KVT"}, "unknown option '--since' for trace", "trace"},
      {{"trace", "x.KVT", "--messages"}, "option --messages needs a value", "trace"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {KVHOST_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Result r = Run(argv);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(r.exit, 2) << r.err;
    const std::string help = *c.help ? std::string(" ") + c.help : "";
    EXPECT_EQ(r.err, std::string("kvhost: ") + c.message + "; see kvhost help" + help + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// An argument kvhost refuses for what it is, whatever the volumes hold, is refused as a line it
// cannot parse is: exit status 2, one line in the words of the host's refusal with where the help
// is, and nothing reached or made (no host in the data folder).
TEST_F(KvhostCli, ArgumentsRefusedForTheirFormExitWith2) {
  MakeRegistry();
  const std::string invalid = " failed: 0xC000000D An invalid parameter was passed to a service or function: ";
  const std::string notAPath = "\" is not a path inside the volume: names separated by '/', none of them empty, . or "
                               ".., and no '\\' or control character";
  struct Case {
    std::vector<std::string> args;
    std::string line;  // without "kvhost: " and the help's pointer
    const char* help;
  } cases[] = {
      {{"create-volume", "a/b", "--type", "Core S3"},
       "create-volume \"a/b\"" + invalid +
           "volume name \"a/b\" (1 to 63 characters, not . or .., no '/', '\\' or control characters)",
       "create-volume"},
      {{"create-volume", "v1", "--type", "Core S3", "--block-size", "1000"},
       "create-volume \"v1\"" + invalid + "block size 1000 (5242880 bytes at least)", "create-volume"},
      {{"restore", "v1", "out", "--prefix", "../bash"},
       "restore from volume \"v1\"" + invalid + "path \"../bash" + notAPath, "restore"},
      {{"rename", "v1", "a.txt", "d/../b.txt"}, "rename of \"a.txt\" in \"v1\"" + invalid + "path \"d/../b.txt" + notAPath,
       "rename"},
      {{"mkdir", "v1", "d//e"}, "mkdir of \"d//e\" in \"v1\"" + invalid + "path \"d//e" + notAPath, "mkdir"},
      {{"mvdir", "v1", "d", "d/e"},
       "mvdir of \"d\" in \"v1\"" + invalid + "d/e is under d: a directory cannot move into itself; volume v1", "mvdir"},
      {{"security", "v1", "a.txt", "everyone"},
       "security of \"a.txt\" in \"v1\"" + invalid + "SDDL \"everyone\" (no O:, G:, D: or S: part)", "security"},
      {{"property", "v1", "a.txt", "--set", "hot", "--priority", "soon"},
       "property of \"a.txt\" in \"v1\"" + invalid + "rehydration priority \"soon\" (standard or high)", "property"},
      // The value comes on standard input, which is empty here.
      {{"secret", "set", "n"}, "secret set \"n\"" + invalid + "a secret is not empty", "secret"},
      {{"--data", "", "volumes"}, "option --data needs a folder, not ''", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const Result r = Kvhost(c.args);
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_EQ(r.err, "kvhost: " + c.line + "; see kvhost help" + (*c.help ? std::string(" ") + c.help : "") + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(data + "/host.id"));
  }
}

// The help says what is built: the bits a restore gives a file, and what each exit status means.
TEST_F(KvhostCli, HelpSaysTheBitsARestoreGivesAndTheExitStatuses) {
  auto help = [&](std::vector<std::string> args) {
    args.insert(args.begin(), KVHOST_BINARY);
    std::string text = Run(args).out;
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (text.find("  ") != std::string::npos) text.replace(text.find("  "), 2, " ");
    return text;
  };
  const std::string restore = help({"help", "restore"});
  for (const char* says : {"Run as root, a restore gives exactly the bits archived; run as another user, those bits "
                           "less its umask.",
                           "A file archived without bits gets rw-r--r-- (a folder rwxr-xr-x) under the same rule: as "
                           "root, whatever the umask."})
    EXPECT_NE(restore.find(says), std::string::npos) << says << "\n" << restore;
  EXPECT_EQ(restore.find("0666"), std::string::npos) << restore;
  const std::string usage = help({"--help"});
  for (const char* says : {"1 a failure of the work", "2 a command line or argument refused",
                           "-q, --quiet no progress, no notes and no skipped files named (the summary counts them)"})
    EXPECT_NE(usage.find(says), std::string::npos) << says << "\n" << usage;
}

// The global options are taken after the command as well as before it, among the command's own.
TEST_F(KvhostCli, GlobalOptionsAreTakenAfterTheCommandToo) {
  MakeRegistry();
  const std::string elsewhere = folder + "/elsewhere";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"archive", "v1", folder, "-q", "--data", elsewhere},
           {"archive", "--data=" + elsewhere, "v1", folder, "--quiet"},
           {"catalogue", "--progress", "none", "v1", "--data", elsewhere, "--plugins", KVHOST_PLUGINS}}) {
    SCOPED_TRACE(args[1]);
    std::vector<std::string> argv = {KVHOST_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const Result r = Run(argv);
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("kvhost: there is no host in " + elsewhere + ": it holds no host.id"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The system id given after the command names the host it makes.
  const Result r = Kvhost({"recognise", "--system-id", "0badcafe", "-q"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadAll(data + "/host.id"), "0BADCAFE\n");
}

TEST_F(KvhostCli, EveryCommandHasHelp) {
  for (const char* command : {"endpoints", "media", "volumes", "create-volume", "archive", "restore", "catalogue", "sync",
                              "recognise", "rebuild", "forget", "rename", "delete", "mkdir", "rmdir", "mvdir", "security",
                              "property", "share", "records", "unique", "trace"}) {
    SCOPED_TRACE(command);
    for (const auto& args : {std::vector<std::string>{command, "--help"}, std::vector<std::string>{"help", command}}) {
      const Result r = Run({KVHOST_BINARY, args[0], args[1]});
      EXPECT_EQ(r.exit, 0) << r.err;
      EXPECT_EQ(r.out.rfind(std::string("Usage: kvhost ") + command, 0), 0u) << r.out;
    }
  }
  const Result r = Run({KVHOST_BINARY, "--help"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_NE(r.out.find("create-volume"), std::string::npos);
}

// kvhost trace reads files only: no data folder, plug-in or registry is made or asked for. A file
// that is no trace is told with the byte where reading stopped, as a damaged one is.
TEST_F(KvhostCli, TraceSaysWhyAFileCannotBeRead) {
  WriteFile("text.KVT", "hello world\n");
  WriteFile("latin1.KVT", "\x01\x04Ma\xE9n");
  // Text whose first bytes happen to read as a header of texts, which a reader that went on
  // would take the next kilobytes of for blocks of lines.
  std::string notes;
  for (int i = 0; i < 80; ++i) notes += "# a note of the settings file, line " + std::to_string(i) + "\n";
  WriteFile("notes.KVT", notes);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"trace", folder + "/missing.KVT"},
       "kvhost: trace of \"" + folder + "/missing.KVT\" failed: it cannot be read: No such file or directory\n"},
      {{"trace", folder}, "kvhost: trace of \"" + folder + "\" failed: it cannot be read: Is a directory\n"},
      {{"trace", "--messages", folder + "/none.msg", folder + "/missing.KVT"},
       "kvhost: trace failed: the message catalogue \"" + folder +
           "/none.msg\" cannot be read: The system cannot find the file specified.\n"},
      {{"trace", folder + "/text.KVT"}, "kvhost: trace of \"" + folder +
                                            "/text.KVT\" failed: it is not a trace file: its header ends inside text "
                                            "1 of 104 (reading stopped at byte 0 of 12)\n"},
      {{"trace", folder + "/latin1.KVT"}, "kvhost: trace of \"" + folder +
                                              "/latin1.KVT\" failed: it is not a trace file: text 1 of its header is "
                                              "not UTF-8 text (reading stopped at byte 0 of 6)\n"},
      {{"trace", folder + "/notes.KVT"}, "kvhost: trace of \"" + folder +
                                             "/notes.KVT\" failed: it is not a trace file: its header names no "
                                             "service (reading stopped at byte 0 of " +
                                             std::to_string(notes.size()) + ")\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {KVHOST_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Result r = Run(argv);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/registry.db"));
}

// The registry examples of the README import as they are written, and kvhost finds the stores
// they describe (offline here: nothing of the examples' own listens on their ports, or it may).
TEST_F(KvhostCli, TheReadmesRegistryExamplesDescribeStoresKvhostFinds) {
  const std::string readme = ReadAll(KV_README);
  ASSERT_FALSE(readme.empty());
  // The examples stand in fenced blocks without an indent, as a person copies them from a
  // terminal: the here-document's end must stand at the start of its line.
  // A here-document whose word is not quoted takes the shell's $HOME: the user's own folder.
  const std::string open = "kvreg import - <<", close = "\nEOF\n";
  std::size_t examples = 0;
  for (std::size_t at = readme.find(open); at != std::string::npos; at = readme.find(open, at + 1)) {
    const bool quoted = readme.compare(at + open.size(), 6, "'EOF'\n") == 0;
    ASSERT_TRUE(quoted || readme.compare(at + open.size(), 4, "EOF\n") == 0) << readme.substr(at, 40);
    const std::size_t from = readme.find('\n', at) + 1, to = readme.find(close, from);
    ASSERT_NE(to, std::string::npos);
    std::string text = readme.substr(from, to - from) + "\n";
    for (std::size_t home; !quoted && (home = text.find("$HOME")) != std::string::npos;) text.replace(home, 5, folder);
    ASSERT_EQ(text.find("```"), std::string::npos) << "an example's here-document runs past its block";
    // The Azure example seals its key with `kvreg protect` after the import; a plain value in
    // the import stands for it here, as the README says it may.
    if (text.find("\\Storage Accounts\\DEMO-AZ-1]") != std::string::npos)
      text += "\"AccountKey\"=\"" + std::string(86, 'A') + "==\"\n";  // 64 bytes
    SCOPED_TRACE(text);
    WriteFile("example.reg", text);
    const Result r = Run({KVREG_BINARY, "import", folder + "/example.reg"});
    EXPECT_EQ(r.exit, 0) << r.err;
    ++examples;
  }
  EXPECT_GE(examples, 5u);

  // A store that does not answer is given up soon.
  kv::RegistrySetPath(folder + "/registry.db");
  CRegKey k;
  ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Tessaline"), 0);
  k.SetDWORDValue(u"Store Answer Timeout", 500);
  k.Close();
  const Result r = Kvhost({"endpoints"});
  for (const char* store : {"Core S3\tDEMO-S3-1\t", "Azure\tDEMO-AZ-1\t", "Amazon\tAWS-1\t"})
    EXPECT_NE(r.out.find(store), std::string::npos) << store << "\n" << r.out << r.err;
}

TEST_F(KvhostCli, AHostWithoutPlugInsSaysWhereItLooked) {
  MakeRegistry();
  std::filesystem::create_directories(folder + "/empty");
  const Result r = Run({KVHOST_BINARY, "--data", data, "--plugins", folder + "/empty", "endpoints"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("kvhost: start"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("0xC0000135 This application has failed to start because a component was not found: " + folder +
                       "/empty"),
            std::string::npos)
      << r.err;
}

TEST_F(KvhostCli, ANewDataFolderTakesTheSystemIdGivenAndKeepsIt) {
  MakeRegistry();
  // The id is settled before the plug-ins are looked for: a folder without any will do.
  std::filesystem::create_directories(folder + "/empty");
  auto run = [&](const std::string& id) {
    return Run({KVHOST_BINARY, "--data", data, "--plugins", folder + "/empty", "--system-id", id, "recognise"});
  };
  // A host that cannot start is not left behind.
  Result r = run("0000abcd");
  EXPECT_NE(r.err.find("0xC0000135"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(data));
  r = Run({KVHOST_BINARY, "--data", data, "--plugins", KVHOST_PLUGINS, "--system-id", "0000abcd", "recognise"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(ReadAll(data + "/host.id"), "0000ABCD\n");
  // Another id than the folder's is the host's refusal, not a command line's.
  r = run("00000001");
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("0xC000000D"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("00000001"), std::string::npos) << r.err;
  EXPECT_EQ(ReadAll(data + "/host.id"), "0000ABCD\n");
}

// A volume type that no plug-in offers is a word mistyped, as an unknown option is: exit 2 with
// one line that says where the types are seen, not the whole usage.
TEST_F(KvhostCli, AVolumeTypeNoPlugInOffersIsAUsageError) {
  MakeRegistry();
  const Result r = Kvhost({"create-volume", "v1", "--type", "Nope"});
  EXPECT_EQ(r.exit, 2) << r.err;
  EXPECT_NE(r.err.find("kvhost: create-volume \"v1\" failed: 0xC0000BC8 No plug-in offers that volume type: Nope"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Usage: kvhost create-volume"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(see kvhost help create-volume)\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(KvhostCli, AnEndpointThatDoesNotAnswerIsOfflineAndCannotTakeAVolume) {
  // A port nobody listens on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
  ::close(fd);
  WriteEndpoint("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "closed-port");

  Result r = Kvhost({"endpoints"});
  EXPECT_EQ(r.exit, 1);
  // The document-store plug-in's one account is listed too (online, no media, nothing configured).
  std::string listed = r.out;
  const std::size_t documentStore = listed.find("CosmosDB\t");
  if (documentStore != std::string::npos) listed.erase(documentStore, listed.find('\n', documentStore) + 1 - documentStore);
  EXPECT_EQ(listed, "Core S3\tclosed-port\toffline\t0\n");
  EXPECT_NE(r.err.find("kvhost: endpoint closed-port (Core S3) is offline: 0xC00032C9 the store did not answer: "
                       "connection refused"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(HasSyslogFrame(r.err)) << r.err;

  r = Kvhost({"create-volume", "v1", "--type", "Core S3"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("kvhost: create-volume \"v1\" failed: 0x"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  // Nothing is kept of a volume that could not be formatted, nor of the host made for it.
  EXPECT_EQ(r.err.find("made a new host"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(data));
  // Its containers are not none but unknown: the listing and the recognition say why, and fail.
  for (const char* command : {"media", "recognise"}) {
    SCOPED_TRACE(command);
    r = Kvhost({command});
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("kvhost: endpoint closed-port (Core S3) is offline: 0xC00032C9 the store did not answer: "
                         "connection refused"),
              std::string::npos)
        << r.err;
  }
}

// A mistyped KORVANE_REGISTRY or --data makes nothing: the commands that read refuse what is
// not there, those about the stores alone leave the data folder as it is, and the commands that
// make a host say that they did.
TEST_F(KvhostCli, ARegistryOrHostThatIsNotThereIsRefusedNotMade) {
  Result r = Kvhost({"endpoints"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("kvhost: the registry " + folder + "/registry.db does not exist"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(folder + "/registry.db"));
  EXPECT_FALSE(std::filesystem::exists(data));

  MakeRegistry();
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"volumes"}, {"catalogue", "v1"}, {"restore", "v1", folder + "/out"}, {"archive", "v1", folder}, {"sync", "v1"}}) {
    SCOPED_TRACE(command[0]);
    r = Kvhost(command);
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("kvhost: there is no host in " + data + ": it holds no host.id"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(data));
  r = Kvhost({"endpoints"});
  EXPECT_EQ(r.exit, 0) << r.err;
  r = Kvhost({"media"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.err.find("kvhost: note: there is no host in " + data + " yet"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(data));

  r = Kvhost({"recognise"});
  EXPECT_EQ(r.exit, 0) << r.err;
  const std::string id = ReadAll(data + "/host.id");
  ASSERT_EQ(id.size(), 9u) << id;
  EXPECT_NE(r.err.find("kvhost: note: made a new host in " + data + " (system id " + id.substr(0, 8) + ")\n"),
            std::string::npos)
      << r.err;
  r = Kvhost({"volumes"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = Kvhost({"recognise"});
  EXPECT_EQ(r.err.find("made a new host"), std::string::npos) << r.err;
}

// kvhost serve as systemd runs it: ready once its socket listens, SIGHUP changes nothing,
// SIGTERM stops it with STOPPING=1 first.
TEST_F(KvhostCli, ServeTellsSystemdItsStatesAndGoesOnAfterSighup) {
  MakeRegistry();
  PrepareServe();
  const std::string notifyPath = folder + "/notify";
  const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", notifyPath.c_str());
  ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::chmod(notifyPath.c_str(), 0777);
  std::vector<std::string> notes;
  auto waitForNote = [&](const std::string& needle) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      for (const std::string& n : notes)
        if (n.find(needle) != std::string::npos) return true;
      pollfd p{notify, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        char buffer[1024];
        const ssize_t got = ::recv(notify, buffer, sizeof buffer, 0);
        if (got > 0) notes.emplace_back(buffer, std::size_t(got));
      }
    }
    return false;
  };
  ::setenv("NOTIFY_SOCKET", notifyPath.c_str(), 1);
  server = Spawn({KVHOST_BINARY, "--data", data, "--plugins", KVHOST_PLUGINS, "serve"}, folder + "/.serve.out",
                 folder + "/.serve.err");
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(waitForNote("READY=1")) << ReadAll(folder + "/.serve.err");
  // Ready means listening.
  kv::CPipe probe;
  EXPECT_EQ(probe.Connect(u"\\\\.\\pipe\\Korvane.KVService"), DWORD(ERROR_SUCCESS));
  probe.Close();

  ::kill(server, SIGHUP);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadAll(folder + "/.serve.err").find("SIGHUP") == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(ReadAll(folder + "/.serve.err").find("kvhost: SIGHUP: serve goes on"), std::string::npos)
      << ReadAll(folder + "/.serve.err");
  EXPECT_EQ(probe.Connect(u"\\\\.\\pipe\\Korvane.KVService"), DWORD(ERROR_SUCCESS)) << "serve ended on SIGHUP";
  probe.Close();

  EXPECT_EQ(StopServe(), 0) << ReadAll(folder + "/.serve.err");
  EXPECT_TRUE(waitForNote("STOPPING=1"));
  // A serving host made where there was none says so.
  EXPECT_NE(ReadAll(folder + "/.serve.err").find("kvhost: note: made a new host in " + data), std::string::npos);
  ::close(notify);
}

// The unit of kvhost serve: the data and plug-in folders of the command line, made absolute, the
// registry of the install, systemd's checker content; the service units need it by this name.
TEST_F(KvhostCli, InstallServiceWritesTheUnitOfServeAndRemoveServiceDeletesIt) {
  const std::string units = folder + "/units";
  std::filesystem::create_directories(units);
  ::setenv("KORVANE_UNIT_DIR", units.c_str(), 1);
  Result r = Kvhost({"install-service"});
  const std::string unit = units + "/KVService.service";
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("Installed KVService: " + unit + " (started at boot)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Start it with: systemctl start KVService\n"), std::string::npos) << r.out;
  const std::string text = ReadAll(unit);
  EXPECT_NE(text.find("ExecStart=\"" + Staged(KVHOST_BINARY) + "\" \"--data\" \"" + data + "\" \"--plugins\" \"" +
                      Staged(KVHOST_PLUGINS) + "\" \"serve\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Type=notify\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Environment=\"KORVANE_REGISTRY=" + folder + "/registry.db\"\n"), std::string::npos) << text;
  // The data folder lies in the registry's folder here: that one is writable, and so both are.
  EXPECT_NE(text.find("ReadWritePaths=\"" + folder + "\"\n"), std::string::npos) << text;
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") == 0) {
    std::string said;
    FILE* p = ::popen(("systemd-analyze verify '" + unit + "' 2>&1").c_str(), "r");
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) said += buffer;
    EXPECT_EQ(::pclose(p), 0) << said << text;
  }

  r = Kvhost({"remove-service"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("Removed KVService: " + unit + "\n"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(unit));
  r = Kvhost({"remove-service"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "kvhost: remove-service: kvhost serve is not installed: there is no unit " + unit + "\n");

  // A unit folder that is not there is named as such, and nothing is made for the unit.
  ::setenv("KORVANE_UNIT_DIR", (units + "/missing").c_str(), 1);
  r = Kvhost({"install-service"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "kvhost: install-service failed: the unit folder " + units +
                       "/missing does not exist: make it, or set KORVANE_UNIT_DIR to the folder systemd reads its "
                       "units from\n");
  EXPECT_FALSE(std::filesystem::exists(units + "/missing"));
  ::unsetenv("KORVANE_UNIT_DIR");
}

// A data folder kvhost's user cannot use as a host: another user's host.id it cannot read, a
// folder it cannot write in or look into. Each is refused naming host.id or the folder, why and
// what to do, never told as a temporary file; and a host.id that is there is never replaced.
TEST_F(KvhostCli, AHostOrDataFolderTheUserCannotUseIsNamedWithWhatToDoAndNeverReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "a host.id and data folders of another user than kvhost's take root to make";
  MakeRegistry();
  const ScratchFolder scratch("kvhost-host");
  ASSERT_FALSE(scratch.path.empty());
  const std::string& elsewhere = scratch.path;
  auto run = [&](const std::string& dataFolder, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KVHOST_BINARY, "--data", dataFolder, "--plugins", KVHOST_PLUGINS};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
  };
  const std::string todo = "; run kvhost as its owner (root), or give a data folder of your own with --data\n";

  // The user's own data folder, with root's host.id that only root may read.
  const std::string owned = elsewhere + "/owned";
  ASSERT_TRUE(std::filesystem::create_directories(owned + "/volumes"));
  ASSERT_EQ(::chown(owned.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown((owned + "/volumes").c_str(), kNobody, kNobody), 0);
  std::ofstream(owned + "/host.id") << "0BADCAFE\n";
  ASSERT_EQ(::chmod((owned + "/host.id").c_str(), 0600), 0);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"volumes"}, {"create-volume", "v1", "--type", "Core S3"}, {"recognise"}}) {
    SCOPED_TRACE(command[0]);
    const Result r = run(owned, command);
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("the host id file " + owned +
                         "/host.id cannot be read, and a host that is there is not replaced (Permission denied)" + todo),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    struct stat st {};
    ASSERT_EQ(::stat((owned + "/host.id").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(ReadAll(owned + "/host.id"), "0BADCAFE\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(owned), {}), 2) << "only host.id and volumes";
  }

  // Root's data folders: one kvhost's user may only read, with or without its volumes folder,
  // and one it cannot look into.
  struct Case {
    std::string name;
    mode_t mode;
    bool volumes;
    std::vector<std::string> command;
    std::string says;
  };
  for (const Case& c : std::vector<Case>{
           {"theirs", 0755, false, {"create-volume", "v1", "--type", "Core S3"},
            "the data folder " + elsewhere + "/theirs cannot be written by this user (Permission denied)" + todo},
           {"theirs-volumes", 0755, true, {"create-volume", "v1", "--type", "Core S3"},
            "the host id file " + elsewhere + "/theirs-volumes/host.id cannot be made in the data folder " + elsewhere +
                "/theirs-volumes (Permission denied)" + todo},
           {"closed", 0700, true, {"volumes"},
            "kvhost: the data folder " + elsewhere +
                "/closed cannot be used by this user: its host.id cannot be looked at (Permission denied)" + todo}}) {
    SCOPED_TRACE(c.name);
    const std::string d = elsewhere + "/" + c.name;
    ASSERT_TRUE(std::filesystem::create_directories(c.volumes ? d + "/volumes" : d));
    ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
    const Result r = run(d, c.command);
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(".tmp"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(d + "/host.id"));
  }
}

}  // namespace
