// The listed objects of a container as the archive service sees them again: a fragment of file
// data, or a directory.
#pragma once

#include <map>

#include "KVService/Status.h"
#include "KVService/UserFile.h"

// The security metadata of one object: key -> value, ordered by key, only keys with a value.
using CCloudSecurityItems = std::map<CString, CString>;

// One listed object that holds file data.
class CCloudFragment : public CArchiveFileFragment {
 public:
  // Fragment number, generation and version stay all ones until Initialise learns them.
  explicit CCloudFragment(const CString& name)
      : CArchiveFileFragment(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu), m_strName(name) {}
  ~CCloudFragment() override;

  // "0/" followed by the object name: the listing is taken as kernel interface 0's.
  CFileName GetArchiveName() const override;
  ULONGLONG GetBlockNumber() const override { return m_nBlockNumber; }
  ULONGLONG GetSize() const override { return m_nSize; }
  ULONGLONG GetCreationTime() const override { return m_nCreationTime; }
  ULONGLONG GetModifiedTime() const override { return m_nModifiedTime; }
  bool IsDirectory() const override { return false; }
  DWORD GetAttributes() const override { return 0; }
  bool IsDeleted() const override { return false; }

  // Stores the four values. An object that carries a block number was written one object per
  // version, so its name ends in "-fragment-generation-version" (hexadecimal): those are taken
  // off the name into the fields, and 0xC00007EF (the object name) when they are not all there.
  // An object without a block number is the one object of a file: fragment 0, version 1, the
  // generation still unknown.
  CStatus Initialise(ULONGLONG blockNumber, ULONGLONG size, ULONGLONG creationTime, ULONGLONG modifiedTime);

  const CString& GetName() const { return m_strName; }

  CString m_strName;
  ULONGLONG m_nBlockNumber = 0;
  ULONGLONG m_nSize = 0;
  ULONGLONG m_nCreationTime = 0;
  ULONGLONG m_nModifiedTime = 0;
  CCloudSecurityItems m_mapSecurityItems;
};

// One listed directory object.
class CCloudDirectory {
 public:
  // The name loses its final "/"; the time is the creation time, or the last-modified time for
  // an object that carries none.
  CCloudDirectory(const CString& objectName, ULONGLONG blockNumber, ULONGLONG creationTime,
                  ULONGLONG modifiedTime);
  virtual ~CCloudDirectory();

  CString m_strName;
  ULONGLONG m_nBlockNumber = 0;
  ULONGLONG m_nTime = 0;
  CCloudSecurityItems m_mapSecurityItems;
};
