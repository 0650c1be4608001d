#include "CloudFragment.h"

#include "ObjectNames.h"

CCloudFragment::~CCloudFragment() = default;

CFileName CCloudFragment::GetArchiveName() const { return CFileName(CString(u"0/") + m_strName); }

CStatus CCloudFragment::Initialise(ULONGLONG blockNumber, ULONGLONG size, ULONGLONG creationTime,
                                   ULONGLONG modifiedTime) {
  m_nBlockNumber = blockNumber;
  m_nSize = size;
  m_nCreationTime = creationTime;
  m_nModifiedTime = modifiedTime;
  if (blockNumber == 0) {
    m_fragment = 0;
    m_version = 1;
    return {};
  }
  // A name whose fields run out part way keeps what was read up to there, as the fields were
  // filled one at a time from the end of the name.
  cloud::VersionFields fields{m_fragment, m_generation, m_version};
  CString base;
  const bool whole = cloud::SplitVersionedName(m_strName, base, fields);
  m_fragment = fields.fragment;
  m_generation = fields.generation;
  m_version = fields.version;
  if (!whole) return CErrorGenMessage(__FILE__, __LINE__, kvcode::NoVersionSuffix, m_strName);
  m_strName = base;
  return {};
}

CCloudDirectory::CCloudDirectory(const CString& objectName, ULONGLONG blockNumber, ULONGLONG creationTime,
                                 ULONGLONG modifiedTime)
    : m_strName(objectName), m_nBlockNumber(blockNumber), m_nTime(creationTime ? creationTime : modifiedTime) {
  const int n = m_strName.GetLength();
  if (n > 0 && m_strName[n - 1] == u'/') m_strName = m_strName.Left(n - 1);
}

CCloudDirectory::~CCloudDirectory() = default;
