// A volume's history rebuilt from a moto bucket: GetOperation lists the bucket in the background
// and hands back one operation per call (directories, files, their security), then reconciles the
// catalogue with the bucket's last written block. The caller here plays the archive service: it
// keeps the catalogue records of what it is handed.
#include <gtest/gtest.h>

#include <string>

#include "CatalogueTypes.h"
#include "CloudContexts.h"
#include "cloud_volume_moto.h"

namespace {

using Metadata = std::map<CString, CString>;

class LookupMoto : public CloudVolumeMoto {
 protected:
  void TearDown() override {
    if (context) {
      context->Cancel();
      context.reset();
    }
    CloudVolumeMoto::TearDown();
  }

  void NewContext() {
    context.reset(static_cast<CCloudGetOperationContext*>(fs->NewGetOperationContext(volume, container)));
  }
  // The bucket's last written block as a host that synced it left it.
  void SetLastWrittenBlock(ULONGLONG block) {
    bucket->SetAttribute(CString(u"Korvane_LastWrittenBlock"), kv::Format(u"%I64u", block));
    ASSERT_TRUE(bool(bucket->UploadTagging()));
  }
  // One call of GetOperation for the context.
  CStatus Next(DWORD replica = 0) {
    return Run(kvkind::GetOperation, [&](CArchiveFileSystemOperation& op) {
      op.SetReplica(replica);
      op.m_pGetOperationContext = context.get();
    });
  }
  // What the current operation stands for, in a form a table can hold; the service's side of it
  // (a catalogue record) is kept for the archives and directories.
  std::string TakeCurrent() {
    CArchiveFileSystemOperation& op = *context->m_pCurrentOperation;
    const std::string name = op.AnchoredFileName().ToUtf8();
    switch (op.GetKind()) {
      case kvkind::CreateDirectory: {
        CCatCreateDirectory record(op.m_nBlockNumber, op.m_nKernelInterface, op.AnchoredFileName().GetString(),
                                   op.m_nCreationTime);
        EXPECT_TRUE(volume->AppendCatalogue(record).Succeeded());
        return "mkdir " + name + " @" + std::to_string(op.m_nBlockNumber);
      }
      case kvkind::Archive: {
        const CString path = kv::Format(u"%u/", op.m_nKernelInterface) + op.AnchoredFileName();
        CCatArchive record(op.m_nBlockNumber, path.GetString(), op.m_nFileSize, op.m_nFragmentSize, op.m_nLength,
                           op.m_nCreationTime, 0, op.m_nFragmentNumber, op.m_nGeneration, op.m_nVersion);
        EXPECT_TRUE(volume->AppendCatalogue(record).Succeeded());
        return "archive " + name + " @" + std::to_string(op.m_nBlockNumber) + " " + std::to_string(op.m_nLength) +
               "B g" + std::to_string(op.m_nGeneration) + "v" + std::to_string(op.m_nVersion);
      }
      case kvkind::SetSecurity:
      case kvkind::SetDirectorySecurity:
        EXPECT_NE(op.m_pDescriptor, nullptr);
        EXPECT_NE(op.m_cbDescriptor, 0u);
        return std::string(op.GetKind() == kvkind::SetSecurity ? "security " : "dirsecurity ") + name + " @" +
               std::to_string(op.m_nBlockNumber) + " " + kv::Format(u"%X ", op.m_nSecurityInformation).ToUtf8() +
               op.m_strDescriptor.ToUtf8();
      default:
        return "kind " + std::to_string(op.GetKind());
    }
  }
  // Calls GetOperation until the reconciliation has run; what each call handed back.
  std::vector<std::string> RebuildAll(CStatus& failure) {
    std::vector<std::string> out;
    for (int i = 0; i < 100 && !context->IsFinished(); ++i) {
      failure = Next();
      if (failure.Failed()) break;
      if (!context->IsFinished()) out.push_back(TakeCurrent());
    }
    return out;
  }
  struct Gap {
    ULONGLONG block, bytes;
    DWORD number;
    bool operator==(const Gap&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Gap& g) {
      return os << "{" << g.block << ", " << g.bytes << ", " << g.number << "}";
    }
  };
  std::vector<Gap> GapRecords() {
    std::vector<Gap> out;
    for (CFileListPointer& p : Records()) {
      auto* item = p.As<CCatalogueItem>();
      if (item->GetKind() != CatalogueType::Sync) continue;
      auto* sync = static_cast<CCatSync*>(item);
      EXPECT_TRUE(sync->IsFileSystemSync());
      out.push_back({sync->GetBlockNumber(), sync->GetBytes(), sync->GetGeneration()});
    }
    return out;
  }

  std::unique_ptr<CCloudGetOperationContext> context;
};

TEST_F(LookupMoto, TheBucketIsHandedOutDirectoriesFirstWithEachObjectsSecurityThenReconciled) {
  Put(u"d/", {{u"Korvane_BlockNumber", u"1"}, {u"Korvane_Owner", u"00000001;O:BA"}}, "");
  Put(u"d/f-0-1-2",
      {{u"Korvane_BlockNumber", u"2"},
       {u"Korvane_CreationTime", u"77"},
       {u"Korvane_Owner", u"00000001;O:SY"},
       {u"Korvane_Dacl", u"00000004;D:(A;;FA;;;SY)"}},
      "abc");
  Put(u"g-0-3-1", {{u"Korvane_BlockNumber", u"3"}}, "z");
  SetLastWrittenBlock(6);
  NewContext();

  CStatus failure;
  const std::vector<std::string> handed = RebuildAll(failure);
  ASSERT_TRUE(failure.Succeeded()) << failure.Describe().ToUtf8();
  // Security items in key order, each right behind its object.
  const std::vector<std::string> expected = {
      "mkdir d @1",
      "dirsecurity d @1 1 O:BA",
      "archive d/f @2 3B g1v2",
      "security d/f @2 4 D:(A;;FA;;;SY)",
      "security d/f @2 1 O:SY",
      "archive g @3 1B g3v1",
  };
  EXPECT_EQ(handed, expected);
  ASSERT_TRUE(context->IsFinished());
  EXPECT_EQ(context->m_pCurrentOperation->GetKind(), kvkind::None);

  // Blocks 4 and 5 were written and are in no record: one sync record covers them.
  EXPECT_EQ(GapRecords(), (std::vector<Gap>{{4, 2 * 1024, 0}}));
  CCatalogueHeader header;
  ASSERT_EQ(volume->GetCatalogue()->GetUserHeader(header.Data(), DWORD(CCatalogueHeader::Size)), 0u);
  EXPECT_EQ(header.GetReplicaName(0), CString::FromUtf8(bucketName).GetString());
  EXPECT_EQ(container->GetWrittenBytes(1), header.GetBytesArchived());
}

TEST_F(LookupMoto, ReconciliationCoversEveryGapWithARunningNumber) {
  struct Record {
    ULONGLONG block, blocks;
  };
  struct Case {
    const char* what;
    std::vector<Record> records;
    ULONGLONG last;
    std::vector<Gap> gaps;
  } cases[] = {
      {"a record of blocks 1-10, 15 written", {{1, 10}}, 15, {{11, 4 * 1024, 0}}},
      {"an empty file last changes nothing", {{1, 10}, {11, 0}}, 15, {{11, 4 * 1024, 0}}},
      {"a first record at 5", {{5, 2}}, 7, {{1, 4 * 1024, 0}}},
      {"gaps before, between and after", {{3, 1}, {8, 1}}, 10, {{1, 2 * 1024, 0}, {4, 4 * 1024, 1}, {9, 1024, 2}}},
      {"nothing missing", {{1, 3}}, 4, {}},
      {"nothing written", {{1, 3}}, CMedium::NoBlock, {}},
  };
  DWORD number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseVolume(kv::Format(u"V%u", number).GetString(), number);
    ++number;
    if (c.last == CMedium::NoBlock) {
      bucket->SetAttribute(CString(u"Korvane_LastWrittenBlock"), CString());
      ASSERT_TRUE(bool(bucket->UploadTagging()));
    } else {
      SetLastWrittenBlock(c.last);
    }
    for (const Record& r : c.records) {
      const ULONGLONG bytes = r.blocks * 1024;
      CCatArchive record(r.block, kv::Format(u"0/f%I64u", r.block).GetString(), bytes, bytes, bytes, 0, 0, 0, 1, 1);
      ASSERT_TRUE(volume->AppendCatalogue(record).Succeeded());
    }
    if (context) context->Cancel();
    NewContext();
    CStatus failure;
    EXPECT_TRUE(RebuildAll(failure).empty());
    ASSERT_TRUE(failure.Succeeded()) << failure.Describe().ToUtf8();
    EXPECT_EQ(GapRecords(), c.gaps);
  }
}

TEST_F(LookupMoto, AMalformedSecurityItemCostsOnlyItsObjectsItems) {
  // Dacl sorts before Owner: its failure drops the owner item of the same object too.
  Put(u"m-0-1-1", {{u"Korvane_BlockNumber", u"1"}, {u"Korvane_Dacl", u"no semicolon"}, {u"Korvane_Owner", u"00000001;O:BA"}});
  Put(u"n-0-1-1", {{u"Korvane_BlockNumber", u"2"}, {u"Korvane_Owner", u"00000001;O:BA"}});
  SetLastWrittenBlock(3);
  NewContext();
  CStatus failure;
  const std::vector<std::string> handed = RebuildAll(failure);
  ASSERT_TRUE(failure.Succeeded()) << failure.Describe().ToUtf8();
  const std::vector<std::string> expected = {"archive m @1 1B g1v1", "archive n @2 1B g1v1", "security n @2 1 O:BA"};
  EXPECT_EQ(handed, expected);
}

TEST_F(LookupMoto, AListedNameThatWouldLeaveItsAnchorIsRefused) {
  struct Case {
    const char16_t* object;
    const char* refused;
  } cases[] = {
      {u"d/..-0-1-1", "d/.."},            // a file
      {u"x\\..\\y-0-1-1", "x\\..\\y"},  // the kernel's separator
      {u"\\../", "\\.."},                 // a directory below the root
  };
  DWORD number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    UseVolume(kv::Format(u"W%u", number).GetString(), number);
    ++number;
    Put(c.object, {{u"Korvane_BlockNumber", u"1"}}, "");
    if (context) context->Cancel();
    NewContext();
    CStatus failure;
    RebuildAll(failure);
    EXPECT_EQ(failure.GetErrorCode(), 0xC00007EFu);
    EXPECT_EQ(s3test::Inserts(failure), std::vector<std::string>{c.refused});
    EXPECT_FALSE(context->IsFinished());
    const CStatus deleted = container->DeleteObjectSync(CString(c.object));
    ASSERT_TRUE(deleted.Succeeded()) << deleted.Describe().ToUtf8();
    ASSERT_FALSE(Exists(c.object));
  }
}

// A listing that cannot start (its bucket is not there to list) ends the lookup with its
// failure instead of leaving it waiting for entries that never come.
TEST_F(LookupMoto, AListingThatCannotStartFailsTheLookup) {
  container->Attach(refcnt_ptr<CAWSEndpoint::CBucket>());
  NewContext();
  const CStatus s = Next();
  EXPECT_TRUE(s.Failed());
  EXPECT_TRUE(context->m_listing.m_bDone);
  EXPECT_EQ(context->m_listing.m_status.GetErrorCode(), s.GetErrorCode());
  // The listing's thread sets the finished event after the item event the lookup woke on: it is
  // the last thing the listing touches, so whoever waits for it may free the context.
  EXPECT_EQ(WaitForSingleObject(context->m_listing.m_evFinished, 30000), WAIT_OBJECT_0);
  // Later calls answer the same failure, and a cancel does not wait.
  EXPECT_EQ(Next().GetErrorCode(), s.GetErrorCode());
  context->Cancel();

  // No container for the replica at all: refused before anything is started.
  NewContext();
  EXPECT_EQ(Next(1).GetErrorCode(), 0xC0000FA2u);
  EXPECT_FALSE(context->m_bListingStarted.load());
}

// The listing operation on its own, for a replica the volume has no container for.
TEST_F(LookupMoto, AnInternalListingWithoutContainerEndsItsContext) {
  CCloudListObjectsContext listing;
  CArchiveFileSystemOperation* caller =
      fs->NewOperation(CPriority(), CResourceAffinity(), volume, refcnt_ptr<CCachedRequestOperation>());
  caller->SetReplica(3);
  CStatus result;
  ASSERT_TRUE(fs->StartInternalListing(*caller, &listing).AwaitCompletion(30000, result));
  caller->Release();
  EXPECT_EQ(result.GetErrorCode(), 0xC0000FA2u);
  EXPECT_TRUE(listing.m_bDone);
  EXPECT_EQ(listing.m_status.GetErrorCode(), 0xC0000FA2u);
  EXPECT_EQ(WaitForSingleObject(listing.m_evItem, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(listing.m_evFinished, 0), WAIT_OBJECT_0);
}

}  // namespace
