// A volume's catalogue file that does not read back whole (cut short, emptied, bytes flipped in
// its pages or its commit records), as a user meets it: every command that reads or changes the
// catalogue fails, naming the file, what is wrong with it and "kvhost rebuild", whether the open
// found it (a cut, the commit records, the page map) or the first read of a damaged page did,
// and the rebuild then brings every file back. A catalogue whose host was killed in the middle of an archive is
// whole, and opens.
#include <signal.h>

#include <functional>
#include <map>
#include <regex>

#include "kvhost_fixture.h"

namespace {

using namespace hosttest;

constexpr std::size_t kPage = 4096;

std::uint32_t Le32(const std::string& b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}
std::uint64_t Le64(const std::string& b, std::size_t at) { return Le32(b, at) | std::uint64_t(Le32(b, at + 4)) << 32; }

// Where the newest commit of a catalogue file keeps things, read from the file's own layout: the
// slot of its commit record, of its page map (one level in a catalogue this small) and of each
// logical page with its kind.
struct Layout {
  std::size_t meta = 0, map = 0;
  std::vector<std::pair<std::size_t, int>> pages;  // byte offset, page kind
};

Layout LayoutOf(const std::string& file) {
  Layout l;
  l.meta = Le64(file, 32) > Le64(file, kPage + 32) ? 0 : kPage;
  const std::uint32_t logical = Le32(file, l.meta + 44);
  EXPECT_EQ(Le32(file, l.meta + 48), 1u) << "one map level";
  l.map = std::size_t(Le32(file, l.meta + 52)) * kPage;
  for (std::uint32_t i = 0; i < logical; ++i) {
    const std::size_t at = std::size_t(Le32(file, l.map + 16 + 8 * i)) * kPage;
    l.pages.emplace_back(at, int(std::uint8_t(file[at + 4])));
  }
  return l;
}

// The last leaf page (kind 5) of the catalogue's block order (partition 0, no next leaf): far
// from where a search of the first records goes, and where an archive appends.
std::size_t LastLeaf(const std::string& w, const Layout& l) {
  for (const auto& [at, kind] : l.pages)
    if (kind == 5 && (Le32(w, at + 16) >> 16) == 0 && Le32(w, at + 16 + 8) == 0xFFFFFFFFu) return at;
  ADD_FAILURE() << "no last leaf";
  return 0;
}

std::string Flip(std::string bytes, std::size_t at) {
  for (std::size_t i = at; i < at + 64 && i < bytes.size(); ++i) bytes[i] = char(~bytes[i]);
  return bytes;
}

void Put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

class KvhostCatalogueFile : public KvhostTest {
 protected:
  void SetUp() override {
    KvhostTest::SetUp();
    if (IsSkipped()) return;
    if (MotoHost().empty()) GTEST_SKIP() << "KV_MOTO_ENDPOINT is not set";
    WriteEndpoint(MotoHost(), "moto-1");
    WriteSetting(u"", u"Default Block Size", DWORD(5u << 20));
  }
  std::string CatalogueFile() {
    for (const auto& e : std::filesystem::directory_iterator(data + "/Catalogues"))
      if (e.path().extension() == ".cat") return e.path().string();
    ADD_FAILURE() << "no catalogue file";
    return {};
  }
};

TEST_F(KvhostCatalogueFile, ACatalogueThatDoesNotReadBackWholeIsRefusedUntilARebuildBringsEveryFileBack) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 60; ++i)
    files["d" + std::to_string(i % 7) + "/file " + std::to_string(i) + ".txt"] = Bytes(100 + 37 * i, unsigned(i));
  for (const auto& [name, bytes] : files) WriteFile("src/" + name, bytes);
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string listed = Kvhost({"catalogue", "v1"}).out;
  ASSERT_EQ(Lines(listed).size(), files.size());
  const std::string cat = CatalogueFile();

  struct Case {
    const char* what;
    std::function<std::string(const std::string& whole, const Layout&)> damage;
    std::function<std::string(const std::string& whole, const Layout&)> says;  // after "the catalogue file <path> "
  } cases[] = {
      {"cut to half", [](const std::string& w, const Layout&) { return w.substr(0, w.size() / 2); },
       [](const std::string& w, const Layout&) {
         return "is cut short: it has " + std::to_string(w.size() / 2) + " bytes of the " + std::to_string(w.size()) +
                " its last commit wrote";
       }},
      {"cut to nothing", [](const std::string&, const Layout&) { return std::string(); },
       [](const std::string&, const Layout&) { return std::string("is empty (it holds no commit)"); }},
      {"cut by a few bytes", [](const std::string& w, const Layout&) { return w.substr(0, w.size() - 5); },
       [](const std::string& w, const Layout&) {
         return "is cut short: it has " + std::to_string(w.size() - 5) + " bytes of the " + std::to_string(w.size()) +
                " its last commit wrote";
       }},
      {"64 bytes flipped in a page of records",
       [](const std::string& w, const Layout& l) { return Flip(w, l.pages[l.pages.size() / 2].first + 1000); },
       [](const std::string&, const Layout& l) {
         return "is damaged at byte " + std::to_string(l.pages[l.pages.size() / 2].first) + " (checksum of the page there)";
       }},
      {"a byte flipped in the last leaf of the catalogue's order",
       [](const std::string& w, const Layout& l) {
         std::string b = w;
         b[LastLeaf(w, l) + 3000] = char(~b[LastLeaf(w, l) + 3000]);
         return b;
       },
       [](const std::string& w, const Layout& l) {
         return "is damaged at byte " + std::to_string(LastLeaf(w, l)) + " (checksum of the page there)";
       }},
      {"64 bytes flipped in the page map", [](const std::string& w, const Layout& l) { return Flip(w, l.map + 8); },
       [](const std::string&, const Layout& l) {
         return "is damaged at byte " + std::to_string(l.map) + " (checksum of the page there)";
       }},
      {"64 bytes flipped in the last commit record",
       [](const std::string& w, const Layout& l) { return Flip(w, l.meta + 16); },
       [](const std::string&, const Layout& l) {
         return "is damaged at byte " + std::to_string(l.meta + 16) + " (commit record)";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string whole = ReadAll(cat);
    const Layout layout = LayoutOf(whole);
    ASSERT_GT(layout.pages.size(), 3u);
    Put(cat, c.damage(whole, layout));
    const std::string says = "the catalogue file " + cat + " " + c.says(whole, layout) + "; \"kvhost rebuild v1\" makes it again";
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"catalogue", "v1"}, {"restore", "v1", folder + "/refused"}, {"archive", "v1", folder + "/src"},
          {"records", "v1"}}) {
      SCOPED_TRACE(command[0]);
      r = Kvhost(command);
      EXPECT_EQ(r.exit, 1);
      EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
      // The code before it reads as words too.
      EXPECT_EQ(r.err.find("without a known text"), std::string::npos) << r.err;
    }
    // Nothing was restored from it.
    const std::string refused = folder + "/refused";
    EXPECT_TRUE(!std::filesystem::exists(refused) || std::filesystem::is_empty(refused));
    // The other commands leave the file as they found it.
    EXPECT_EQ(ReadAll(cat), c.damage(whole, layout));

    r = Kvhost({"rebuild", "v1"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Kvhost({"catalogue", "v1"}).out, listed);
    const std::string back = folder + "/back";
    std::filesystem::remove_all(back);
    r = Kvhost({"restore", "v1", back});
    ASSERT_EQ(r.exit, 0) << r.err;
    for (const auto& [name, bytes] : files) EXPECT_TRUE(ReadAll(back + "/" + name) == bytes) << name;
  }
}

TEST_F(KvhostCatalogueFile, ACatalogueWhoseHostWasKilledInTheMiddleOfAnArchiveOpens) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 150; ++i) files["f" + std::to_string(i)] = Bytes(50 + i, unsigned(i));
  for (const auto& [name, bytes] : files) WriteFile("src/" + name, bytes);
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  const std::string cat = CatalogueFile();
  const auto before = std::filesystem::file_size(cat);

  // Killed as soon as the archive's first commits reach the catalogue file.
  const pid_t pid = Spawn({KVHOST_BINARY, "--data", data, "--plugins", KVHOST_PLUGINS, "--progress", "none", "archive",
                           "v1", folder + "/src"},
                          folder + "/killed.out", folder + "/killed.err");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::filesystem::file_size(cat) <= before + 2 * kPage && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);

  Result r = Kvhost({"catalogue", "v1"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_LE(Lines(r.out).size(), files.size());
  r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = Kvhost({"restore", "v1", folder + "/back"});
  ASSERT_EQ(r.exit, 0) << r.err;
  for (const auto& [name, bytes] : files) EXPECT_TRUE(ReadAll(folder + "/back/" + name) == bytes) << name;
}

// A rebuild brings back what the host keeps beside the files' bytes: the bits of files and
// folders, the folders an archive found empty and those kvhost mkdir made. The bucket holds them
// as the format's operations, so the rebuilt catalogue tells a restore what the first one did.
TEST_F(KvhostCatalogueFile, ARebuiltCatalogueKeepsTheBitsAndTheFoldersMadeWithoutFiles) {
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  const std::map<std::string, mode_t> bits = {
      {"secret.key", 0600}, {"run.sh", 0755}, {"plain.txt", 0644}, {"private", 0700}, {"private/notes.txt", 0644},
      {"empty", 0755}, {"private/inner", 0755}};
  for (const auto& [path, mode] : bits) {
    if (path.find('.') == std::string::npos)
      std::filesystem::create_directories(folder + "/src/" + path);
    else
      WriteFile("src/" + path, "bytes of " + path);
  }
  for (const auto& [path, mode] : bits) ASSERT_EQ(::chmod((folder + "/src/" + path).c_str(), mode), 0) << path;
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = Kvhost({"mkdir", "v1", "madedir"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string listed = Kvhost({"catalogue", "v1"}).out;

  r = Kvhost({"rebuild", "v1"});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::smatch counts;
  ASSERT_TRUE(std::regex_search(r.out, counts, std::regex("directories (\\d+), security (\\d+)"))) << r.out;
  // The three folders without files and the one with bits of its own; the descriptors of the two
  // files and the folder whose bits are not the usual ones.
  EXPECT_EQ(counts[1].str(), "4") << r.out;
  EXPECT_EQ(counts[2].str(), "3") << r.out;
  // Its progress, as an archive shows its own, ends with every object read: the four files and
  // four folders, and a record for each and for each descriptor.
  const std::vector<std::string> told = Lines(r.err);
  ASSERT_FALSE(told.empty());
  for (const std::string& line : told) EXPECT_EQ(line.rfind("rebuild: ", 0), 0u) << line;
  EXPECT_EQ(told.back().rfind("rebuild: objects 8 read of 8 listed  records 11  ", 0), 0u) << r.err;
  EXPECT_EQ(Kvhost({"catalogue", "v1"}).out, listed);

  r = Kvhost({"restore", "v1", folder + "/back"});
  ASSERT_EQ(r.exit, 0) << r.err;
  ExpectModes("back", bits);
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/back/madedir"));
  // The rebuilt catalogue holds the folder as it is: an archive of it sends and records nothing.
  const std::string records = Kvhost({"records", "v1"}).out;
  r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("Summary: files 0, bytes 0, failed 0, skipped 0, unchanged 4"), std::string::npos) << r.out;
  EXPECT_EQ(Kvhost({"records", "v1"}).out, records);
}

// A folder made inside a folder without files goes with it when the outer one is renamed: the
// rebuilt catalogue has both under the new name, and nothing under the old.
TEST_F(KvhostCatalogueFile, ARebuiltCatalogueKeepsTheFoldersInsideARenamedFolderWithoutFiles) {
  ASSERT_EQ(Kvhost({"create-volume", "v1", "--type", "Core S3"}).exit, 0);
  for (const char* path : {"empty00", "empty00/inner", "empty00/inner/deeper", "empty01"}) {
    const Result r = Kvhost({"mkdir", "v1", path});
    ASSERT_EQ(r.exit, 0) << r.err;
  }
  Result r = Kvhost({"mvdir", "v1", "empty00", "empty00-moved"});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = Kvhost({"rebuild", "v1"});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = Kvhost({"restore", "v1", folder + "/back"});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::vector<std::string> folders;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder + "/back"))
    folders.push_back(e.path().string().substr(folder.size() + 6));
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"empty00-moved", "empty00-moved/inner", "empty00-moved/inner/deeper",
                                               "empty01"}));
}

// A host that never held what an archive knew of the volume's files (it recognised the bucket and
// rebuilt the catalogue) takes the versions on their size and time: the files a restore from it
// wrote are the versions, and an archive of them sends nothing.
TEST_F(KvhostCatalogueFile, FilesRestoredFromARebuiltCatalogueOfANewHostAreNotSentAgain) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 6; ++i) files["d" + std::to_string(i % 2) + "/f" + std::to_string(i)] = Bytes(3000 + i, unsigned(i));
  for (const auto& [name, bytes] : files) WriteFile("src/" + name, bytes);
  Age("src");
  const Result made = Kvhost({"create-volume", "v1", "--type", "Core S3"});
  ASSERT_EQ(made.exit, 0) << made.err;
  const std::string bucket = made.out.substr(3, made.out.size() - 4);  // "v1\tBUCKET\n"
  Result r = Kvhost({"archive", "v1", folder + "/src"});
  ASSERT_EQ(r.exit, 0) << r.err;

  const std::string id = Lines(ReadAll(data + "/host.id")).at(0);
  data = folder + "/second";
  r = Kvhost({"--system-id", id, "recognise", "--bucket", bucket});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = Kvhost({"rebuild", bucket});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = Kvhost({"restore", bucket, folder + "/back"});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = Kvhost({"archive", bucket, folder + "/back"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("Summary: files 0, bytes 0, failed 0, skipped 0, unchanged " + std::to_string(files.size()) + ","),
            std::string::npos)
      << r.out;
  // path, size, version, ...: no file has a second version.
  const std::vector<std::string> listed = Lines(Kvhost({"catalogue", bucket}).out);
  EXPECT_EQ(listed.size(), files.size());
  for (const std::string& line : listed) {
    const auto size = line.find('\t');
    EXPECT_EQ(line.substr(line.find('\t', size + 1), 3), "\t1\t") << line;
  }
}

}  // namespace
