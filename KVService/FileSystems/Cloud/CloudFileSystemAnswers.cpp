// What every back-end's file system answers alike: how long an object name becomes once escaped,
// the file-system descriptor and its flags, and the settings read at construction and with the
// read settings. The back-ends differ only in the section they read and the codes they report,
// so the rules live here once.
//
// The factory header comes first: it declares the service classes with their export marker.
#include "KVService/Factory.h"
#include "CloudFileSystem.h"

#include <cstdint>
#include <string_view>

#include "KVService/Coding.h"
#include "KVService/EventLog.h"

namespace {

// '%' counts as unreserved, so a name that already holds an escape is not counted as escaped
// twice: "%20" comes to 3, not 5. '/' also stays single, which keeps path separators at one
// character.
bool Unreserved(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '%': case '\'': case '(': case ')': case '*': case '-': case '.': case '/': case ':':
    case '_': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Counts bytes of the UTF-8 form, not characters, because each byte outside the unreserved set
// becomes a three-character escape. "a b" gives 1 + 3 + 1 = 5, and a single two-byte letter such
// as "é" gives 6.
int CCloudFileSystem::EscapedNameLength(const CString& name) {
  int length = 0;
  for (unsigned char c : name.ToUtf8()) length += Unreserved(c) ? 1 : 3;
  return length;
}

// The caller's buffer must hold 404 bytes, since the last text field starts at 276 and spans 64
// two-byte units. No size is passed in, so only a null pointer is caught here.
CStatus CCloudFileSystem::FillFileSystemDescriptor(BYTE* descriptor, const CString& typeName,
                                                   const CString& displayName, DWORD flags, DWORD objectLimit) {
  if (!descriptor) return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord);
  constexpr std::size_t units = 64;
  constexpr DWORD ErrorInsufficientBuffer = 122;
  CFactory<CArchiveFileSystem>* factory = CFactory<CArchiveFileSystem>::Factory;
  CFactory<CArchiveFileSystem>::Instance* instance = factory ? factory->Find(typeName) : nullptr;
  // The address means something only inside this process; it is 0 when there is no factory.
  kvs::PutU64(descriptor, ULONGLONG(reinterpret_cast<std::uintptr_t>(instance)));
  const CString version(u"0");
  const struct {
    std::size_t offset;
    const CString* text;
  } texts[] = {{8, &typeName}, {136, &displayName}};
  for (const auto& t : texts) {
    // At most 63 units pass, which leaves one for a terminator. A failure here comes after the
    // address, and perhaps the type name, has been written, so a failed call leaves the descriptor
    // partly filled.
    if (std::size_t(t.text->GetLength()) >= units) return CErrorNumber::OsError(__FILE__, __LINE__, ErrorInsufficientBuffer);
    kvs::PutText16(descriptor + t.offset, units, std::u16string_view(*t.text, t.text->GetLength()));
  }
  kvs::PutU32(descriptor + 264, CMediumType::Cloud);
  kvs::PutU32(descriptor + 268, flags);
  kvs::PutU32(descriptor + 272, objectLimit);
  kvs::PutText16(descriptor + 276, units, std::u16string_view(version, version.GetLength()));
  return {};
}

// The volume is only tested for presence: without one, writableRule alone grants the writable
// flag; with one, IsWritableHere must agree as well.
DWORD CCloudFileSystem::GetDescriptorFlags(CVolume* volume, DWORD baseFlags, bool writableRule) {
  DWORD flags = FilesysEnabled(true) | baseFlags;
  if (writableRule && (!volume || IsWritableHere())) flags |= DescriptorFlagsWritable;
  if (GetWriteStrategy() == 1) flags |= DescriptorFlagsWriteStrategy1;
  return flags;
}

// On failure the member keeps the value it had, not defaultValue, and the error goes to the event
// log because nothing is returned.
void CCloudFileSystem::ReadConstructionSetting(const char16_t* name, DWORD& member, DWORD defaultValue) {
  if (!m_pSystem) return;
  DWORD v = defaultValue;
  CStatus s = m_pSystem->GetConfiguration().GetValue(m_strSectionName, CString(name), v, defaultValue);
  if (s.Failed())
    CEventLog::LogStatus(s);
  else
    member = v;
}

// The first failure stops the chain and is returned, while settings taken before it stay in force.
CStatus CCloudFileSystem::LoadReadSettings() {
  if (!m_pSystem) return {};
  const CConfiguration& config = m_pSystem->GetConfiguration();
  const CString& section = m_strSectionName;
  // The transfer unit is the service's own setting, not one of the back-end's section.
  DWORD unit = ReadTransferUnitDefault;
  CStatus s = config.GetValue(CString(u"Read Transfer Unit Size"), unit, ReadTransferUnitDefault);
  if (s.Succeeded()) s = SetReadTransferUnitSize(unit);
  DWORD v = 0;
  // Read after the transfer unit has been set, because that unit is this threshold's default.
  if (s.Succeeded()) s = config.GetValue(section, CString(u"Streaming Read Threshold"), v, m_dwReadTransferUnitSize);
  if (s.Succeeded()) m_dwStreamingReadThreshold = v;
  if (s.Succeeded()) s = config.GetValue(section, CString(u"Keep Old File Versions"), v, m_dwKeepOldFileVersions);
  if (s.Succeeded()) m_dwKeepOldFileVersions = v;
  if (s.Succeeded()) s = config.GetValue(section, CString(u"Read Transfer Size"), v, DefaultReadTransferSize);
  if (s.Succeeded()) s = SetReadTransferSize(v);
  if (s.Succeeded()) s = config.GetValue(section, CString(u"Read Dispatch Size"), v, m_dwReadDispatchSize);
  if (s.Succeeded()) m_dwReadDispatchSize = v;
  if (s.Succeeded()) s = config.GetValue(section, CString(u"Read Dispatch Count"), v, DefaultReadDispatchCount);
  if (s.Succeeded()) m_dwReadDispatchCount = v;
  return s;
}

// Fills only bytes 8 to 19 of the record; the first eight are left as the caller had them.
CStatus CCloudFileSystem::GetLBPParameters(CVolume*, CUserFragment*, ULONGLONG length, BYTE* record) {
  if (!record) return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord);
  kvs::PutU32(record + 8, 0);
  kvs::PutU32(record + 12, GetBlockSize(length));
  kvs::PutU32(record + 16, 0);
  return {};
}

DWORD CCloudFileSystem::ReadObjectCountSetting(const char16_t* name, DWORD defaultValue) {
  DWORD count = defaultValue;
  if (!m_pSystem) return count;
  CStatus s = m_pSystem->GetConfiguration().GetValue(m_strSectionName, CString(name), count, defaultValue);
  if (s.Failed()) {
    s.Ignored();
    // Set again because the failed read was handed count itself and may have changed it.
    count = defaultValue;
  }
  return count;
}
