// The six S3 plug-ins as the service loads them: each shared library from the plug-in folder,
// entered through its one export. Each registers its file system, bucket and endpoint-set classes
// under its type name; entering it again changes nothing; a type name someone registered first
// stays theirs.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <filesystem>

#include <memory>
#include <string>

#include "KVService/Factory.h"  // before the classes it declares ahead with their export attribute
#include "KVService/Changer.h"
#include "KVService/FileSystem.h"
#include "KVService/Medium.h"
#include "KvTestSystem.h"
#include "S3Bucket.h"
#include "S3EndpointSet.h"
#include "S3FileSystem.h"

namespace {

struct PlugIn {
  const char* file;
  const char16_t* type;
};
constexpr PlugIn kPlugIns[] = {
    {"libPailSolo.so", u"Bucket"},  {"libPailPrime.so", u"Amazon"},  {"libPailJade.so", u"Wasabi"},
    {"libPailWave.so", u"Lyve"},    {"libPailPlain.so", u"Core S3"}, {"libPailHome.so", u"Korvane"},
};

std::string PathOf(const PlugIn& p) { return std::string(KV_E2E_PLUGIN_DIR) + "/" + p.file; }

using Entry = DWORD (*)();

// How many instances and names a registry holds, and what a name maps to: what a registration
// may change.
template <class T>
struct Shape {
  std::size_t instances = 0, names = 0, identities = 0, byName = 0;
  explicit Shape() {
    if (auto* f = CFactory<T>::Factory) {
      instances = f->m_instances.size();
      names = f->m_names.size();
      identities = f->m_byIdentity.size();
      byName = f->m_byName.size();
    }
  }
  bool operator==(const Shape&) const = default;
};

template <class T>
typename CFactory<T>::Instance* Registered(const char16_t* type) {
  return CFactory<T>::Factory ? CFactory<T>::Factory->Find(CString(type)) : nullptr;
}

// Loads the plug-in at path: one instance, one name and one map entry more in each registry, all
// under type; entered a second time, it answers success and touches nothing.
void ExpectRegistersOnce(const std::string& path, const char16_t* type) {
  SCOPED_TRACE(path);
  const Shape<CArchiveFileSystem> fs0;
  const Shape<CMedium> md0;
  const Shape<CChangerFactory> cf0;
  ASSERT_TRUE(CPlugInLoader::Load(path).Succeeded());
  const Shape<CArchiveFileSystem> fs1;
  const Shape<CMedium> md1;
  const Shape<CChangerFactory> cf1;
  EXPECT_EQ(fs1.instances, fs0.instances + 1);
  EXPECT_EQ(fs1.byName, fs0.byName + 1);
  EXPECT_EQ(md1.instances, md0.instances + 1);
  EXPECT_EQ(md1.byName, md0.byName + 1);
  EXPECT_EQ(cf1.instances, cf0.instances + 1);
  EXPECT_EQ(cf1.byName, cf0.byName + 1);
  auto* fsInstance = Registered<CArchiveFileSystem>(type);
  auto* mdInstance = Registered<CMedium>(type);
  auto* cfInstance = Registered<CChangerFactory>(type);
  ASSERT_NE(fsInstance, nullptr);
  ASSERT_NE(mdInstance, nullptr);
  ASSERT_NE(cfInstance, nullptr);

  auto entry = reinterpret_cast<Entry>(CPlugInLoader::GetEntry(path, "RegisterFactory0728"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry(), 0u);
  EXPECT_TRUE(Shape<CArchiveFileSystem>() == fs1);
  EXPECT_TRUE(Shape<CMedium>() == md1);
  EXPECT_TRUE(Shape<CChangerFactory>() == cf1);
  EXPECT_EQ(Registered<CArchiveFileSystem>(type), fsInstance);
  EXPECT_EQ(Registered<CMedium>(type), mdInstance);
  EXPECT_EQ(Registered<CChangerFactory>(type), cfInstance);
}

TEST(PlugIns, EachRegistersItsThreeClassesOnceUnderItsTypeName) {
  for (const PlugIn& p : kPlugIns) ASSERT_NO_FATAL_FAILURE(ExpectRegistersOnce(PathOf(p), p.type));

  // Every name makes objects of the S3 classes that answer to that name.
  KvTestSystem system;
  for (const PlugIn& p : kPlugIns) {
    SCOPED_TRACE(p.file);
    std::unique_ptr<CArchiveFileSystem> fs(CFactory<CArchiveFileSystem>::Factory->Create(CString(p.type), &system.System()));
    ASSERT_NE(fs, nullptr);
    EXPECT_NE(dynamic_cast<CS3FileSystem*>(fs.get()), nullptr);
    EXPECT_EQ(fs->GetRegisteredTypeName(), CString(p.type));
    std::unique_ptr<CMedium> medium(CFactory<CMedium>::Factory->Create(CString(p.type), &system.System()));
    ASSERT_NE(medium, nullptr);
    EXPECT_NE(dynamic_cast<CS3Bucket*>(medium.get()), nullptr);
    EXPECT_EQ(medium->GetMediumType(), CMediumType(CString(p.type), CMediumType::Cloud));
    std::unique_ptr<CChangerFactory> set(CFactory<CChangerFactory>::Factory->Create(CString(p.type), &system.System()));
    EXPECT_NE(dynamic_cast<CS3EndpointSet*>(set.get()), nullptr);
  }
}

// The blob plug-in: its own copy of the framework behind its one export, so its classes are seen
// only through the service's bases.
TEST(AzurePlugIn, RegistersItsThreeClassesOnceUnderAzure) {
  const std::string path = std::string(KV_E2E_PLUGIN_DIR) + "/libBlobVault.so";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "libBlobVault.so is not built";
  ASSERT_NO_FATAL_FAILURE(ExpectRegistersOnce(path, u"Azure"));

  KvTestSystem system;
  std::unique_ptr<CArchiveFileSystem> fs(CFactory<CArchiveFileSystem>::Factory->Create(CString(u"Azure"), &system.System()));
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->GetRegisteredTypeName(), CString(u"Azure"));
  EXPECT_EQ(fs->GetMediumType(), CMediumType(CString(u"Azure"), 17));
  std::unique_ptr<CMedium> medium(CFactory<CMedium>::Factory->Create(CString(u"Azure"), &system.System()));
  ASSERT_NE(medium, nullptr);
  EXPECT_EQ(medium->GetMediumType(), CMediumType(CString(u"Azure"), 17));
  std::unique_ptr<CChangerFactory> set(CFactory<CChangerFactory>::Factory->Create(CString(u"Azure"), &system.System()));
  EXPECT_NE(set, nullptr);
}

// Stands in for another plug-in that took the name first.
class CEarlierInstance : public CFactory<CArchiveFileSystem>::Instance {
 public:
  CArchiveFileSystem* Create(CSystem*) override { return nullptr; }
};

TEST(PlugIns, ANameRegisteredEarlierKeepsItsFirstInstance) {
  const PlugIn& wasabi = kPlugIns[2];
  if (CPlugInLoader::GetEntry(PathOf(wasabi), "RegisterFactory0728"))
    GTEST_SKIP() << "the plug-in is loaded already in this process";
  auto* earlier = new CEarlierInstance;  // lives as long as the registry, as plug-ins' do
  ASSERT_TRUE(CFactory<CArchiveFileSystem>::Get().Register(CString(wasabi.type), earlier));
  const Shape<CArchiveFileSystem> before;

  ASSERT_TRUE(CPlugInLoader::Load(PathOf(wasabi)).Succeeded());
  // The plug-in's instance is listed and known by identity, but the name still maps to the first.
  const Shape<CArchiveFileSystem> after;
  EXPECT_EQ(after.instances, before.instances + 1);
  EXPECT_EQ(after.names, before.names + 1);
  EXPECT_EQ(after.identities, before.identities + 1);
  EXPECT_EQ(after.byName, before.byName);
  EXPECT_EQ(Registered<CArchiveFileSystem>(wasabi.type), earlier);
  // The plug-in's other classes had their names free.
  EXPECT_NE(Registered<CMedium>(wasabi.type), nullptr);
  EXPECT_NE(Registered<CChangerFactory>(wasabi.type), nullptr);
}

}  // namespace
