#include "HostPermissions.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "Win/Security.h"

namespace hostpermissions {
namespace {

// Rights of a file: the generic sets an entry is written with, and the single rights (or the
// generic bits) any of which an entry read back needs for the bit.
constexpr DWORD kFileGenericRead = 0x00120089, kFileGenericWrite = 0x00120116, kFileGenericExecute = 0x001200A0;
constexpr DWORD kGenericAll = 0x10000000;
constexpr DWORD kReads = 0x00000001 | 0x80000000 | kGenericAll;     // FILE_READ_DATA, GENERIC_READ
constexpr DWORD kWrites = 0x00000002 | 0x40000000 | kGenericAll;    // FILE_WRITE_DATA, GENERIC_WRITE
constexpr DWORD kExecutes = 0x00000020 | 0x20000000 | kGenericAll;  // FILE_EXECUTE, GENERIC_EXECUTE

void Put16(std::vector<BYTE>& out, std::size_t at, unsigned v) {
  out[at] = BYTE(v);
  out[at + 1] = BYTE(v >> 8);
}
void Put32(std::vector<BYTE>& out, std::size_t at, DWORD v) {
  for (int i = 0; i < 4; ++i) out[at + i] = BYTE(v >> (8 * i));
}
unsigned Get16(std::span<const BYTE> in, std::size_t at) { return in[at] | unsigned(in[at + 1]) << 8; }
DWORD Get32(std::span<const BYTE> in, std::size_t at) {
  return DWORD(in[at]) | DWORD(in[at + 1]) << 8 | DWORD(in[at + 2]) << 16 | DWORD(in[at + 3]) << 24;
}

// S-1-<authority>-<sub>...: revision, count, the authority big-endian, the parts little-endian.
std::vector<BYTE> Sid(BYTE authority, std::initializer_list<DWORD> parts) {
  std::vector<BYTE> sid(8 + 4 * parts.size());
  sid[0] = 1;
  sid[1] = BYTE(parts.size());
  sid[7] = authority;
  std::size_t at = 8;
  for (DWORD p : parts) Put32(sid, at, p), at += 4;
  return sid;
}

DWORD Rights(unsigned bits) {
  return (bits & 4 ? kFileGenericRead : 0) | (bits & 2 ? kFileGenericWrite : 0) | (bits & 1 ? kFileGenericExecute : 0);
}

// The SID at an offset of a descriptor that was found valid: its bytes.
std::span<const BYTE> SidAt(std::span<const BYTE> d, std::size_t at) {
  if (at == 0 || at + 8 > d.size()) return {};
  const std::size_t size = 8 + 4 * std::size_t(d[at + 1]);
  return at + size <= d.size() ? d.subspan(at, size) : std::span<const BYTE>();
}

bool Same(std::span<const BYTE> a, std::span<const BYTE> b) {
  return !a.empty() && a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// S-1-5-88-3-<mode>: the NT authority's sub-authorities 88 and 3, then the mode.
constexpr DWORD kModeSid[2] = {88, 3};

// The mode a SID of that kind carries; -1 when it is another SID.
int ModeOfSid(std::span<const BYTE> sid) {
  if (sid.size() != 20 || sid[1] != 3 || sid[7] != 5 || sid[2] || sid[3] || sid[4] || sid[5] || sid[6] ||
      Get32(sid, 8) != kModeSid[0] || Get32(sid, 12) != kModeSid[1])
    return -1;
  return int(Get32(sid, 16) & 07777);
}

}  // namespace

std::vector<BYTE> DescriptorOfMode(mode_t mode, uid_t owner, gid_t group) {
  const int bits = RecordedBits(mode);
  const std::vector<BYTE> user = Sid(22, {1, DWORD(owner)}), team = Sid(22, {2, DWORD(group)}), everyone = Sid(1, {0}),
                          whole = Sid(5, {kModeSid[0], kModeSid[1], DWORD(bits)});
  const std::vector<BYTE>* sids[4] = {&user, &team, &everyone, &whole};
  const int entries = bits & 07000 ? 4 : 3;
  std::size_t aclSize = 8;
  for (int i = 0; i < entries; ++i) aclSize += 8 + sids[i]->size();
  // Header, owner, group, DACL: the order a self-relative descriptor is written in.
  const std::size_t ownerAt = 20, groupAt = ownerAt + user.size(), daclAt = groupAt + team.size();
  std::vector<BYTE> out(daclAt + aclSize);
  out[0] = 1;                                // revision
  Put16(out, 2, SE_SELF_RELATIVE | SE_DACL_PRESENT);
  Put32(out, 4, DWORD(ownerAt));
  Put32(out, 8, DWORD(groupAt));
  Put32(out, 16, DWORD(daclAt));
  std::memcpy(&out[ownerAt], user.data(), user.size());
  std::memcpy(&out[groupAt], team.data(), team.size());
  out[daclAt] = ACL_REVISION;
  Put16(out, daclAt + 2, unsigned(aclSize));
  Put16(out, daclAt + 4, unsigned(entries));
  std::size_t at = daclAt + 8;
  for (int i = 0; i < entries; ++i) {
    const std::vector<BYTE>& sid = *sids[i];
    out[at] = ACCESS_ALLOWED_ACE_TYPE;
    Put16(out, at + 2, unsigned(8 + sid.size()));
    Put32(out, at + 4, i < 3 ? Rights((mode >> (6 - 3 * i)) & 7) : 0);
    std::memcpy(&out[at + 8], sid.data(), sid.size());
    at += 8 + sid.size();
  }
  return out;
}

int ModeOfDescriptor(std::span<const BYTE> d, bool* exact) {
  if (exact) *exact = false;
  if (d.size() < 20 || !kv::IsValidSecurityDescriptor(d)) return -1;
  const unsigned control = Get16(d, 2);
  const std::size_t daclAt = Get32(d, 16);
  if (!(control & SE_DACL_PRESENT) || daclAt == 0 || daclAt + 8 > d.size()) return -1;
  const std::vector<BYTE> everyone = Sid(1, {0});
  const std::span<const BYTE> classes[3] = {SidAt(d, Get32(d, 4)), SidAt(d, Get32(d, 8)), everyone};
  const unsigned count = Get16(d, daclAt + 4);
  int mode = 0, special = 0;
  unsigned seen = 0;  // one bit per class an entry was found for
  // An entry for each class with its rights as DescriptorOfMode writes them, and nothing else.
  bool plain = true;
  std::size_t at = daclAt + 8;
  for (unsigned i = 0; i < count && at + 8 <= d.size(); ++i) {
    const BYTE type = d[at], flags = d[at + 1];
    const std::size_t size = Get16(d, at + 2);
    const DWORD mask = Get32(d, at + 4);
    const std::span<const BYTE> sid = SidAt(d, at + 8);
    bool matched = false;
    // The mode's entry grants nothing: it only carries the folder's sticky and set-group-ID bits.
    if (const int whole = ModeOfSid(sid); type == ACCESS_ALLOWED_ACE_TYPE && whole >= 0) {
      special = whole & 03000;
      if (mask != 0 || (whole & 04000)) plain = false;
      matched = true;
    } else if (type == ACCESS_ALLOWED_ACE_TYPE && !(flags & INHERIT_ONLY_ACE)) {
      for (int c = 0; c < 3; ++c) {
        if (!Same(sid, classes[c])) continue;
        const int bits = (mask & kReads ? 4 : 0) | (mask & kWrites ? 2 : 0) | (mask & kExecutes ? 1 : 0);
        mode |= bits << (6 - 3 * c);
        if ((seen & (1u << c)) || mask != Rights(unsigned(bits))) plain = false;
        seen |= 1u << c;
        matched = true;
      }
    }
    if (!matched || flags != 0) plain = false;
    if (size < 8) break;
    at += size;
  }
  if (seen == 0) return -1;
  if (seen != 7) plain = false;
  // Everyone takes in the owner and the group: an entry of Everyone made elsewhere gives them its
  // rights too. The classes of a descriptor made from bits stand apart, as the bits did.
  if (!plain) mode |= (mode & 7) << 6 | (mode & 7) << 3;
  if (exact) *exact = plain;
  return mode | special;
}

mode_t Umask() {
  // Read where the kernel shows it: setting the umask to learn it would change it for a moment
  // for every thread of the process.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    unsigned mask = 0;
    if (std::sscanf(line.c_str(), "Umask: %o", &mask) == 1) return mode_t(mask & 0777);
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

mode_t DefaultFileMode() { return 0666 & ~Umask(); }

}  // namespace hostpermissions
