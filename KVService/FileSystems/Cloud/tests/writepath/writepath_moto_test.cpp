// The write path over the S3 library against moto: OpWriteBlocks on the scheduler's threads
// stores a file version as a whole object or as the parts of a multi-part upload with its
// metadata, and a resumed write sends only the parts the store does not hold.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "CloudConnection.h"
#include "KVService/Volume.h"
#include "KVService/WriteBlocksOperation.h"
#include "s3_write_container.h"
#include "writepath_store.h"
#include "moto_fixture.h"

using namespace pwtest;

namespace {

// Parts other than the last must be 5 MiB at least.
constexpr DWORD kBlock = 5u << 20;

// Members are destroyed in reverse order, so the buffer goes before the file it was filled from,
// and the test system goes after the connection, file system and file built on it. The container's
// callback captures the fixture, so no object may be created through it once the fixture is gone.
class WritePathMoto : public MotoTest {
 protected:
  void SetUp() override {
    MotoTest::SetUp();
    container = new CS3WriteContainer(&t.System(), [this](const CString& name) { return Object(name.ToUtf8()); });
    t.System().AdoptMedium(container);
    volume->SetFileSystem(&fs);
    volume->AddReplica(container, 0);
    connection.SetMedium(container);
    // With strategy 2 the object is stored under the plain file name, which ReadBack(name) relies
    // on; strategy 1 in writepath_branches_test.cpp gives names such as v.bin-0-1-4 instead.
    fs.SetWriteStrategy(2);
  }

  std::vector<BYTE> StageFile(const char* name, std::size_t size) {
    std::vector<BYTE> data = RandomBytes(size, 5);
    // The stream is a temporary, so the data is flushed and the file closed at the end of this
    // statement, before Open below reads it.
    std::ofstream(k->GetFolder() + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(size));
    // The last two arguments, 1 and 2, come back as the metadata value "1-2" in the first test.
    file = std::make_unique<CUserGeneration>(k, CString(u"3\\") + CString::FromUtf8(name), 0, 1, 2);
    file->SetCreationTime(1234567);
    EXPECT_TRUE(file->Open(0, true, CUserFragment::OpenOverlappedRandom).Succeeded());
    buffer = std::make_unique<CBlockBuffer>(&t.System(), kBlock, 0, 4 * kBlock, nullptr);
    EXPECT_TRUE(buffer->Append(file.get(), nullptr, false).Succeeded());
    return data;
  }

  // Runs one write to its end and returns the operation's own status; the caller can then look at
  // the connection's and container's state without racing the upload.
  CStatus Write(ULONGLONG first, ULONGLONG resume) {
    CStatus result;
    EXPECT_TRUE(t.System()
                    .GetScheduler()
                    .Process(new CWriteBlocksOperation(&connection, container, 1, first, resume, buffer.get()))
                    .AwaitCompletion(60000, result));
    // The operation may complete while its upload or background work is still winding down, so
    // this polls for at least another 60 seconds (6000 times 10 ms) until both counts are zero.
    for (int i = 0; i < 6000 && (connection.ActiveUploads() || container->GetBackgroundOperationCount()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(connection.ActiveUploads(), 0u);
    return result;
  }

  std::vector<BYTE> ReadBack(const std::string& key) {
    auto object = Object(key);
    std::string body;
    EXPECT_TRUE(bool(object->ReadAll(body)));
    return std::vector<BYTE>(body.begin(), body.end());
  }
  CString Metadata(const std::string& key, const char16_t* name) { return StoredMetadata(Object(key), name); }

  KvTestSystem t;
  CKernelInterface* k = t.MakeKernelInterface(3);
  CVolume* volume = t.MakeVolume(u"V1");
  CTestCloudFileSystem fs{&t.System()};
  CS3WriteContainer* container = nullptr;
  CWriteConnection connection{&t.System(), 0, kBlock};
  std::unique_ptr<CUserGeneration> file;
  std::unique_ptr<CBlockBuffer> buffer;
};

TEST_F(WritePathMoto, WholeAndMultiPartObjectsAreStoredWithTheirMetadata) {
  ULONGLONG first = 40;
  for (std::size_t size : {std::size_t(1000), std::size_t(2 * kBlock + 777)}) {
    const std::string name = "f" + std::to_string(size) + ".bin";
    const std::vector<BYTE> data = StageFile(name.c_str(), size);
    ASSERT_TRUE(Write(first, 0).Succeeded()) << size;
    EXPECT_TRUE(ReadBack(name) == data) << size;
    EXPECT_EQ(Metadata(name, u"Korvane_BlockNumber"), kv::Format(u"%I64u", first));
    EXPECT_EQ(Metadata(name, u"Korvane_CreationTime"), CString(u"1234567"));
    EXPECT_EQ(Metadata(name, u"Korvane_Version"), CString(u"1-2"));
    // Rounds up: 1000 bytes make 1 block and 2 * kBlock + 777 bytes make 3. The last written block
    // is the one after the write's end, so first goes 40, 41, 44 and the two files never share
    // block numbers.
    const ULONGLONG blocks = (size + kBlock - 1) / kBlock;
    EXPECT_EQ(container->GetLastWrittenBlock(1), first + blocks);
    first += blocks;
  }
}

TEST_F(WritePathMoto, AResumedMultiPartUploadSendsOnlyTheMissingPart) {
  const std::vector<BYTE> data = StageFile("r.bin", 2 * kBlock + 100);
  // An earlier attempt stored the first two parts and stopped before the commit.
  {
    // This writer is given blocks 7 and 8 of the three that start at 7 and never a commit, so the
    // multi-part upload stays open with two parts in it.
    auto object = Object("r.bin");
    refcnt_ptr<CCloudInterface::CObjectWriter> writer;
    ASSERT_TRUE(bool(object->NewWriter(writer, nullptr, 0)));
    // The callbacks add to this latch on the stack, so the block may not be left before both have
    // reported.
    Latch done;
    struct Sink {
      static void Completion(void* user, void*, const char16_t*, const char*, void*) {
        static_cast<Latch*>(user)->Add();
      }
      static void Rate(void*, std::uint64_t, std::uint64_t) {}
    };
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(writer->WriteBlockAsync(7 + i, 7, 3, data.data() + std::size_t(i) * kBlock, kBlock, nullptr, &done,
                                          &Sink::Rate, {}, &Sink::Completion, nullptr, nullptr, nullptr, 2, 0));
    ASSERT_TRUE(done.WaitFor(2));
  }
  // The first block has to be the 7 of the earlier attempt; 2 * kBlock + 100 bytes again make
  // three blocks, of which only block 9 with its 100 bytes is absent.
  ASSERT_TRUE(Write(7, 1).Succeeded());
  EXPECT_TRUE(ReadBack("r.bin") == data);
  // Only the last part went over the wire.
  EXPECT_LT(connection.uploaded.load(), ULONGLONG(kBlock));
  EXPECT_EQ(container->GetLastWrittenBlock(1), 10u);
  EXPECT_TRUE(t.System().GetTrace().Contains(0x80040071));
}

}  // namespace
