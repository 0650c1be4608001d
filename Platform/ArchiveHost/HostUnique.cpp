/*
 * Opens a drive type's plug-in library and calls entries of its drive and SCSI tables by offset,
 * turning what each call leaves behind into a status and a list of text values. LoadUniqueTables
 * has to succeed first, because CallUniqueEntry uses both table pointers without checking them.
 * CallUniqueEntry looks the entry up, refuses a null one, and passes drive entries to
 * CallDriveEntry, where the offset alone decides the function signature. Values are filled in only
 * when the entry succeeded.
 */
#include "HostUnique.h"

#include "KVService/Factory.h"

namespace {

constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
// What the label-setting entry's flag holds until the entry writes it.
constexpr BYTE kUntouched = 0xFF;

using Ops = CDrive::CDriveUniqueOps;

// Takes file and line from the caller, so that the error points at the failed check and not at
// this helper.
CStatus Missing(const char* file, int line, const char* what, const std::string& path) {
  return CErrorGenMessage(file, line, kvcode::NotSupported, CString::FromUtf8(what), CString::FromUtf8(path));
}

// Nothing checks that F fits the entry. The caller must choose it by the offset the entry was
// fetched with, since a call through the wrong function type is undefined behaviour.
template <class F>
F As(Ops::Entry entry) {
  return reinterpret_cast<F>(entry);
}

void CallDriveEntry(Ops::Entry entry, CDrive* drive, CMedium* medium, const ArchiveHostUniqueCall& call,
                    ArchiveHostUniqueOutcome& out) {
  switch (call.offset) {
    case Ops::GetBlockSizeAt: {
      DWORD size = 0;
      out.status = As<Ops::GetBlockSizeEntry>(entry)(drive, call.nullOut ? nullptr : &size);
      if (out.status.Succeeded()) out.values = {std::to_string(size)};
      return;
    }
    case Ops::EnableLBPAt: {
      out.status = As<Ops::EnableLBPEntry>(entry)(drive);
      char method[8];
      // The entry returns only a status, so method and length are read back from the drive after
      // the call. A method of 2 prints as "0x02".
      std::snprintf(method, sizeof method, "0x%02X", unsigned(drive ? drive->GetLBPMethod() : 0));
      if (out.status.Succeeded() && drive) out.values = {method, std::to_string(drive->GetLBPLength())};
      return;
    }
    case Ops::DeleteMediumAt:
      out.status = As<Ops::DeleteMediumEntry>(entry)(drive, medium);
      return;
    case Ops::GetCapacityAt: {
      // All bits set marks a number the entry did not write: a success that stores nothing, as
      // under nullOut, shows 18446744073709551615 and cannot pass for an empty medium. With
      // noRemaining the second value is "-" instead.
      ULONGLONG capacity = ~0ull, remaining = ~0ull;
      out.status = As<Ops::GetCapacityEntry>(entry)(drive, 0, call.nullOut ? nullptr : &capacity,
                                                    call.nullOut || call.noRemaining ? nullptr : &remaining);
      if (out.status.Succeeded())
        out.values = {std::to_string(capacity), call.noRemaining ? "-" : std::to_string(remaining)};
      return;
    }
    case Ops::GetFileSystemNameAt:
    case Ops::GetTextLabelAt: {
      CString text;
      // Both take the drive and the text that receives the answer.
      out.status = As<Ops::GetTextLabelEntry>(entry)(drive, call.nullOut ? nullptr : &text);
      if (out.status.Succeeded()) out.values = {text.ToUtf8()};
      return;
    }
    case Ops::SetTextLabelAt: {
      // Tells an entry that left the flag alone from one that wrote 0: still 0xFF gives
      // "untouched", 0 "unchanged", any other value "changed".
      BYTE changed = kUntouched;
      out.status = As<Ops::SetTextLabelEntry>(entry)(drive, CString::FromUtf8(call.label),
                                                     call.nullOut ? nullptr : &changed);
      if (out.status.Succeeded())
        out.values = {changed == kUntouched ? "untouched" : changed ? "changed" : "unchanged"};
      return;
    }
    case Ops::ReadAttributesAt:
    case Ops::WriteAttributesAt:
      out.status = As<Ops::ReadAttributesEntry>(entry)(drive);
      return;
    default:
      // An unknown offset is refused here and never called, because its argument list would have
      // to be guessed.
      out.status = CErrorGenMessage(__FILE__, __LINE__, kvcode::InvalidParameter,
                                    kv::Format(u"no known arguments for the drive entry at %u", DWORD(call.offset)));
  }
}

}  // namespace

CStatus LoadUniqueTables(const std::string& folder, const std::string& typeName, HostUniqueTables& tables) {
  // Cleared first, so a name or library that is refused leaves no pointers from an earlier load.
  tables = HostUniqueTables();
  // A type name is a name, never a path: it comes from the drive, or from a user.
  if (typeName.empty() || typeName.find('/') != std::string::npos || typeName.find('\0') != std::string::npos)
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::InvalidParameter, CString::FromUtf8("drive type \"" + typeName + "\""));
  // With '/' refused above, the library is looked for in the folder itself: type "ABC" in "/opt/p"
  // gives "/opt/p/libABC.so".
  const std::string path = folder + "/lib" + typeName + ".so";
  CStatus s = CPlugInLoader::Open(path);
  if (s.Failed()) return s;
  auto getDrive = reinterpret_cast<GetDriveOpsEntry>(CPlugInLoader::GetEntry(path, "GetDriveOps0728"));
  auto getSCSI = reinterpret_cast<GetSCSIOpsEntry>(CPlugInLoader::GetEntry(path, "GetSCSIOps0728"));
  // Both functions must be found before either is called.
  if (!getDrive || !getSCSI)
    return CErrorNumber::OsError(__FILE__, __LINE__, ERROR_PROC_NOT_FOUND);
  tables.drive = getDrive();
  tables.scsi = getSCSI();
  // One pointer may be set even though this fails, so callers must go by the status and not by the
  // pointers.
  if (!tables.drive || !tables.scsi) return Missing(__FILE__, __LINE__, "tables", path);
  return {};
}

void CallUniqueEntry(const HostUniqueTables& tables, CDrive* drive, CMedium* medium, const ArchiveHostUniqueCall& call,
                     ArchiveHostUniqueOutcome& out) {
  out = ArchiveHostUniqueOutcome();
  if (call.table == ArchiveHostUniqueCall::SCSI) {
    using Scsi = CSCSIDevice::CSCSIUniqueOps;
    Scsi::Entry entry = tables.scsi->GetEntry(call.offset);
    if (!entry) {
      out.status = CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported, kv::Format(u"scsi@%u", DWORD(call.offset)));
      return;
    }
    // The null test comes first, so an unknown offset answers NotSupported when its slot is empty
    // and InvalidParameter when it is filled.
    if (call.offset != Scsi::SetFeaturesAt) {
      out.status = CErrorGenMessage(__FILE__, __LINE__, kvcode::InvalidParameter,
                                    kv::Format(u"no known arguments for the SCSI entry at %u", DWORD(call.offset)));
      return;
    }
    out.status = reinterpret_cast<Scsi::SetFeaturesEntry>(entry)(drive);
    // The features are asked of the drive after the call; "-" stands for no drive or a drive that
    // could not give them.
    DWORD features = 0;
    if (out.status.Succeeded())
      out.values = {drive && drive->GetFeatures(features) ? std::to_string(features) : std::string("-")};
    return;
  }
  Ops::Entry entry = tables.drive->GetEntry(call.offset);
  if (!entry) {
    out.status = CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported, kv::Format(u"drive@%u", DWORD(call.offset)));
    return;
  }
  CallDriveEntry(entry, drive, medium, call, out);
}
