// User files over local folders, fragment and generation records byte by byte, and the
// service's system files in the data directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "KVService/UserFile.h"
#include "KvTestSystem.h"

namespace {

DWORD OsError(CStatus s) {
  const DWORD e = s.GetOsError();
  s.Discard();
  return e;
}

void WriteFile(const std::string& path, std::size_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  for (std::size_t i = 0; i < size; ++i) f.put(char(i * 7 + 1));
}

TEST(FragmentInfo, RecordLayout) {
  _KV_FRAGMENT_INFO info;
  info.Flags = 5;
  info.VolumeByte = 0x9A;
  info.VolumeValues[0] = 0x11223344;
  info.VolumeValues[1] = 0x55667788;
  info.VolumeValues[2] = 0x99AABBCC;
  info.StartBlock = 0x0102030405060708ull;
  info.DataMover = 0xDDEEFF00;
  info.FragmentIdentifier = 0x0BADF00D;
  // Byte 0 flags, byte 1 the volume's byte, 2-3 zero, three 32-bit volume values, the start
  // block at 16, the data-mover id at 24; little-endian throughout.
  const BYTE expected[32] = {0x05, 0x9A, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66,
                             0x55, 0xCC, 0xBB, 0xAA, 0x99, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03,
                             0x02, 0x01, 0x00, 0xFF, 0xEE, 0xDD, 0x0D, 0xF0, 0xAD, 0x0B};
  CFragmentFile file(u"3\\f", 0, 1, 1);
  file.SetFragmentInfo(info);
  BYTE record[_KV_FRAGMENT_INFO::Size];
  file.GetFragmentInfoRecord(record);
  EXPECT_EQ(std::vector<BYTE>(record, record + 32), std::vector<BYTE>(expected, expected + 32));

  _KV_FRAGMENT_INFO back;
  ASSERT_TRUE(file.GetFragmentInfo(back).Succeeded());
  EXPECT_EQ(back.StartBlock, info.StartBlock);
  EXPECT_EQ(back.VolumeValues[2], info.VolumeValues[2]);
  EXPECT_EQ(back.DataMover, info.DataMover);
  EXPECT_FALSE(back.Decode(expected, 31));
}

TEST(GenerationInfo, FixedPartAndLinkedName) {
  CUserGeneration g(u"3\\dir\\f.txt", 2, 0x1A, 3);
  g.SetFragmentSize(0x0000000123456789ull);
  g.SetCreationTime(0x01D0000000000001ull);
  _KV_GENERATION_INFO link;
  link.Flags = _KV_GENERATION_INFO::VersionLink;
  link.LinkGeneration = 0x19;
  link.LinkVersion = 7;
  link.LinkName = u"3\\dir\\old.txt";  // 13 units, 26 bytes
  g.SetGenerationInfo(link);

  // A 56-byte read: the fixed part; the fragment size at byte 40; the name's length up front.
  BYTE fixed[56];
  ASSERT_TRUE(g.GetGenerationInfo(fixed, sizeof fixed).Succeeded());
  EXPECT_EQ(fixed[0], 26);
  const BYTE fragmentSize[8] = {0x89, 0x67, 0x45, 0x23, 0x01, 0x00, 0x00, 0x00};
  EXPECT_TRUE(std::equal(fragmentSize, fragmentSize + 8, fixed + 40));
  _KV_GENERATION_INFO info;
  EXPECT_FALSE(info.Decode(fixed, sizeof fixed));  // the name is missing
  ASSERT_EQ(_KV_GENERATION_INFO::RequiredSize(fixed, sizeof fixed), 56u + 26u);

  std::vector<BYTE> whole(56 + 26);
  ASSERT_TRUE(g.GetGenerationInfo(whole.data(), DWORD(whole.size())).Succeeded());
  ASSERT_TRUE(info.Decode(whole.data(), whole.size()));
  EXPECT_EQ(info.Flags, _KV_GENERATION_INFO::VersionLink);
  EXPECT_EQ(info.Generation, 0x1Au);
  EXPECT_EQ(info.Version, 3u);
  EXPECT_EQ(info.LinkGeneration, 0x19u);
  EXPECT_EQ(info.LinkVersion, 7u);
  EXPECT_EQ(info.FragmentSize, 0x123456789ull);
  EXPECT_EQ(info.CreationTime, 0x01D0000000000001ull);
  EXPECT_EQ(info.LinkName, CString(u"3\\dir\\old.txt"));

  EXPECT_EQ(OsError(g.GetGenerationInfo(fixed, 55)), DWORD(ERROR_INSUFFICIENT_BUFFER));
  // A record from outside whose name length is odd, or larger than what is there, is refused.
  whole[0] = 27;
  EXPECT_FALSE(info.Decode(whole.data(), whole.size()));
  whole[0] = 0;
  whole[1] = 0x10;  // 4096 bytes announced, 26 present
  EXPECT_FALSE(info.Decode(whole.data(), whole.size()));
  whole[0] = whole[1] = 0xFF;
  whole[2] = whole[3] = 0xFF;
  EXPECT_FALSE(info.Decode(whole.data(), whole.size()));
}

class UserFiles : public ::testing::Test {
 protected:
  KvTestSystem t;
  CKernelInterface* k = t.MakeKernelInterface(3);
};

TEST_F(UserFiles, NamesOfANamespace) {
  EXPECT_EQ(t.System().FindKernelInterface(3u), k);
  EXPECT_EQ(t.System().FindKernelInterface(CString(u"Namespace3")), k);
  EXPECT_EQ(t.System().AddKernelInterface(3, CString(u"Other")), nullptr);
  EXPECT_EQ(t.System().FindKernelInterface(4u), nullptr);

  CUserFile f(k, u"3/dir/sub\\report.doc");
  EXPECT_EQ(f.GetCatalogueFileName(), CString(u"3\\dir\\sub\\report.doc"));
  EXPECT_EQ(f.GetAnchoredName(), f.GetCatalogueFileName());
  std::string path;
  ASSERT_TRUE(f.GetLocalPath(path).Succeeded());
  EXPECT_EQ(path, k->GetFolder() + "/dir/sub/report.doc");
  EXPECT_EQ(f.GetDisplayName(), CString::FromUtf8(path));

  // The busy-name walk climbs to the top of the namespace and stops there.
  CString name = f.GetAnchoredName();
  std::vector<CString> chain;
  while (!name.IsEmpty()) {
    chain.push_back(name);
    DWORD generation = 0;
    ASSERT_TRUE(CUserFile(k, name).GetAncestor(5, name, generation).Succeeded());
  }
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[1], CString(u"3\\dir\\sub"));
  EXPECT_EQ(chain[2], CString(u"3\\dir"));

  const char16_t* refused[] = {u"3\\..\\x",  u"3\\a\\..\\..\\x", u"3\\a\\\\b", u"\\3\\a", u"3\\a\\",
                               u"4\\a",      u"3",               u"3\\.",      u"3\\a\x01",  u"",
                               u"..\\3\\a"};
  for (const char16_t* bad : refused) {
    CUserFragment fragment(k, bad, 0, 1, 1);
    EXPECT_EQ(OsError(fragment.GetLocalPath(path)), DWORD(ERROR_INVALID_NAME)) << CString(bad).ToUtf8();
    DWORD read = 0;
    BYTE b[4];
    EXPECT_EQ(OsError(fragment.ReadData(0, b, 4, read)), DWORD(ERROR_INVALID_NAME));
    EXPECT_EQ(OsError(fragment.WriteData(0, b, 4)), DWORD(ERROR_INVALID_NAME));
  }

  // Without a namespace a name is just held.
  CUserFragment holder(u"3\\dir\\f.txt", 0, 0x1A, 3);
  EXPECT_EQ(holder.GetArchiveFileName(true).GetName(), CString(u"3\\dir\\f.txt-0-1A-3"));
  EXPECT_EQ(holder.GetArchiveFileName(false).GetName(), CString(u"3\\dir\\f.txt"));
  EXPECT_EQ(OsError(holder.GetLocalPath(path)), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(UserFiles, FragmentsCoverTheirPartOfTheFile) {
  WriteFile(k->GetFolder() + "/data/f.bin", 10000);
  struct Case {
    DWORD number;
    ULONGLONG fragmentSize;
    ULONGLONG bytes;
  } cases[] = {{0, 0, 10000}, {0, 4096, 4096}, {2, 4096, 10000 - 8192}, {3, 4096, 0}};
  for (const Case& c : cases) {
    CUserFragment fragment(k, u"3\\data\\f.bin", c.number, 1, 1);
    fragment.SetFragmentSize(c.fragmentSize);
    ASSERT_TRUE(fragment.Open(0, true, 0).Succeeded());
    ULONGLONG size = 0;
    ASSERT_TRUE(fragment.ComputeFragmentFileSize(size).Succeeded());
    EXPECT_EQ(size, c.bytes) << c.number;
    EXPECT_NE(fragment.GetCreationTime(), 0u);
    BYTE b[8] = {};
    DWORD read = 0;
    ASSERT_TRUE(fragment.ReadData(0, b, 8, read).Succeeded());
    EXPECT_EQ(read, std::min<ULONGLONG>(8, c.bytes));
    if (read) {
      EXPECT_EQ(b[0], BYTE((c.number * c.fragmentSize) * 7 + 1));
    }
    ASSERT_TRUE(fragment.ReadData(c.bytes, b, 8, read).Succeeded());
    EXPECT_EQ(read, 0u);
  }
}

TEST_F(UserFiles, RestoreTargetFillsItsOwnBytesOnly) {
  CUserGeneration target(k, u"3\\restore\\r.bin", 1, 4, 2);
  target.SetFragmentSize(100);
  ASSERT_TRUE(target.OpenForRestore(true, 0, 0).Succeeded());
  ASSERT_TRUE(target.BeginRestore().Succeeded());
  ASSERT_TRUE(target.ReserveSpace(100).Succeeded());
  ASSERT_TRUE(target.SetFileSize(250).Succeeded());

  const BYTE data[30] = {1, 2, 3};
  ASSERT_TRUE(target.WriteData(10, data, 30).Succeeded());
  ASSERT_TRUE(target.WriteData(40, data, 20).Succeeded());
  ASSERT_TRUE(target.WriteData(80, data, 20).Succeeded());
  // Beyond the fragment lies the next fragment's data.
  EXPECT_EQ(OsError(target.WriteData(90, data, 11)), DWORD(ERROR_INVALID_PARAMETER));

  struct Query {
    ULONGLONG offset, length, first, present;
  } queries[] = {{0, 100, 10, 70}, {0, 10, 0, 0}, {50, 40, 50, 20}, {60, 20, 0, 0}, {95, 100, 95, 5}};
  for (const Query& q : queries) {
    _KV_RANGE_INFO answer;
    ASSERT_TRUE(target.QueryRange(q.offset, q.length, answer).Succeeded());
    EXPECT_EQ(answer.FirstPresent, q.first) << q.offset;
    EXPECT_EQ(answer.PresentBytes, q.present) << q.offset;
  }
  _KV_RANGE_INFO answer;
  EXPECT_EQ(OsError(target.QueryRange(~0ull, 2, answer)), DWORD(ERROR_INVALID_PARAMETER));

  std::string path;
  ASSERT_TRUE(target.GetLocalPath(path).Succeeded());
  EXPECT_EQ(std::filesystem::file_size(path), 250u);
  std::ifstream f(path, std::ios::binary);
  f.seekg(100 + 10);
  EXPECT_EQ(f.get(), 1);

  _KV_HANDLE_RW_INFO rw;
  rw.OpenFlags = _KV_HANDLE_RW_INFO::SequentialScan;
  rw.LastReadLength = 4096;
  int handle = 0;
  target.SetHandleRWInfo(&handle, rw);
  _KV_HANDLE_RW_INFO back;
  ASSERT_TRUE(target.GetHandleRWInfo(&handle, back).Succeeded());
  EXPECT_EQ(back.OpenFlags, _KV_HANDLE_RW_INFO::SequentialScan);
  EXPECT_EQ(back.LastReadLength, 4096u);
  ASSERT_TRUE(target.GetHandleRWInfo(nullptr, back).Succeeded());
  EXPECT_EQ(back.OpenFlags, 0u);

  DWORD generation = 0, version = 0;
  ASSERT_TRUE(target.GetFileInfo(generation, version).Succeeded());
  EXPECT_EQ(generation, 4u);
  EXPECT_EQ(version, 2u);
  target.SetNewestVersion(5, 1);
  ASSERT_TRUE(target.GetFileInfo(generation, version).Succeeded());
  EXPECT_EQ(generation, 5u);

  CUserVersion v(k, u"3\\restore\\r.bin", 4, 2);
  _KV_VERSION_INFO vi;
  ASSERT_TRUE(v.GetVersionInfo(vi).Succeeded());
  EXPECT_EQ(vi.Size, 250u);
  CUserVersion absent(k, u"3\\restore\\none.bin", 4, 2);
  ASSERT_TRUE(absent.GetVersionInfo(vi).Succeeded());
  EXPECT_EQ(vi.Size, 0u);
}

// A restore target given a file it holds open writes into that file alone: no path is opened
// for its bytes, no folder is made on the way to the one its name gives, and messages name the
// file as given. Only an open regular file is taken, and one open for reading takes no write.
TEST_F(UserFiles, AGivenLocalFileTakesTheBytesAndNoPathIsOpened) {
  const std::string held = k->GetFolder() + "/held.part";
  int fd = ::open(held.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  CUserGeneration target(k, u"3\\missing\\r.bin", 0, 4, 2);
  ASSERT_TRUE(target.SetLocalFile(fd, "/as/the/person/knows/r.bin").Succeeded());
  // The file keeps a descriptor of its own.
  ::close(fd);
  const BYTE data[5] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(target.OpenForRestore(false, 0, 0).Succeeded());
  ASSERT_TRUE(target.ReserveSpace(5).Succeeded());
  ASSERT_TRUE(target.SetFileSize(5).Succeeded());
  ASSERT_TRUE(target.WriteData(0, data, 5).Succeeded());
  target.Close();
  std::ifstream f(held, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "hello");
  EXPECT_FALSE(std::filesystem::exists(k->GetFolder() + "/missing"));
  EXPECT_EQ(target.GetDisplayName(), CString(u"/as/the/person/knows/r.bin"));

  fd = ::open(k->GetFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  CUserGeneration folder(k, u"3\\f.bin", 0, 1, 1);
  EXPECT_EQ(OsError(folder.SetLocalFile(fd, "f.bin")), DWORD(ERROR_ACCESS_DENIED));
  ::close(fd);
  fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  CUserGeneration readOnly(k, u"3\\f.bin", 0, 1, 1);
  ASSERT_TRUE(readOnly.SetLocalFile(fd, "f.bin").Succeeded());
  ::close(fd);
  EXPECT_EQ(OsError(readOnly.WriteData(0, data, 5)), DWORD(ERROR_ACCESS_DENIED));
  BYTE back[5] = {};
  DWORD read = 0;
  ASSERT_TRUE(readOnly.ReadData(0, back, 5, read).Succeeded());
  EXPECT_EQ(read, 5u);
  EXPECT_EQ(back[0], 'h');
}

// A file given as its reader saw it is looked at by the read that reaches the end seen, by one that
// finds the file's end before it, and by every read after one did; not by the reads before. A look
// that fails fails its read with the look's status and gives no bytes.
TEST_F(UserFiles, AGivenFileReadAsSeenIsLookedAtByTheReadOfItsEnd) {
  const std::string path = k->GetFolder() + "/seen.bin";
  std::ofstream(path, std::ios::binary) << "0123456789";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int looks = 0;
  CStatus answer;
  CUserGeneration source(k, u"3\\seen.bin", 0, 1, 1);
  ASSERT_TRUE(source.SetLocalFile(fd, "/as/seen.bin", 10, [&] {
                      ++looks;
                      return answer;
                    }).Succeeded());
  ::close(fd);
  BYTE back[16] = {};
  DWORD read = 0;
  ASSERT_TRUE(source.ReadData(0, back, 4, read).Succeeded());
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(looks, 0);
  ASSERT_TRUE(source.ReadData(4, back, 6, read).Succeeded());
  EXPECT_EQ(read, 6u);
  EXPECT_EQ(looks, 1);
  // A block read again after the end was met.
  answer = CErrorGenMessage(__FILE__, __LINE__, 0xC0000467, CString(u"seen.bin"));
  EXPECT_EQ(source.ReadData(0, back, 4, read).GetErrorCode(), 0xC0000467u);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(looks, 2);
  answer.Discard();
  answer = CStatus();

  // A file that ends before the end seen: the short read is its last.
  const int shrunk = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(shrunk, 0);
  looks = 0;
  CUserGeneration cut(k, u"3\\seen.bin", 0, 1, 1);
  ASSERT_TRUE(cut.SetLocalFile(shrunk, "/as/seen.bin", 16, [&] {
                   ++looks;
                   return answer;
                 }).Succeeded());
  ::close(shrunk);
  cut.SetByteCount(16);
  ASSERT_TRUE(cut.ReadData(0, back, 16, read).Succeeded());
  EXPECT_EQ(read, 10u);
  EXPECT_EQ(looks, 1);
}

// ---------------------------------------------------------------------------------------------
// System files

TEST(SystemFiles, CreateSizeDeleteAndTime) {
  KvTestSystem t;
  CSystemFile f(&t.System(), CString(u"1234ABCD-00000001-00000000"), CString(u"KVB"));
  ASSERT_TRUE(f.IsNameValid());
  EXPECT_EQ(f.GetArchiveFileName(), CString(u"1234ABCD-00000001-00000000.KVB"));
  EXPECT_EQ(f.GetModificationTime(), 0u);  // not there yet
  bool created = false;
  ASSERT_TRUE(f.Create(created).Succeeded());
  EXPECT_TRUE(created);
  ASSERT_TRUE(f.Create(created).Succeeded());
  EXPECT_FALSE(created);
  // FILETIME of a file made just now: after 2020-01-01 (0x01D5C03669BD8000).
  EXPECT_GT(f.GetModificationTime(), 0x01D5C03669BD8000ull);
  ASSERT_TRUE(f.SetFileSize(5000).Succeeded());
  ULONGLONG size = 0;
  ASSERT_TRUE(f.GetFileSize(size).Succeeded());
  EXPECT_EQ(size, 5000u);
  const BYTE data[3] = {7, 8, 9};
  ASSERT_TRUE(f.WriteData(4998, data, 2).Succeeded());
  BYTE back[4] = {};
  DWORD read = 0;
  ASSERT_TRUE(f.ReadData(4998, back, 4, read).Succeeded());
  EXPECT_EQ(read, 2u);
  EXPECT_EQ(back[1], 8);
  ASSERT_TRUE(f.Delete().Succeeded());
  EXPECT_EQ(OsError(f.GetFileSize(size)), DWORD(ERROR_FILE_NOT_FOUND));
  // A write never makes the file: Create does.
  EXPECT_EQ(OsError(f.WriteData(0, data, 3)), DWORD(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(f.Delete().Succeeded());
}

TEST(SystemFiles, NamesFromOutsideStayInTheDataDirectory) {
  KvTestSystem t;
  struct Case {
    const char16_t* name;
    const char16_t* type;
  } refused[] = {{u"", u"KVB"},         {u"..", u"KVB"},      {u"../x", u"KVB"}, {u"a/b", u"KVB"},
                 {u"a\\b", u"KVB"},     {u"a\x01", u"KVB"},   {u"ok", u""},      {u"ok", u"K/B"},
                 {u"x..y", u"KVB"},     {u"ok", u".."}};
  for (const Case& c : refused) {
    CSystemFile f(&t.System(), CString(c.name), CString(c.type));
    EXPECT_FALSE(f.IsNameValid());
    EXPECT_TRUE(f.GetPath().empty());
    bool created = false;
    EXPECT_EQ(OsError(f.Create(created)), DWORD(ERROR_INVALID_NAME)) << CString(c.name).ToUtf8();
    EXPECT_EQ(OsError(f.SetFileSize(1)), DWORD(ERROR_INVALID_NAME));
    EXPECT_EQ(OsError(f.Delete()), DWORD(ERROR_INVALID_NAME));
    ULONGLONG size = 0;
    EXPECT_EQ(OsError(f.GetFileSize(size)), DWORD(ERROR_INVALID_NAME));
  }
  // Nothing was made anywhere: the data directory and its parent hold only what the fixture made.
  for (auto& e : std::filesystem::directory_iterator(t.DataDirectory()))
    ADD_FAILURE() << "unexpected " << e.path();
}

TEST(SystemFiles, AttachedToACatalogueReadsItsCommittedBytes) {
  KvTestSystem t;
  CVolume* volume = t.MakeVolume(CString(u"V"));
  KvTestRecord r(u"a", 1);
  ASSERT_TRUE(volume->AppendCatalogue(r).Succeeded());
  CFileListHandle handle = volume->GetCatalogue()->Handle();
  CSystemFile f(&t.System(), volume->GetID().ToString(), CString(u"KVB"));
  EXPECT_EQ(OsError(f.Attach(CFileListHandle())), DWORD(ERROR_INVALID_HANDLE));
  ASSERT_TRUE(f.Attach(handle).Succeeded());
  ULONGLONG size = 0;
  ASSERT_TRUE(f.GetFileSize(size).Succeeded());
  EXPECT_EQ(size, handle.GetSize());
  std::vector<BYTE> a(static_cast<std::size_t>(size)), b(static_cast<std::size_t>(size));
  DWORD read = 0;
  ASSERT_TRUE(f.ReadData(0, a.data(), DWORD(size), read).Succeeded());
  ASSERT_EQ(handle.Read(0, b.data(), DWORD(size), &read), 0u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(OsError(f.SetFileSize(1)), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(OsError(f.WriteData(0, a.data(), 1)), DWORD(ERROR_ACCESS_DENIED));
}

}  // namespace

namespace {

// What a lock provider's poll does to the pass-through entries reaches whoever watches them, and
// a listing shows each entry under the name it was last written with.
TEST(PassthroughFiles, ListedByTheirLastNameAndWatched) {
  CKernelInterface kernel(CString(u"k"), 2);
  std::vector<std::string> told;
  kernel.SetPassthroughWatcher([&](const CString& name, const CKernelInterface::CPassthroughFile* f) {
    told.push_back(name.ToUtf8() + (f ? " " + std::to_string(f->size) + " " + std::to_string(f->writer) : " gone"));
  });
  ASSERT_TRUE(kernel.CreatePassthroughFile(CString(u"b/one"), 7, 0x80, 10).Succeeded());
  ASSERT_TRUE(kernel.CreatePassthroughFile(CString(u"A"), 8, 0x80, 1).Succeeded());
  ASSERT_TRUE(kernel.CreatePassthroughFile(CString(u"B\\ONE"), 9, 0x20, 20).Succeeded());  // the same file
  ASSERT_TRUE(kernel.DeletePassthroughFile(CString(u"a"), false).Succeeded());
  ASSERT_TRUE(kernel.DeletePassthroughFile(CString(u"never"), false).Succeeded());  // nothing to tell
  EXPECT_EQ(told, (std::vector<std::string>{"b/one 10 7", "A 1 8", "B\\ONE 20 9", "a gone"}));

  const auto list = kernel.ListPassthroughFiles();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].first.ToUtf8(), "B\\ONE");
  EXPECT_EQ(list[0].second.writer, 9u);
  EXPECT_EQ(list[0].second.attributes, 0x20u);

  kernel.SetPassthroughWatcher(nullptr);
  ASSERT_TRUE(kernel.CreatePassthroughFile(CString(u"c"), 1, 0, 0).Succeeded());
  EXPECT_EQ(told.size(), 4u);
}

}  // namespace
