// One record document becomes one catalogue request. The members are read in the order the
// kinds list them and the first that fails is the result, so that the error names the member a
// writer got wrong; nothing is sent for a record that did not read whole.
#include "CatalogueRecordProcessor.h"

#include <vector>

#include "LibService/CatalogueRequest.h"
#include "LibService/ServiceLogger.h"
#include "Win/ErrorCodes.h"
#include "Win/LastError.h"
#include "Win/LocalMemory.h"
#include "Win/Security.h"

namespace catmirror {

namespace {

using svc::CatalogueRecordType;
using svc::CCatalogueRequest;
using svc::CStatus;

// Reads members one after the other into the request; after the first failure it reads nothing
// more and keeps that failure.
class CMembers {
 public:
  explicit CMembers(const CRecord& record) : m_record(record) {}
  CMembers& U32(const char16_t* name, DWORD& value) {
    if (m_status.Succeeded()) m_status = m_record.GetULong(name, value);
    return *this;
  }
  CMembers& U64(const char16_t* name, ULONGLONG& value) {
    if (m_status.Succeeded()) m_status = m_record.GetULongLong(name, value);
    return *this;
  }
  CMembers& Flag(const char16_t* name, BYTE& value) {
    if (m_status.Succeeded()) m_status = m_record.GetBoolean(name, value);
    return *this;
  }
  CMembers& Time(const char16_t* name, ULONGLONG& value) {
    if (m_status.Succeeded()) m_status = m_record.GetDateTime(name, value);
    return *this;
  }
  const CStatus& Status() const { return m_status; }

 private:
  const CRecord& m_record;
  CStatus m_status;
};

struct CKind {
  const char16_t* word;
  CatalogueRecordType type;
  DWORD index;  // of the trace message
  // The members that name what the record is about (a sync mark has none). A catalogue entry
  // cannot be without its name, so a missing or empty one is told as such rather than sent for
  // the archive service to refuse a nameless record.
  const char16_t* names[2];
};

constexpr CKind kKinds[] = {
    {u"Archive", CatalogueRecordType::Archive, 0, {u"FileName"}},
    {u"Rename", CatalogueRecordType::Rename, 1, {u"OldName", u"NewName"}},
    {u"Delete", CatalogueRecordType::Delete, 2, {u"FileName"}},
    {u"SecurityDescriptor", CatalogueRecordType::SecurityDescriptor, 3, {u"ObjectName"}},
    {u"Sync", CatalogueRecordType::Sync, 4, {}},
    {u"CreateDirectory", CatalogueRecordType::CreateDirectory, 5, {u"DirectoryName"}},
    {u"RenameDirectory", CatalogueRecordType::RenameDirectory, 6, {u"OldName", u"NewName"}},
    {u"DeleteDirectory", CatalogueRecordType::DeleteDirectory, 7, {u"DirectoryName"}},
};

// The security information and descriptor of a "SecurityDescriptor" record, read before its
// other members: the descriptor's SDDL text becomes the self-relative form the request carries.
CStatus ReadDescriptor(const CRecord& record, CCatalogueRequest& r) {
  const CString sddl = record.GetText(u"SecurityDescriptor");
  const CString information = record.GetText(u"SecurityInformation");
  int value = 0;
  if (kv::Scan(information.View(), u"%d", &value) != 1)
    return SVC_MESSAGE_ERROR(MSG_JSON_BAD_DATE_TIME, u"SecurityInformation", information);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ULONG size = 0;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.GetString(), SDDL_REVISION_1, &descriptor, &size))
    return SVC_OS_ERROR(GetLastError());
  r.SecurityInformation = DWORD(value);
  r.SecurityDescriptor.assign(static_cast<const BYTE*>(descriptor), static_cast<const BYTE*>(descriptor) + size);
  LocalFree(descriptor);
  return {};
}

}  // namespace

CCatalogueRecordProcessor::CCatalogueRecordProcessor(const svc::CKVServiceInterface& client) : m_client(client) {}

CCatalogueRecordProcessor::~CCatalogueRecordProcessor() = default;

CStatus CCatalogueRecordProcessor::Apply(const CRecord& record, ULONGLONG volumeIdentifier,
                                         const svc::CTraceLoggable* target, WORD area) {
  const CString word = record.GetText(u"RecordType");
  const CKind* kind = nullptr;
  for (const CKind& k : kKinds)
    if (word.View() == k.word) kind = &k;
  if (!kind) return CStatus(new svc::CErrorNumber(__FILE__, __LINE__, svc::MSG_OS_ERROR, ERROR_INTERNAL_ERROR, word));

  CCatalogueRequest r;
  r.Type = kind->type;
  r.VolumeIdentifier = volumeIdentifier;
  CMembers m(record);
  svc::CServiceLogger& trace = svc::CServiceLogger::Get();
  const DWORD traced = DWORD(area) * 0x10000 + TRACE_APPLIED + kind->index;
  switch (kind->type) {
    case CatalogueRecordType::Archive:
      r.Name = record.GetText(u"FileName");
      // The document names the sizes the other way round from the request: its
      // "FragmentFileSize" is the record's fragment size (0: the file is not cut into
      // fragments) and its "FragmentSize" the bytes of this fragment (CatalogueUploader.h).
      // Read straight across, a record without a fragment size would come back as one fragment
      // the size of the file: the replica's record would lose its file size and count the file's
      // blocks where the writing site counts none.
      m.U64(u"BlockNumber", r.BlockNumber)
          .U32(u"Fragment", r.Fragment)
          .U32(u"Generation", r.Generation)
          .U32(u"Version", r.Version)
          .U64(u"FileSize", r.FileSize)
          .U64(u"FragmentFileSize", r.FragmentSize)
          .U64(u"FragmentSize", r.FragmentFileSize)
          .Time(u"CreationTime", r.CreationTime)
          .Time(u"ModificationTime", r.ModificationTime);
      if (m.Status().Succeeded()) trace.Trace(target, traced, r.Name, r.Fragment, r.Generation, r.Version);
      break;
    case CatalogueRecordType::Rename:
      r.Name = record.GetText(u"OldName");
      r.NewName = record.GetText(u"NewName");
      m.U64(u"BlockNumber", r.BlockNumber)
          .U32(u"KernelInterface", r.KernelInterface)
          .U32(u"OldGeneration", r.OldGeneration)
          .U32(u"OldVersion", r.OldVersion)
          .U32(u"NewGeneration", r.NewGeneration)
          .U32(u"NewVersion", r.NewVersion);
      if (m.Status().Succeeded()) trace.Trace(target, traced, r.Name, r.NewName);
      break;
    case CatalogueRecordType::Delete:
      r.Name = record.GetText(u"FileName");
      m.U64(u"BlockNumber", r.BlockNumber)
          .U32(u"KernelInterface", r.KernelInterface)
          .U32(u"Generation", r.Generation)
          .U32(u"Version", r.Version);
      if (m.Status().Succeeded()) trace.Trace(target, traced, r.Name);
      break;
    case CatalogueRecordType::SecurityDescriptor: {
      r.Name = record.GetText(u"ObjectName");
      if (CStatus s = ReadDescriptor(record, r); s.Failed()) return s;
      m.U64(u"BlockNumber", r.BlockNumber)
          .U32(u"KernelInterface", r.KernelInterface)
          .U32(u"Generation", r.Generation)
          .Flag(u"DirectoryFlag", r.DirectoryFlag)
          .U32(u"Version", r.Version);
      if (m.Status().Succeeded()) trace.Trace(target, traced, r.Name);
      break;
    }
    case CatalogueRecordType::Sync:
      m.U64(u"BlockNumber", r.BlockNumber)
          .Flag(u"FileSystemFlag", r.FileSystemFlag)
          .Flag(u"NoCatalogueFlag", r.NoCatalogueFlag)
          .U64(u"Bytes", r.Bytes)
          .U32(u"Generation", r.Generation);
      if (m.Status().Succeeded()) trace.Trace(target, traced, r.BlockNumber, r.Bytes, r.Generation);
      break;
    case CatalogueRecordType::CreateDirectory:
      r.Name = record.GetText(u"DirectoryName");
      m.U64(u"BlockNumber", r.BlockNumber)
          .U32(u"KernelInterface", r.KernelInterface)
          .Time(u"CreationTime", r.CreationTime);
      if (m.Status().Succeeded()) trace.Trace(target, traced, r.Name);
      break;
    case CatalogueRecordType::RenameDirectory:
      r.Name = record.GetText(u"OldName");
      r.NewName = record.GetText(u"NewName");
      m.U64(u"BlockNumber", r.BlockNumber).U32(u"KernelInterface", r.KernelInterface);
      if (m.Status().Succeeded()) trace.Trace(target, traced, r.Name, r.NewName);
      break;
    case CatalogueRecordType::DeleteDirectory:
      r.Name = record.GetText(u"DirectoryName");
      m.U64(u"BlockNumber", r.BlockNumber).U32(u"KernelInterface", r.KernelInterface);
      if (m.Status().Succeeded()) trace.Trace(target, traced, r.Name);
      break;
  }
  if (m.Status().Failed()) return m.Status();
  for (const char16_t* member : kind->names)
    if (member && record.GetText(member).IsEmpty()) return SVC_MESSAGE_ERROR(MSG_JSON_MEMBER_MISSING, member);

  std::vector<BYTE> buffer;
  DWORD length = 0;
  if (!r.Build(buffer, length)) return SVC_OS_ERROR(GetLastError());
  if (!m_client.Request(0, svc::KV_CATALOGUE_REQUEST, buffer.data(), length, nullptr, 0, nullptr)) {
    const DWORD error = GetLastError();
    // A sync mark has no name to tell which record it was.
    if (r.Type == CatalogueRecordType::Sync) return SVC_OS_ERROR(error);
    return CStatus(new svc::CErrorNumber(__FILE__, __LINE__, MSG_REQUEST_FAILED, error, r.Name));
  }
  return {};
}

bool WrittenBySite(const CRecord& record, DWORD systemId) {
  const CString text = record.GetText(u"SystemID");
  // Text that is no such number is no site of ours.
  if (text.IsEmpty() || text.GetLength() > 8) return false;
  DWORD writer = 0;
  for (char16_t c : text.View()) {
    const int digit = c >= u'0' && c <= u'9'   ? c - u'0'
                      : c >= u'a' && c <= u'f' ? c - u'a' + 10
                      : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                               : -1;
    if (digit < 0) return false;
    writer = writer * 16 + DWORD(digit);
  }
  return writer == systemId;
}

}  // namespace catmirror
