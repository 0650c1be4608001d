// A volume of the S3 file system whose replica 0 is a moto bucket mounted in a real S3
// connection: the scheduler runs the file system's operations, the volume routes their cartridge
// operations to the connection, and the connection works on the bucket.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "Catalogue.h"
#include "CatalogueRecords.h"
#include "KVService/Drive.h"
#include "KVService/Volume.h"
#include "PailLink.h"
#include "s3_moto_support.h"
#include "s3fs_support.h"

class CloudVolumeMoto : public pwtest::MotoTest {
 protected:
  void Configure(CAWSEndpointConfig& config) override { config.typeName = "Generic S3"; }
  void SetUp() override {
    pwtest::MotoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs = std::make_unique<s3fstest::CTestS3FileSystem>(&system.System());
    fs->m_dwWriteStrategy = 1;
    fs->SetFileSystemBlockSize(1024);
    link = std::make_unique<CPailLink>(&system.System(), 0, refcnt_ptr<CAWSEndpoint>::unowned(endpoint.get()));
    ASSERT_TRUE(system.System().AddDrive(link.get()).Succeeded());
    container = new CS3Bucket(&system.System(), CMediumType(CString(u"Core S3"), CMediumType::Cloud));
    container->SetIdentity(CIdentity(CIdentity::ByName, CString::FromUtf8(bucketName)));
    system.System().AdoptMedium(container);
    UseVolume(u"V1");
    CStatus result;
    ASSERT_TRUE(system.System()
                    .GetScheduler()
                    .Process(new CDriveOperation(link.get(), CDriveOperation::Mount, container))
                    .AwaitCompletion(30000, result));
    ASSERT_TRUE(result.Succeeded()) << result.Describe().ToUtf8();
  }
  void TearDown() override {
    if (volume) volume->SetFileSystem(nullptr);
    link.reset();
    pwtest::MotoTest::TearDown();
  }

  // A new volume (catalogue created and open) with the bucket as its replica 0.
  void UseVolume(const char16_t* name, DWORD number = 0) {
    if (volume) volume->SetFileSystem(nullptr);
    volume = system.MakeVolume(CString(name), 1, number, CloudCatalogueTraits());
    volume->SetFileSystem(fs.get());
    ASSERT_TRUE(fs->SetVolume(volume).Succeeded());
    volume->AddReplica(container, 0);
  }

  // Runs one operation of the file system to its end.
  CStatus Run(DWORD kind, const std::function<void(CArchiveFileSystemOperation&)>& fill) {
    CArchiveFileSystemOperation* op =
        fs->NewOperation(CPriority(), CResourceAffinity(), volume, refcnt_ptr<CCachedRequestOperation>());
    op->SetKind(kind);
    fill(*op);
    CStatus result;
    EXPECT_TRUE(system.System().GetScheduler().Process(op).AwaitCompletion(60000, result)) << "never ended";
    return result;
  }

  void Put(const char16_t* name, const std::map<CString, CString>& metadata, const char* data = "x") {
    refcnt_ptr<CCloudObject> o;
    ASSERT_TRUE(container->CreateObject(CString(name), o).Succeeded());
    for (const auto& [key, value] : metadata) ASSERT_FALSE(o->SetAttribute(key, value).Failed());
    ASSERT_FALSE(o->Write(data, DWORD(std::strlen(data))).Failed());
  }
  bool Exists(const char16_t* name) {
    refcnt_ptr<CCloudObject> o;
    bool exists = false;
    EXPECT_TRUE(container->CreateObject(CString(name), o).Succeeded());
    EXPECT_FALSE(o->Exists(exists).Failed());
    return exists;
  }
  CString Item(const char16_t* name, const char16_t* key) {
    refcnt_ptr<CCloudObject> o;
    ULONGLONG size = 0;
    CString value;
    EXPECT_TRUE(container->CreateObject(CString(name), o).Succeeded());
    EXPECT_FALSE(o->DownloadAttributes(size).Failed()) << CString(name).ToUtf8();
    EXPECT_FALSE(o->GetAttribute(CString(key), value).Failed());
    return value;
  }
  // The records of partition 0 (block order).
  std::vector<CFileListPointer> Records() {
    std::vector<CFileListPointer> out;
    CFileListInternal* list = volume->GetCatalogue();
    for (auto it = list->begin(0); it != list->end(0); ++it) out.push_back(*it);
    return out;
  }

  KvTestSystem system;
  std::unique_ptr<s3fstest::CTestS3FileSystem> fs;
  std::unique_ptr<CPailLink> link;
  CS3Bucket* container = nullptr;
  CVolume* volume = nullptr;
};
