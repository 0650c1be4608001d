// The plug-ins as the service loads them: real libraries opened by the service's loader, three
// registries shared by all of them, and the classes each registered name makes.
#include "plugin_support.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <new>

#include "KvTestSystem.h"

// The plug-ins make their registration objects with the non-throwing operator new; replacing it
// here (it is looked up in the program first) lets a test make the n-th such allocation fail.
namespace {
std::atomic<int> g_failNothrowAllocation{0};  // 0: none; n: the n-th from now fails
}  // namespace

__attribute__((visibility("default"))) void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  const int n = g_failNothrowAllocation.load();
  if (n > 0 && g_failNothrowAllocation.fetch_sub(1) == 1) return nullptr;
  // The ordinary allocation, so that the ordinary delete (and a sanitizer's checks) match it.
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

using namespace plugtest;

namespace {

template <class T>
struct Snapshot {
  std::size_t instances, names, identities, byName;
  explicit Snapshot(const CFactory<T>& f)
      : instances(f.m_instances.size()), names(f.m_names.size()), identities(f.m_byIdentity.size()),
        byName(f.m_byName.size()) {}
  bool operator==(const Snapshot&) const = default;
};

// A stranger's instance, registered under a plug-in's name before the plug-in loads.
template <class T>
class CForeignInstance : public CFactory<T>::Instance {
 public:
  T* Create(CSystem*) override { return nullptr; }
};

// CTest runs every case in a process of its own; run together, only the first case finds the
// process without registries.
#define REQUIRE_FRESH_PROCESS()                                                   \
  if (CFactory<CArchiveFileSystem>::Factory || CPlugInLoader::LoadedCount() != 0) \
  GTEST_SKIP() << "needs a process in which no plug-in has been loaded"

}  // namespace

TEST(PlugInRegistration, TheFirstPlugInMakesTheRegistriesAndTheOthersAddToThem) {
  REQUIRE_FRESH_PROCESS();
  ASSERT_EQ(CFactory<CMedium>::Factory, nullptr);
  ASSERT_EQ(CFactory<CChangerFactory>::Factory, nullptr);
  std::size_t n = 0;
  CFactory<CArchiveFileSystem>* fileSystems = nullptr;
  CFactory<CMedium>* media = nullptr;
  CFactory<CChangerFactory>* changers = nullptr;
  for (const PlugIn& p : AllPlugIns()) {
    ASSERT_FALSE(Load(p).Failed()) << p.library;
    ++n;
    if (n == 1) {
      fileSystems = CFactory<CArchiveFileSystem>::Factory;
      media = CFactory<CMedium>::Factory;
      changers = CFactory<CChangerFactory>::Factory;
      ASSERT_NE(fileSystems, nullptr);
      ASSERT_NE(media, nullptr);
      ASSERT_NE(changers, nullptr);
    }
    // Later plug-ins add to the registries the first one made.
    EXPECT_EQ(CFactory<CArchiveFileSystem>::Factory, fileSystems);
    EXPECT_EQ(CFactory<CMedium>::Factory, media);
    EXPECT_EQ(CFactory<CChangerFactory>::Factory, changers);
    EXPECT_EQ(fileSystems->m_instances.size(), n);
    EXPECT_EQ(media->m_names.size(), n);
    EXPECT_EQ(changers->m_byName.size(), n);
    // Every registration is listed under the plug-in's name, each instance under its self pointer.
    const CString name(p.typeName);
    EXPECT_EQ(fileSystems->m_names.back(), name);
    auto* instance = fileSystems->m_instances.back();
    EXPECT_EQ(instance->m_pSelf, instance);
    EXPECT_EQ(fileSystems->m_byIdentity.at(instance), instance);
    EXPECT_EQ(fileSystems->Find(name), instance);
    EXPECT_EQ(media->Find(name), media->m_instances.back());
    EXPECT_EQ(changers->Find(name), changers->m_instances.back());
  }
}

TEST(PlugInRegistration, ASecondRegistrationAnswersZeroAndChangesNothing) {
  LoadAll();
  const Snapshot<CArchiveFileSystem> fs(*CFactory<CArchiveFileSystem>::Factory);
  const Snapshot<CMedium> media(*CFactory<CMedium>::Factory);
  const Snapshot<CChangerFactory> changers(*CFactory<CChangerFactory>::Factory);
  for (const PlugIn& p : AllPlugIns()) {
    auto entry = reinterpret_cast<DWORD (*)()>(CPlugInLoader::GetEntry(PathOf(p), "RegisterFactory0728"));
    ASSERT_NE(entry, nullptr) << p.library;
    EXPECT_EQ(entry(), 0u) << p.library;
  }
  EXPECT_EQ(Snapshot<CArchiveFileSystem>(*CFactory<CArchiveFileSystem>::Factory), fs);
  EXPECT_EQ(Snapshot<CMedium>(*CFactory<CMedium>::Factory), media);
  EXPECT_EQ(Snapshot<CChangerFactory>(*CFactory<CChangerFactory>::Factory), changers);
}

TEST(PlugInRegistration, ANameAlreadyRegisteredKeepsItsFirstInstance) {
  REQUIRE_FRESH_PROCESS();
  const PlugIn& p = AllPlugIns().front();
  const CString name(p.typeName);
  auto* foreignFs = new CForeignInstance<CArchiveFileSystem>;
  auto* foreignMedium = new CForeignInstance<CMedium>;
  CFactory<CArchiveFileSystem>::Get().Register(name, foreignFs);
  CFactory<CMedium>::Get().Register(name, foreignMedium);
  ASSERT_FALSE(Load(p).Failed());
  const auto& fs = *CFactory<CArchiveFileSystem>::Factory;
  EXPECT_EQ(fs.Find(name), foreignFs);
  EXPECT_EQ(CFactory<CMedium>::Factory->Find(name), foreignMedium);
  // The plug-in's own instance is still listed and known by its identity.
  ASSERT_EQ(fs.m_instances.size(), 2u);
  auto* own = fs.m_instances[1];
  EXPECT_NE(own, foreignFs);
  EXPECT_EQ(fs.m_names[1], name);
  EXPECT_EQ(fs.m_byIdentity.at(own), own);
  // The base nobody held before is the plug-in's.
  EXPECT_EQ(CFactory<CChangerFactory>::Factory->Find(name), CFactory<CChangerFactory>::Factory->m_instances[0]);
}

TEST(PlugInRegistration, EachRegisteredNameMakesThePlugInsClasses) {
  LoadAll();
  KvTestSystem t;
  for (const PlugIn& p : AllPlugIns()) {
    SCOPED_TRACE(p.library);
    const CString name(p.typeName);
    std::unique_ptr<CS3FileSystem> fs = MakeFileSystem(&t.System(), p.typeName);
    ASSERT_TRUE(fs);
    EXPECT_TRUE(IsClass(fs.get(), p.fileSystemClass)) << typeid(*fs).name();
    EXPECT_EQ(fs->GetRegisteredTypeName(), name);
    EXPECT_EQ(fs->GetProviderName(), name);
    EXPECT_EQ(fs->GetFileSystemTypeName(), name);
    EXPECT_EQ(fs->GetMediumType(), CMediumType(name, 17));

    std::unique_ptr<CMedium> medium(CFactory<CMedium>::Factory->Create(name, &t.System()));
    ASSERT_TRUE(medium);
    EXPECT_TRUE(IsClass(medium.get(), p.bucketClass)) << typeid(*medium).name();
    EXPECT_NE(dynamic_cast<CS3Bucket*>(medium.get()), nullptr);
    EXPECT_EQ(medium->GetMediumType(), CMediumType(name, 17));

    std::unique_ptr<CChangerFactory> changers(CFactory<CChangerFactory>::Factory->Create(name, &t.System()));
    ASSERT_TRUE(changers);
    EXPECT_TRUE(IsClass(changers.get(), p.changerFactoryClass)) << typeid(*changers).name();
  }
}

// A plug-in shows the service nothing but its registration: every other symbol stays inside.
TEST(PlugInRegistration, APlugInExportsOnlyItsRegistration) {
  LoadAll();
  for (const PlugIn& p : AllPlugIns()) {
    void* library = dlopen(PathOf(p).c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << p.library;
    EXPECT_NE(dlsym(library, "RegisterFactory0728"), nullptr) << p.library;
    const std::string fsClass = p.fileSystemClass;
    // The vtable of the plug-in's own file system is not visible from outside.
    EXPECT_EQ(dlsym(library, ("_ZTV" + std::to_string(fsClass.size()) + fsClass).c_str()), nullptr);
    dlclose(library);
  }
}

// Memory that runs out part way: the call answers 14 at once, keeps what it registered before,
// leaves no registry pointer set to nothing, and a later call registers only what is missing.
TEST(PlugInRegistration, RegistrationThatRunsOutOfMemoryAnswers14AndALaterCallFinishesIt) {
  REQUIRE_FRESH_PROCESS();
  const PlugIn& p = Find(u"Amazon");
  // Opened without registering, so that the entry can be called under the test's control.
  void* library = dlopen(PathOf(p).c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto entry = reinterpret_cast<DWORD (*)()>(dlsym(library, "RegisterFactory0728"));
  ASSERT_NE(entry, nullptr);

  // The first instance cannot be made: nothing is registered, no registry is made.
  g_failNothrowAllocation = 1;
  EXPECT_EQ(entry(), 14u);
  g_failNothrowAllocation = 0;
  EXPECT_EQ(CFactory<CArchiveFileSystem>::Factory, nullptr);
  EXPECT_EQ(CFactory<CMedium>::Factory, nullptr);

  // The file system's registry cannot be made: no pointer is left set.
  g_failNothrowAllocation = 2;
  EXPECT_EQ(entry(), 14u);
  g_failNothrowAllocation = 0;
  EXPECT_EQ(CFactory<CArchiveFileSystem>::Factory, nullptr);

  // The file system registers (instance, registry), the medium's instance cannot be made.
  g_failNothrowAllocation = 3;
  EXPECT_EQ(entry(), 14u);
  g_failNothrowAllocation = 0;
  ASSERT_NE(CFactory<CArchiveFileSystem>::Factory, nullptr);
  EXPECT_EQ(CFactory<CArchiveFileSystem>::Factory->m_instances.size(), 1u);
  EXPECT_EQ(CFactory<CMedium>::Factory, nullptr);
  EXPECT_EQ(CFactory<CChangerFactory>::Factory, nullptr);

  // Now the medium and the changer factory follow; the file system is not registered twice.
  EXPECT_EQ(entry(), 0u);
  EXPECT_EQ(CFactory<CArchiveFileSystem>::Factory->m_instances.size(), 1u);
  ASSERT_NE(CFactory<CMedium>::Factory, nullptr);
  ASSERT_NE(CFactory<CChangerFactory>::Factory, nullptr);
  EXPECT_EQ(CFactory<CMedium>::Factory->m_instances.size(), 1u);
  EXPECT_EQ(CFactory<CChangerFactory>::Factory->m_instances.size(), 1u);
  EXPECT_NE(CFactory<CMedium>::Factory->Find(CString(p.typeName)), nullptr);
}
