// The host's answers to the COM calls of the services. Each answer is made from what the host
// holds at that moment (its volumes, the committed catalogue, the tiers file), so the objects a
// service keeps stay valid across a restart of the host: they carry names and identifiers, not
// references into it.
//
// A catalogue entry is found in the catalogue's name index, where the path's versions stand
// together: its state is its newest version's (generation, size, time, and whether a delete or a
// rename away made it stale), with the latest version of every generation.
#include "KVService/Factory.h"

#include "HostComServer.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "CatalogueItem.h"
#include "CatalogueRecords.h"
#include "CatalogueTypes.h"
#include "ComWire.h"
#include "HostFiles.h"
#include "HostSecrets.h"
#include "KVService/System.h"
#include "KVService/Volume.h"
#include "Lib/ISOTime.h"
#include "Win/Ascii.h"
#include "Win/Coding.h"
#include "Win/Variant.h"

namespace {

using kvcom::CWireReader;
using kvcom::CWireWriter;
using kvcom::Operation;

// Returned by AnswerComCall in place of a reply when the call itself is malformed. Failures of a
// well-formed operation travel as an HRESULT inside the reply instead.
constexpr LONG kInvalidParameter = LONG(0xC000000Du);
// The namespace the change-feed services' files stand in.
constexpr const char16_t* kFeedNamespace = u"0/";
// The namespace kvhost archives its own volumes' files in: a tier change names such a file by
// its path alone.
constexpr const char16_t* kHostNamespace = u"1/";
// The unclaimed volume sets: the host writes their system as 0, the COM API as all ones.
constexpr const char* kUnclaimedHost = "00000000";
constexpr const char* kUnclaimedCom = "FFFFFFFF";

// The tier request block: its fixed fields, and the property it names.
constexpr DWORD kTierRequestCode = 614772;
// The text length field counts 176 fixed bytes plus the tier name, and the whole block is 696
// bytes longer than that field says. A three-letter name takes 6 bytes, so the field holds 182,
// the block is 878 bytes long, and the name stands at bytes 350 to 355.
constexpr DWORD kTierTextOffset = 350, kTierLengthBase = 696, kTierFixedLength = 176;
constexpr char16_t kTierProperty[] = u"StorageTier[0]";

// The host keeps UTF-8 in std::string and the COM side carries UTF-16, so texts pass through W16
// on the way out and through U8 on the way in.
std::u16string W16(const std::string& text) {
  const CString wide = CString::FromUtf8(text);
  return std::u16string(wide.GetString(), std::size_t(wide.GetLength()));
}
std::string U8(const std::u16string& text) { return CString(text.data(), int(text.size())).ToUtf8(); }

// Nine characters are compared, the dash included, so the first group of the id has to be exactly
// eight zeros.
bool Unclaimed(const ArchiveHostVolume& v) { return v.id.compare(0, 9, std::string(kUnclaimedHost) + "-") == 0; }

// Translates a host volume into what the COM side shows. An unclaimed volume shows its id as its
// name; a claimed one shows its own name.
kvcom::VolumeData ComVolume(const ArchiveHostVolume& v) {
  kvcom::VolumeData d;
  d.identifier = v.identifier;
  d.id = W16(v.id);
  d.name = Unclaimed(v) ? d.id : W16(v.name);
  d.medium = W16(v.bucket);
  // The set is the first 17 characters of the volume id: eight, a dash, eight. For an unclaimed
  // volume the system part is swapped, so "00000000-0000ABCD" becomes "FFFFFFFF-0000ABCD", while
  // d.id keeps its zeros. Set ids compared with d.set must therefore be in the COM form.
  const std::string set = v.id.substr(0, 17);
  d.set = W16(Unclaimed(v) ? kUnclaimedCom + set.substr(8) : set);
  d.writeStrategy = v.writeStrategy;
  return d;
}

// Compares without regard to case. It serves volume ids as well as set ids; cartridge ids are
// compared exactly.
bool SameSet(const std::u16string& a, const std::u16string& b) {
  return CString(a.c_str()).CompareNoCase(CString(b.c_str())) == 0;
}

// Sets the bit that HRESULT_FROM_NT sets, so 0xC000000D becomes 0xD000000D. A failed status
// without a code becomes E_FAIL, which means the result is never S_OK and callers can compare with
// that alone.
HRESULT FromStatus(const CStatus& s) {
  const DWORD code = s.GetErrorCode();
  return code ? HRESULT(code | 0x10000000u) : E_FAIL;
}

// The host's volume of a volume identifier and its state in the system.
HRESULT FindVolume(CArchiveHost& host, ULONGLONG identifier, ArchiveHostVolume& found, CVolume*& volume) {
  std::vector<ArchiveHostVolume> volumes;
  CStatus s = host.ListVolumeSummaries(volumes);
  if (s.Failed()) return FromStatus(s);
  for (const auto& v : volumes) {
    if (v.identifier != identifier) continue;
    // The summary is copied before the system is searched, so found may be filled although the
    // result is KV_E_NOT_FOUND. Callers use it on S_OK only.
    found = v;
    // The summaries and the system's volumes are matched by their id text. The pointer is borrowed
    // from the host's volume set: callers use it within the one call and neither keep nor delete
    // it.
    volume = host.GetSystem()->GetVolumeSet().FindIf(
        [&](CVolume* candidate) { return candidate->GetIDAsString().ToUtf8() == v.id; });
    return volume ? S_OK : KV_E_NOT_FOUND;
  }
  return KV_E_NOT_FOUND;
}

// Brings both slash styles to one form, so that "0\x" and "0/x" compare equal. Null gives an empty
// text.
std::u16string Normal(LPCWSTR name) {
  std::u16string n = name ? name : u"";
  std::replace(n.begin(), n.end(), u'\\', u'/');
  return n;
}

// The state of the entry of a whole path ("0/x"), from the catalogue's name index: the path's
// versions (archives, and renames onto it) side by side, each marked once a delete or a rename
// away made it stale. The newest generation and version is the entry's state.
HRESULT ReadEntry(CVolume* volume, const std::u16string& whole, kvcom::EntryData& entry) {
  CFileListInternal* list = volume->GetCatalogue();
  // A volume whose catalogue is not open answers "not ready" and not "no entry", so a caller
  // cannot mistake it for a file that was never archived.
  if (!list || !volume->IsCatalogueOpen()) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
  using namespace CatalogueType;
  bool found = false;
  ULONG newestVersion = 0;
  ULONGLONG time = 0;
  // Maps each generation to its latest version. The map's order also puts the versions handed out
  // at the end in ascending generation order.
  std::map<ULONG, ULONG> versions;
  try {
    // The key names the whole path and leaves the other parts open, so the walk begins at the
    // path's first version whatever its generation.
    CCatSearch key(whole.c_str(), 1, CPathCmp::NoKey, CPathCmp::NoKey, CPathCmp::NoKey, CPathCmp::WholePath, 0);
    for (CFileListIterator it = list->find(1, key); !it.IsEnd(); ++it) {
      CFileListPointer p = *it;
      auto* item = p.As<CCatalogueItem>();
      if (!item) continue;
      // The versions of a path stand side by side, so the first different name ends the walk;
      // going on would read the rest of the catalogue. The index name is normalised before the
      // comparison and whole is not, so whole has to come with forward slashes.
      if (Normal(item->GetIndexName()) != whole) break;
      const BYTE kind = item->GetKind(), flags = item->GetFlags();
      if (kind != Archive && kind != Rename) continue;
      const ULONG generation = item->GetGenerationKey(), version = item->GetVersionKey();
      // Recorded before the test for the newest version, because older generations belong in the
      // list too. A generation met for the first time starts at 0.
      ULONG& latest = versions[generation];
      latest = std::max(latest, version);
      // Generation decides first, then version. With (3,1), (3,2) and (2,9) in that order, the
      // entry ends as generation 3 with the state of version 2, and versions holds 2:9 and 3:2.
      if (found && (generation < entry.generation || (generation == entry.generation && version < newestVersion)))
        continue;
      found = true;
      entry.generation = generation;
      newestVersion = version;
      if (kind == Archive) {
        // The cast rests on the kind just tested: an Archive item is a CCatArchive.
        auto* archive = static_cast<CCatArchive*>(item);
        entry.deleted = (flags & (ArchiveDeleted | ArchiveRenamed)) != 0;
        entry.size = archive->GetFileSize();
        time = archive->GetCreationTime();
      } else {
        // A file renamed onto the path: the rename keeps no size or time of its own.
        entry.deleted = (flags & (RenameDeleted | RenameRenamed)) != 0;
        entry.size = 0;
        time = 0;
      }
    }
  } catch (DWORD error) {
    // Catalogue errors thrown as a DWORD become a Win32 HRESULT here. Exceptions of other types
    // pass through to the catch in AnswerComCall.
    return HRESULT_FROM_WIN32(error);
  }
  // Kept apart from KV_E_NOT_FOUND, which is about the volume. ReadPathEntry tries its second
  // namespace on this code alone. A deleted path still counts as found and answers S_OK with
  // deleted set.
  if (!found) return KV_E_NO_ENTRY;
  entry.time = svc::FileTimeToOleDate(time);
  entry.versions.assign(versions.begin(), versions.end());
  return S_OK;
}

// The file is named by the volume's id and not by its name, so it still belongs to the volume
// after a rename.
std::string TiersFile(CArchiveHost& host, const std::string& id) { return host.GetDataDirectory() + "/tiers/" + id + ".tiers"; }

// Accepts a text that is a decimal number from end to end. "12x" fails because parsing stops at
// the x, "4294967296" because it does not fit a DWORD, and an empty text fails as well.
bool Number(const std::string& text, DWORD& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The tiers file: one line per fragment, "fragment TAB generation TAB version TAB tier TAB path".
// Tiers and paths with control characters are refused before they get here, so a line holds one.
CStatus LoadTiers(CArchiveHost& host, const std::string& id, std::vector<ArchiveHostFragmentTier>& tiers) {
  tiers.clear();
  std::string text;
  CStatus s = hostfiles::ReadFile(TiersFile(host, id), text);
  if (s.Failed()) {
    // No file: no tier was set.
    s.Discard();
    return {};
  }
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without a line break is still read; at then moves past the end of the text and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // fragment, generation, version, tier, path
    std::string fields[4];
    // from is the start of the next field and becomes npos once the line runs out of tabs. "0, 3,
    // 1, cold, docs/a.txt" with tabs for the commas fills the four fields, and from then points at
    // "docs/a.txt".
    std::size_t from = 0;
    for (int i = 0; i < 4 && from != std::string::npos; ++i) {
      const std::size_t tab = line.find('\t', from);
      fields[i] = line.substr(from, tab == std::string::npos ? std::string::npos : tab - from);
      from = tab == std::string::npos ? tab : tab + 1;
    }
    ArchiveHostFragmentTier t;
    // A single bad line fails the whole load. KeepTier writes the file anew from what was loaded,
    // so a line skipped here would be lost at the next change.
    if (from == std::string::npos || !Number(fields[0], t.fragment) || !Number(fields[1], t.generation) ||
        !Number(fields[2], t.version))
      return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::BadStateFile, CString::FromUtf8(TiersFile(host, id)));
    t.tier = fields[3];
    t.path = line.substr(from);
    tiers.push_back(std::move(t));
  }
  return {};
}

// Reads the volume's whole file, replaces or adds one line and writes everything back. A damaged
// file stops the change before anything is written.
CStatus KeepTier(CArchiveHost& host, const std::string& id, const ArchiveHostFragmentTier& tier) {
  std::vector<ArchiveHostFragmentTier> tiers;
  CStatus s = LoadTiers(host, id, tiers);
  if (s.Failed()) return s;
  // Path, fragment, generation and version identify a line; the tier is its value, so setting a
  // tier again replaces the earlier one. The tuple holds references into its argument and must not
  // outlive it.
  auto key = [](const ArchiveHostFragmentTier& t) { return std::tie(t.path, t.fragment, t.generation, t.version); };
  auto same = std::find_if(tiers.begin(), tiers.end(), [&](const ArchiveHostFragmentTier& t) { return key(t) == key(tier); });
  if (same != tiers.end())
    same->tier = tier.tier;
  else
    tiers.push_back(tier);
  // Sorted by the same key, so the file's content does not depend on the order in which tiers were
  // set.
  std::sort(tiers.begin(), tiers.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  std::string text;
  for (const auto& t : tiers)
    text += std::to_string(t.fragment) + "\t" + std::to_string(t.generation) + "\t" + std::to_string(t.version) + "\t" +
            t.tier + "\t" + t.path + "\n";
  // With an error code argument the call does not throw. The code is not looked at: the result of
  // KeepTier is that of the write.
  std::error_code ec;
  std::filesystem::create_directories(host.GetDataDirectory() + "/tiers", ec);
  return hostfiles::WriteAtomically(TiersFile(host, id), text);
}

// The tiers and names files use tab and line break as separators without any escaping. Refusing
// characters below 0x20 is what keeps one value from being read back as several fields or lines.
// Empty text is refused as well.
bool Printable(const std::u16string& text) {
  return !text.empty() && std::none_of(text.begin(), text.end(), [](char16_t c) { return c < 0x20 || c == 0x7F; });
}

// The tier request block, read only inside the length received; the address field is the
// sender's and is never followed: the text is the one at its fixed offset.
HRESULT TierFromBlock(const BYTE* block, DWORD length, ArchiveHostFragmentTier& tier) {
  // This one length test covers the fixed fields read below: the last of them, at offset 172, ends
  // at byte 174, well before 350.
  if (!block || length < kTierTextOffset) return E_INVALIDARG;
  if (kv::GetU32(block) != kTierRequestCode || kv::GetU32(block + 24) != 8) return E_INVALIDARG;
  // Compares the 14 characters of the property name and stops before the closing zero, so what
  // follows the name in the block is not examined.
  for (std::size_t i = 0; i + 1 < std::size(kTierProperty); ++i)
    if (kv::GetU16(block + 30 + 2 * i) != kTierProperty[i]) return E_INVALIDARG;
  const DWORD text = kv::GetU16(block + 172);
  // Below 176 the subtraction in the next step would wrap, and an odd count would leave half a
  // character. Tying the count to the received length keeps the name inside the block: it ends at
  // 174 + text, and the block at 696 + text. Exactly 176 means an empty name, which Printable
  // refuses.
  if (text < kTierFixedLength || text % 2 || std::uint64_t(kTierLengthBase) + text != length) return E_INVALIDARG;
  std::u16string name((text - kTierFixedLength) / 2, u'\0');
  for (std::size_t i = 0; i < name.size(); ++i) name[i] = char16_t(kv::GetU16(block + kTierTextOffset + 2 * i));
  if (!Printable(name)) return E_INVALIDARG;
  // The block carries no file path that is used here: tier.path is left for the caller to set.
  tier.fragment = kv::GetU32(block + 160);
  tier.generation = kv::GetU32(block + 164);
  tier.version = kv::GetU32(block + 168);
  tier.tier = U8(name);
  return S_OK;
}

// The entry a service names by its path: a change-feed file, or a file of a volume kvhost wrote.
HRESULT ReadPathEntry(const ArchiveHostVolume& v, CVolume* volume, const std::u16string& path,
                      kvcom::EntryData& entry) {
  // The feed namespace wins. If "0/a" and "1/a" both exist, "0/a" answers, even when it is marked
  // deleted. An unclaimed volume is looked up in the feed namespace alone, and an error other than
  // a missing entry ends the lookup.
  HRESULT hr = ReadEntry(volume, kFeedNamespace + path, entry);
  if (hr == KV_E_NO_ENTRY && !Unclaimed(v)) hr = ReadEntry(volume, kHostNamespace + path, entry);
  return hr;
}

// The host's volumes as the COM API shows them, those that keep answers true for.
template <class Keep>
HRESULT ComVolumes(CArchiveHost& host, Keep keep, std::vector<kvcom::VolumeData>& out) {
  // Appends to out without clearing it. keep sees the translated volume, so a filter compares with
  // the COM form of set ids, the one with FFFFFFFF for unclaimed volumes.
  std::vector<ArchiveHostVolume> volumes;
  CStatus s = host.ListVolumeSummaries(volumes);
  if (s.Failed()) return FromStatus(s);
  for (const auto& v : volumes) {
    kvcom::VolumeData d = ComVolume(v);
    if (keep(d)) out.push_back(std::move(d));
  }
  return S_OK;
}

// The sets of the host's volumes, each once, in id order.
std::vector<kvcom::SetData> Sets(CHostComState& state, const std::vector<ArchiveHostVolume>& volumes) {
  std::map<std::u16string, kvcom::SetData> sets;
  for (const auto& v : volumes) {
    const kvcom::VolumeData d = ComVolume(v);
    // The upper-case id is the key here and in the stored names, so sets differing only in case
    // are one. The set shown keeps the spelling of the first volume that belongs to it.
    const std::u16string key = W16(kv::AsciiUpper(U8(d.set)));
    if (sets.count(key)) continue;
    kvcom::SetData set;
    set.id = d.set;
    set.name = state.SetName(key);
    // A set nobody named shows its id as its name.
    if (set.name.empty()) set.name = d.set;
    sets[key] = set;
  }
  std::vector<kvcom::SetData> out;
  for (auto& [key, set] : sets) out.push_back(set);
  return out;
}

// Each volume is shown with one cartridge, whose id derives from the volume's: nothing about it
// has to be stored until it is named.
std::u16string CartridgeId(const kvcom::VolumeData& d) { return d.id + u"-01"; }

kvcom::CartridgeData Cartridge(CHostComState& state, const ArchiveHostVolume& v) {
  const kvcom::VolumeData d = ComVolume(v);
  kvcom::CartridgeData c;
  c.id = CartridgeId(d);
  c.name = state.CartridgeName(c.id);
  // A cartridge without a stored name shows its volume's medium.
  if (c.name.empty()) c.name = d.medium;
  c.identifier = v.identifier;
  return c;
}

// Events name a volume by its identifier in decimal text, while sets and cartridges are named by
// their ids.
std::u16string Decimal(ULONGLONG v) { return W16(std::to_string(v)); }

// Texts the host keeps as names: not empty, no control characters, no line or field breaks.
bool NameText(const std::u16string& name) { return Printable(name) && name.size() <= 255; }

// Each case reads its arguments in wire order and checks Done before it acts. That order matters:
// AnswerComCall refuses a call with missing or surplus bytes afterwards, and a change made before
// the check would stand although the call was refused. What a case wrote to out counts only if it
// returns S_OK.
HRESULT Answer(CArchiveHost& host, CHostComState& state, Operation op, CWireReader& in, CWireWriter& out,
               std::vector<HostComEvent>& events) {
  // The lighter sibling of FindVolume, for operations that need the summary but not the volume's
  // object in the system.
  auto volumeOf = [&](ULONGLONG identifier, ArchiveHostVolume& found) -> HRESULT {
    std::vector<ArchiveHostVolume> volumes;
    CStatus s = host.ListVolumeSummaries(volumes);
    if (s.Failed()) return FromStatus(s);
    for (const auto& v : volumes)
      if (v.identifier == identifier) {
        found = v;
        return S_OK;
      }
    return KV_E_NOT_FOUND;
  };
  switch (op) {
    case Operation::VolumeByName: {
      const std::u16string name = in.Text();
      if (!in.Done()) return E_INVALIDARG;
      std::vector<ArchiveHostVolume> volumes;
      CStatus s = host.ListVolumeSummaries(volumes);
      if (s.Failed()) return FromStatus(s);
      for (const auto& v : volumes) {
        kvcom::VolumeData d = ComVolume(v);
        // A claimed volume also answers to its bucket name in capitals: for the bucket "archive1",
        // "ARCHIVE1" matches, but "archive1" does so only if it is the volume's name too.
        // Comparison is exact, and the first match in the host's list wins.
        if (d.name != name && (Unclaimed(v) || W16(kv::AsciiUpper(v.bucket)) != name)) continue;
        out.Volume(d);
        return S_OK;
      }
      return KV_E_NOT_FOUND;
    }
    case Operation::VolumeSet:
    case Operation::VolumeSetVolumes: {
      const std::u16string set = in.Text();
      if (!in.Done()) return E_INVALIDARG;
      std::vector<kvcom::VolumeData> members;
      const HRESULT hr = ComVolumes(host, [&](const kvcom::VolumeData& d) { return SameSet(d.set, set); }, members);
      if (hr != S_OK) return hr;
      // A set exists through its volumes, so one without members is unknown. VolumeSet returns
      // this verdict alone; VolumeSetVolumes adds the count and the members.
      if (members.empty()) return KV_E_NOT_FOUND;
      if (op == Operation::VolumeSetVolumes) {
        out.U32(DWORD(members.size()));
        for (const auto& d : members) out.Volume(d);
      }
      return S_OK;
    }
    case Operation::FindEntry: {
      const ULONGLONG identifier = in.U64();
      // The path comes without a namespace, which ReadPathEntry puts in front, and is not
      // normalised here.
      const std::u16string path = in.Text();
      if (!in.Done() || path.empty()) return E_INVALIDARG;
      ArchiveHostVolume v;
      CVolume* volume = nullptr;
      HRESULT hr = FindVolume(host, identifier, v, volume);
      if (hr != S_OK) return hr;
      kvcom::EntryData entry;
      hr = ReadPathEntry(v, volume, path, entry);
      if (hr == S_OK) out.Entry(entry);
      return hr;
    }
    case Operation::Control: {
      const ULONGLONG identifier = in.U64();
      const std::u16string path = in.Text();
      const DWORD code = in.U32();
      const DWORD length = in.U32();
      const BYTE* block = in.Bytes(length);
      // The path will stand in a line of the tiers file, so control characters are refused here
      // and not merely an empty path.
      if (!in.Done() || !Printable(path)) return E_INVALIDARG;
      if (code != KV_CONTROL_FRAGMENT_PROPERTY) return E_NOTIMPL;
      ArchiveHostFragmentTier tier;
      HRESULT hr = TierFromBlock(block, length, tier);
      if (hr != S_OK) return hr;
      ArchiveHostVolume v;
      CVolume* volume = nullptr;
      hr = FindVolume(host, identifier, v, volume);
      if (hr != S_OK) return hr;
      kvcom::EntryData entry;
      // The file must be in the volume's catalogue before a tier is kept for it. The entry's
      // content is not used, so neither a deleted state nor the block's version numbers are
      // checked against it.
      hr = ReadPathEntry(v, volume, path, entry);
      if (hr != S_OK) return hr;
      tier.path = U8(path);
      CStatus s = KeepTier(host, v.id, tier);
      return s.Failed() ? FromStatus(s) : S_OK;
    }
    case Operation::Command: {
      const DWORD command = in.U32();
      const DWORD length = in.U32();
      const BYTE* block = in.Bytes(length);
      const DWORD outputLength = in.U32();
      if (!in.Done()) return E_INVALIDARG;
      std::vector<BYTE> output;
      const HRESULT hr = AnswerHostCommand(command, block, length, output, outputLength);
      if (hr == S_OK) out.Bytes(output.data(), DWORD(output.size()));
      // Blanks the bytes after out has taken them, also when the command failed. Moved before
      // out.Bytes, it would send zeros.
      std::fill(output.begin(), output.end(), BYTE(0));
      return hr;
    }
    case Operation::Identity:
      if (!in.Done()) return E_INVALIDARG;
      out.U32(host.GetSystemNumber());
      return S_OK;
    case Operation::VolumeSets:
    case Operation::FindVolumeSets: {
      // VolumeSets carries no id. Reading one for it would run past its arguments, and the call
      // would be refused.
      const std::u16string id = op == Operation::FindVolumeSets ? in.Text() : std::u16string();
      if (!in.Done()) return E_INVALIDARG;
      std::vector<ArchiveHostVolume> volumes;
      CStatus s = host.ListVolumeSummaries(volumes);
      if (s.Failed()) return FromStatus(s);
      std::vector<kvcom::SetData> sets = Sets(state, volumes);
      // An unknown id leaves an empty list, answered as a count of 0 with S_OK, whereas VolumeSet
      // answers KV_E_NOT_FOUND for the same id.
      if (op == Operation::FindVolumeSets)
        sets.erase(std::remove_if(sets.begin(), sets.end(), [&](const auto& set) { return !SameSet(set.id, id); }),
                   sets.end());
      out.U32(DWORD(sets.size()));
      for (const auto& set : sets) out.Set(set);
      return S_OK;
    }
    case Operation::Devices: {
      if (!in.Done()) return E_INVALIDARG;
      std::vector<ArchiveHostEndpoint> endpoints;
      CStatus s = host.ListEndpoints(endpoints);
      if (s.Failed()) return FromStatus(s);
      out.U32(DWORD(endpoints.size()));
      for (const auto& e : endpoints) out.Device({W16(e.serial), W16(e.typeName), DWORD(KV_TYPE_OBJECT_STORAGE)});
      return S_OK;
    }
    case Operation::FindVolumes: {
      const std::u16string id = in.Text();
      if (!in.Done()) return E_INVALIDARG;
      std::vector<kvcom::VolumeData> found;
      const HRESULT hr = ComVolumes(host, [&](const kvcom::VolumeData& d) { return SameSet(d.id, id); }, found);
      if (hr != S_OK) return hr;
      // As with FindVolumeSets, finding nothing is a count of 0 and not an error.
      out.U32(DWORD(found.size()));
      for (const auto& d : found) out.Volume(d);
      return S_OK;
    }
    case Operation::Volume:
    case Operation::VolumeState:
    case Operation::Cartridges: {
      const ULONGLONG identifier = in.U64();
      if (!in.Done()) return E_INVALIDARG;
      ArchiveHostVolume v;
      HRESULT hr = volumeOf(identifier, v);
      if (hr != S_OK) return hr;
      if (op == Operation::Volume) {
        out.Volume(ComVolume(v));
      } else if (op == Operation::Cartridges) {
        out.U32(1).Cartridge(Cartridge(state, v));
      } else {
        // The state is eight bytes: busy, enabled, four bytes of type, then two bytes that both
        // follow catalogue.local. Busy comes from CHostComState, the catalogue part from the host.
        ArchiveHostCatalogueState catalogue;
        CStatus s = host.CatalogueState(identifier, catalogue);
        if (s.Failed()) return FromStatus(s);
        // Every volume the host serves is enabled: it disables none.
        out.U8(state.IsBusy(identifier) ? 1 : 0).U8(1).U32(DWORD(KV_TYPE_OBJECT_STORAGE));
        out.U8(catalogue.local ? 1 : 0).U8(catalogue.local ? 1 : 0);
      }
      return S_OK;
    }
    case Operation::NamedProperty: {
      const ULONGLONG identifier = in.U64();
      const std::u16string name = in.Text();
      if (!in.Done()) return E_INVALIDARG;
      ArchiveHostVolume v;
      HRESULT hr = volumeOf(identifier, v);
      if (hr != S_OK) return hr;
      // The answer starts with a byte for the kind of value: 0 for none, 1 for a 32-bit number, 2
      // for a 64-bit one. Names match in any case.
      const CString n(name.c_str());
      if (n.CompareNoCase(u"WriteStrategy") == 0) {
        out.U8(1).U32(v.writeStrategy);
        return S_OK;
      }
      // The host anchors no volume and imports none: the names stand as recorded, and there is
      // no import to resume.
      if (n.CompareNoCase(u"AnchorPoint") == 0 || n.CompareNoCase(u"ImportMetadataRestartRecord") == 0) {
        out.U8(0);
        return S_OK;
      }
      const bool last = n.CompareNoCase(u"LastBlockInCatalogue") == 0;
      // Unknown names are turned away before the catalogue is asked, so they get this code even
      // when the catalogue's state cannot be read.
      if (!last && n.CompareNoCase(u"FirstBlockInCatalogue") != 0) return DISP_E_UNKNOWNNAME;
      ArchiveHostCatalogueState catalogue;
      CStatus s = host.CatalogueState(identifier, catalogue);
      if (s.Failed()) return FromStatus(s);
      // A catalogue with first 5 and next 58 answers 5 for the first block and 58 for the last. An
      // empty one answers 1 for the first and no value for the last.
      if (last) {
        if (catalogue.any)
          out.U8(2).U64(catalogue.next);
        else
          out.U8(0);
      } else {
        // A volume's first block is 1 until its catalogue holds a record.
        out.U8(2).U64(catalogue.any ? catalogue.first : 1);
      }
      return S_OK;
    }
    case Operation::FindFile: {
      // Unlike FindEntry, the path is a whole one with its namespace, such as "0/x", and may come
      // with backslashes.
      const std::u16string path = Normal(in.Text().c_str());
      const DWORD fragment = in.U32();
      if (!in.Done() || !Printable(path)) return E_INVALIDARG;
      std::vector<ArchiveHostVolume> volumes;
      CStatus s = host.ListVolumeSummaries(volumes);
      if (s.Failed()) return FromStatus(s);
      for (const auto& v : volumes) {
        ArchiveHostVolume found;
        CVolume* volume = nullptr;
        // A volume that cannot be looked up or read is passed over, so one closed catalogue does
        // not hide a file on another volume. If none could be read, the answer is KV_E_NO_ENTRY as
        // well.
        if (FindVolume(host, v.identifier, found, volume) != S_OK) continue;
        kvcom::EntryData entry;
        if (ReadEntry(volume, path, entry) != S_OK) continue;
        // The first volume holding the path answers, whether or not the entry is marked deleted.
        // The fragment is handed back as it was asked for, unchecked.
        out.File({v.identifier, path, fragment});
        return S_OK;
      }
      return KV_E_NO_ENTRY;
    }
    case Operation::FileState: {
      const ULONGLONG identifier = in.U64();
      const std::u16string path = Normal(in.Text().c_str());
      // The initialisers run from left to right, so the three numbers are taken in wire order. The
      // fragment has to be read even though it plays no part in the answer.
      const DWORD fragment = in.U32(), generation = in.U32(), version = in.U32();
      (void)fragment;
      if (!in.Done() || !Printable(path)) return E_INVALIDARG;
      ArchiveHostVolume v;
      CVolume* volume = nullptr;
      HRESULT hr = FindVolume(host, identifier, v, volume);
      if (hr != S_OK) return hr;
      kvcom::EntryData entry;
      hr = ReadEntry(volume, path, entry);
      if (hr != S_OK) return hr;
      // Generation 0 asks about the file, not one of its versions.
      if (generation != 0) {
        // Each generation is listed with its latest version, and a version up to that one counts
        // as present. With 2:9 and 3:2, generation 2 version 7 passes; generation 3 version 3 and
        // any version of generation 1 give KV_E_NO_ENTRY.
        auto it = std::find_if(entry.versions.begin(), entry.versions.end(),
                               [&](const auto& p) { return p.first == generation; });
        if (it == entry.versions.end() || it->second < version) return KV_E_NO_ENTRY;
      }
      // What the catalogue holds was written whole before it was recorded.
      out.U8(1).U8(0);
      return S_OK;
    }
    case Operation::SetName: {
      const DWORD kind = in.U32();
      const std::u16string id = in.Text();
      const std::u16string name = in.Text();
      if (!in.Done()) return E_INVALIDARG;
      if (!NameText(name)) return E_INVALIDARG;
      std::vector<ArchiveHostVolume> volumes;
      CStatus s = host.ListVolumeSummaries(volumes);
      if (s.Failed()) return FromStatus(s);
      // The number comes from the wire and may match none of the kinds; it then falls out of the
      // switch to E_INVALIDARG.
      switch (kvcom::ObjectKind(kind)) {
        case kvcom::ObjectKind::VolumeSet: {
          // Names are accepted for sets that have a volume now, not for ids that merely look
          // right.
          const std::vector<kvcom::SetData> sets = Sets(state, volumes);
          auto it = std::find_if(sets.begin(), sets.end(), [&](const auto& set) { return SameSet(set.id, id); });
          if (it == sets.end()) return KV_E_NOT_FOUND;
          const std::u16string key = W16(kv::AsciiUpper(U8(it->id)));
          // Giving an object the name it already shows succeeds without a write and without an
          // event. This holds for a default name too, which is then not stored.
          if (it->name == name) return S_OK;
          s = state.NameSet(key, name);
          if (s.Failed()) return FromStatus(s);
          // Events are added once the change has succeeded, so listeners hear nothing of a rename
          // that failed. The set is named by its upper-case key.
          events.push_back({kvcom::EventKind::VolumeSet, key, KV_DISPID_CHANGED});
          return S_OK;
        }
        case kvcom::ObjectKind::Volume: {
          for (const auto& v : volumes) {
            const kvcom::VolumeData d = ComVolume(v);
            if (!SameSet(d.id, id)) continue;
            if (d.name == name) return S_OK;
            // The host is given its own name for the volume, v.name. For an unclaimed volume
            // d.name is the id and would not identify it there.
            s = host.RenameVolume(v.name, U8(name));
            // The two codes with a COM meaning of their own are picked out before the general
            // conversion, which would otherwise turn them into plain status values.
            if (s.GetErrorCode() == kvhostcode::VolumeExists) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
            if (s.GetErrorCode() == kvhostcode::InvalidParameter) return E_INVALIDARG;
            if (s.Failed()) return FromStatus(s);
            events.push_back({kvcom::EventKind::Volume, Decimal(v.identifier), KV_DISPID_CHANGED});
            return S_OK;
          }
          return KV_E_NOT_FOUND;
        }
        case kvcom::ObjectKind::Cartridge: {
          for (const auto& v : volumes) {
            const kvcom::CartridgeData c = Cartridge(state, v);
            // Compared exactly, because the stored names are looked up by this same spelling.
            if (c.id != id) continue;
            if (c.name == name) return S_OK;
            s = state.NameCartridge(c.id, name);
            if (s.Failed()) return FromStatus(s);
            events.push_back({kvcom::EventKind::Cartridge, c.id, KV_DISPID_CHANGED});
            return S_OK;
          }
          return KV_E_NOT_FOUND;
        }
      }
      return E_INVALIDARG;
    }
    case Operation::SetBusy: {
      const ULONGLONG identifier = in.U64();
      const BYTE busy = in.U8();
      if (!in.Done() || busy > 1) return E_INVALIDARG;
      ArchiveHostVolume v;
      const HRESULT hr = volumeOf(identifier, v);
      if (hr != S_OK) return hr;
      // Setting the present value again raises no event. The flag is held in memory and is not
      // part of the names file, so it is clear in a newly made CHostComState.
      if (state.IsBusy(identifier) == (busy != 0)) return S_OK;
      state.SetBusy(identifier, busy != 0);
      events.push_back({kvcom::EventKind::Volume, Decimal(identifier), KV_DISPID_CHANGED});
      return S_OK;
    }
    case Operation::RescanMedia: {
      const std::u16string serial = in.Text();
      if (!in.Done()) return E_INVALIDARG;
      std::vector<ArchiveHostRecognition> results;
      CStatus s = host.Rescan(U8(serial), results);
      // The serial is the argument given to Rescan, so an invalid parameter is answered as a
      // device that was not found.
      if (s.GetErrorCode() == kvhostcode::InvalidParameter) return KV_E_NOT_FOUND;
      if (s.Failed()) return FromStatus(s);
      // Gathers each set once, whatever its number of volumes. Two recognised volumes of one set
      // cause two events: one for the system, one for the set.
      std::set<std::u16string> sets;
      for (const auto& r : results) {
        if (!r.recognised) continue;
        ArchiveHostVolume v;
        // A volume that can no longer be fetched is left out; the rescan as a whole still
        // succeeds.
        if (host.GetVolume(r.volume, v).Failed()) continue;
        sets.insert(W16(kv::AsciiUpper(U8(ComVolume(v).set))));
      }
      // The system tells that its sets changed; each set that gained volumes tells it too.
      if (!sets.empty()) events.push_back({kvcom::EventKind::System, u"", KV_DISPID_VOLUME_SETS});
      for (const auto& key : sets) events.push_back({kvcom::EventKind::VolumeSet, key, KV_DISPID_CHANGED});
      return S_OK;
    }
    case Operation::CartridgeCommand: {
      const std::u16string id = in.Text();
      const DWORD command = in.U32();
      const DWORD length = in.U32();
      const BYTE* block = in.Bytes(length);
      const DWORD outputLength = in.U32();
      if (!in.Done()) return E_INVALIDARG;
      std::vector<ArchiveHostVolume> volumes;
      CStatus s = host.ListVolumeSummaries(volumes);
      if (s.Failed()) return FromStatus(s);
      auto v = std::find_if(volumes.begin(), volumes.end(),
                            [&](const auto& candidate) { return CartridgeId(ComVolume(candidate)) == id; });
      if (v == volumes.end()) return KV_E_NOT_FOUND;
      if (command != KV_COMMAND_CATALOGUE_STATE) return E_NOTIMPL;
      // The length is tested first, and the later reads depend on it: they reach up to byte 16.
      // The identifier in the block must be that of the volume the cartridge id led to.
      if (length != 16 || outputLength != 12 || kv::GetU64(block) != v->identifier || kv::GetU32(block + 8) != 11 ||
          kv::GetU32(block + 12) != 1024)
        return E_INVALIDARG;
      ArchiveHostCatalogueState catalogue;
      s = host.CatalogueState(v->identifier, catalogue);
      if (s.Failed()) return FromStatus(s);
      // An empty catalogue expects block 1 next.
      const ULONGLONG expected = catalogue.any ? catalogue.next : 1;
      BYTE reply[12] = {};
      // The reply stays zero unless the store is ahead. With next 40 and storeNext 52 the status
      // is written at byte 4; with storeNext 40 nothing is. A storeNext of 0 gives no basis for
      // comparison and reports nothing.
      if (catalogue.storeNext != 0 && expected < catalogue.storeNext) kv::PutU32(reply + 4, KV_STATUS_CATALOGUE_BEHIND);
      out.Bytes(reply, sizeof reply);
      return S_OK;
    }
    case Operation::Advise:
    case Operation::Unadvise:
      // Subscriptions are not answered here, but the arguments are still read, so that a
      // well-formed call gets E_NOTIMPL and a malformed one is refused.
      in.U32();
      if (op == Operation::Advise) in.Text();
      return in.Done() ? E_NOTIMPL : E_INVALIDARG;
  }
  return E_INVALIDARG;
}

}  // namespace

// Failure has two levels. A result other than 0 means the call was refused and result is empty.
// With 0, result starts with four bytes of HRESULT, followed by the operation's data if that is
// S_OK; CHostChannel takes the two apart again.
LONG AnswerComCall(CArchiveHost& host, CHostComState& state, DWORD code, const BYTE* input, DWORD length,
                   std::vector<BYTE>& result, std::vector<HostComEvent>* events) {
  result.clear();
  CWireReader in(input, length);
  const DWORD op = in.U32();
  // The range is checked on the plain number, before it is cast to Operation and used in the
  // switch.
  if (!in.Good() || op < DWORD(Operation::VolumeByName) || op > kvcom::kLastOperation) return kInvalidParameter;
  // A control changes what the host keeps, and a command may hand out a secret: they come only
  // under the code that asks for an administrator, and the reads only under the other.
  const bool administrators = kvcom::IsControl(Operation(op));
  if (administrators != (code == kvcom::KV_COM_CONTROL)) return kInvalidParameter;
  // The answer is built apart from the reply, so data written before a failure can be dropped.
  CWireWriter out;
  std::vector<HostComEvent> caused;
  HRESULT hr;
  try {
    hr = Answer(host, state, Operation(op), in, out, caused);
  } catch (...) {
    // No exception leaves this function from an operation: the caller gets E_UNEXPECTED in the
    // reply, provided the arguments had been read in full.
    hr = E_UNEXPECTED;
  }
  // Every operation reads all its arguments before it answers: bytes left over, or missing, make
  // a call that was not one.
  if (!in.Done()) return kInvalidParameter;
  // Events are appended to what the caller already holds. Without a list they are dropped.
  if (events) events->insert(events->end(), caused.begin(), caused.end());
  CWireWriter reply;
  reply.U32(DWORD(hr));
  if (hr == S_OK) reply.Data().insert(reply.Data().end(), out.Data().begin(), out.Data().end());
  result.swap(reply.Data());
  return 0;
}

// Forgets a volume by its identifier and reports which objects changed. Results are status values
// and not HRESULTs: 0xC0000225 for an unknown volume, 0xC0000001 for a failure without a code.
LONG ForgetHostVolume(CArchiveHost& host, ULONGLONG identifier, std::vector<HostComEvent>& events) {
  std::vector<ArchiveHostVolume> volumes;
  CStatus s = host.ListVolumeSummaries(volumes);
  auto gone = std::find_if(volumes.begin(), volumes.end(), [&](const auto& v) { return v.identifier == identifier; });
  if (s.Succeeded() && gone == volumes.end()) return LONG(0xC0000225u);
  // If listing failed, s is carried on to the error branch below, and gone is not dereferenced.
  if (s.Succeeded()) s = host.ForgetVolume(gone->name);
  if (s.Failed()) {
    if (s.GetErrorCode() == kvhostcode::NoSuchVolume) return LONG(0xC0000225u);
    return s.GetErrorCode() ? LONG(s.GetErrorCode()) : LONG(0xC0000001u);
  }
  // gone points into the list taken before the volume was forgotten, so its set can still be read
  // now.
  const std::u16string set = ComVolume(*gone).set;
  // That list still contains the forgotten volume, hence the test on the identifier. Forgetting
  // one of two volumes of a set raises the set's event alone; forgetting the last raises the
  // system's event first, then the set's.
  const bool setGone = std::none_of(volumes.begin(), volumes.end(), [&](const ArchiveHostVolume& v) {
    return v.identifier != identifier && SameSet(ComVolume(v).set, set);
  });
  if (setGone) events.push_back({kvcom::EventKind::System, u"", KV_DISPID_VOLUME_SETS});
  events.push_back({kvcom::EventKind::VolumeSet, W16(kv::AsciiUpper(U8(set))), KV_DISPID_CHANGED});
  return 0;
}

// ---- what the host keeps for the objects ----

namespace {
constexpr const char* kNamesFile = "/com-names";
}

// Loads the stored names. The busy flags and mirror counts are not in the file and start empty.
CHostComState::CHostComState(const std::string& dataDirectory) : m_file(dataDirectory + kNamesFile) {
  std::string text;
  CStatus s = hostfiles::ReadFile(m_file, text);
  if (s.Failed()) {
    // No file: nothing was named.
    s.Discard();
    return;
  }
  // One line per name: "S" or "C", TAB, the id, TAB, the name. A line that is none is skipped:
  // the name it held falls back to its default.
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // a must be 1, so the tag is a single character and the id begins at 2. In a line of S, tab,
    // "FFFFFFFF-0000ABCD", tab, "Vault", b is 19, the id takes b - 2 = 17 characters, and the name
    // is the rest.
    const std::size_t a = line.find('\t'), b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos || a != 1) continue;
    const std::u16string id = W16(line.substr(2, b - 2)), name = W16(line.substr(b + 1));
    // The rule for new names is applied to the file as well, so an empty or overlong name does not
    // get in by that way.
    if (!NameText(name)) continue;
    // Where an id occurs twice, the later line wins. Lines with another tag are ignored.
    if (line[0] == 'S') m_sets[id] = name;
    if (line[0] == 'C') m_cartridges[id] = name;
  }
}

// Expects the upper-case key that NameSet was given. An empty result means "not named" and is
// unambiguous, since empty names are refused; Sets then shows the id. A copy is returned, so the
// caller needs no lock.
std::u16string CHostComState::SetName(const std::u16string& id) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_sets.find(id);
  return it == m_sets.end() ? std::u16string() : it->second;
}

std::u16string CHostComState::CartridgeName(const std::u16string& id) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_cartridges.find(id);
  return it == m_cartridges.end() ? std::u16string() : it->second;
}

// Takes the id in upper case and a name that has passed NameText; neither is checked here. The
// lock is held through Save, so the file matches the maps as this change left them.
CStatus CHostComState::NameSet(const std::u16string& id, const std::u16string& name) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_sets[id] = name;
  return Save();
}

CStatus CHostComState::NameCartridge(const std::u16string& id, const std::u16string& name) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_cartridges[id] = name;
  return Save();
}

// Expects the caller to hold m_lock: it reads both maps, and taking the non-recursive mutex again
// would hang. Sets and cartridges share the file, so both are written each time.
CStatus CHostComState::Save() {
  std::string text;
  for (const auto& [id, name] : m_sets) text += "S\t" + U8(id) + "\t" + U8(name) + "\n";
  for (const auto& [id, name] : m_cartridges) text += "C\t" + U8(id) + "\t" + U8(name) + "\n";
  return hostfiles::WriteAtomically(m_file, text);
}

// Uses find so that asking about a volume adds no element. SetBusy keeps elements set to false, so
// the value counts and not mere presence.
bool CHostComState::IsBusy(ULONGLONG identifier) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_busy.find(identifier);
  return it != m_busy.end() && it->second;
}

void CHostComState::SetBusy(ULONGLONG identifier, bool busy) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_busy[identifier] = busy;
}

// Counts the mirrors of a volume. The first Attach creates the count at 0 and raises it to 1; each
// needs its own Detach.
void CHostComState::Attach(ULONGLONG identifier) {
  std::lock_guard<std::mutex> lock(m_lock);
  ++m_mirrors[identifier];
}

void CHostComState::Detach(ULONGLONG identifier) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_mirrors.find(identifier);
  // The last Detach removes the element, and one without a matching Attach does nothing, so the
  // unsigned count cannot fall below 0. After two Attach and one Detach, Mirrors answers 1.
  if (it != m_mirrors.end() && --it->second == 0) m_mirrors.erase(it);
}

unsigned CHostComState::Mirrors(ULONGLONG identifier) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_mirrors.find(identifier);
  return it == m_mirrors.end() ? 0 : it->second;
}

// Takes the host's name for the volume and resolves it to the id the tiers file goes by. A volume
// without a file gives success and an empty list; if the name is unknown, tiers is left as it was.
CStatus ListFragmentTiers(CArchiveHost& host, const std::string& volume, std::vector<ArchiveHostFragmentTier>& tiers) {
  ArchiveHostVolume v;
  CStatus s = host.GetVolume(volume, v);
  if (s.Failed()) return s;
  return LoadTiers(host, v.id, tiers);
}
