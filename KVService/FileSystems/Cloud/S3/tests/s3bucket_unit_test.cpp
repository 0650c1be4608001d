// The S3 bucket without a server, through the classes PailCore exports: what it answers before a
// connection attaches the library's handle and after the medium leaves its drive.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "KVService/FileSystem.h"
#include "KvTestSystem.h"
#include "S3Bucket.h"

namespace {

// An archive file system whose registered type name is the constructor's argument, so a test can
// pose as any type. The other overrides return fixed empty or zero answers, because the metadata
// container check below depends on the name.
class NamedFileSystem : public CArchiveFileSystem {
 public:
  NamedFileSystem(CSystem* system, const char16_t* name)
      : CArchiveFileSystem(system, CTraceSource(CString(name))), m_name(name) {}
  CString GetRegisteredTypeName() override { return m_name; }
  CMediumType GetMediumType() override { return CMediumType(m_name, CMediumType::Cloud); }
  ULONGLONG GetMaxFragmentSize() override { return 0; }
  DWORD GetMaxObjectCount(CVolume*) override { return 0; }
  bool SetSecuritySupported() override { return false; }
  bool CreateDirectorySupported() override { return false; }
  DWORD CheckValidName(const CFileName&, bool) override { return 0; }
  CStatus GetLBPParameters(CVolume*, CUserFragment*, ULONGLONG, BYTE*) override { return {}; }
  CStatus GetFileSystemInfo(CStatus&, CVolume*, BYTE*) override { return {}; }

 private:
  CString m_name;
};

// The order of the members matters: the bucket's initializer takes the system from t, so t must be
// built first, and it is then destroyed after the bucket.
class S3BucketUnit : public ::testing::Test {
 protected:
  KvTestSystem t;
  CS3Bucket bucket{&t.System(), CMediumType(CString(u"Core S3"), CMediumType::Cloud)};
};

// The default 0x100000 is 1024 * 1024 = 1048576 objects. A configured limit replaces it outright
// and needs no connection.
TEST_F(S3BucketUnit, ObjectLimitStartsAtOneMebiObjectsAndIsKept) {
  EXPECT_EQ(bucket.GetMaxObjectCount(), 0x100000u);
  bucket.SetMaxObjectCount(5000);
  EXPECT_EQ(bucket.GetMaxObjectCount(), 5000u);
}

// The name is compared as a whole and without regard to case: "STORAGETIER" matches, while neither
// the longer "StorageTier2" nor the shorter "Tier" does.
TEST_F(S3BucketUnit, OnlyTheStorageTierIsAnObjectProperty) {
  const struct {
    const char16_t* name;
    CCloudContainer::ePropertyType type;
  } cases[] = {{u"StorageTier", CCloudContainer::Object}, {u"storagetier", CCloudContainer::Object},
               {u"STORAGETIER", CCloudContainer::Object}, {u"StorageTier2", CCloudContainer::None},
               {u"Tier", CCloudContainer::None},          {u"", CCloudContainer::None}};
  for (const auto& c : cases)
    EXPECT_EQ(bucket.GetObjectPropertyType(CString(c.name)), c.type) << CString(c.name).ToUtf8();
}

// The answer is reached from the bucket through its volume to the file system's registered name,
// and a missing link on that path yields false. Unlike property names, this name must match
// exactly: another case or a trailing space is enough to miss.
TEST_F(S3BucketUnit, OnlyTheBucketOfTheMetadataFileSystemIsAMetadataContainer) {
  EXPECT_FALSE(bucket.IsMetadataContainer());  // no volume

  CVolume* volume = t.MakeVolume(u"V1");
  bucket.SetVolume(volume);
  EXPECT_FALSE(bucket.IsMetadataContainer());  // a volume without a file system

  const struct {
    const char16_t* typeName;
    bool metadata;
  } cases[] = {{u"S3 Metadata", true}, {u"s3 metadata", false}, {u"Core S3", false}, {u"S3 Metadata ", false}};
  for (const auto& c : cases) {
    NamedFileSystem fs(&t.System(), c.typeName);
    volume->SetFileSystem(&fs);
    EXPECT_EQ(bucket.IsMetadataContainer(), c.metadata) << CString(c.typeName).ToUtf8();
    // The volume outlives this iteration but fs does not, so the pointer is taken back before fs
    // is destroyed.
    volume->SetFileSystem(nullptr);
  }
  bucket.SetVolume(nullptr);
}

// The counter alone decides: at 1 the bucket is busy, Dismounted() does not reset it, and only the
// matching decrement to 0 frees it. Code that raises the counter must therefore lower it even if
// the medium has gone meanwhile.
TEST_F(S3BucketUnit, BusyWhileBackgroundUploadsAreCountedEvenAfterDismount) {
  EXPECT_FALSE(bucket.IsBusy());
  bucket.GetBackgroundOperationCounter()->fetch_add(1);
  EXPECT_TRUE(bucket.IsBusy());
  bucket.Dismounted();
  EXPECT_TRUE(bucket.IsBusy());
  bucket.GetBackgroundOperationCounter()->fetch_sub(1);
  EXPECT_FALSE(bucket.IsBusy());
}

TEST_F(S3BucketUnit, StoreOperationsOfAnUnmountedBucketFailInsteadOfCrashing) {
  refcnt_ptr<CCloudObject> object;
  bool exists = false;
  // A braced list is evaluated from left to right, so all the calls run before the first status is
  // checked, and they share one bucket that never had a connection.
  const CStatus statuses[] = {bucket.CreateObject(CString(u"o"), object),
                              bucket.DownloadAttributes(),
                              bucket.UploadAttributes(),
                              bucket.ListObjectsAsync(CString(u"p"), 0, false, 1, nullptr, nullptr, nullptr),
                              bucket.DeleteObjectSync(CString(u"o")),
                              bucket.DeleteObjectAsync(CString(u"o"), nullptr, nullptr, nullptr),
                              bucket.Exists(exists),
                              bucket.CreateBucket(),
                              bucket.ListMultipartUploads(),
                              bucket.ReadMetadata(),
                              bucket.WriteMetadata(),
                              bucket.DeleteBucket()};
  for (const CStatus& s : statuses) EXPECT_EQ(s.GetErrorCode(), 0xC00007D7u);
  // The attribute accessors have no status to return: reading reports an empty text and writing
  // reports false.
  EXPECT_TRUE(bucket.GetAttribute(CString(u"Korvane_VolumeID")).IsEmpty());
  EXPECT_FALSE(bucket.SetAttribute(CString(u"Korvane_VolumeID"), CString(u"1")));
  EXPECT_FALSE(object);
}

TEST_F(S3BucketUnit, UnmountedPropertyRequestsGoToADriveAndOnlyGetAndUpdateReturnItsFailure) {
  // No drive of this system can carry the request out, so the routed operation fails.
  DWORD count = 7;
  EXPECT_FALSE(bucket.CountProperties(count).Failed());
  EXPECT_EQ(count, 7u);

  // There is room for two records, so an unmoved cursor means that nothing was enumerated, not
  // that space ran out.
  BYTE buffer[2 * _KV_PROPERTY::Size] = {};
  BYTE* cursor = buffer;
  DWORD remaining = sizeof buffer;
  _KV_PROPERTY templ;
  EXPECT_FALSE(bucket.EnumerateProperties(templ, remaining, cursor).Failed());
  EXPECT_EQ(cursor, buffer);
  EXPECT_EQ(remaining, sizeof buffer);

  _KV_PROPERTY property;
  property.Name = CString(u"Korvane_VolumeID");
  _KV_PROPERTY_VALUE value;
  EXPECT_TRUE(bucket.GetProperty(property, value).Failed());
  value.Head = property;
  value.Kind = _KV_PROPERTY_VALUE::Text;
  value.TextValue = CString(u"1");
  EXPECT_TRUE(bucket.UpdateProperty(value, false).Failed());
}

// The vendor plug-ins derive from the bucket and the file system, so PailCore exports them with
// the type information of their framework bases; the object and the metadata file system stay
// inside.
TEST(PailCoreExports, TheBucketAndFileSystemAreExportedAndTheObjectIsNot) {
  // RTLD_NOLOAD yields a handle only if the library is already in the process, so the test
  // inspects the copy it runs with and loads no second one.
  void* library = dlopen(KV_PAILCORE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << dlerror();
  EXPECT_NE(dlsym(library, "_ZTI9CS3Bucket"), nullptr);  // typeinfo for CS3Bucket
  EXPECT_NE(dlsym(library, "_ZTI13CS3FileSystem"), nullptr);
  // CS3FileSystem::CS3Region::CS3Region(const CString&, const CString&, const CString&)
  EXPECT_NE(dlsym(library, "_ZN13CS3FileSystem9CS3RegionC1ERK7CStringS3_S3_"), nullptr);
  // A plug-in class derived from these types refers to their type information from its own, so a
  // missing symbol here would break the plug-in at link or load time.
  EXPECT_NE(dlsym(library, "_ZTI15CCloudContainer"), nullptr);
  EXPECT_NE(dlsym(library, "_ZTI28CCloudReferenceCountedObject"), nullptr);
  EXPECT_NE(dlsym(library, "_ZTI16CCloudFileSystem"), nullptr);
  // dlsym also searches the library's dependencies, so a null result means that none of those
  // exports the symbol either.
  EXPECT_EQ(dlsym(library, "_ZTI9CS3Object"), nullptr);
  EXPECT_EQ(dlsym(library, "_ZTI12CCloudObject"), nullptr);
  EXPECT_EQ(dlsym(library, "_ZTI21CS3MetadataFileSystem"), nullptr);
  // Even with RTLD_NOLOAD, a successful dlopen adds a reference, which this call gives back.
  dlclose(library);
}

}  // namespace
