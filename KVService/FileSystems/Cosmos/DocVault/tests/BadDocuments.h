// Documents put into the store behind its back that break its rules, or that are no whole file
// document, written once and run against each back-end (SQLite, PostgreSQL). A Backend gives:
//   static std::string Skip();                         why the back-end cannot run here, or empty
//   static std::string NewEndpoint(const std::string& folder);
//   static bool Plant(const std::string& endpoint, const std::string& pk, const std::string& id,
//                     const std::string& body);       a document and its feed record, as a write
//                                                      would leave them
//   static long long FeedRecords(const std::string& endpoint);
// The site that follows the feed passes each over with a trace naming the field, goes on, and
// still gets the good file written after them; a site loading the collection does the same;
// reading one of them is a clear error and writes nothing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "StoreSite.h"
#include "Win/Registry.h"

namespace docvault_test {

template <class Backend>
class DocVaultBadDocuments : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = Backend::Skip(); !why.empty()) GTEST_SKIP() << why;
    folder = std::filesystem::temp_directory_path() /
             ("docvault-bad-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    kv::RegistrySetPath((folder / "registry.db").string());
    // A small document limit, so that an oversized document stays small.
    HKEY key = nullptr;
    ASSERT_EQ(kv::RegCreatePath(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\CosmosDB", KEY_ALL_ACCESS, &key, nullptr), 0);
    const DWORD limit = 4096;
    ASSERT_EQ(kv::RegSetValueBytes(key, u"Max Document Size", REG_DWORD, &limit, 4), 0);
    RegCloseKey(key);
    endpoint = Backend::NewEndpoint(folder.string());
    writer = std::make_unique<Site>((folder / "a").string(), 0x0000000A);
    follower = std::make_unique<Site>((folder / "b").string(), 0x0000000B);
    ASSERT_TRUE(follower->Connect(endpoint).Succeeded());
    ASSERT_TRUE(follower->Pass().Succeeded());  // the first load is behind it
  }
  void TearDown() override {
    writer.reset();
    follower.reset();
    kv::RegistrySetPath("");
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }

  std::vector<std::string> SkippedFields(Site& site) {
    std::vector<std::string> fields;
    for (auto& r : site.system->GetTrace().Find(CCosmosDBContainer::TraceSkippedDocument))
      fields.push_back(r.inserts.at(0).ToUtf8());
    std::sort(fields.begin(), fields.end());
    return fields;
  }

  std::filesystem::path folder;
  std::string endpoint;
  std::unique_ptr<Site> writer, follower;
};

TYPED_TEST_SUITE_P(DocVaultBadDocuments);

TYPED_TEST_P(DocVaultBadDocuments, ArePassedOverWithATraceAndReadAsClearErrors) {
  using json = nlohmann::json;
  struct Case {
    const char16_t* name;
    const char* field;     // the field the trace names
    const char* readError; // what a read of the file says
    bool queried;          // the collection's "File" query finds it
  };
  const std::vector<Case> cases = {
      {u"not-an-object", "body", "bad document", false},
      {u"bad-id", "id", "not found", true},
      {u"bad-partition-key", "/id", "not found", true},
      {u"oversized", "body", "over the limit", true},
      {u"off-length", "Data", "bad document", true},
      {u"not-base64", "Data", "bad document", true},
      {u"size-as-text", "FileSize", "bad document", true},
      {u"attributes-as-text", "FileAttributes", "bad document", true},
      {u"kernel-as-text", "KernelInterface", "bad document", true},
  };
  CCosmosDBContainer& c = *this->writer->container;
  for (const Case& k : cases) {
    CString key;
    ASSERT_TRUE(c.GetDocumentKey(CString(k.name), key).Succeeded());
    std::string id = key.ToUtf8(), pk = id;
    json body = {{"id", id},          {"RecordType", "File"}, {"SystemID", "0000000A"}, {"KernelInterface", Kernel},
                 {"FileName", CString(k.name).ToUtf8()},      {"DeleteFlag", false},    {"FileAttributes", 32},
                 {"FileSize", 3},     {"Data", "AAAA"}};
    const std::u16string name = k.name;
    if (name == u"not-an-object") body = json::array({1, 2});
    if (name == u"bad-id") body["id"] = id = "bad/" + id.substr(0, 8);
    if (name == u"bad-partition-key") pk = "elsewhere";
    if (name == u"oversized") body["Padding"] = std::string(5000, 'x');
    if (name == u"off-length") body["FileSize"] = 10;
    if (name == u"not-base64") body["Data"] = "A*A=";
    if (name == u"size-as-text") body["FileSize"] = "3";
    if (name == u"attributes-as-text") body["FileAttributes"] = "32";
    if (name == u"kernel-as-text") body["KernelInterface"] = "3";
    ASSERT_TRUE(TypeParam::Plant(this->endpoint, pk, id, body.dump())) << CString(k.name).ToUtf8();
  }
  const BYTE content[] = {'g', 'o', 'o', 'd'};
  ASSERT_TRUE(this->writer->Connect(this->endpoint).Succeeded());
  CStatus s = c.WriteObject(Kernel, CString(u"good-after"), 0x20, 4, content);
  ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();

  // The follower passes each over, naming it, and goes on to the good file.
  Site& b = *this->follower;
  s = b.Pass();
  ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
  EXPECT_TRUE(b.HasFile(u"good-after"));
  std::vector<std::string> expected;
  for (const Case& k : cases) {
    EXPECT_FALSE(b.HasFile(k.name)) << CString(k.name).ToUtf8();
    expected.push_back(k.field);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(this->SkippedFields(b), expected);

  // Reading one is a clear error naming what is wrong; nothing is handed over or written.
  const long long records = TypeParam::FeedRecords(this->endpoint);
  for (const Case& k : cases) {
    BYTE* reply = nullptr;
    CStatus read = b.container->ReadObject(Kernel, CString(k.name), 0, 0, 100, reply);
    EXPECT_EQ(read.GetErrorCode(), CDocVaultHost::MemberException) << CString(k.name).ToUtf8();
    EXPECT_NE(read.Describe().ToUtf8().find(k.readError), std::string::npos)
        << CString(k.name).ToUtf8() << ": " << read.Describe().ToUtf8();
    EXPECT_EQ(reply, nullptr);
  }
  EXPECT_EQ(TypeParam::FeedRecords(this->endpoint), records);

  // A site that loads the whole collection passes over the same documents.
  Site late((this->folder / "c").string(), 0x0000000C);
  ASSERT_TRUE(late.Connect(this->endpoint).Succeeded());
  s = late.Pass();
  ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
  EXPECT_TRUE(late.HasFile(u"good-after"));
  expected.clear();
  for (const Case& k : cases) {
    EXPECT_FALSE(late.HasFile(k.name)) << CString(k.name).ToUtf8();
    if (k.queried) expected.push_back(k.field);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(this->SkippedFields(late), expected);
}

REGISTER_TYPED_TEST_SUITE_P(DocVaultBadDocuments, ArePassedOverWithATraceAndReadAsClearErrors);

}  // namespace docvault_test
