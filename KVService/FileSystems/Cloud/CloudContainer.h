// A bucket or blob container seen as a medium of the archive service.
//
// Each back-end derives its container from CCloudContainer and gives it the store access (the
// pure operations). What every back-end shares lives here: the count of background operations
// that keeps the medium busy, the bookkeeping of block uploads in flight that advances the
// medium's last written block strictly in block order, the mapping of the service's
// per-object property requests onto the objects, and the container's attributes shown as the
// medium's properties (asked of a drive while the container is not mounted).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "CloudFrameworkApi.h"
#include "CloudInterface.h"
#include "CloudObject.h"
#include "KVService/Medium.h"
#include "KVService/Records.h"
#include "Win/Sync.h"
#include "refcnt_ptr.h"

class CArchiveFileSystemOperation;
class CKernelInterface;

// Counts the background operations that still use an object. A background upload's context
// raises the count when it is made and lowers it when it goes, from whichever thread that is,
// so the count only ever changes atomically.
class CLOUDFRAMEWORK_API CCloudReferenceCountedObject {
 public:
  CCloudReferenceCountedObject() = default;
  virtual ~CCloudReferenceCountedObject();
  CCloudReferenceCountedObject(const CCloudReferenceCountedObject&) = delete;
  CCloudReferenceCountedObject& operator=(const CCloudReferenceCountedObject&) = delete;

  // The counter a background operation's context keeps raised while it exists.
  std::atomic<std::int32_t>* GetBackgroundOperationCounter() { return &m_nBackgroundOperations; }
  std::int32_t GetBackgroundOperationCount() const { return m_nBackgroundOperations.load(); }

 private:
  std::atomic<std::int32_t> m_nBackgroundOperations{0};
};

class CLOUDFRAMEWORK_API CCloudContainer : public CObjectStore, public CCloudReferenceCountedObject {
 public:
  // What a property name stands for in the per-object property requests.
  enum ePropertyType { None = 0, Container = 1, Object = 2 };
  // Request codes of the property operations handed to a drive while the container is not
  // mounted.
  static constexpr DWORD PropertyCountRequest = 0x93190;
  static constexpr DWORD PropertyEnumerateRequest = 0x93194;
  static constexpr DWORD PropertyGetRequest = 0x93198;
  static constexpr DWORD PropertyUpdateRequest = 0x9719C;
  // The container attribute that holds the medium's last written block, so that a container
  // mounted again starts where the uploads stopped.
  static constexpr const char16_t* LastWrittenBlockAttribute = u"Korvane_LastWrittenBlock";

  CCloudContainer(CSystem* system, const CMediumType& type);
  ~CCloudContainer() override;

  // --- the store, filled by each back-end

  // A container of a file system's metadata rather than of a volume's data.
  virtual bool IsMetadataContainer() const = 0;
  // A handle for the named object; the store is not touched.
  virtual CStatus CreateObject(const CString& strName, refcnt_ptr<CCloudObject>& pObject) = 0;
  // Fetches the container's metadata into the local copy, and stores the local copy.
  virtual CStatus DownloadAttributes() = 0;
  virtual CStatus UploadAttributes() = 0;
  // A metadata value of the local copy, empty when unset. The copy is read and changed from
  // operation and storage threads at once, so a back-end guards it.
  virtual CString GetAttribute(const CString& strKey) const = 0;
  // Changes the local copy only; true when the item was set.
  virtual bool SetAttribute(const CString& strKey, const CString& strValue) = 0;
  // Waits while the uploads in flight number dwLimit or more; a back-end that does not count
  // them returns at once. The write path calls it before each block upload.
  virtual void ThrottleUploads(DWORD dwLimit) = 0;
  // Byte-rate hook of uploads: (configured bytes per second, bytes just moved).
  virtual void ThrottleUploadBytes(DWORD dwRate, ULONGLONG nBytes) = 0;
  virtual void ThrottleDownloads(DWORD dwLimit) = 0;
  virtual void ThrottleDownloadBytes(DWORD dwRate, ULONGLONG nBytes) = 0;
  // As ThrottleUploads, for every other request (cartridge operations).
  virtual void ThrottleOperations(DWORD dwLimit) = 0;
  // Lists the objects whose names begin with strPrefix, filtered by dwGroupCount and
  // dwNameFormat; pfnCallback runs once per object and once at the end. The status covers
  // only the start: a listing that did not start calls nothing back.
  virtual CStatus ListObjectsAsync(const CString& strPrefix, DWORD dwGroupCount, bool bMetadata, DWORD dwNameFormat,
                                   void* pUser, CCloudInterface::ListCallback pfnCallback, void* pContext) = 0;
  virtual CStatus DeleteObjectSync(const CString& strName) = 0;
  // Starts deleting one object; pfnCallback runs once on a library thread. The status covers
  // only the start.
  virtual CStatus DeleteObjectAsync(const CString& strName, void* pUser, CCloudInterface::CompletionCallback pfnCallback,
                                    void* pContext) = 0;

  // Multi-part writes the store keeps open (an S3 multipart upload with its parts): the names of
  // the objects that have one, and the abort of those of one name, which gives up the parts they
  // hold. A store whose staged blocks can be neither listed by name nor dropped (they expire by
  // themselves, and a new write of the name never takes up blocks of another run) has none.
  virtual CStatus ListUnfinishedUploads(std::vector<CString>& names) {
    names.clear();
    return {};
  }
  virtual CStatus AbortUnfinishedUploads(const CString&) { return {}; }

  // --- namespace operations: bring the objects of a file or directory into line with a rename,
  // delete or security change already in the catalogue. Every one but the copy phase of a rename
  // takes part in the block-upload bookkeeping under the catalogue event's block number, so the
  // last written block passes the event only once the objects agree with it, and any failure puts
  // the medium into alert. They block the calling operation thread until the store has answered.

  // Copy phase of a file rename: the newest object of each fragment of the source generation is
  // copied server-side to the target's current name, generation and version, and every copy is
  // confirmed before this returns. The source objects are left for DeleteObjects.
  virtual CStatus RenameObjects(CKernelInterface* pKernel, CArchiveFileSystemOperation& op, DWORD dwWriteStrategy);
  // Deletes the objects of strName of generation dwGeneration or older, keeping the dwKeep
  // greatest names of each fragment.
  virtual CStatus DeleteObjects(ULONGLONG nBlock, const CString& strName, DWORD dwWriteStrategy, DWORD dwGeneration,
                                DWORD dwKeep);
  // Stores the requested parts of a self-relative descriptor on the objects of strName of
  // generation dwGeneration or newer; items already equal are not sent again.
  virtual CStatus SetObjectSecurity(ULONGLONG nBlock, const CString& strName, DWORD dwWriteStrategy, DWORD dwGeneration,
                                    DWORD dwUnused, DWORD dwInformation, std::span<const BYTE> descriptor);
  // A directory is the one object named by its name and "/".
  virtual CStatus RenameDirectoryObjects(ULONGLONG nBlock, const CString& strOldName, const CString& strNewName);
  virtual CStatus DeleteDirectoryObjects(ULONGLONG nBlock, const CString& strName);
  virtual CStatus SetDirectorySecurity(ULONGLONG nBlock, const CString& strName, DWORD dwInformation,
                                       std::span<const BYTE> descriptor);

  // --- per-object properties

  // What a property name (without its index) stands for; here none is a property.
  virtual ePropertyType GetObjectPropertyType(const CString& strName) const;
  // The value of an object's property into result. A name that is not a property answers a
  // zeroed record.
  virtual CStatus GetObjectProperty(refcnt_ptr<CCloudObject> pObject, const _KV_PROPERTY_VALUE& request,
                                    _KV_PROPERTY_VALUE& result);
  virtual CStatus SetObjectProperty(refcnt_ptr<CCloudObject> pObject, const _KV_PROPERTY_VALUE& value);

  // Busy while background operations still use the container, even after a dismount: their
  // completions write into it.
  bool IsBusy() override;

  // --- block uploads in flight

  // Block nBlock is about to be stored. Nothing is recorded while the medium is in alert,
  // unless the alert override is on.
  CStatus BeginBlockUpload(ULONGLONG nBlock);
  // Block nBlock has been stored. The medium's last written block moves up to just past the
  // highest block below which every recorded block is stored, and when no upload is left in
  // flight the container's attributes are stored. A failure puts the container into alert.
  CStatus EndBlockUpload(ULONGLONG nBlock);
  // Storing failed: every upload in flight is forgotten, and the first failure puts the medium
  // and its volume into alert.
  void FailUploads(CStatus status);

  // True when the upload of nBlock has begun and the block has not yet left the in-flight map.
  // A block stays in the map until every lower block has been stored too, so a block found here
  // is on its way even though the last written block does not yet cover it.
  bool IsBlockUploadInFlight(ULONGLONG nBlock);

  // While on, block uploads are recorded even when the medium is in alert (the file system's
  // sync turns it on and off; a failure of the uploads turns it off).
  void SetAlertOverride(bool bOn) { m_bAlertOverride.store(bOn); }
  bool GetAlertOverride() const { return m_bAlertOverride.load(); }

 protected:
  // --- the container's attributes as the medium's properties
  //
  // A back-end whose attributes are medium properties answers CountProperties,
  // EnumerateProperties, GetProperty and UpdateProperty with these. While the container is
  // attached to its store (mounted), the attributes of the local copy follow the medium's own
  // properties; otherwise the request goes, as the property operation of the given code, to a
  // drive that can mount the medium, and the caller waits for it.

  // The store handle is present: the container is mounted.
  virtual bool IsAttached() const { return false; }
  // The names of the attributes in the local copy; asked only while attached.
  virtual std::vector<CString> ListAttributeNames() const { return {}; }

  // A count or listing the drive could not give is logged, and the caller gets the medium's
  // answer unchanged.
  CStatus CountAttributeProperties(DWORD& count);
  CStatus EnumerateAttributeProperties(const _KV_PROPERTY& templ, DWORD& remaining, BYTE*& cursor);
  CStatus GetAttributeProperty(const _KV_PROPERTY& property, _KV_PROPERTY_VALUE& value);
  // Stores a changed attribute at once; an unchanged one sends nothing. A value the store
  // refused does not stay in the local copy.
  CStatus UpdateAttributeProperty(const _KV_PROPERTY_VALUE& value, bool flag);

 private:
  CStatus ForwardPropertyRequest(DWORD dwCode, BYTE* pRecords, DWORD cbRecords);

  // Listing, copy, delete and metadata-upload callbacks of the namespace operations; user is the
  // container, context the running operation's context.
  static bool OnRenameObjectListed(void* user, void* context, const char16_t* operationWord, const char16_t* objectName,
                                   const char* error, std::uint32_t nameFormat, std::uint64_t value,
                                   CCloudInterface::TimesGetter times, CCloudInterface::MetadataGetter getMetadata,
                                   CCloudInterface::MetadataSetter setMetadata,
                                   CCloudInterface::MetadataUploader uploadMetadata, void* item);
  static void OnRenameCopyStarted(void* user, void* context, const char16_t* operationWord, const char16_t* sourceName,
                                  const char* error, std::uint32_t echo, CCloudInterface::MetadataGetter getMetadata,
                                  void* item);
  static bool OnDeleteObjectListed(void* user, void* context, const char16_t* operationWord, const char16_t* objectName,
                                   const char* error, std::uint32_t nameFormat, std::uint64_t value,
                                   CCloudInterface::TimesGetter times, CCloudInterface::MetadataGetter getMetadata,
                                   CCloudInterface::MetadataSetter setMetadata,
                                   CCloudInterface::MetadataUploader uploadMetadata, void* item);
  static void OnObjectDeleted(void* user, void* context, const char16_t* operationWord, const char16_t* objectName,
                              const char* error);
  static bool OnSecurityObjectListed(void* user, void* context, const char16_t* operationWord,
                                     const char16_t* objectName, const char* error, std::uint32_t nameFormat,
                                     std::uint64_t value, CCloudInterface::TimesGetter times,
                                     CCloudInterface::MetadataGetter getMetadata,
                                     CCloudInterface::MetadataSetter setMetadata,
                                     CCloudInterface::MetadataUploader uploadMetadata, void* item);
  static void OnSecurityMetadataUploaded(void* user, void* context, const char16_t* operationWord,
                                         const char16_t* objectName, const char* error);

  std::atomic<bool> m_bAlertOverride{false};
  // "Block Uploads": block number -> stored, ascending by block number.
  std::map<ULONGLONG, bool> m_mapBlockUploads;
  // How many entries the map holds, readable without its lock: the attribute upload checks it
  // under the attribute lock, which is never held together with the in-flight lock.
  std::atomic<std::size_t> m_nBlockUploads{0};
  CCriticalSection m_csBlockUploads;
  // Serialises the uploads of the container's attributes, and a property update's change,
  // upload and restore against them.
  CCriticalSection m_csAttributes;
};
