// What a user meets at the edges of the write path's background work: a listing of older versions
// that fails, stray objects among the versions whose numbers do not read, and a source file that
// is slow to give its data while the write waits for its buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <thread>

#include "KVService/WriteBlocksOperation.h"
#include "ListingFilter.h"
#include "StorageStatus.h"
#include "event_capture.h"
#include "writepath_store.h"

namespace {

constexpr DWORD kBlock = 4096;

// A store whose listing can fail: refused outright, or cut off after some names with the error
// text and the bucket's name, as the S3 library reports a page it could not fetch. Names are
// delivered by the same grammar the libraries apply (two "-" groups of hex digits).
class CListingContainer : public CMemoryContainer {
 public:
  CListingContainer(CSystem* system, CMemoryStore* store) : CMemoryContainer(system, store), m_store(store) {}

  CStatus refusal;
  int failAfter = -1;  // names delivered before the listing fails; -1: it does not fail

  CStatus ListObjectsAsync(const CString& prefix, DWORD groups, bool, DWORD format, void* user,
                           CCloudInterface::ListCallback callback, void* context) override {
    if (refusal.Failed()) return refusal;
    std::vector<CString> names;
    for (const CString& name : m_store->Names())
      if (cloud::PassesNameFilter(name, prefix, groups, format)) names.push_back(name);
    const int cut = failAfter;
    m_store->Spawn([=] {
      int delivered = 0;
      for (const CString& name : names) {
        if (delivered == cut) break;
        ++delivered;
        callback(user, context, u"list objects", name.GetString(), nullptr, format, 0, nullptr, nullptr, nullptr,
                 nullptr, nullptr);
      }
      const bool failed = cut >= 0;
      callback(user, context, u"list objects", failed ? u"bucket-1" : nullptr,
               failed ? "We encountered an internal error. Please try again." : nullptr, format, 0, nullptr, nullptr,
               nullptr, nullptr, nullptr);
    });
    return {};
  }

 private:
  CMemoryStore* m_store;
};

// A source file on a slow disk: the read of one block waits until the test lets it go.
class CSlowSource : public CUserGeneration {
 public:
  using CUserGeneration::CUserGeneration;
  ULONGLONG slowOffset = ~0ull;
  CStatus failure;  // what the slow read ends with; none: the data

  CStatus ReadData(ULONGLONG offset, BYTE* buffer, DWORD length, DWORD& read) override {
    if (offset == slowOffset) {
      std::unique_lock<std::mutex> l(m_mutex);
      m_cv.wait(l, [&] { return m_released; });
      if (failure.Failed()) return failure;
    }
    return CUserGeneration::ReadData(offset, buffer, length, read);
  }
  void Release() {
    {
      std::lock_guard<std::mutex> l(m_mutex);
      m_released = true;
    }
    m_cv.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_released = false;
};

std::vector<BYTE> Pattern(std::size_t size, unsigned seed) {
  std::vector<BYTE> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = BYTE((i * 13 + seed * 5) ^ (i >> 7));
  return data;
}

class WritePathBranches : public ::testing::Test {
 protected:
  WritePathBranches() {
    t.System().AdoptMedium(container);
    volume->SetFileSystem(&fs);
    volume->AddReplica(container, 0);
    connection.SetMedium(container);
    fs.SetWriteStrategy(1);
  }
  ~WritePathBranches() override {
    store.SetGate(true);
    store.JoinAll();
  }

  // A file version of `size` bytes staged in a buffer of its own; the file is made as F.
  template <class F = CUserGeneration>
  std::unique_ptr<F> File(const char* name, const std::vector<BYTE>& data, DWORD generation, DWORD version) {
    std::ofstream(k->GetFolder() + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    auto file = std::make_unique<F>(k, CString(u"3\\") + CString::FromUtf8(name), 0, generation, version);
    EXPECT_TRUE(file->Open(0, true, CUserFragment::OpenOverlappedRandom).Succeeded());
    return file;
  }
  std::unique_ptr<CBlockBuffer> Buffer(CUserGeneration* file) {
    auto buffer = std::make_unique<CBlockBuffer>(&t.System(), kBlock, 0, 4 * kBlock, nullptr);
    EXPECT_TRUE(buffer->Append(file, nullptr, false).Succeeded());
    return buffer;
  }
  COperationStatus Start(CBlockBuffer* buffer, ULONGLONG first) {
    return t.System().GetScheduler().Process(new CWriteBlocksOperation(&connection, container, 1, first, 0, buffer));
  }
  // The write's own result, once its upload and any scan after it have ended.
  CStatus Write(CBlockBuffer* buffer, ULONGLONG first) {
    CStatus result;
    EXPECT_TRUE(Start(buffer, first).AwaitCompletion(10000, result)) << "write never ended";
    Settle();
    return result;
  }
  void Settle() {
    for (int i = 0; i < 2000; ++i) {
      if (connection.ActiveUploads() == 0 && container->GetBackgroundOperationCount() == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    store.JoinAll();
  }
  void Put(std::initializer_list<const char16_t*> names) {
    std::lock_guard<std::mutex> l(store.mutex);
    store.objects.clear();
    store.deleted.clear();
    for (const char16_t* name : names) store.objects[CString(name)] = {{1}, {}};
  }
  std::vector<CString> Names(std::initializer_list<const char16_t*> names) {
    std::vector<CString> out;
    for (const char16_t* name : names) out.push_back(CString(name));
    std::sort(out.begin(), out.end());
    return out;
  }

  KvTestSystem t;
  CKernelInterface* k = t.MakeKernelInterface(3);
  CVolume* volume = t.MakeVolume(u"V1");
  CTestCloudFileSystem fs{&t.System()};
  CMemoryStore store;
  CListingContainer* container = new CListingContainer(&t.System(), &store);
  CWriteConnection connection{&t.System(), 0, kBlock};
};

// The scan for older versions runs after the write was reported done: a listing that fails is
// logged, whatever was already listed is handled, the rest stays, and the container is not left
// counted as busy (which would hold up its demount and every later busy check).
TEST_F(WritePathBranches, AFailedVersionListingIsLoggedAndLeavesTheUnlistedVersionsInPlace) {
  struct Case {
    const char* what;
    bool refused;
    int failAfter;
    std::vector<CString> left;
  } cases[] = {
      // The listing is not even started: nothing is deleted; the refusal is the completion's.
      {"refused", true, -1, Names({u"v.bin-0-1-1", u"v.bin-0-1-2", u"v.bin-0-1-3", u"v.bin-0-1-4"})},
      // The first page cannot be fetched.
      {"fails at once", false, 0, Names({u"v.bin-0-1-1", u"v.bin-0-1-2", u"v.bin-0-1-3", u"v.bin-0-1-4"})},
      // Two older versions were listed (and, keeping none, deleted) before the failure.
      {"fails after two", false, 2, Names({u"v.bin-0-1-3", u"v.bin-0-1-4"})},
  };
  fs.SetKeepOldFileVersions(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CEventCapture events;
    Put({u"v.bin-0-1-1", u"v.bin-0-1-2", u"v.bin-0-1-3"});
    container->refusal = c.refused ? CErrorGenMessage(__FILE__, __LINE__, cloud::kStorageCallFailed,
                                                      CString(u"listing refused"), CString(u"list objects"),
                                                      CString(u"bucket-1"))
                                   : CStatus();
    container->failAfter = c.failAfter;
    const std::vector<BYTE> data = Pattern(100, 4);
    auto file = File("v.bin", data, 1, 4);
    auto buffer = Buffer(file.get());

    CStatus result = Write(buffer.get(), 1);
    EXPECT_TRUE(result.Succeeded()) << result.GetErrorCode();
    EXPECT_EQ(store.Get(CString(u"v.bin-0-1-4")).data, data);
    EXPECT_EQ(store.Names(), c.left);
    EXPECT_EQ(container->GetBackgroundOperationCount(), 0);
    EXPECT_EQ(connection.ActiveUploads(), 0u);
    EXPECT_EQ(connection.BusyNames(), 0u);

    const std::vector<std::string> logged = events.With("C00032C9");
    ASSERT_EQ(logged.size(), 1u);
    if (c.refused) {
      EXPECT_NE(logged[0].find("i1=\"listing refused\""), std::string::npos) << logged[0];
    } else {
      EXPECT_NE(logged[0].find("i1=\"We encountered an internal error. Please try again.\" i2=\"list objects\" "
                               "i3=\"bucket-1\""),
                std::string::npos)
          << logged[0];
    }
  }
}

// An object put into the bucket by hand can pass the listing's grammar (each group is "-" and
// zero or more hex digits) without carrying numbers: it is logged with its name and left alone,
// and the versions around it are still handled.
TEST_F(WritePathBranches, AListedNameWithoutNumbersIsLoggedAndKept) {
  CEventCapture events;
  Put({u"v.bin-0-1-1", u"v.bin-0-1-", u"v.bin-0--2", u"v.bin-0-1-2"});
  fs.SetKeepOldFileVersions(0);
  const std::vector<BYTE> data = Pattern(3 * kBlock, 5);
  auto file = File("v.bin", data, 1, 3);
  auto buffer = Buffer(file.get());

  ASSERT_TRUE(Write(buffer.get(), 1).Succeeded());
  EXPECT_EQ(store.Names(), Names({u"v.bin-0--2", u"v.bin-0-1-", u"v.bin-0-1-3"}));
  EXPECT_EQ(store.Get(CString(u"v.bin-0-1-3")).data, data);
  std::sort(store.deleted.begin(), store.deleted.end());
  EXPECT_EQ(store.deleted, Names({u"v.bin-0-1-1", u"v.bin-0-1-2"}));

  const std::vector<std::string> logged = events.With("C00007EF");
  ASSERT_EQ(logged.size(), 2u);
  std::vector<std::string> inserts;
  for (const std::string& m : logged) {
    const std::size_t at = m.find("i1=\"");
    ASSERT_NE(at, std::string::npos) << m;
    inserts.push_back(m.substr(at + 4, m.find('"', at + 4) - at - 4));
  }
  std::sort(inserts.begin(), inserts.end());
  EXPECT_EQ(inserts, (std::vector<std::string>{"v.bin-0--2", "v.bin-0-1-"}));
  EXPECT_EQ(container->GetBackgroundOperationCount(), 0);
}

// A source that is slow to give a block keeps the write waiting for its buffer; a wait beyond the
// system's watch is reported under the write-buffer code. When the block then comes, the write goes
// on unharmed; when the source fails instead (a share that went away), the write fails with the
// source's error and leaves nothing behind that would hold up the file or the drive.
TEST_F(WritePathBranches, AWriteBufferWaitBeyondTheWatchIsReported) {
  struct Case {
    const char* file;
    CStatus sourceFailure;
  } cases[] = {
      {"late.bin", CStatus()},
      {"gone.bin", CErrorNumber::OsError(__FILE__, __LINE__, 64)},  // the network name is gone
  };
  t.System().SetWatchLimit(100);
  ULONGLONG first = 20;
  for (Case& c : cases) {
    SCOPED_TRACE(c.file);
    CEventCapture events;
    t.System().GetTrace().Clear();
    const std::vector<BYTE> data = Pattern(3 * kBlock + 7, 6);
    auto file = File<CSlowSource>(c.file, data, 1, 1);
    file->slowOffset = kBlock;
    file->failure = c.sourceFailure;
    auto buffer = Buffer(file.get());
    refcnt_ptr<CCachedOperation> cached(new CCachedOperation);

    COperationStatus op = t.System().GetScheduler().Process(
        new CWriteBlocksOperation(&connection, container, 1, first, 0, buffer.get(), cached));
    for (int i = 0; i < 2000 && !t.System().GetTrace().Contains(0x80001916); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(op.IsComplete());
    file->Release();
    CStatus result;
    ASSERT_TRUE(op.AwaitCompletion(10000, result));
    Settle();

    const auto reports = t.System().GetTrace().Find(0x80001916);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0].source, CString(u"Watch"));
    ASSERT_EQ(reports[0].inserts.size(), 1u);
    EXPECT_GE(std::stoull(reports[0].inserts[0].ToUtf8()), 100u);
    EXPECT_FALSE(events.With("80001916").empty());

    const CString name = CString::FromUtf8(c.file) + u"-0-1-1";
    if (c.sourceFailure.Succeeded()) {
      EXPECT_TRUE(result.Succeeded()) << result.GetErrorCode();
      EXPECT_EQ(store.Get(name).data, data);
      EXPECT_EQ(container->GetLastWrittenBlock(1), first + 4);
      EXPECT_TRUE(cached->IsFlushed());
    } else {
      EXPECT_EQ(result.GetErrorCode(), c.sourceFailure.GetErrorCode());
      result.Discard();
      EXPECT_FALSE(store.Has(name));
      EXPECT_EQ(cached->GetFailure().GetErrorCode(), c.sourceFailure.GetErrorCode());
      EXPECT_EQ(container->GetAlertStatus().GetErrorCode(), c.sourceFailure.GetErrorCode());
      EXPECT_TRUE(t.System().GetTrace().Contains(0xC0040072));
    }
    EXPECT_EQ(connection.ActiveUploads(), 0u);
    EXPECT_EQ(connection.BusyNames(), 0u);
    EXPECT_EQ(connection.GetActivity(), CDrive::Idle);
    c.sourceFailure.Discard();
    first += 4;
  }
}

// A source whose file changed while it was read (its reader's look at the file's end failed)
// fails its own write with that status and no more: the write ends at the block the source
// refused, so neither the whole object nor the commit of its parts goes, and the medium takes no
// alert from it (another source's failure, a share gone away, does put it in alert). The next
// write goes on and is stored.
TEST_F(WritePathBranches, ASourceThatChangedWhileItWasReadFailsItsOwnWriteAndNoMore) {
  ULONGLONG first = 40;
  for (const bool blocks : {true, false}) {
    SCOPED_TRACE(blocks ? "several blocks" : "one block");
    const char* name = blocks ? "blocks.bin" : "one.bin";
    const std::vector<BYTE> data = Pattern(blocks ? 3 * kBlock + 7 : kBlock / 2, 8);
    auto file = File<CSlowSource>(name, data, 1, 1);
    // The read of the last block finds the file changed.
    file->slowOffset = blocks ? 3 * kBlock : 0;
    file->failure = CErrorGenMessage(__FILE__, __LINE__, kvcode::SourceChanged, CString::FromUtf8(name));
    file->Release();
    auto buffer = Buffer(file.get());
    CStatus result = Write(buffer.get(), first);
    EXPECT_EQ(result.GetErrorCode(), kvcode::SourceChanged);
    result.Discard();
    EXPECT_FALSE(store.Has(CString::FromUtf8(name) + u"-0-1-1"));
    EXPECT_TRUE(container->GetAlertStatus().Succeeded()) << container->GetAlertStatus().GetErrorCode();
    EXPECT_EQ(connection.ActiveUploads(), 0u);
    EXPECT_EQ(connection.BusyNames(), 0u);
    EXPECT_EQ(connection.GetActivity(), CDrive::Idle);
    file->failure.Discard();
    first += 4;
  }
  const std::vector<BYTE> data = Pattern(2 * kBlock + 1, 9);
  auto file = File("after.bin", data, 1, 1);
  auto buffer = Buffer(file.get());
  CStatus result = Write(buffer.get(), first);
  EXPECT_TRUE(result.Succeeded()) << result.GetErrorCode();
  EXPECT_EQ(store.Get(CString(u"after.bin-0-1-1")).data, data);
  EXPECT_TRUE(container->GetAlertStatus().Succeeded());
}

}  // namespace
