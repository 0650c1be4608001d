// User files, fragments and generations as the service hands them to the file systems, the
// service's system files, and the context bases the file systems derive from.
//
// A kernel interface is one numbered namespace of user files and lives in a local folder. A user
// file is named inside it by a relative path ("dir\f.txt", either separator); its catalogue name
// puts the namespace number first ("3\dir\f.txt"). A fragment is the byte range
// [fragment number x fragment size, + byte count) of the file: the archive reads it from the
// local file and the restore writes it back there. Files made without a kernel interface are the
// plain name holders the file systems' tests use: names and numbers, no data.
//
// Names from outside never leave their folder: a path with an empty, "." or ".." element, an
// absolute path, a NUL or another control character is refused with ERROR_INVALID_NAME before
// anything is opened.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KVService/Ids.h"
#include "KVService/KVServiceApi.h"
#include "KVService/Records.h"
#include "KVService/Status.h"
#include "refcnt_ptr.h"

class CSystem;
class CVolume;
class CMedium;
class CArchiveFileSystemOperation;
class CFileListHandle;

namespace kvs {
// An open local file shared by the objects that read or write it; closed with the last of them.
class CLocalFile;
// The FILETIME of a Unix time (seconds and nanoseconds since 1970).
KVSERVICE_API ULONGLONG FileTimeFromUnix(long long seconds, long nanoseconds);
// ERROR_INVALID_NAME unless text is one plain file-name element: not empty, no separator, no
// "..", no control character.
KVSERVICE_API CStatus CheckFileNameElement(const CString& text, const char* file, int line);
}  // namespace kvs

class KVSERVICE_API CKernelInterface {
 public:
  // number: the namespace number that catalogue names start with. folder: the local folder
  // (UTF-8) that holds the namespace's files; empty for an interface without files.
  explicit CKernelInterface(const CString& identity = CString(), DWORD number = 0, std::string folder = {});
  virtual ~CKernelInterface();
  const CString& GetIdentity() const { return m_identity; }
  DWORD GetNumber() const { return m_number; }
  const std::string& GetFolder() const { return m_folder; }

  // The name inside the namespace, '\' separated and checked. A name that starts with this
  // namespace's number element is a catalogue name: the element is dropped.
  CStatus RelativeName(const CString& name, CString& relative) const;
  // The local path of a file of the namespace (ERROR_INVALID_HANDLE without a folder).
  CStatus ResolvePath(const CString& name, std::string& path) const;

  // The generation information the service keeps for a generation of a file of the namespace
  // (flags, last version and the linked name, generation and version): a generation of a file
  // renamed again names the file's current name and generation there. A CUserGeneration of that
  // name and generation whose own information was never set reads it. Names match as catalogue
  // names or relative names, either separator.
  void SetGenerationInfo(const CString& name, DWORD generation, const _KV_GENERATION_INFO& info);
  bool FindGenerationInfo(const CString& name, DWORD generation, _KV_GENERATION_INFO& info) const;
  // The fragment information the service keeps for one version of a file of the namespace. A
  // CFragmentFile of that name, generation and version whose own record was never set reads it.
  void SetFragmentInfo(const CString& name, DWORD generation, DWORD version, const _KV_FRAGMENT_INFO& info);
  bool FindFragmentInfo(const CString& name, DWORD generation, DWORD version, _KV_FRAGMENT_INFO& info) const;

  // Pass-through files: small files whose content a file-system plug-in keeps itself; the
  // namespace only knows that they exist, who wrote them last, their attributes and size. Names
  // match without case and with either separator. A second create of a name updates it.
  struct CPassthroughFile {
    DWORD writer = 0;
    DWORD attributes = 0;
    DWORD size = 0;
  };
  CStatus CreatePassthroughFile(const CString& name, DWORD writer, DWORD attributes, DWORD size);
  // Removing a name that is not there is success.
  CStatus DeletePassthroughFile(const CString& name, bool flag);
  bool FindPassthroughFile(const CString& name, CPassthroughFile& file) const;
  std::size_t CountPassthroughFiles() const;
  // Every entry under the name it was last created with, in the order of the upper-cased names.
  std::vector<std::pair<CString, CPassthroughFile>> ListPassthroughFiles() const;
  // Told of each change of the entries, on the thread that made it and after it is made: the
  // entry as it now is, or null when its name went (a delete that found nothing tells nothing).
  // One watcher; null removes it, and a watcher still running on another thread may finish.
  using PassthroughWatcher = std::function<void(const CString& name, const CPassthroughFile* file)>;
  void SetPassthroughWatcher(PassthroughWatcher watcher);

  // The global-lock record a lock provider keeps per file (GlobalLockDataSize bytes, opaque
  // here). Records outlive the process: they sit in the namespace's folder, so a restarted
  // service still knows which locks it holds. Reading a file without a record gives zeroes.
  // Without a folder: ERROR_INVALID_HANDLE.
  static constexpr DWORD GlobalLockDataSize = 72;
  CStatus ReadGlobalLockData(const CString& name, BYTE* data, DWORD length) const;
  CStatus WriteGlobalLockData(const CString& name, const BYTE* data, DWORD length);

 private:
  CString GenerationKey(const CString& name) const;
  CString PassthroughKey(const CString& name) const;
  CStatus GlobalLockPath(const CString& name, std::string& path) const;

  CString m_identity;
  DWORD m_number;
  std::string m_folder;
  struct CGenerationTable;
  std::shared_ptr<CGenerationTable> m_generations;
  struct CPassthroughTable;
  static std::shared_ptr<CPassthroughTable> MakePassthroughTable();
  std::shared_ptr<CPassthroughTable> m_passthrough;
};

class KVSERVICE_API CUserFile {
 public:
  CUserFile(CKernelInterface* kernel, const CString& name);
  virtual ~CUserFile();
  // "N\path" for a file of namespace N; the name as given without a kernel interface.
  CString GetCatalogueFileName() const;
  // What messages show: the path given with a local file, else the local path, or the name
  // without a kernel interface.
  CString GetDisplayName() const;
  // The name that identifies the file across namespaces while it is busy: the catalogue name.
  CString GetAnchoredName() const { return GetCatalogueFileName(); }
  // The directory that holds the file, as an anchored name, and its generation (directories
  // keep no generations here: 0). A file at the top of its namespace has no ancestor: the name
  // comes back empty.
  CStatus GetAncestor(DWORD generation, CString& parentName, DWORD& parentGeneration) const;
  CKernelInterface* GetKernelInterface() const { return m_pKernel; }
  // The local file; ERROR_INVALID_HANDLE without a kernel interface, ERROR_INVALID_NAME for a
  // name that would leave the namespace's folder.
  CStatus GetLocalPath(std::string& path) const;
  // Keeps the file's bytes in a regular file the caller has open as fd (for writing, to restore
  // into it) in place of the one its name gives: a restore writes under a temporary name and
  // renames the file once whole. No path is opened for the bytes, and nothing is made on the
  // way to one. The file is used through a descriptor of its own (fd stays the caller's); shown
  // is the path messages give for the file, the one a person knows it by. The names stay as
  // they are. Set before the file is opened.
  CStatus SetLocalFile(int fd, std::string shown);
  // The same for a regular file the caller has open for reading as it saw it, `size` bytes long
  // (an archive's source): the read that reaches its end, or finds the file's end before it, and
  // every read after one did, runs `atEnd` before it gives its bytes, and fails with its status
  // when it fails. The caller looks there once more at the file it saw, so that a file that
  // changed while it was read fails the read of its last byte: an upload then commits nothing of
  // it.
  CStatus SetLocalFile(int fd, std::string shown, ULONGLONG size, std::function<CStatus()> atEnd);

 protected:
  // The local file SetLocalFile gave (null: the one the name gives).
  const std::shared_ptr<kvs::CLocalFile>& GivenLocalFile() const { return m_given; }

 private:
  CKernelInterface* m_pKernel;
  std::shared_ptr<kvs::CLocalFile> m_given;
  std::string m_shown;  // with m_given: the file's path for messages
  CString m_name;      // as given
  CString m_relative;  // inside the namespace, '\' separated; empty when the name was refused
  bool m_nameValid = false;
};

class KVSERVICE_API CUserFragment : public CUserFile {
 public:
  static constexpr DWORD Unknown = 0xFFFFFFFFu;
  // Win32 open flags the archive asks for: overlapped and random access.
  static constexpr DWORD OpenOverlappedRandom = 0x50000000;

  CUserFragment() : CUserFile(nullptr, CString()) {}
  // A name holder: the name is the catalogue name; there is no local file.
  CUserFragment(const CString& name, DWORD fragment, DWORD generation, DWORD version)
      : CUserFile(nullptr, name), m_fragment(fragment), m_generation(generation), m_version(version) {}
  // A fragment of a file of a namespace.
  CUserFragment(CKernelInterface* kernel, const CString& name, DWORD fragment, DWORD generation, DWORD version)
      : CUserFile(kernel, name), m_fragment(fragment), m_generation(generation), m_version(version) {}
  ~CUserFragment() override;
  CUserFragment(const CUserFragment&) = delete;
  CUserFragment& operator=(const CUserFragment&) = delete;

  // The fragment's archive name: its catalogue name, with versions "-%X-%X-%X" of fragment
  // number, generation and version appended.
  CFileName GetArchiveFileName(bool withVersions) const;
  virtual CStatus ComputeFragmentFileSize(ULONGLONG& size);
  virtual CStatus PropagateFragmentInfo(const _KV_FRAGMENT_INFO& info);
  virtual CStatus PropagateArchiveNotification();

  // Opens the local file for reading the fragment (reserved 0; the flags are the Win32 ones the
  // archive passes and change nothing here). The byte count becomes what the file holds of the
  // fragment unless it was set, and the creation time the file's modification time unless set.
  CStatus Open(DWORD reserved, bool immediate, DWORD flags);
  bool IsOpen() const;
  void Close();
  // Reads up to length bytes at offset within the fragment; read is 0 at its end. Opens the
  // local file when it is not open.
  virtual CStatus ReadData(ULONGLONG offset, BYTE* buffer, DWORD length, DWORD& read);
  // Writes at offset within the fragment, creating the local file (and its folders) when missing
  // unless a local file was given.
  virtual CStatus WriteData(ULONGLONG offset, const BYTE* data, DWORD length);

  CString GetName() const { return GetCatalogueFileName(); }
  DWORD GetFragmentNumber() const { return m_fragment; }
  DWORD GetFragmentIndex() const { return m_fragment; }
  DWORD GetGeneration() const { return m_generation; }
  DWORD GetVersion() const { return m_version; }
  ULONGLONG GetByteCount() const;
  void SetByteCount(ULONGLONG bytes);
  ULONGLONG GetCreationTime() const;
  void SetCreationTime(ULONGLONG t);
  // The size of every fragment of the file (0: the file is one fragment); the fragment starts at
  // fragment number x fragment size.
  ULONGLONG GetFragmentSize() const;
  void SetFragmentSize(ULONGLONG size);
  // Where the fragment starts in the file; ERROR_INVALID_PARAMETER when number x size does not
  // fit in 64 bits.
  CStatus GetFragmentOffset(ULONGLONG& offset) const;
  // The last fragment information propagated (for the host and tests).
  _KV_FRAGMENT_INFO GetPropagatedInfo() const;
  // Progress of the archive of the whole file, as the block buffer reports it.
  void SetArchiveProgress(ULONGLONG done, ULONGLONG total);
  void GetArchiveProgress(ULONGLONG& done, ULONGLONG& total) const;

 protected:
  // Opens the local file (for writing: read-write, created with its folders), or takes the one
  // given.
  CStatus OpenLocal(bool forWrite);
  // The open local file (null when closed).
  std::shared_ptr<kvs::CLocalFile> GetLocalFile() const;
  mutable std::mutex m_mutex;

 private:
  CStatus LocalRange(ULONGLONG offset, DWORD& length, ULONGLONG& at) const;

  DWORD m_fragment = 0;
  DWORD m_generation = Unknown;
  DWORD m_version = Unknown;
  ULONGLONG m_bytes = 0;
  bool m_bytesSet = false;
  ULONGLONG m_creationTime = 0;
  bool m_creationTimeSet = false;
  ULONGLONG m_fragmentSize = 0;
  ULONGLONG m_progressDone = 0;
  ULONGLONG m_progressTotal = 0;
  _KV_FRAGMENT_INFO m_info;
  std::shared_ptr<kvs::CLocalFile> m_file;
  bool m_writable = false;
};

class KVSERVICE_API CFragmentFile : public CUserFragment {
 public:
  using CUserFragment::CUserFragment;
  ~CFragmentFile() override;
  // The fragment information as the service keeps it, a 32-byte record read back field by field
  // (the start block at byte 16; 0 = not written).
  virtual CStatus GetFragmentInfo(_KV_FRAGMENT_INFO& info);
  void SetFragmentInfo(const _KV_FRAGMENT_INFO& info);
  // The record as kept.
  void GetFragmentInfoRecord(BYTE (&record)[_KV_FRAGMENT_INFO::Size]) const;
  // All ones: no data mover.
  virtual CStatus GetDataMover(DWORD& id);

 private:
  BYTE m_record[_KV_FRAGMENT_INFO::Size] = {};
  bool m_recordSet = false;
};

class KVSERVICE_API CUserGeneration : public CFragmentFile {
 public:
  using CFragmentFile::CFragmentFile;
  ~CUserGeneration() override;

  // A byte range of the version being restored: announced as on its way (pending) or given up
  // with the Win32 error of the read that failed. Kept in the order reported.
  struct CRangeReport {
    DWORD error = 0;
    ULONGLONG offset = 0;
    ULONGLONG length = 0;
    bool pending = false;
  };
  virtual CStatus RangeComplete(DWORD error, ULONGLONG offset, ULONGLONG length, ULONGLONG reserved,
                                bool pending);
  std::vector<CRangeReport> GetRangeReports() const;
  // Which bytes of [offset, offset + length) of the fragment the restore has written so far.
  virtual CStatus QueryRange(ULONGLONG offset, ULONGLONG length, _KV_RANGE_INFO& answer);

  // The restore target's calls once the object's size is known: open for writing (creating the
  // local file), begin the restore, reserve the fragment's bytes, and set the file's size.
  virtual CStatus OpenForRestore(bool create, DWORD reserved1, DWORD reserved2);
  virtual CStatus BeginRestore();
  virtual CStatus ReserveSpace(ULONGLONG fragmentFileSize);
  virtual CStatus SetFileSize(ULONGLONG size);
  CStatus WriteData(ULONGLONG offset, const BYTE* data, DWORD length) override;

  // The restore's progress on this version (OS status 0 = success).
  struct CProgressReport {
    DWORD osStatus = 0;
    ULONGLONG start = 0;
    ULONGLONG count = 0;
    ULONGLONG position = 0;
  };
  virtual CStatus UpdateRestoreProgress(DWORD osStatus, ULONGLONG start, ULONGLONG count, ULONGLONG position);
  std::vector<CProgressReport> GetProgressReports() const;

  // The generation information: 56 bytes and the linked name. A size below 56 fails with
  // ERROR_INSUFFICIENT_BUFFER; a linked name that does not fit is left out and the first field
  // tells its length.
  virtual CStatus GetGenerationInfo(BYTE* buffer, DWORD size);
  CStatus GetGenerationInfo(_KV_GENERATION_INFO& info);
  // Flags, last version and version link; generation, version, creation time, fragment size and
  // file size always come from the fragment itself.
  void SetGenerationInfo(const _KV_GENERATION_INFO& info);
  // How the user's handle was opened and what it read last (the host sets it per handle; a
  // handle it never set reads as opened without flags and nothing read).
  virtual CStatus GetHandleRWInfo(const void* handle, _KV_HANDLE_RW_INFO& info);
  void SetHandleRWInfo(const void* handle, const _KV_HANDLE_RW_INFO& info);
  // The file's newest generation and version (those of this version unless set).
  virtual CStatus GetFileInfo(DWORD& generation, DWORD& version);
  void SetNewestVersion(DWORD generation, DWORD version);
  // A security descriptor for the version's object to be written with (none: the object keeps
  // the items it has), and whether the write put it on the object with the content: then the
  // stored object has it once the write succeeded, and only its catalogue record is left to make.
  void SetDescriptor(std::vector<BYTE> descriptor, DWORD information) {
    m_descriptor = std::move(descriptor);
    m_descriptorInformation = information;
  }
  const std::vector<BYTE>& GetDescriptor() const { return m_descriptor; }
  DWORD GetDescriptorInformation() const { return m_descriptorInformation; }
  void SetDescriptorWritten() { m_descriptorWritten = true; }
  bool DescriptorWritten() const { return m_descriptorWritten; }

 private:
  std::vector<CRangeReport> m_ranges;
  std::map<ULONGLONG, ULONGLONG> m_present;  // written ranges, start -> end, disjoint and merged
  std::vector<CProgressReport> m_progress;
  _KV_GENERATION_INFO m_genInfo;
  bool m_genInfoSet = false;
  std::map<const void*, _KV_HANDLE_RW_INFO> m_handles;
  bool m_newestSet = false;
  DWORD m_newestGeneration = 0;
  DWORD m_newestVersion = 0;
  ULONGLONG m_fileSize = 0;
  bool m_fileSizeSet = false;
  std::vector<BYTE> m_descriptor;
  DWORD m_descriptorInformation = 0;
  // Set on the connection's thread, read by the archive once the write is over.
  std::atomic<bool> m_descriptorWritten{false};
};

// One version of a user file.
class KVSERVICE_API CUserVersion : public CUserFile {
 public:
  CUserVersion(CKernelInterface* kernel, const CString& name, DWORD generation, DWORD version)
      : CUserFile(kernel, name), m_generation(generation), m_version(version) {}
  ~CUserVersion() override;
  // Size: as set, else the local file's size (0 when there is no local file yet).
  virtual CStatus GetVersionInfo(_KV_VERSION_INFO& info);
  void SetSize(ULONGLONG size) {
    m_size = size;
    m_sizeSet = true;
  }

 private:
  DWORD m_generation;
  DWORD m_version;
  ULONGLONG m_size = 0;
  bool m_sizeSet = false;
};

// A fragment file made from a catalogue name and the numbers of a version (another version
// that a generation links to, or a catalogue item).
class KVSERVICE_API CLocalFragmentFile : public CUserGeneration {
 public:
  using CUserGeneration::CUserGeneration;
  ~CLocalFragmentFile() override;
};

// The fragment stream a read is served from: the fragment's file name and its versions. Its
// archive name is that of the same fragment as a CUserFragment, so the read side finds the
// object the write side named.
class KVSERVICE_API CKorvaneFragmentImpl {
 public:
  CKorvaneFragmentImpl(const CString& name, DWORD fragment, DWORD generation, DWORD version)
      : m_name(name), m_fragment(fragment), m_generation(generation), m_version(version) {}
  virtual ~CKorvaneFragmentImpl();
  // The file name with "-%X-%X-%X" of fragment number, generation and version appended.
  CFileName GetArchiveFileName() const;
  CFileName GetFileName() const { return CFileName(m_name); }
  DWORD GetFragmentNumber() const { return m_fragment; }
  DWORD GetGeneration() const { return m_generation; }
  DWORD GetVersion() const { return m_version; }

 private:
  CString m_name;
  DWORD m_fragment;
  DWORD m_generation;
  DWORD m_version;
};

// A fragment listed from a store; the slots are those the cloud fragment overrides, in order.
class KVSERVICE_API CArchiveFileFragment {
 public:
  CArchiveFileFragment(DWORD fragment, DWORD generation, DWORD version)
      : m_fragment(fragment), m_generation(generation), m_version(version) {}
  virtual ~CArchiveFileFragment();
  virtual CFileName GetArchiveName() const = 0;
  virtual ULONGLONG GetBlockNumber() const = 0;
  virtual ULONGLONG GetSize() const = 0;
  virtual ULONGLONG GetCreationTime() const = 0;
  virtual ULONGLONG GetModifiedTime() const = 0;
  virtual bool IsDirectory() const { return false; }
  virtual DWORD GetAttributes() const { return 0; }
  virtual bool IsDeleted() const { return false; }

  DWORD m_fragment;
  DWORD m_generation;
  DWORD m_version;
};

// The context in which the service rebuilds a volume's history from a medium. Its nine
// operations are named here after what the cloud context answers in them.
class KVSERVICE_API CGetOperationContext {
 public:
  CGetOperationContext(CVolume* volume, CMedium* medium) : m_pVolume(volume), m_pMedium(medium) {}
  virtual ~CGetOperationContext();
  virtual ULONGLONG GetCurrentBlock() = 0;
  virtual void SetCurrentBlock(ULONGLONG block) = 0;
  virtual ULONGLONG GetLastWrittenBlock(ULONGLONG a, ULONGLONG b) = 0;
  virtual void GetBlockTotal(ULONGLONG& total) = 0;
  virtual void GetWrittenBlock(ULONGLONG& out, ULONGLONG a, ULONGLONG b) = 0;
  virtual bool IsSequential() = 0;
  virtual bool IsFinished() = 0;
  virtual void Cancel() = 0;
  virtual ULONGLONG GetProgress() = 0;

  CVolume* m_pVolume;
  CMedium* m_pMedium;
  CArchiveFileSystemOperation* m_pCurrentOperation = nullptr;
  BYTE m_bNoCancelWait = 0;  // set: Cancel does not wait for the listing to finish
};

class KVSERVICE_API CReplicationContext {
 public:
  virtual ~CReplicationContext();
};

// A file of the service's own in the system's data directory, named "<name>.<type>" (a volume's
// catalogue copy: the volume id text, type "KVB"). Name and type come from outside (a listed
// object's name) and must each be one plain file-name element; otherwise every call fails with
// ERROR_INVALID_NAME and no path is ever formed. Attached to a catalogue's file handle, the file
// reads the catalogue's committed bytes instead of a local file.
class KVSERVICE_API CSystemFile {
 public:
  CSystemFile(CSystem* system, const CString& name, const CString& type);
  virtual ~CSystemFile();
  CSystemFile(const CSystemFile&) = delete;
  CSystemFile& operator=(const CSystemFile&) = delete;

  // Creates the file when missing; created tells whether a new file was made.
  CStatus Create(bool* created = nullptr);
  CStatus Create(bool& created) { return Create(&created); }
  CStatus SetFileSize(ULONGLONG size);
  CStatus GetFileSize(ULONGLONG& size) const;
  CStatus Delete();
  // From now on the file's bytes are those of the handle's commit; writes are refused.
  CStatus Attach(const CFileListHandle& handle);
  bool IsAttached() const;
  CString GetArchiveFileName() const { return m_name + u"." + m_type; }
  // The local file's modification time (FILETIME); for an attached file the time of Attach.
  // 0 when it cannot be read.
  ULONGLONG GetModificationTime() const;
  std::string GetPath() const { return m_path; }
  bool IsNameValid() const { return m_valid; }

  CStatus ReadData(ULONGLONG offset, BYTE* buffer, DWORD length, DWORD& read);
  CStatus WriteData(ULONGLONG offset, const BYTE* data, DWORD length);

 private:
  CStatus CheckName(int line) const;

  CString m_name;
  CString m_type;
  bool m_valid = false;
  std::string m_path;
  mutable std::mutex m_mutex;
  std::shared_ptr<kvs::CLocalFile> m_file;
  std::unique_ptr<CFileListHandle> m_handle;
  ULONGLONG m_attachTime = 0;
};

// Cached requests and operations of a drive: what the service took into a drive's cache, failed
// or marked stored as the drive reports.
class KVSERVICE_API CCachedRequestOperation {
 public:
  virtual ~CCachedRequestOperation();
  void FinalWriteScheduled() { m_finalScheduled = true; }
  bool IsFinalWriteScheduled() const { return m_finalScheduled; }
  _KV_FRAGMENT_INFO& GetFragmentInfo() { return m_info; }

 private:
  bool m_finalScheduled = false;
  _KV_FRAGMENT_INFO m_info;
};

class KVSERVICE_API CCachedOperation {
 public:
  virtual ~CCachedOperation();
  // Storage threads fail a cached operation while its owner may be waiting for the outcome.
  void Failed(const CStatus& status);
  CStatus GetFailure() const;
  // Waits until the medium has stored the cached run (true, failure empty) or the operation has
  // failed (true, failure set); false when the time ran out first.
  bool AwaitOutcome(DWORD milliseconds, CStatus& failure) const;
  // A cached write has moved `length` more bytes to the medium.
  void NotifyProgress(CMedium* medium, DWORD partition, ULONGLONG length);
  ULONGLONG GetProgressBytes() const { return m_progress.load(); }
  // The run of blocks the drive took into its cache for this operation, and whether the medium
  // has since stored all of it.
  void GetCachedRun(ULONGLONG& first, ULONGLONG& count) const;
  bool IsFlushed() const { return m_flushed.load(); }

 private:
  friend class CCachedOperations;
  void MarkFlushed();
  mutable std::mutex m_outcomeMutex;
  mutable std::condition_variable m_outcomeCv;
  CStatus m_failure;  // guarded by m_outcomeMutex
  std::atomic<ULONGLONG> m_progress{0};
  std::atomic<bool> m_flushed{false};
  mutable std::mutex m_runMutex;
  ULONGLONG m_first = 0;
  ULONGLONG m_count = 0;
};

// The operations a drive has accepted into its cache and not yet stored. Thread-safe: storage
// threads fail them while operation threads add them.
class KVSERVICE_API CCachedOperations {
 public:
  void Add(const refcnt_ptr<CCachedOperation>& operation);
  std::size_t Count() const;
  // Fails every cached operation with status and forgets them all; true when there was any.
  bool FailAllCachedOperations(const CStatus& status);
  // A write of `count` blocks from `first` is cached (an empty handle is not kept).
  void CachedWrite(const refcnt_ptr<CCachedOperation>& operation, ULONGLONG first, ULONGLONG count,
                   DWORD blockSize, ULONGLONG bytes);
  // The medium has stored `count` blocks from `first`: the cached writes inside that run are done.
  void CacheFlushed(ULONGLONG first, ULONGLONG count);

 private:
  mutable std::mutex m_mutex;
  std::vector<refcnt_ptr<CCachedOperation>> m_operations;
};

// Block staging lives in its own header; code that knew it from here still finds it.
#include "KVService/BlockBuffer.h"
