// Renames, deletes, security and directory changes of a volume whose container is a moto bucket:
// each leaves its catalogue record and brings the bucket's objects into line, or defers that.
#include <gtest/gtest.h>

#include "CatalogueTypes.h"
#include "cloud_volume_moto.h"
#include "sddl_descriptor.h"

namespace {

using Fill = std::function<void(CArchiveFileSystemOperation&)>;

class NamespaceOperationsMoto : public CloudVolumeMoto {
 protected:
  CCatalogueItem* LastRecord(std::vector<CFileListPointer>& keep) {
    keep = Records();
    return keep.empty() ? nullptr : keep.back().As<CCatalogueItem>();
  }
  Fill RenameFill(const char16_t* from, const char16_t* to, DWORD oldGeneration, DWORD newGeneration) {
    return [=](CArchiveFileSystemOperation& op) {
      op.m_nKernelInterface = 1;
      op.m_strAnchoredFileName = from;
      op.m_strAnchoredTargetName = to;
      op.m_strTargetName = CString(u"1/") + to;
      op.m_nOldGeneration = oldGeneration;
      op.m_nOldVersion = 1;
      op.m_nGeneration = oldGeneration;  // the generation whose objects go once copied
      op.m_nNewGeneration = newGeneration;
      op.m_nNewVersion = 1;
    };
  }
  std::vector<BYTE> descriptor = DescriptorFromSddl(u"O:BAG:SYD:(A;;FA;;;SY)");
};

TEST_F(NamespaceOperationsMoto, EachChangeLeavesItsRecordAndTheObjectsItShould) {
  Put(u"dir/f-0-5-1", {{u"Korvane_BlockNumber", u"3"}});
  Put(u"dir/h-0-1-1", {{u"Korvane_BlockNumber", u"4"}});
  Put(u"dir/h-0-1-2", {{u"Korvane_BlockNumber", u"5"}});

  struct Case {
    const char* what;
    DWORD kind;
    Fill fill;
    BYTE recordKind;
    BYTE recordFlags;
    std::vector<const char16_t*> present, absent;
  } cases[] = {
      {"rename", kvkind::Rename, RenameFill(u"dir/f", u"dir/g", 5, 6), CatalogueType::Rename, 0, {u"dir/g-0-6-1"},
       {u"dir/f-0-5-1"}},
      {"file security", kvkind::SetSecurity,
       [&](CArchiveFileSystemOperation& op) {
         op.m_nKernelInterface = 1;
         op.m_strAnchoredFileName = u"dir/g";
         op.m_nGeneration = 6;
         op.m_nVersion = 1;
         op.m_nSecurityInformation = 0x1;
         op.m_cbDescriptor = DWORD(descriptor.size());
         op.m_pDescriptor = descriptor.data();
         op.m_strDescriptor = u"O:BA";
       },
       CatalogueType::SecurityDescriptor, 0, {u"dir/g-0-6-1"}, {}},
      {"delete keeping one version", kvkind::Delete,
       [&](CArchiveFileSystemOperation& op) {
         fs->SetKeepOldFileVersions(1);  // the rename before kept none
         op.m_nKernelInterface = 1;
         op.m_strAnchoredFileName = u"dir/h";
         op.m_nGeneration = 1;
         op.m_nVersion = 2;
       },
       CatalogueType::Delete, 0, {u"dir/h-0-1-2"}, {u"dir/h-0-1-1"}},
      {"directory security", kvkind::SetDirectorySecurity,
       [&](CArchiveFileSystemOperation& op) {
         op.m_strAnchoredFileName = u"d";
         op.m_nGeneration = 7;  // not a directory's: the record must not take it
         op.m_nVersion = 7;
         op.m_nSecurityInformation = 0x1;
         op.m_cbDescriptor = DWORD(descriptor.size());
         op.m_pDescriptor = descriptor.data();
       },
       CatalogueType::SecurityDescriptor, CatalogueType::DirectoryFlag, {u"d/"}, {}},
      {"directory rename", kvkind::RenameDirectory,
       [](CArchiveFileSystemOperation& op) {
         op.m_strAnchoredFileName = u"d";
         op.m_strAnchoredTargetName = u"e";
       },
       CatalogueType::RenameDirectory, 0, {u"e/"}, {u"d/"}},
      {"directory delete", kvkind::DeleteDirectory,
       [](CArchiveFileSystemOperation& op) { op.m_strAnchoredFileName = u"e"; }, CatalogueType::DeleteDirectory, 0,
       {}, {u"e/"}},
  };
  ULONGLONG block = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CStatus s = Run(c.kind, c.fill);
    ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
    std::vector<CFileListPointer> keep;
    CCatalogueItem* record = LastRecord(keep);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->GetKind(), c.recordKind);
    EXPECT_EQ(record->GetFlags() & CatalogueType::DirectoryFlag, c.recordFlags);
    EXPECT_EQ(record->GetBlockNumber(), block) << "one block from the counter per change";
    for (const char16_t* name : c.present) EXPECT_TRUE(Exists(name)) << CString(name).ToUtf8();
    for (const char16_t* name : c.absent) EXPECT_FALSE(Exists(name)) << CString(name).ToUtf8();
    ++block;
  }
  EXPECT_EQ(Records().size(), std::size(cases));
  EXPECT_EQ(Item(u"dir/g-0-6-1", u"Korvane_Owner"), CString(u"00000001;O:BA"));
  EXPECT_EQ(fs->GetNextBlock(), block);

  // The two descriptor records: a file's carries its version, a directory's all ones.
  std::vector<CFileListPointer> records = Records();
  auto* file = records[1].As<CCatSecurityDescriptor>();
  auto* directory = records[3].As<CCatSecurityDescriptor>();
  EXPECT_EQ(file->GetGeneration(), 6u);
  EXPECT_EQ(file->GetVersion(), 1u);
  EXPECT_EQ(file->GetLength(), descriptor.size());
  EXPECT_EQ(directory->GetGeneration(), 0xFFFFFFFFu);
  EXPECT_EQ(directory->GetVersion(), 0xFFFFFFFFu);

  // The trace lines: both names of a rename, the name and descriptor text of a security change.
  auto rename = system.System().GetTrace().Find(0x80264);
  ASSERT_EQ(rename.size(), 1u);
  EXPECT_EQ(rename[0].inserts, (std::vector<CString>{u"dir/f", u"dir/g"}));
  auto security = system.System().GetTrace().Find(0x80266);
  ASSERT_EQ(security.size(), 2u);
  EXPECT_EQ(security[0].inserts, (std::vector<CString>{u"dir/g", u"O:BA"}));
}

TEST_F(NamespaceOperationsMoto, DeferredCataloguedAndClosedCatalogueRequests) {
  Put(u"a-0-1-1", {{u"Korvane_BlockNumber", u"1"}});
  Put(u"b-0-1-1", {{u"Korvane_BlockNumber", u"2"}});
  Put(u"c-0-1-1", {{u"Korvane_BlockNumber", u"3"}});

  // Deferred: the record says so and the bucket is left as it is for now.
  CStatus s = Run(kvkind::Rename, [&](CArchiveFileSystemOperation& op) {
    RenameFill(u"a", u"a2", 1, 2)(op);
    op.m_bDeferred = true;
    op.m_nBlockNumber = 40;  // given: the counter is not asked
  });
  ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
  EXPECT_TRUE(Exists(u"a-0-1-1"));
  EXPECT_FALSE(Exists(u"a2-0-2-1"));
  std::vector<CFileListPointer> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].As<CCatalogueItem>()->GetBlockNumber(), 40u);
  EXPECT_EQ(fs->GetNextBlock(), CCloudFileSystem::NoBlock) << "the counter was never used";

  // Already catalogued: no second record, but the bucket follows.
  s = Run(kvkind::Rename, [&](CArchiveFileSystemOperation& op) {
    RenameFill(u"b", u"b2", 1, 2)(op);
    op.m_bCatalogued = true;
  });
  ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
  EXPECT_TRUE(Exists(u"b2-0-2-1"));
  EXPECT_EQ(Records().size(), 1u);

  // A closed catalogue is no error; the bucket still follows.
  ASSERT_TRUE(volume->CloseCatalogue().Succeeded());
  s = Run(kvkind::Rename, RenameFill(u"c", u"c2", 1, 2));
  ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
  EXPECT_TRUE(Exists(u"c2-0-2-1"));
  EXPECT_FALSE(Exists(u"c-0-1-1"));
}

TEST_F(NamespaceOperationsMoto, AMissingReplicaIsTracedThenRefusedAndCreateDirectoryWritesNothing) {
  CStatus s = Run(kvkind::Delete, [](CArchiveFileSystemOperation& op) {
    op.SetReplica(1);
    op.m_strAnchoredFileName = u"x";
  });
  EXPECT_EQ(s.GetErrorCode(), 0xC0000FA2u);
  EXPECT_EQ(s3test::Inserts(s), (std::vector<std::string>{volume->GetIDAsString().ToUtf8(), "1"}));
  EXPECT_EQ(system.System().GetTrace().Find(0x80265).size(), 1u) << "traced before the replica was looked for";

  s = Run(kvkind::CreateDirectory, [](CArchiveFileSystemOperation& op) { op.m_strAnchoredFileName = u"new"; });
  ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
  EXPECT_TRUE(Records().empty());
  EXPECT_FALSE(Exists(u"new/"));
  EXPECT_EQ(fs->GetNextBlock(), CCloudFileSystem::NoBlock);
}

}  // namespace

namespace {

// The two operations that only carry one request to the connection: a file version's object
// property, and whether a fragment's object is already stored.
class VersionRequestsMoto : public CloudVolumeMoto {
 protected:
  void SetUp() override {
    CloudVolumeMoto::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs->m_dwWriteStrategy = 2;
    kernel = system.MakeKernelInterface(3);
    file = std::make_unique<CUserGeneration>(kernel, CString(u"3\\dir\\f"), 0, 4, 2);
    _KV_GENERATION_INFO info;
    info.LastVersion = 2;
    file->SetGenerationInfo(info);
    file->SetByteCount(3);
    CFileName name;
    ASSERT_TRUE(fs->GetStoredObjectName(*file, name).Succeeded());
    objectName = name.GetName();
  }
  CStatus Property(DWORD id, const char16_t* text = u"") {
    request.PropertyId = id;
    request.File = file.get();
    request.Property.Head.Name = u"StorageTier[0]";
    request.Property.Kind = _KV_PROPERTY_VALUE::Text;
    request.Property.TextValue = text;
    request.Value = &value;
    request.ResultSize = &resultSize;
    return Run(kvkind::FragmentPropertyOp, [&](CArchiveFileSystemOperation& op) { op.m_pPropertyParameters = &request; });
  }

  CKernelInterface* kernel = nullptr;
  std::unique_ptr<CUserGeneration> file;
  CString objectName;
  _KV_OBJECT_PROPERTY_REQUEST request;
  _KV_PROPERTY_VALUE value;
  DWORD resultSize = 0;
};

TEST_F(VersionRequestsMoto, AVersionsStorageTierIsSetAndReadThroughTheConnection) {
  Put(objectName.GetString(), {{u"Korvane_Version", u"4-2"}}, "abc");
  CStatus s = Property(0x9719C, u"STANDARD_IA");
  ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
  s = Property(0x93198);
  ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
  EXPECT_EQ(value.TextValue, CString(u"STANDARD_IA"));
  EXPECT_EQ(container->GetDeallocationLockCount(), 0) << "the container is let go when the operation ends";

  // The connection's refusal is the operation's result.
  EXPECT_EQ(Property(0x93199).GetErrorCode(), 0xC00003EEu);
}

TEST_F(VersionRequestsMoto, AFragmentsObjectIsStoredWhenItHasTheFragmentsSize) {
  CCatArchive record(9, u"3/dir/f", 3, 3, 3, 0, 0, 0, 4, 2);
  bool answer = true;
  CStatus s = fs->CheckFragmentWritten(&record, file.get(), volume, 0, answer);
  ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
  EXPECT_FALSE(answer) << "no object yet";

  Put(objectName.GetString(), {{u"Korvane_Version", u"4-2"}}, "abc");
  s = fs->CheckFragmentWritten(&record, file.get(), volume, 0, answer);
  ASSERT_TRUE(s.Succeeded()) << s.Describe().ToUtf8();
  EXPECT_TRUE(answer);
}

}  // namespace
