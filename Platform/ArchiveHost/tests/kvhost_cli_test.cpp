// kvhost's command line before any endpoint is reached: usage errors exit with 2 and the usage
// on stderr, help exits with 0 and the usage on stdout, and a host that cannot start says why.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "kvhost_fixture.h"

namespace {

using namespace hosttest;

class KvhostCli : public KvhostTest {};

TEST_F(KvhostCli, WrongArgumentsExitWith2AndTheUsageOnStderr) {
  struct Case {
    std::vector<std::string> args;
    const char* message;  // in stderr
  } cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"--colour", "volumes"}, "unknown option '--colour'"},
      {{"--data"}, "option --data needs a value"},
      {{"--progress", "sometimes", "volumes"}, "--progress is auto, bar, lines or none"},
      {{"archive", "v1"}, "missing argument for archive"},
      {{"restore", "v1", "out", "extra"}, "unexpected argument 'extra'"},
      {{"catalogue"}, "missing argument for catalogue"},
      {{"create-volume", "v1"}, "create-volume needs --type TYPE"},
      {{"create-volume", "v1", "--type", "Core S3", "--write-strategy", "3"}, "--write-strategy is 1 or 2"},
      {{"create-volume", "v1", "--type", "Core S3", "--block-size", "big"}, "option --block-size needs a number, not 'big'"},
      {{"media", "--endpoint"}, "option --endpoint needs a value"},
      {{"volumes", "--all"}, "unknown option '--all' for volumes"},
      {{"help", "frobnicate"}, "unknown command 'frobnicate'"},
      {{"rename", "v1", "a.txt"}, "missing argument for rename"},
      {{"mvdir", "v1", "a", "b", "c"}, "unexpected argument 'c'"},
      {{"security", "v1", "a.txt"}, "missing argument for security"},
      {{"security", "v1", "a.txt", "O:BA", "--recursive"}, "unknown option '--recursive' for security"},
      {{"property", "v1", "a.txt", "--set"}, "option --set needs a value"},
      {{"property", "v1", "a.txt", "--priority", "high"}, "--priority goes with --set"},
      {{"media", "--account", "a", "--endpoint", "a"}, "--account and --endpoint name the same thing"},
      {{"recognise", "--container", "c", "--bucket", "c"}, "--container and --bucket name the same thing"},
      {{"recognise", "extra"}, "unexpected argument 'extra'"},
      {{"sync"}, "missing argument for sync"},
      {{"unique", "GetBlockSize"}, "unique needs --endpoint SERIAL"},
      {{"unique", "--endpoint", "e"}, "missing argument for unique"},
      {{"unique", "--endpoint", "e", "Format"}, "unknown call 'Format'"},
      {{"unique", "--endpoint", "e", "drive@x"}, "unknown call 'drive@x'"},
      {{"unique", "--endpoint", "e", "GetBlockSize:noremaining"}, "unknown modifier ':noremaining'"},
      {{"unique", "--endpoint", "e", "GetBlockSize=1"}, "'GetBlockSize' takes no argument"},
      {{"unique", "--endpoint", "e", "SetTextLabel"}, "SetTextLabel needs =LABEL"},
      {{"unique", "--endpoint", "e", "DeleteMedium=bucket"}, "DeleteMedium takes =SERIAL/NAME"},
      {{"trace"}, "missing argument for trace"},
      {{"trace", "--since", "x.KVT"}, "unknown option '--since' for trace"},
      {{"trace", "x.KVT", "--messages"}, "option --messages needs a value"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {KVHOST_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Result r = Run(argv);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_NE(r.err.find(std::string("kvhost: ") + c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage: kvhost"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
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

// kvhost trace reads files only: no data folder, plug-in or registry is made or asked for.
TEST_F(KvhostCli, TraceSaysWhyAFileCannotBeRead) {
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
  const std::string open = "kvreg import - <<'EOF'\n", close = "\n    EOF\n";
  std::size_t examples = 0;
  for (std::size_t at = readme.find(open); at != std::string::npos; at = readme.find(open, at + 1)) {
    const std::size_t from = at + open.size(), to = readme.find(close, from);
    ASSERT_NE(to, std::string::npos);
    // The example as a person copies it: the README indents it by four spaces.
    std::string text;
    for (std::size_t line = from; line < to;) {
      const std::size_t end = std::min(readme.find('\n', line), to);
      const std::string l = readme.substr(line, end - line);
      text += (l.rfind("    ", 0) == 0 ? l.substr(4) : l) + "\n";
      line = end + 1;
    }
    // The Azure example seals its key with `kvreg protect` after the import; a plain value in
    // the import stands for it here, as the README says it may.
    if (text.find("\\Storage Accounts\\DEMO-AZ-1]") != std::string::npos) text += "\"AccountKey\"=\"a2V5\"\n";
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
  // The id is settled before the plug-ins are looked for: a folder without any will do.
  std::filesystem::create_directories(folder + "/empty");
  auto run = [&](const std::string& id) {
    return Run({KVHOST_BINARY, "--data", data, "--plugins", folder + "/empty", "--system-id", id, "volumes"});
  };
  Result r = run("0000abcd");
  EXPECT_NE(r.err.find("0xC0000135"), std::string::npos) << r.err;
  EXPECT_EQ(ReadAll(data + "/host.id"), "0000ABCD\n");
  for (const char* other : {"00000001", "xyz", "00000000"}) {
    r = run(other);
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("0xC000000D"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(other), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadAll(data + "/host.id"), "0000ABCD\n");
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
  // Nothing is kept of a volume that could not be formatted.
  r = Kvhost({"volumes"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
