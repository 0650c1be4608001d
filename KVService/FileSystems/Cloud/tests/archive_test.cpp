// The archive and write-stream operations run by the scheduler: a real local file staged, its
// run of blocks taken, its catalogue record made and its object uploaded by the connection's
// write path into a store in memory; deferred, unaccounted and notified archives; the resume
// count of a repeated write; concurrent archives of one volume; and the failures.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Catalogue.h"
#include "CatalogueRecords.h"
#include "KVService/EventLog.h"
#include "KVService/Volume.h"
#include "KVService/WriteBlocksOperation.h"
#include "writepath_store.h"

namespace {

constexpr DWORD kMiB = 0x100000;
constexpr ULONGLONG kTime = 0x1D9A0000ABCDull;

std::vector<BYTE> Pattern(std::size_t size, unsigned seed) {
  std::vector<BYTE> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = BYTE((i * 131 + seed * 17) ^ (i >> 9));
  return data;
}

// A connection that notes the run and resume count of every write it is given and, when told,
// ends the write at once instead of uploading.
class CArchiveConnection : public CWriteConnection {
 public:
  using CWriteConnection::CWriteConnection;
  CStatus OpWriteBlocks(COperation& op) override {
    auto* write = dynamic_cast<CWriteBlocksOperation*>(&op);
    {
      std::lock_guard<std::mutex> l(mutex);
      if (write) writes.push_back({write->GetFirstBlock(), write->GetResumeCount()});
    }
    if (skipUpload) {
      op.Complete(CStatus());
      return {};
    }
    return CWriteConnection::OpWriteBlocks(op);
  }
  struct Write {
    ULONGLONG first;
    ULONGLONG resume;
  };
  std::mutex mutex;
  std::vector<Write> writes;
  bool skipUpload = false;
};

struct Record {
  ULONGLONG block;
  std::string path;
  ULONGLONG fileSize, fragmentSize, bytes, creationTime;
  DWORD fragment, generation, version;
};

class Archive : public ::testing::Test {
 protected:
  Archive() {
    t.System().AdoptMedium(container);
    EXPECT_TRUE(t.System().AddDrive(&connection).Succeeded());
    connection.SetMedium(container);
    volume->AddReplica(container, 0);
    EXPECT_TRUE(fs.SetVolume(volume).Succeeded());
    volume->SetFileSystem(&fs);
    fs.SetWriteStrategy(2);
    fs.m_dwBlockSize = kMiB;
    fs.m_dwMaxBlocksPerObject = 10000;
  }
  ~Archive() override {
    store.SetGate(true);
    Settle();
  }

  // A local file of the namespace and its fragment.
  std::unique_ptr<CUserGeneration> File(const std::string& name, const std::vector<BYTE>& data, DWORD fragment = 0,
                                        DWORD generation = 2, DWORD version = 0xA) {
    std::ofstream(k->GetFolder() + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    auto f = std::make_unique<CUserGeneration>(k, CString(u"3\\") + CString::FromUtf8(name), fragment, generation,
                                               version);
    f->SetCreationTime(kTime);
    return f;
  }
  CCloudFileSystemOperation* NewArchive(CUserFragment* fragment, ULONGLONG fileSize,
                                        refcnt_ptr<CCachedRequestOperation> cached = {}) {
    auto* op = static_cast<CCloudFileSystemOperation*>(
        fs.NewOperation(CPriority(), CResourceAffinity(), volume, std::move(cached)));
    op->SetKind(kvkind::Archive);
    op->m_pFragment = fragment;
    op->m_nFileSize = fileSize;
    op->m_nLength = fileSize;
    return op;
  }
  // Runs the operation to its end; the returned status keeps it for inspection.
  COperationStatus Run(COperation* op, CStatus& result) {
    COperationStatus status = t.System().GetScheduler().Process(op);
    EXPECT_TRUE(status.AwaitCompletion(30000, result)) << "operation never ended";
    Settle();
    return status;
  }
  void Settle() {
    for (int i = 0; i < 2000 && (connection.ActiveUploads() || container->GetBackgroundOperationCount()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    store.JoinAll();
  }
  std::vector<Record> Catalogue() {
    std::vector<Record> out;
    CFileListInternal* list = volume->GetCatalogue();
    for (auto it = list->begin(0); !it.IsEnd(); ++it) {
      CFileListPointer p = *it;
      auto* item = p.As<CCatalogueItem>();
      if (item->GetKind() != CatalogueType::Archive) continue;
      auto* a = static_cast<CCatArchive*>(item);
      out.push_back({a->GetBlockNumber(), CString(a->GetDisplayName()).ToUtf8(), a->GetFileSize(),
                     a->GetFragmentSize(), a->FragmentFileSize(), a->GetCreationTime(), a->GetFragment(),
                     a->GetGeneration(), a->GetVersion()});
    }
    return out;
  }

  KvTestSystem t;
  CKernelInterface* k = t.MakeKernelInterface(3);
  CVolume* volume = t.MakeVolume(u"V1", 1, 4, CloudCatalogueTraits());
  CTestCloudFileSystem fs{&t.System()};
  CMemoryStore store;
  CMemoryContainer* container = new CMemoryContainer(&t.System(), &store);
  CArchiveConnection connection{&t.System(), 0, kMiB};
};

TEST_F(Archive, AFileIsRecordedAndStoredThroughTheWritePath) {
  struct Case {
    DWORD strategy;
    std::size_t size;
    const char16_t* object;
    ULONGLONG blocks;
  } cases[] = {
      {1, 1000, u"a.bin-0-2-A", 1},          // one block, versioned name
      {2, 2 * kMiB + 77, u"b.bin", 3},       // three blocks as parts, the version in metadata
      {2, 0, u"c.bin", 0},                   // no block: the record carries the present next block
  };
  ULONGLONG next = 1;
  ULONGLONG written = 0;
  ASSERT_TRUE(fs.Reserve(10 * kMiB).Succeeded());
  ULONGLONG reserved = 10 * kMiB;
  int n = 0;
  for (const Case& c : cases) {
    fs.SetWriteStrategy(c.strategy);
    const std::string name = std::string(1, char('a' + n++)) + ".bin";
    const std::vector<BYTE> data = Pattern(c.size, n);
    auto file = File(name, data);
    refcnt_ptr<CCachedRequestOperation> cached(new CCachedRequestOperation);
    CCloudFileSystemOperation* op = NewArchive(file.get(), c.size, cached);
    op->m_bReserved = true;
    CStatus result;
    COperationStatus status = Run(op, result);
    ASSERT_TRUE(result.Succeeded()) << name << ": " << result.Describe().ToUtf8();

    // The object holds the file.
    ASSERT_TRUE(store.Has(CString(c.object))) << name;
    EXPECT_EQ(store.Get(CString(c.object)).data, data) << name;
    EXPECT_EQ(store.Get(CString(c.object)).metadata[CString(u"Korvane_BlockNumber")], kv::Format(u"%I64u", next));

    // The record names the run and the fragment.
    const std::vector<Record> records = Catalogue();
    ASSERT_EQ(records.size(), std::size_t(n)) << name;
    const Record& r = records.back();
    EXPECT_EQ(r.block, next) << name;
    EXPECT_EQ(r.path, "3/" + name);  // the catalogue separates with "/"
    EXPECT_EQ(r.fileSize, c.size);
    EXPECT_EQ(r.bytes, c.size);
    EXPECT_EQ(r.creationTime, kTime);
    EXPECT_EQ(r.generation, 2u);
    EXPECT_EQ(r.version, 0xAu);

    // The fragment information reached the fragment and the cached request.
    const _KV_FRAGMENT_INFO info = file->GetPropagatedInfo();
    EXPECT_EQ(info.Flags, 5);
    EXPECT_EQ(info.StartBlock, next);
    EXPECT_EQ(info.DataMover, 0xFFFFFFFFu);
    EXPECT_EQ(info.VolumeValues[0], t.System().GetSystemID().GetValue());
    EXPECT_EQ(info.VolumeValues[1], 1u);
    EXPECT_EQ(info.VolumeValues[2], 4u);
    EXPECT_EQ(cached->GetFragmentInfo().StartBlock, next);
    EXPECT_TRUE(cached->IsFinalWriteScheduled());

    // The counter moved past the run; the bytes left the reservation for the written count.
    next += c.blocks;
    written += c.size;
    reserved -= c.size;
    EXPECT_EQ(fs.GetNextBlock(), next) << name;
    EXPECT_EQ(fs.GetPrimaryWrittenBytes(), written);
    EXPECT_EQ(fs.ReservedBytes(), reserved);
    if (c.blocks) {
      EXPECT_EQ(container->GetLastWrittenBlock(1), next);
    }
    // The write took the medium's deallocation lock for the operation; its end gives it back
    // before anyone waiting for the end wakes.
    EXPECT_EQ(container->GetDeallocationLockCount(), 0);
  }
  EXPECT_EQ(t.System().GetDataMoverBytes(0xFFFFFFFFu), 2 * kMiB + 77 + 1000);
  EXPECT_TRUE(t.System().GetTrace().Contains(0x80260));
}

TEST_F(Archive, DeferredUnaccountedAndNotifiedArchives) {
  struct Case {
    const char* name;
    bool deferred, noAccounting, notify;
    bool uploaded;       // the write path ran
    bool recorded;       // a record is in the catalogue at the end
    bool propagated;     // the fragment got its information
    bool accounted;      // written bytes raised
  } cases[] = {
      {"deferred", true, false, false, false, true, true, true},
      {"unaccounted", false, true, false, true, false, true, false},
      {"notified", false, false, true, true, true, false, true},
      {"deferred-notified", true, false, true, false, false, false, true},
  };
  ULONGLONG written = 0;
  std::size_t records = 0;
  for (const Case& c : cases) {
    const std::vector<BYTE> data = Pattern(5000, 3);
    auto file = File(std::string(c.name) + ".bin", data);
    ASSERT_TRUE(fs.Reserve(5000).Succeeded());
    CCloudFileSystemOperation* op = NewArchive(file.get(), data.size());
    op->m_bReserved = true;
    op->m_bDeferred = c.deferred;
    op->m_bNoAccounting = c.noAccounting;
    op->m_bNotify = c.notify;
    CStatus result;
    COperationStatus status = Run(op, result);
    ASSERT_TRUE(result.Succeeded()) << c.name << ": " << result.Describe().ToUtf8();

    EXPECT_EQ(store.Has(CString::FromUtf8(std::string(c.name) + ".bin")), c.uploaded) << c.name;
    // A deferred archive ends in its first state with the data staged and no write scheduled.
    EXPECT_EQ(op->GetState(), c.deferred ? 0u : 1u) << c.name;
    if (c.recorded) ++records;
    EXPECT_EQ(Catalogue().size(), records) << c.name;
    if (c.notify && c.recorded) {
      EXPECT_EQ(Catalogue().back().block, op->m_archiveInfo.StartBlock) << c.name;
    }
    EXPECT_EQ(file->GetPropagatedInfo().StartBlock != 0, c.propagated) << c.name;
    if (c.accounted) written += data.size();
    EXPECT_EQ(fs.GetPrimaryWrittenBytes(), written) << c.name;
    EXPECT_EQ(fs.ReservedBytes(), c.accounted ? 0u : 5000u) << c.name;
    if (!c.accounted) {
      ASSERT_TRUE(fs.Release(volume, 5000).Succeeded());
    }
  }
}

// Whatever the medium's last written block says, a write at a requested block asks the store for
// every block of its run: the blocks of a multi-part write cut short lie beyond that block.
TEST_F(Archive, ARepeatedWriteAsksTheStoreForEveryBlockOfItsRun) {
  struct Case {
    ULONGLONG lastWritten;
    bool alertOverride;
    ULONGLONG resume;
  } cases[] = {
      {10, false, 3},
      {7, false, 3},
      {5, false, 3},
      {7, true, 3},
      {~0ull, false, 3},  // nothing written as far as the medium knows
      {~0ull, true, 3},
  };
  connection.skipUpload = true;
  for (const Case& c : cases) {
    container->SetLastWrittenBlock(1, c.lastWritten);
    fs.SetAlertOverride(c.alertOverride);
    const std::vector<BYTE> data = Pattern(3 * kMiB, 1);
    auto file = File("r.bin", data);
    CCloudFileSystemOperation* op = NewArchive(file.get(), data.size());
    op->m_nRequestedBlock = 7;
    CStatus result;
    COperationStatus status = Run(op, result);
    ASSERT_TRUE(result.Succeeded()) << result.Describe().ToUtf8();
    ASSERT_FALSE(connection.writes.empty());
    EXPECT_EQ(connection.writes.back().first, 7u);
    EXPECT_EQ(connection.writes.back().resume, c.resume) << c.lastWritten << " " << c.alertOverride;
    EXPECT_EQ(Catalogue().back().block, 7u);
  }
  // A requested block takes nothing from the counter.
  EXPECT_EQ(fs.GetNextBlock(), ~0ull);
}

TEST_F(Archive, ConcurrentArchivesGetDisjointRunsRecordedInOrder) {
  constexpr int kFiles = 8;
  std::vector<std::unique_ptr<CUserGeneration>> files;
  std::vector<std::vector<BYTE>> data;
  std::vector<COperationStatus> running;
  for (int i = 0; i < kFiles; ++i) {
    data.push_back(Pattern(std::size_t(i % 3) * kMiB + 100 * std::size_t(i) + 1, unsigned(i)));
    files.push_back(File("p" + std::to_string(i) + ".bin", data.back()));
    running.push_back(t.System().GetScheduler().Process(NewArchive(files.back().get(), data.back().size())));
  }
  for (auto& status : running) {
    CStatus result;
    ASSERT_TRUE(status.AwaitCompletion(30000, result));
    EXPECT_TRUE(result.Succeeded()) << result.Describe().ToUtf8();
  }
  Settle();
  const std::vector<Record> records = Catalogue();
  ASSERT_EQ(records.size(), std::size_t(kFiles));
  ULONGLONG next = 1;
  for (const Record& r : records) {
    // In catalogue order the runs follow each other without a gap or an overlap.
    EXPECT_EQ(r.block, next);
    next += (r.bytes + kMiB - 1) / kMiB;
  }
  EXPECT_EQ(fs.GetNextBlock(), next);
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(store.Get(CString::FromUtf8("p" + std::to_string(i) + ".bin")).data, data[std::size_t(i)]) << i;
}

TEST_F(Archive, FailuresAndStatesThatAreRefused) {
  const std::vector<BYTE> data = Pattern(2000, 9);
  CStatus result;

  // No medium for the replica: the operation lets go of the fragment.
  auto file = File("f.bin", data);
  CCloudFileSystemOperation* op = NewArchive(file.get(), data.size());
  op->SetReplica(5);
  COperationStatus kept = Run(op, result);
  EXPECT_EQ(result.GetErrorCode(), 0xC0000FA2u);
  EXPECT_EQ(StatusInserts(result), (std::vector<std::string>{volume->GetIDAsString().ToUtf8(), "5"}));
  EXPECT_EQ(op->m_pFragment, nullptr);

  // A fragment other than the first needs one object per fragment: the data was staged and the
  // fragment stays with the operation, but no block is taken and nothing recorded.
  auto second = File("g.bin", data, 1);
  op = NewArchive(second.get(), 2 * data.size());
  kept = Run(op, result);
  EXPECT_EQ(result.GetErrorCode(), 0xC00032D1u);
  EXPECT_EQ(op->m_pFragment, second.get());
  ASSERT_NE(op->m_pArchiveBuffer, nullptr);
  EXPECT_EQ(op->m_pArchiveBuffer->GetUserFragment(), second.get());
  EXPECT_EQ(fs.GetNextBlock(), ~0ull);
  EXPECT_TRUE(Catalogue().empty());

  // A source that cannot be opened.
  CUserGeneration missing(k, CString(u"3\\missing.bin"), 0, 1, 1);
  op = NewArchive(&missing, 10);
  kept = Run(op, result);
  EXPECT_TRUE(result.Failed());
  EXPECT_EQ(op->m_pFragment, nullptr);

  // A write that fails reaches the caller, and the fragment is not told it was written.
  fs.SetWriteStrategy(1);
  store.failingBlocks.insert(1);
  auto third = File("h.bin", data);
  op = NewArchive(third.get(), data.size());
  kept = Run(op, result);
  EXPECT_EQ(result.GetErrorCode(), kvcode::StorageCallFailed);
  EXPECT_EQ(third->GetPropagatedInfo().StartBlock, 0u);

  // A catalogue that refuses the record: the failure is returned and logged with the file's
  // display name, and no write is scheduled.
  const std::string socketPath = k->GetFolder() + "/events.sock";
  const int events = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(events, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  CEventLog::SetSocketPath(socketPath);
  ASSERT_TRUE(volume->CloseCatalogue().Succeeded());
  ASSERT_TRUE(volume->OpenCatalogue(false, true).Succeeded());
  const std::size_t writes = connection.writes.size();
  auto fourth = File("i.bin", data);
  op = NewArchive(fourth.get(), data.size());
  kept = Run(op, result);
  CEventLog::SetSocketPath("");
  EXPECT_TRUE(result.Failed());
  EXPECT_EQ(connection.writes.size(), writes);
  // Other events of the process may come first.
  timeval wait{5, 0};
  ::setsockopt(events, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string message;
  for (int i = 0; i < 10 && message.find("80000FAA") == std::string::npos; ++i) {
    char datagram[2048] = {};
    if (::recv(events, datagram, sizeof datagram - 1, 0) <= 0) break;
    message = datagram;
  }
  ::close(events);
  EXPECT_NE(message.find("80000FAA"), std::string::npos) << message;
  EXPECT_NE(message.find(fourth->GetDisplayName().ToUtf8()), std::string::npos) << message;

  // States the operations do not have, and the write stream cloud volumes do not offer.
  struct Case {
    DWORD kind, state, code;
    const char* insert;
  } cases[] = {
      {kvkind::Archive, 2, 0xC00007D7, "0x2"},
      {kvkind::WriteStream, 0, 0xC00003ED, nullptr},
      {kvkind::WriteStream, 0x1F, 0xC00007D7, "0x1F"},
  };
  for (const Case& c : cases) {
    op = NewArchive(third.get(), data.size());
    op->SetKind(c.kind);
    op->SetState(c.state);
    kept = Run(op, result);
    EXPECT_EQ(result.GetErrorCode(), c.code) << c.kind << " " << c.state;
    EXPECT_EQ(StatusInserts(result), c.insert ? std::vector<std::string>{c.insert} : std::vector<std::string>{});
  }
}

}  // namespace
