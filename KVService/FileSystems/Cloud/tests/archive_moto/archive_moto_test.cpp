// Archives end to end against moto: the scheduler runs the file system's archive, the volume
// routes the write to the connection holding the bucket's container, and the write path stores
// the local file as a whole object or as the parts of a multi-part upload; the bucket then holds
// the file's bytes and metadata and the catalogue the record of its run.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "Catalogue.h"
#include "event_capture.h"
#include "CatalogueRecords.h"
#include "KVService/Volume.h"
#include "moto_fixture.h"
#include "s3_write_container.h"
#include "writepath_store.h"

using namespace pwtest;

namespace {

// Parts other than the last must be 5 MiB at least.
constexpr DWORD kBlock = 5u << 20;

class ArchiveMoto : public MotoTest {
 protected:
  void SetUp() override {
    MotoTest::SetUp();
    if (IsSkipped()) return;
    container = new CS3WriteContainer(&t.System(), [this](const CString& name) { return Object(name.ToUtf8()); });
    t.System().AdoptMedium(container);
    ASSERT_TRUE(t.System().AddDrive(&connection).Succeeded());
    connection.SetMedium(container);
    volume->AddReplica(container, 0);
    ASSERT_TRUE(fs.SetVolume(volume).Succeeded());
    volume->SetFileSystem(&fs);
    fs.SetFileSystemBlockSize(kBlock);
    fs.SetMaxBlocksPerObject(10000);
  }

  CStatus ArchiveFile(const std::string& name, const std::vector<std::uint8_t>& data, _KV_FRAGMENT_INFO& info) {
    std::ofstream(k->GetFolder() + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    CUserGeneration file(k, CString(u"3\\") + CString::FromUtf8(name), 0, 1, 2);
    file.SetCreationTime(1234567);
    auto* op = static_cast<CCloudFileSystemOperation*>(
        fs.NewOperation(CPriority(), CResourceAffinity(), volume, refcnt_ptr<CCachedRequestOperation>()));
    op->SetKind(kvkind::Archive);
    op->m_pFragment = &file;
    op->m_nFileSize = op->m_nLength = data.size();
    CStatus result;
    EXPECT_TRUE(t.System().GetScheduler().Process(op).AwaitCompletion(60000, result)) << "archive never ended";
    for (int i = 0; i < 6000 && (connection.ActiveUploads() || container->GetBackgroundOperationCount()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(connection.ActiveUploads(), 0u);
    info = file.GetPropagatedInfo();
    return result;
  }
  CString Metadata(const std::string& key, const char16_t* name) { return StoredMetadata(Object(key), name); }

  KvTestSystem t;
  CKernelInterface* k = t.MakeKernelInterface(3);
  CVolume* volume = t.MakeVolume(u"V1", 1, 0, CloudCatalogueTraits());
  CTestCloudFileSystem fs{&t.System()};
  CS3WriteContainer* container = nullptr;
  CWriteConnection connection{&t.System(), 0, kBlock};
};

TEST_F(ArchiveMoto, FilesAreStoredInTheBucketAndRecordedInTheCatalogue) {
  struct Case {
    DWORD strategy;
    std::size_t size;
    const char* object;
    const char16_t* version;
    ULONGLONG blocks;
  } cases[] = {
      {1, 1000, "small.bin-0-1-2", u"", 1},                // one object per version, uploaded whole
      {2, 2 * kBlock + 777, "large.bin", u"1-2", 3},      // one object per file, three parts
  };
  ULONGLONG first = 1;
  std::size_t n = 0;
  for (const Case& c : cases) {
    fs.SetWriteStrategy(c.strategy);
    const std::string name = c.strategy == 1 ? "small.bin" : "large.bin";
    const std::vector<std::uint8_t> data = RandomBytes(c.size, unsigned(c.size));
    _KV_FRAGMENT_INFO info;
    const CStatus result = ArchiveFile(name, data, info);
    ASSERT_TRUE(result.Succeeded()) << result.Describe().ToUtf8();

    std::string body;
    ASSERT_TRUE(bool(Object(c.object)->ReadAll(body))) << c.object;
    EXPECT_TRUE(std::vector<std::uint8_t>(body.begin(), body.end()) == data) << c.object;
    EXPECT_EQ(Metadata(c.object, u"Korvane_BlockNumber"), kv::Format(u"%I64u", first));
    EXPECT_EQ(Metadata(c.object, u"Korvane_CreationTime"), CString(u"1234567"));
    EXPECT_EQ(Metadata(c.object, u"Korvane_Version"), CString(c.version));

    // The catalogue's newest record is this archive's, at the start of its run.
    CFileListInternal* list = volume->GetCatalogue();
    ASSERT_EQ(list->GetCount(0), ++n);
    auto last = list->end(0);
    --last;
    CFileListPointer p = *last;
    auto* record = static_cast<CCatArchive*>(p.As<CCatalogueItem>());
    ASSERT_EQ(record->GetKind(), CatalogueType::Archive);
    EXPECT_EQ(record->GetBlockNumber(), first);
    EXPECT_EQ(CString(record->GetDisplayName()), CString(u"3/") + CString::FromUtf8(name));
    EXPECT_EQ(record->FragmentFileSize(), c.size);
    EXPECT_EQ(record->GetCreationTime(), 1234567u);
    EXPECT_EQ(info.StartBlock, first);

    first += c.blocks;
    EXPECT_EQ(fs.GetNextBlock(), first);
    EXPECT_EQ(container->GetLastWrittenBlock(1), first);
  }
}

// An empty file is one empty object; its upload holds no data to give back, and nothing about it
// is worth an event.
TEST_F(ArchiveMoto, AnEmptyFileIsStoredWithoutComplaint) {
  CEventCapture events;
  fs.SetWriteStrategy(2);
  _KV_FRAGMENT_INFO info;
  const CStatus result = ArchiveFile("empty.bin", {}, info);
  ASSERT_TRUE(result.Succeeded()) << result.Describe().ToUtf8();
  std::string body = "x";
  ASSERT_TRUE(bool(Object("empty.bin")->ReadAll(body)));
  EXPECT_TRUE(body.empty());
  EXPECT_TRUE(events.With("00000057").empty()) << events.With("00000057").front();
}

}  // namespace
