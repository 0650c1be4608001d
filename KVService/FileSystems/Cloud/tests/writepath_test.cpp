// The write path end to end on the stand-in's scheduler threads: OpWriteBlocks over a block
// buffer of a real file, the object's name and metadata, whole-object and multi-part uploads
// finishing in the background, resumed uploads, failures, busy names and the removal of
// superseded versions, with the store in memory and its writer on threads of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "KVService/Volume.h"
#include "KVService/WriteBlocksOperation.h"
#include "writepath_store.h"

namespace {

constexpr DWORD kBlock = 4096;

std::vector<BYTE> Pattern(std::size_t size, unsigned seed) {
  std::vector<BYTE> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = BYTE((i * 31 + seed * 7) ^ (i >> 8));
  return data;
}

// One file version staged for a write: its source file, fragment and buffer.
struct Staged {
  std::unique_ptr<CUserGeneration> file;
  std::unique_ptr<CBlockBuffer> buffer;
  std::vector<BYTE> data;
};

class WritePath : public ::testing::Test {
 protected:
  WritePath() {
    t.System().AdoptMedium(container);
    volume->SetFileSystem(&fs);
    volume->AddReplica(container, 0);
    connection.SetMedium(container);
    fs.SetWriteStrategy(1);
  }
  ~WritePath() override {
    store.SetGate(true);
    store.JoinAll();
  }

  Staged Stage(const char* name, std::size_t size, DWORD generation, DWORD version, unsigned seed = 1) {
    Staged s;
    s.data = Pattern(size, seed);
    std::ofstream(k->GetFolder() + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(s.data.data()), std::streamsize(size));
    s.file = std::make_unique<CUserGeneration>(k, CString(u"3\\") + CString::FromUtf8(name), 0, generation, version);
    s.file->SetCreationTime(0x1D9A0000ABCDull);
    EXPECT_TRUE(s.file->Open(0, true, CUserFragment::OpenOverlappedRandom).Succeeded());
    s.buffer = std::make_unique<CBlockBuffer>(&t.System(), kBlock, 0, 4 * kBlock, nullptr);
    EXPECT_TRUE(s.buffer->Append(s.file.get(), nullptr, false).Succeeded());
    return s;
  }

  COperationStatus Start(CBlockBuffer* buffer, ULONGLONG first, ULONGLONG resume = 0,
                         refcnt_ptr<CCachedOperation> cached = {}) {
    return t.System().GetScheduler().Process(
        new CWriteBlocksOperation(&connection, container, 1, first, resume, buffer, std::move(cached)));
  }
  CStatus Write(CBlockBuffer* buffer, ULONGLONG first, ULONGLONG resume = 0, refcnt_ptr<CCachedOperation> cached = {}) {
    CStatus result;
    EXPECT_TRUE(Start(buffer, first, resume, std::move(cached)).AwaitCompletion(10000, result)) << "write never ended";
    Settle();
    return result;
  }
  // Waits until the background part of every upload (and any version scan) has ended.
  void Settle() {
    for (int i = 0; i < 1000; ++i) {
      if (connection.ActiveUploads() == 0 && container->GetBackgroundOperationCount() == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    store.JoinAll();
    EXPECT_EQ(connection.ActiveUploads(), 0u);
    EXPECT_EQ(container->GetBackgroundOperationCount(), 0);
    EXPECT_EQ(connection.BusyNames(), 0u);
  }
  bool Traced(DWORD id) { return t.System().GetTrace().Contains(id); }

  KvTestSystem t;
  CKernelInterface* k = t.MakeKernelInterface(3);
  CVolume* volume = t.MakeVolume(u"V1");
  CTestCloudFileSystem fs{&t.System()};
  CMemoryStore store;
  CMemoryContainer* container = new CMemoryContainer(&t.System(), &store);
  CWriteConnection connection{&t.System(), 0, kBlock};
};

CString Meta(const CMemoryStore::Object& o, const char16_t* key) {
  auto it = o.metadata.find(CString(key));
  return it == o.metadata.end() ? CString(u"<none>") : it->second;
}

TEST_F(WritePath, ObjectsAreNamedAndDescribedByTheWriteStrategy) {
  struct Case {
    DWORD strategy;
    std::size_t size;
    const char16_t* name;
    const char16_t* version;
  } cases[] = {
      {1, 100, u"f1.bin-0-2-A", u"<none>"},     // whole object, versioned name
      {1, 3 * kBlock + 5, u"f2.bin-0-2-A", u"<none>"},
      {2, 100, u"f3.bin", u"2-A"},               // one object per file, its version in metadata
      {2, 3 * kBlock + 5, u"f4.bin", u"2-A"},
      {1, 0, u"f5.bin-0-2-A", u"<none>"},        // an empty file: one empty object, no block
  };
  ULONGLONG first = 10;
  int n = 0;
  for (const Case& c : cases) {
    fs.SetWriteStrategy(c.strategy);
    const std::string file = "f" + std::to_string(++n) + ".bin";
    Staged s = Stage(file.c_str(), c.size, 2, 10, n);
    const ULONGLONG blocks = (c.size + kBlock - 1) / kBlock;
    refcnt_ptr<CCachedOperation> cached(new CCachedOperation);
    ASSERT_TRUE(Write(s.buffer.get(), first, 0, cached).Succeeded()) << file;

    ASSERT_TRUE(store.Has(CString(c.name))) << file;
    const CMemoryStore::Object o = store.Get(CString(c.name));
    EXPECT_EQ(o.data, s.data) << file;
    EXPECT_EQ(Meta(o, u"Korvane_BlockNumber"), kv::Format(u"%I64u", first));
    EXPECT_EQ(Meta(o, u"Korvane_CreationTime"), kv::Format(u"%I64u", 0x1D9A0000ABCDull));
    EXPECT_EQ(Meta(o, u"Korvane_Version"), CString(c.version));
    // Every block of the run is on the medium, and the cached write is done.
    EXPECT_EQ(container->GetLastWrittenBlock(1), first + blocks);
    EXPECT_EQ(container->Stored(CString(u"Korvane_LastWrittenBlock")), kv::Format(u"%I64u", first + blocks));
    EXPECT_TRUE(cached->IsFlushed());
    EXPECT_EQ(cached->GetProgressBytes(), c.size);
    first += blocks;
  }
  EXPECT_EQ(store.objectUploads, 3);
  EXPECT_EQ(store.partUploads, 8);
  EXPECT_TRUE(Traced(0x40071));
  EXPECT_TRUE(Traced(0x40072));
  EXPECT_EQ(connection.GetActivity(), CDrive::Idle);
}

TEST_F(WritePath, ASystemFileHasNoBlockNumberVersionOrBlockRegistration) {
  fs.SetWriteStrategy(2);
  // The buffer owns the system file appended to it.
  CSystemFile* pFile = new CSystemFile(&t.System(), CString(u"V1"), CString(u"cat"));
  CSystemFile& file = *pFile;
  ASSERT_TRUE(file.Create().Succeeded());
  const std::vector<BYTE> data = Pattern(2 * kBlock + 1, 9);
  ASSERT_TRUE(file.WriteData(0, data.data(), DWORD(data.size())).Succeeded());
  CBlockBuffer buffer(&t.System(), kBlock, 0, 4 * kBlock, nullptr);
  ASSERT_TRUE(buffer.Append(pFile, container).Succeeded());

  ASSERT_TRUE(Write(&buffer, 0).Succeeded());
  const CMemoryStore::Object o = store.Get(CString(u"V1.cat"));
  EXPECT_EQ(o.data, data);
  EXPECT_EQ(Meta(o, u"Korvane_BlockNumber"), CString(u"<none>"));
  EXPECT_EQ(Meta(o, u"Korvane_Version"), CString(u"<none>"));
  EXPECT_EQ(Meta(o, u"Korvane_CreationTime"), kv::Format(u"%I64u", file.GetModificationTime()));
  EXPECT_EQ(container->GetLastWrittenBlock(1), CMedium::NoBlock);
  EXPECT_TRUE(Traced(0x80273));
  EXPECT_TRUE(Traced(0x8027A));
  EXPECT_FALSE(Traced(0x40072));
}

// Write strategy 2 never replaces a newer stored version by an older one.
TEST_F(WritePath, AnOlderVersionDoesNotReplaceANewerObject) {
  fs.SetWriteStrategy(2);
  struct Case {
    const char16_t* stored;
    bool replaced;
    DWORD error;
  } cases[] = {
      {u"3-2", false, 0},
      {u"4-0", false, 0},
      {u"3-1", true, 0},
      {u"2-FF", true, 0},
      {u"junk", false, 0xC00032D0},
  };
  ULONGLONG first = 1;
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> l(store.mutex);
      store.objects[CString(u"f.bin")] = {{1, 2, 3}, {{CString(u"Korvane_Version"), CString(c.stored)},
                                                      {CString(u"Korvane_Owner"), CString(u"O:BA")}}};
    }
    Staged s = Stage("f.bin", 2 * kBlock, 3, 1);
    s.file->SetNewestVersion(3, 2);
    const CStatus result = Write(s.buffer.get(), first);
    EXPECT_EQ(result.GetErrorCode(), c.error) << CString(c.stored).ToUtf8();
    const CMemoryStore::Object o = store.Get(CString(u"f.bin"));
    EXPECT_EQ(o.data == s.data, c.replaced) << CString(c.stored).ToUtf8();
    if (c.replaced) {
      // The stored security metadata goes with the new content.
      EXPECT_EQ(Meta(o, u"Korvane_Owner"), CString(u"O:BA"));
      EXPECT_EQ(Meta(o, u"Korvane_Version"), CString(u"3-1"));
    }
    if (!c.error) {
      // Skipped or not, the run counts as written.
      EXPECT_EQ(container->GetLastWrittenBlock(1), first + 2) << CString(c.stored).ToUtf8();
      first += 2;
    }
  }
}

TEST_F(WritePath, AResumedWriteSendsOnlyThePartsNotStored) {
  struct Case {
    std::size_t size;
    std::vector<ULONGLONG> stored;  // block offsets already stored with the right length
    int partsSent;
    int objectsSent;
  } cases[] = {
      {3 * kBlock, {0, 1, 2}, 0, 0},  // nothing to send: the listed parts are committed
      {3 * kBlock, {0, 2}, 1, 0},
      {kBlock, {0}, 0, 0},            // one stored block is the whole object: completes at once
  };
  ULONGLONG first = 100;
  int n = 0;
  for (const Case& c : cases) {
    const std::string file = "r" + std::to_string(++n) + ".bin";
    Staged s = Stage(file.c_str(), c.size, 1, 1, n);
    const CString name = CString::FromUtf8(file.c_str()) + u"-0-1-1";
    {
      std::lock_guard<std::mutex> l(store.mutex);
      store.partUploads = store.objectUploads = 0;
      for (ULONGLONG b : c.stored)
        store.parts[name][first + b] =
            std::vector<BYTE>(s.data.begin() + std::ptrdiff_t(b * kBlock), s.data.begin() + std::ptrdiff_t((b + 1) * kBlock));
      if (c.size == kBlock) store.objects[name] = {s.data, {}};
    }
    ASSERT_TRUE(Write(s.buffer.get(), first, 1).Succeeded()) << file;
    EXPECT_EQ(store.Get(name).data, s.data) << file;
    EXPECT_EQ(store.partUploads, c.partsSent) << file;
    EXPECT_EQ(store.objectUploads, c.objectsSent) << file;
    const ULONGLONG blocks = c.size / kBlock;
    EXPECT_EQ(container->GetLastWrittenBlock(1), first + blocks) << file;
    first += blocks;
  }
  EXPECT_TRUE(Traced(0x80040072));
}

TEST_F(WritePath, AFailedBlockUploadAlertsTheContainerAndFailsTheCachedOperations) {
  for (std::size_t size : {std::size_t(100), std::size_t(3 * kBlock)}) {
    CMemoryContainer* m = new CMemoryContainer(&t.System(), &store);
    t.System().AdoptMedium(m);
    volume->AddReplica(m, 0);
    container = m;
    t.System().GetTrace().Clear();
    store.failingBlocks = {8};
    Staged s = Stage("bad.bin", size, 1, 1);
    refcnt_ptr<CCachedOperation> cached(new CCachedOperation);
    CStatus result = Write(s.buffer.get(), size == 100 ? 8 : 7, 0, cached);
    // The write may end before or after the failure arrives; either way the failure is kept.
    result.Discard();
    EXPECT_EQ(m->GetAlertStatus().GetErrorCode(), kvcode::StorageCallFailed) << size;
    EXPECT_EQ(cached->GetFailure().GetErrorCode(), kvcode::StorageCallFailed) << size;
    EXPECT_TRUE(Traced(0xC0040072)) << size;
  }
}

TEST_F(WritePath, AWriteThatCannotMakeItsObjectFailsAndACancelledOneIsOnlyTraced) {
  struct Case {
    CStatus failure;
    DWORD trace;
    DWORD notTraced;
  } cases[] = {
      {CErrorGenMessage(__FILE__, __LINE__, kvcode::StorageCallFailed), 0xC0040072, 0x40098},
      {CErrorNumber::OsError(__FILE__, __LINE__, kvcode::Win32Cancelled), 0x40098, 0xC0040072},
  };
  for (Case& c : cases) {
    t.System().GetTrace().Clear();
    container->createFailure = c.failure;
    Staged s = Stage("c.bin", 10, 1, 1);
    refcnt_ptr<CCachedOperation> cached(new CCachedOperation);
    CStatus result = Write(s.buffer.get(), 1, 0, cached);
    EXPECT_EQ(result.GetErrorCode(), c.failure.GetErrorCode());
    result.Discard();
    EXPECT_EQ(cached->GetFailure().GetErrorCode(), c.failure.GetErrorCode());
    EXPECT_TRUE(Traced(c.trace));
    EXPECT_FALSE(Traced(c.notTraced));
    EXPECT_FALSE(store.Has(CString(u"c.bin-0-1-1")));
    c.failure.Discard();
  }
}

TEST_F(WritePath, ASecondWriteOfTheSameFileWaitsForTheFirst) {
  fs.SetWriteStrategy(2);
  Staged a = Stage("same.bin", 100, 1, 1, 1);
  Staged b = Stage("same2.bin", 200, 1, 2, 2);
  // The second version is of the same file: its fragment has the same anchored name.
  b.file = std::make_unique<CUserGeneration>(k, CString(u"3\\same.bin"), 0, 1, 2);
  ASSERT_TRUE(b.file->Open(0, true, CUserFragment::OpenOverlappedRandom).Succeeded());
  b.buffer = std::make_unique<CBlockBuffer>(&t.System(), kBlock, 0, 4 * kBlock, nullptr);
  ASSERT_TRUE(b.buffer->Append(b.file.get(), nullptr, false).Succeeded());

  store.SetGate(false);
  COperationStatus first = Start(a.buffer.get(), 1);
  for (int i = 0; i < 1000 && connection.BusyNames() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(connection.BusyNames(), 1u);
  COperationStatus second = Start(b.buffer.get(), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second.IsComplete());
  {
    std::lock_guard<std::mutex> l(store.mutex);
    EXPECT_EQ(store.objectUploads, 0);
  }
  store.SetGate(true);
  CStatus r1, r2;
  ASSERT_TRUE(first.AwaitCompletion(10000, r1));
  ASSERT_TRUE(second.AwaitCompletion(10000, r2));
  EXPECT_TRUE(r1.Succeeded());
  EXPECT_TRUE(r2.Succeeded());
  Settle();
  EXPECT_EQ(store.objectUploads, 2);
  EXPECT_EQ(Meta(store.Get(CString(u"same.bin")), u"Korvane_Version"), CString(u"1-2"));
}

TEST_F(WritePath, ReleasingOneOfTwoHoldersKeepsTheParkedWrite) {
  fs.SetWriteStrategy(2);
  Staged s = Stage("held.bin", 100, 1, 1);
  connection.AddBusyName(CString(u"3\\held.bin"));
  connection.AddBusyName(CString(u"3\\held.bin"));
  COperationStatus op = Start(s.buffer.get(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  connection.ReleaseBusyName(CString(u"3\\held.bin"));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(op.IsComplete());
  connection.ReleaseBusyName(CString(u"3\\held.bin"));
  CStatus result;
  ASSERT_TRUE(op.AwaitCompletion(10000, result));
  EXPECT_TRUE(result.Succeeded());
  Settle();
  EXPECT_TRUE(store.Has(CString(u"held.bin")));
}

TEST_F(WritePath, AnAncestorHeldParksTheOperation) {
  Staged s = Stage("x.bin", 10, 1, 1);
  connection.AddBusyName(CString(u"3\\d"));
  CUserGeneration nested(k, CString(u"3\\d\\e\\x.bin"), 0, 1, 1);
  // Parking needs an operation only as a key; this one is never scheduled.
  CWriteBlocksOperation* op = new CWriteBlocksOperation(&connection, container, 1, 1, 0, s.buffer.get());
  EXPECT_TRUE(connection.ParkIfBusyOrAncestorBusy(k, CString(u"3\\d\\e\\x.bin"), 1, *op));
  EXPECT_FALSE(connection.ParkIfBusyOrAncestorBusy(k, CString(u"3\\other\\x.bin"), 1, *op));
  EXPECT_FALSE(connection.ParkIfBusyOrAncestorBusy(nullptr, CString(u"3\\d\\e\\x.bin"), 1, *op));
  op->Release();
}

// Strategy 1 keeps the newest older versions by name, not by number.
TEST_F(WritePath, SupersededVersionsBeyondTheKeepCountAreDeleted) {
  struct Case {
    DWORD keep;
    DWORD uploaded;
    std::vector<const char16_t*> left;  // suffixes of the older versions that stay
  } cases[] = {
      {0, 0x12, {}},
      {2, 0x12, {u"E", u"F"}},  // 10 and 11 are newer but come first in text order
      {2, 0x1, {u"1", u"10", u"11", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"A", u"B", u"C", u"D", u"E", u"F"}},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> l(store.mutex);
      store.objects.clear();
      for (DWORD v = 1; v <= 0x11; ++v) store.objects[kv::Format(u"v.bin-0-1-%X", v)] = {{1}, {}};
      store.objects[CString(u"v.bin-1-1-1")] = {{1}, {}};  // another fragment
      store.objects[CString(u"v.bin-0-2-1")] = {{1}, {}};  // a newer generation
    }
    fs.SetKeepOldFileVersions(c.keep);
    Staged s = Stage("v.bin", 10, 1, c.uploaded);
    ASSERT_TRUE(Write(s.buffer.get(), 1).Succeeded());
    std::vector<CString> expected;
    for (const char16_t* suffix : c.left) expected.push_back(CString(u"v.bin-0-1-") + suffix);
    if (c.uploaded == 0x12) expected.push_back(CString(u"v.bin-0-1-12"));
    expected.push_back(CString(u"v.bin-0-2-1"));
    expected.push_back(CString(u"v.bin-1-1-1"));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(store.Names(), expected) << c.keep << " " << c.uploaded;
  }
}

}  // namespace
