// User files, fragments and generations as the service hands them to the file systems, the
// service's system files, and the context bases the file systems derive from.
//
// This round keeps them as data holders with the names and values the file systems read; the
// kernel side (open handles, generation records, restore targets) is not modelled yet and its
// calls answer 0xC00003ED. CSystemFile is real: a file in the system's data directory.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "KVService/Ids.h"
#include "KVService/KVServiceApi.h"
#include "KVService/Records.h"
#include "KVService/Status.h"

class CSystem;
class CVolume;
class CMedium;
class CArchiveFileSystemOperation;

class KVSERVICE_API CKernelInterface {
 public:
  explicit CKernelInterface(const CString& identity = CString()) : m_identity(identity) {}
  virtual ~CKernelInterface();
  const CString& GetIdentity() const { return m_identity; }

 private:
  CString m_identity;
};

class KVSERVICE_API CUserFragment {
 public:
  static constexpr DWORD Unknown = 0xFFFFFFFFu;
  CUserFragment() = default;
  CUserFragment(const CString& name, DWORD fragment, DWORD generation, DWORD version)
      : m_name(name), m_fragment(fragment), m_generation(generation), m_version(version) {}
  virtual ~CUserFragment();

  // The fragment's archive name: its file name, with versions "-%X-%X-%X" of fragment number,
  // generation and version appended.
  CFileName GetArchiveFileName(bool withVersions) const;
  virtual CStatus ComputeFragmentFileSize(ULONGLONG& size);
  virtual CStatus PropagateFragmentInfo(const _KV_FRAGMENT_INFO& info);
  virtual CStatus PropagateArchiveNotification();

  const CString& GetName() const { return m_name; }
  DWORD GetFragmentNumber() const { return m_fragment; }
  DWORD GetGeneration() const { return m_generation; }
  DWORD GetVersion() const { return m_version; }
  ULONGLONG GetByteCount() const { return m_bytes; }
  void SetByteCount(ULONGLONG bytes) { m_bytes = bytes; }
  ULONGLONG GetCreationTime() const { return m_creationTime; }
  void SetCreationTime(ULONGLONG t) { m_creationTime = t; }
  // The last fragment information propagated (for the host and tests).
  const _KV_FRAGMENT_INFO& GetPropagatedInfo() const { return m_info; }

 private:
  CString m_name;
  DWORD m_fragment = 0;
  DWORD m_generation = Unknown;
  DWORD m_version = Unknown;
  ULONGLONG m_bytes = 0;
  ULONGLONG m_creationTime = 0;
  _KV_FRAGMENT_INFO m_info;
};

class KVSERVICE_API CFragmentFile : public CUserFragment {
 public:
  using CUserFragment::CUserFragment;
  ~CFragmentFile() override;
  virtual CStatus GetFragmentInfo(_KV_FRAGMENT_INFO& info);
  void SetFragmentInfo(const _KV_FRAGMENT_INFO& info) { m_stored = info; }
  // All ones: no data mover.
  virtual CStatus GetDataMover(DWORD& id);

 private:
  _KV_FRAGMENT_INFO m_stored;
};

class KVSERVICE_API CUserGeneration : public CFragmentFile {
 public:
  using CFragmentFile::CFragmentFile;
  ~CUserGeneration() override;

  // A byte range of the version being restored: announced as on its way (pending) or given up
  // with the Win32 error of the read that failed. Kept here, in the order reported, for the host
  // and tests; the kernel side that would wake a waiting reader is not modelled yet.
  struct CRangeReport {
    DWORD error = 0;
    ULONGLONG offset = 0;
    ULONGLONG length = 0;
    bool pending = false;
  };
  virtual CStatus RangeComplete(DWORD error, ULONGLONG offset, ULONGLONG length, ULONGLONG reserved,
                                bool pending);
  std::vector<CRangeReport> GetRangeReports() const;

 private:
  mutable std::mutex m_rangeMutex;
  std::vector<CRangeReport> m_ranges;
};

class KVSERVICE_API CLocalFragmentFile : public CFragmentFile {
 public:
  using CFragmentFile::CFragmentFile;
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

class KVSERVICE_API CUserFile {
 public:
  CUserFile(CKernelInterface* kernel, const CString& name) : m_pKernel(kernel), m_name(name) {}
  virtual ~CUserFile();
  CString GetCatalogueFileName() const { return m_name; }
  CString GetDisplayName() const { return m_name; }
  CString GetAnchoredName() const { return m_name; }

 private:
  CKernelInterface* m_pKernel;
  CString m_name;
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

// A file of the service's own in the system's data directory, named "<name>.<type>".
class KVSERVICE_API CSystemFile {
 public:
  CSystemFile(CSystem* system, const CString& name, const CString& type);
  virtual ~CSystemFile();
  // Creates the file when missing; created tells whether a new file was made.
  CStatus Create(bool* created = nullptr);
  CStatus SetFileSize(ULONGLONG size);
  CStatus GetFileSize(ULONGLONG& size) const;
  CStatus Delete();
  CString GetArchiveFileName() const { return m_name + u"." + m_type; }
  std::string GetPath() const { return m_path; }

 private:
  CString m_name;
  CString m_type;
  std::string m_path;
};

// Cached requests and operations of a drive. Not yet used by this stand-in's callers beyond
// their type: data holders.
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
  void Failed(const CStatus& status) {
    status.MarkHandled();
    m_failure = status;
  }
  const CStatus& GetFailure() const { return m_failure; }

 private:
  CStatus m_failure;
};

// Block staging of a transfer. Not yet used by this stand-in's callers: it keeps its sizes.
class KVSERVICE_API CBlockBuffer {
 public:
  CBlockBuffer(CSystem* system, DWORD blockSize, DWORD reserved, DWORD bufferSize, void* callback);
  virtual ~CBlockBuffer();
  DWORD GetBlockSize() const { return m_blockSize; }
  DWORD GetBufferSize() const { return m_bufferSize; }
  ULONGLONG GetByteCount() const { return m_bytes; }
  void Clear() { m_bytes = 0; }

 private:
  CSystem* m_pSystem;
  DWORD m_blockSize;
  DWORD m_bufferSize;
  ULONGLONG m_bytes = 0;
};
