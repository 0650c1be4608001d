// The record kinds of a volume catalogue and the search key. Each kind keeps its numeric fields
// as the packed little-endian bytes that TableStore saves (GetFixedData, GetFixedSize), so the
// field accessors below are the catalogue's file format.
#pragma once

#include <vector>

#include "CatalogueItem.h"

// One fragment of one version of a file was archived.
class CLOUDFRAMEWORK_API CCatArchive : public CCatalogueItem {
 public:
  // Fragment sizes: a file archived as one fragment keeps FileSize 0. The creation time, when
  // not 0, is kept with flag 0x40; the byte after it is ignored, as it always was.
  CCatArchive(ULONGLONG blockNumber, const char16_t* path, ULONGLONG fileSize, ULONGLONG fragmentSize,
              ULONGLONG fallbackSize, ULONGLONG creationTime, BYTE ignored, DWORD fragment,
              DWORD generation, DWORD version);
  explicit CCatArchive(BYTE type);

  BYTE* GetFixedData() override { return m_fixed; }
  DWORD GetFixedSize() override;
  void PostInsert(CFileListInternal& list, CFileListPointer stored, const CFileListIterator& position,
                  int partition) override;
  ULONGLONG GetBlockNumber() const override;
  void SetBlockNumber(ULONGLONG blockNumber) override;
  DWORD GetFragmentKey() const override { return GetFragment(); }
  DWORD GetGenerationKey() const override { return GetGeneration(); }
  DWORD GetVersionKey() const override { return GetVersion(); }

  ULONGLONG GetFileSize() const;
  ULONGLONG GetFragmentSize() const;
  DWORD GetFragment() const;
  DWORD GetGeneration() const;
  DWORD GetVersion() const;
  // 0 when the record carries no such time.
  ULONGLONG GetCreationTime() const;
  ULONGLONG GetModificationTime() const;
  // The bytes this fragment holds.
  ULONGLONG FragmentFileSize() const;
  static ULONGLONG FragmentFileSize(ULONGLONG fileSize, ULONGLONG fragmentSize, DWORD fragment);
  // The time a directory node made for this record is given: creation, else modification, else
  // (0) the current time.
  ULONGLONG GetRecordTime() const;

 private:
  BYTE m_fixed[52];
};

// A file was renamed. The record path is the old path; the new path is stored in the page's
// path table and its index kept in the fixed part.
class CLOUDFRAMEWORK_API CCatRename : public CCatalogueItem {
 public:
  // One leading '/' of the new path is dropped: the framework hands it over rooted.
  CCatRename(ULONGLONG blockNumber, DWORD kernelInterface, const char16_t* oldPath, const char16_t* newPath,
             DWORD oldGeneration, DWORD oldVersion, DWORD newGeneration, DWORD newVersion);
  explicit CCatRename(BYTE type);

  BYTE* GetFixedData() override { return m_fixed; }
  DWORD GetFixedSize() override { return sizeof m_fixed; }
  bool Allocate(const FileListPathStore& store) override;
  bool LoadCompressed(CFileListPage& page, BYTE* data) override;
  void PreInsert(CFileListInternal& list, int partition) override;
  void PostInsert(CFileListInternal& list, CFileListPointer stored, const CFileListIterator& position,
                  int partition) override;
  ULONGLONG GetBlockNumber() const override;
  void SetBlockNumber(ULONGLONG blockNumber) override;
  DWORD GetGenerationKey() const override { return GetNewGeneration(); }
  DWORD GetVersionKey() const override { return GetNewVersion(); }
  DWORD GetKernelInterface() const override;
  LPCWSTR GetNewPath() const override { return m_newPath.c_str(); }

  DWORD GetNewNameIndex() const;
  DWORD GetOldGeneration() const;
  DWORD GetOldVersion() const;
  DWORD GetNewGeneration() const;
  DWORD GetNewVersion() const;

 protected:
  bool KeepsKernelInterfaceApart() const override { return true; }

 private:
  BYTE m_fixed[32];
  std::u16string m_newPath;
};

// A file was deleted.
class CLOUDFRAMEWORK_API CCatDelete : public CCatalogueItem {
 public:
  CCatDelete(ULONGLONG blockNumber, DWORD kernelInterface, const char16_t* path, DWORD generation, DWORD version);
  explicit CCatDelete(BYTE type);

  BYTE* GetFixedData() override { return m_fixed; }
  DWORD GetFixedSize() override { return sizeof m_fixed; }
  void PreInsert(CFileListInternal& list, int partition) override;
  ULONGLONG GetBlockNumber() const override;
  void SetBlockNumber(ULONGLONG blockNumber) override;
  DWORD GetGenerationKey() const override { return GetGeneration(); }
  DWORD GetVersionKey() const override { return GetVersion(); }
  DWORD GetKernelInterface() const override;

  DWORD GetGeneration() const;
  DWORD GetVersion() const;

 protected:
  bool KeepsKernelInterfaceApart() const override { return true; }

 private:
  BYTE m_fixed[20];
};

// The security descriptor of a file or directory was set. The fixed part is 28 bytes and the
// descriptor, so it lives in a buffer of its own.
class CLOUDFRAMEWORK_API CCatSecurityDescriptor : public CCatalogueItem {
 public:
  static constexpr DWORD HeadSize = 28;

  // Only DirectoryFlag is taken from flags: any other bit would make a type byte that no
  // catalogue reader accepts.
  CCatSecurityDescriptor(BYTE flags, ULONGLONG blockNumber, DWORD kernelInterface, const char16_t* path,
                         DWORD generation, DWORD version, DWORD securityInformation, DWORD length,
                         const BYTE* descriptor);
  explicit CCatSecurityDescriptor(BYTE type);

  BYTE* GetFixedData() override { return m_buffer.data(); }
  DWORD GetFixedSize() override { return DWORD(m_buffer.size()); }
  void SetCompressedSaveDataSize(DWORD size) override;
  bool LoadCompressed(CFileListPage& page, BYTE* data) override;
  void PostInsert(CFileListInternal& list, CFileListPointer stored, const CFileListIterator& position,
                  int partition) override;
  ULONGLONG GetBlockNumber() const override;
  void SetBlockNumber(ULONGLONG blockNumber) override;
  DWORD GetGenerationKey() const override { return GetGeneration(); }
  DWORD GetVersionKey() const override { return GetVersion(); }
  DWORD GetKernelInterface() const override;

  bool IsDirectory() const { return (GetFlags() & CatalogueType::DirectoryFlag) != 0; }
  DWORD GetGeneration() const;
  DWORD GetVersion() const;
  DWORD GetSecurityInformation() const;
  DWORD GetLength() const;
  // The self-relative descriptor: GetLength() bytes, or fewer while only the head is loaded
  // (GetDescriptorSize() says how many are there).
  const BYTE* GetDescriptor() const { return m_buffer.data() + HeadSize; }
  DWORD GetDescriptorSize() const { return DWORD(m_buffer.size() - HeadSize); }

 protected:
  bool KeepsKernelInterfaceApart() const override { return true; }

 private:
  void Resize(ULONGLONG size);

  std::vector<BYTE> m_buffer;
  // What TableStore says the stored fixed part holds: a Length read from a catalogue file may
  // make the buffer no larger than that.
  DWORD m_storedSize = 0;
};

// A sync point of the volume.
class CLOUDFRAMEWORK_API CCatSync : public CCatalogueItem {
 public:
  // Flag 0x20 is added when bytes or generation is not 0; 0x10 is never kept.
  CCatSync(BYTE flags, ULONGLONG blockNumber, ULONGLONG bytes, DWORD generation);
  explicit CCatSync(BYTE type);

  BYTE* GetFixedData() override { return m_fixed; }
  DWORD GetFixedSize() override;
  void PostInsert(CFileListInternal& list, CFileListPointer stored, const CFileListIterator& position,
                  int partition) override;
  ULONGLONG GetBlockNumber() const override;
  void SetBlockNumber(ULONGLONG blockNumber) override;
  DWORD GetGenerationKey() const override { return GetGeneration(); }

  bool HasCounts() const { return (GetFlags() & CatalogueType::SyncCounts) != 0; }
  bool IsFileSystemSync() const { return (GetFlags() & CatalogueType::FileSystemFlag) != 0; }
  bool IsNoCatalogue() const { return (GetFlags() & CatalogueType::NoCatalogueFlag) != 0; }
  // 0 when the record carries no counts.
  ULONGLONG GetBytes() const;
  DWORD GetGeneration() const;

 private:
  BYTE m_fixed[20];
};

// A directory node of the name index, made by the catalogue itself. It has no block number.
class CCatDirectory : public CCatalogueItem {
 public:
  // Nodes are made with no flags; later renames and deletes of the directory set them.
  CCatDirectory(const char16_t* path, ULONGLONG time);
  explicit CCatDirectory(BYTE type);

  BYTE* GetFixedData() override { return m_fixed; }
  DWORD GetFixedSize() override { return sizeof m_fixed; }
  ULONGLONG GetBlockNumber() const override { return 0; }
  void SetBlockNumber(ULONGLONG) override {}

  ULONGLONG GetTime() const;

 private:
  BYTE m_fixed[8];
};

// A directory was created.
class CLOUDFRAMEWORK_API CCatCreateDirectory : public CCatalogueItem {
 public:
  // Create-directory records come from the archive service and from other sites; a creation
  // time of 0 stands for the time the record is appended.
  CCatCreateDirectory(ULONGLONG blockNumber, DWORD kernelInterface, const char16_t* path, ULONGLONG creationTime);
  explicit CCatCreateDirectory(BYTE type);

  BYTE* GetFixedData() override { return m_fixed; }
  DWORD GetFixedSize() override { return sizeof m_fixed; }
  void PostInsert(CFileListInternal& list, CFileListPointer stored, const CFileListIterator& position,
                  int partition) override;
  ULONGLONG GetBlockNumber() const override;
  void SetBlockNumber(ULONGLONG blockNumber) override;
  DWORD GetKernelInterface() const override;

  ULONGLONG GetCreationTime() const;

 protected:
  bool KeepsKernelInterfaceApart() const override { return true; }

 private:
  BYTE m_fixed[24];
};

// A directory was renamed. The new path is kept like a file rename's.
class CLOUDFRAMEWORK_API CCatRenameDirectory : public CCatalogueItem {
 public:
  CCatRenameDirectory(ULONGLONG blockNumber, DWORD kernelInterface, const char16_t* oldPath, const char16_t* newPath);
  explicit CCatRenameDirectory(BYTE type);

  BYTE* GetFixedData() override { return m_fixed; }
  DWORD GetFixedSize() override { return sizeof m_fixed; }
  bool Allocate(const FileListPathStore& store) override;
  bool LoadCompressed(CFileListPage& page, BYTE* data) override;
  void PreInsert(CFileListInternal& list, int partition) override;
  void PostInsert(CFileListInternal& list, CFileListPointer stored, const CFileListIterator& position,
                  int partition) override;
  ULONGLONG GetBlockNumber() const override;
  void SetBlockNumber(ULONGLONG blockNumber) override;
  DWORD GetKernelInterface() const override;
  LPCWSTR GetNewPath() const override { return m_newPath.c_str(); }

  DWORD GetNewNameIndex() const;

 protected:
  bool KeepsKernelInterfaceApart() const override { return true; }

 private:
  BYTE m_fixed[16];
  std::u16string m_newPath;
};

// A directory was deleted.
class CLOUDFRAMEWORK_API CCatDeleteDirectory : public CCatalogueItem {
 public:
  CCatDeleteDirectory(ULONGLONG blockNumber, DWORD kernelInterface, const char16_t* path);
  explicit CCatDeleteDirectory(BYTE type);

  BYTE* GetFixedData() override { return m_fixed; }
  DWORD GetFixedSize() override { return sizeof m_fixed; }
  void PreInsert(CFileListInternal& list, int partition) override;
  void PostInsert(CFileListInternal& list, CFileListPointer stored, const CFileListIterator& position,
                  int partition) override;
  ULONGLONG GetBlockNumber() const override;
  void SetBlockNumber(ULONGLONG blockNumber) override;
  DWORD GetKernelInterface() const override;

 protected:
  bool KeepsKernelInterfaceApart() const override { return true; }

 private:
  BYTE m_fixed[12];
};

// An extent of a file version, kept only in the name index. The two values after the block
// number are carried for the archive service and never read here.
class CCatExtent : public CCatalogueItem {
 public:
  CCatExtent(ULONGLONG blockNumber, const char16_t* path, ULONGLONG value64, DWORD value32, DWORD fragment,
             DWORD generation, DWORD version);
  explicit CCatExtent(BYTE type);

  BYTE* GetFixedData() override { return m_fixed; }
  DWORD GetFixedSize() override { return sizeof m_fixed; }
  void PostInsert(CFileListInternal& list, CFileListPointer stored, const CFileListIterator& position,
                  int partition) override;
  ULONGLONG GetBlockNumber() const override;
  void SetBlockNumber(ULONGLONG blockNumber) override;
  DWORD GetFragmentKey() const override { return GetFragment(); }
  DWORD GetGenerationKey() const override { return GetGeneration(); }
  DWORD GetVersionKey() const override { return GetVersion(); }

  ULONGLONG GetValue64() const;
  DWORD GetValue32() const;
  DWORD GetFragment() const;
  DWORD GetGeneration() const;
  DWORD GetVersion() const;

 private:
  BYTE m_fixed[32];
};

// A search key, built only in memory. Keys of all ones match any value; a compare length other
// than all ones makes the key a prefix search over that many code units.
class CLOUDFRAMEWORK_API CCatSearch : public CCatalogueItem {
 public:
  CCatSearch(const char16_t* path, DWORD exactCase, DWORD generation, DWORD version, DWORD fragment,
             ULONGLONG compareLength, ULONGLONG blockNumber);

  BYTE* GetFixedData() override { return m_fixed; }
  DWORD GetFixedSize() override { return sizeof m_fixed; }
  ULONGLONG GetBlockNumber() const override;
  void SetBlockNumber(ULONGLONG blockNumber) override;
  DWORD GetFragmentKey() const override;
  DWORD GetGenerationKey() const override;
  DWORD GetVersionKey() const override;
  ULONGLONG GetCompareLength() const override;
  bool IsExactCase() const override;

 private:
  BYTE m_fixed[33];
};
