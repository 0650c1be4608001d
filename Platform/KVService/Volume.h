// Volumes, volume sets and the volume's catalogue.
//
// The catalogue is a TableStore file list of the volume, named by the volume-id text, in the
// folder "Catalogues" of the system's data directory. This library does not know the catalogue's
// record classes: they belong to the file-system framework, which is built on top of it. The
// framework (or the host) hands the volume a CCatalogueTraits: the record maker the list loads
// records with, the header size and partition count, and the two facts the service reads out of
// a catalogue — the block number of a record of partition 0 (the event log in block order, so the
// last record holds the last block) and the used-space figure of the header. Without a used-space
// reader the figure is the header's bytes archived (u64 @2072) minus bytes superseded (u64 @2080).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "KVService/Ids.h"
#include "KVService/KVServiceApi.h"
#include "KVService/Operation.h"
#include "KVService/PropertySet.h"
#include "KVService/Resource.h"
#include "KVService/Set.h"
#include "KVService/Status.h"
#include "TableStore/FileList.h"

class CSystem;
class CMedium;
class CVolume;
class CArchiveFileSystem;
class CArchiveFileSystemOperation;
class CBlockBuffer;
class CDrive;

struct KVSERVICE_API CCatalogueTraits {
  static constexpr DWORD HeaderSize = 2096;
  static constexpr std::size_t BytesArchivedOffset = 2072;
  static constexpr std::size_t BytesSupersededOffset = 2080;

  FileListRecordMaker maker = nullptr;
  DWORD headerSize = HeaderSize;
  int partitions = 2;
  // Block number of a stored record of partition 0. May throw a DWORD code.
  ULONGLONG (*blockNumberOf)(CFileListFile& record) = nullptr;
  // Used space from the whole header; null = archived minus superseded bytes.
  ULONGLONG (*usedSpaceOf)(const BYTE* header, DWORD size) = nullptr;
  // Fills an operation with what a stored record stands for: its kind and the parameters that
  // say how many blocks it took (CArchiveFileSystemOperation::CreateFromCatalogueItem). May throw
  // a DWORD code. Null: records are not turned into operations.
  CStatus (*operationOf)(CFileListFile& record, CArchiveFileSystemOperation& op) = nullptr;

  bool IsUsable() const { return maker && blockNumberOf && headerSize >= HeaderSize && partitions >= 1; }
  static ULONGLONG DefaultUsedSpace(const BYTE* header, DWORD size);
  // The operationOf of the traits last given to a volume or as the default that had one. A
  // record does not tell which traits made it, and a process has one family of record classes.
  static CStatus (*CurrentOperationOf())(CFileListFile& record, CArchiveFileSystemOperation& op);
};

// A volume set keeps the properties its file systems give it (by name, case ignored), as the
// service keeps them for a set: a later update of a name replaces its value, and the name keeps
// the spelling it was first set with.
class KVSERVICE_API CVolumeSet : public CPropertySet {
 public:
  explicit CVolumeSet(const CVolumeSetID& id) : m_id(id) {}
  ~CVolumeSet() override;
  const CVolumeSetID& GetID() const { return m_id; }
  CIDSet<CVolume, CVolumeID>& GetVolumes() { return m_volumes; }

  CStatus CountProperties(DWORD& count) override;
  CStatus EnumerateProperties(const _KV_PROPERTY& templ, DWORD& remaining, BYTE*& cursor) override;
  CStatus GetProperty(const _KV_PROPERTY& property, _KV_PROPERTY_VALUE& value) override;
  // Keeps the value under its name; an empty name or a value without payload is 0xC000000D.
  CStatus UpdateProperty(const _KV_PROPERTY_VALUE& value, bool flag) override;

 private:
  CVolumeSetID m_id;
  CIDSet<CVolume, CVolumeID> m_volumes;
  mutable std::mutex m_propertiesMutex;
  std::vector<_KV_PROPERTY_VALUE> m_properties;
};

class KVSERVICE_API CVolume : public CResource {
 public:
  CVolume(CSystem* system, CVolumeSet* set, const CVolumeID& id, const CString& name);
  ~CVolume() override;

  CSystem* GetSystem() const { return m_pSystem; }
  CVolumeID GetID() const;
  void SetID(const CVolumeID& id);
  CString GetIDAsString() const { return GetID().ToString(); }
  CString GetName() const;
  void SetName(const CString& name);
  CVolumeSet* GetVolumeSet() const { return m_pSet; }

  // Replicas: the media of the volume, each with its replica number (the medium's). Adding a
  // medium sets its volume and replica number.
  CSet<CMedium>& GetMediaSet() { return m_media; }
  void AddReplica(CMedium* medium, DWORD replica);
  CMedium* GetReplica(DWORD replica) const;
  CMedium* GetPrimaryReplica() const { return GetReplica(0); }

  DWORD GetState() const;
  // Sets the state. The flag asks for a notification of the service's watchers (none here).
  CStatus ConditionallyUpdateState(DWORD state, bool flag);
  bool GetAlert() const;
  void SetAlert(bool on);
  bool IsWriteProtected() const;
  void SetWriteProtected(bool on);
  CArchiveFileSystem* GetFileSystem() const;
  void SetFileSystem(CArchiveFileSystem* fs);

  // --- catalogue
  void SetCatalogueTraits(const CCatalogueTraits& traits);
  // Traits new volumes start with (the host sets them once for the process).
  static void SetDefaultCatalogueTraits(const CCatalogueTraits& traits);
  // The volume's file list (made on first use with the traits; its root is the catalogue
  // folder). Null when no usable traits were given.
  CFileListInternal* GetCatalogue();
  CString GetCatalogueFolder() const;
  // Opens the catalogue for appending (readOnly: beside another writer). A failure is the Win32
  // code of the list as an OS error; 0xC0000818 with the volume name when there are no traits.
  CStatus OpenCatalogue(bool create, bool readOnly);
  CStatus CloseCatalogue();
  // The failure rc of the catalogue's file (its open, or a read that met a damaged page), said
  // with the file's name and what is wrong with it.
  CStatus CatalogueFailure(DWORD rc);
  bool IsCatalogueOpen();
  // Appends a record (a record's own failure, thrown as a DWORD, becomes that OS error too).
  CStatus AppendCatalogue(CFileListFile& record);
  // The catalogue's last block: the block after the last record of partition 0, that is its
  // block number plus the blocks it takes, so that it is the next block to hand out; 0 for an
  // empty catalogue. How many blocks a record takes is the file system's knowledge (its block
  // sizing): blocksOf tells, and without it every record counts as one block.
  CStatus GetCatalogueLastBlock(ULONGLONG& block,
                                const std::function<ULONGLONG(CFileListFile&)>& blocksOf = nullptr);
  // The used-space figure kept since the catalogue was opened or last updated.
  ULONGLONG GetCatalogueUsedSpace() const;
  // Reads the header again and keeps its used-space figure.
  CStatus UpdateCloudSpace();

  // --- operations routed to drives: each runs on the drive that holds the replica's medium,
  // mounted on a free connection of its changer first when none does (none free: 0xC0000C38).
  // WriteBlocksOperation writes into partition `partition` (its fifth argument). After
  // GetBlockSizeOperation the medium's block size is the container's (its own setting, else the
  // store's default, else the drive's); after FindLastWrittenBlockOperation its last written
  // block of the partition is the container's.
  COperationStatus WriteBlocksOperation(COperation& op, ULONGLONG bytes, DWORD replica, bool flag, DWORD partition,
                                        DWORD b, ULONGLONG firstBlock, ULONGLONG resumeCount,
                                        CBlockBuffer* buffer, void* cachedRequest);
  COperationStatus ReadBlocksOperation(COperation& op, ULONGLONG block, DWORD replica, DWORD partition,
                                       ULONGLONG firstBlock, ULONGLONG offset, ULONGLONG length,
                                       CBlockBuffer* buffer, DWORD mode, bool flag, bool readFlag,
                                       void* handle, void* extra);
  COperationStatus CartridgeOperationOperation(COperation& op, DWORD opcode, DWORD replica, DWORD flag,
                                               DWORD count, void* buffer, DWORD* length);
  COperationStatus GetBlockSizeOperation(COperation& op, DWORD replica, DWORD partition);
  COperationStatus FindLastWrittenBlockOperation(COperation& op, DWORD replica, DWORD partition);

 private:
  CStatus RouteToDrive(DWORD replica, CMedium*& medium, CDrive*& drive);

  CSystem* m_pSystem;
  CVolumeSet* m_pSet;
  mutable std::mutex m_mutex;
  CVolumeID m_id;
  CString m_name;
  CSet<CMedium> m_media;
  DWORD m_state = 0;
  bool m_alert = false;
  bool m_writeProtected = false;
  CArchiveFileSystem* m_pFileSystem = nullptr;
  CCatalogueTraits m_traits;
  std::unique_ptr<CFileListInternal> m_catalogue;
  ULONGLONG m_usedSpace = 0;
};
