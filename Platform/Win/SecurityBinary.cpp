// The self-relative binary form of security descriptors, SIDs, ACLs, ACEs and resource
// attributes, read and written field by field in little-endian order (the SID authority is the
// one big-endian field). Reading checks every offset and length against the end of the buffer
// it was given before touching a byte.
#include <algorithm>

#include "Win/Coding.h"
#include "Win/ErrorCodes.h"
#include "Win/SecurityModel.h"

namespace kv::secdesc {

bool IsObjectAce(BYTE type) {
  return (type >= ACCESS_ALLOWED_OBJECT_ACE_TYPE && type <= SYSTEM_ALARM_OBJECT_ACE_TYPE) ||
         type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE ||
         type == SYSTEM_AUDIT_CALLBACK_OBJECT_ACE_TYPE || type == SYSTEM_ALARM_CALLBACK_OBJECT_ACE_TYPE;
}

namespace {

constexpr std::size_t kHeaderSize = 20;
constexpr std::size_t kAclHeaderSize = 8;
constexpr std::size_t kAceHeaderSize = 4;
constexpr std::size_t kClaimHeaderSize = 16;

// A window [begin, end) of the buffer; every read goes through it.
struct Window {
  std::span<const BYTE> bytes;
  std::size_t begin = 0;
  std::size_t end = 0;

  bool Has(std::size_t offset, std::size_t count) const {
    return offset >= begin && offset <= end && count <= end - offset;
  }
  const BYTE* At(std::size_t offset) const { return bytes.data() + offset; }
};

// Reads the SID at `offset`; `truncated` when it runs past the window, `malformed` when its
// revision or count is wrong.
DWORD ReadSidIn(const Window& w, std::size_t offset, Sid& out, std::size_t& size, DWORD truncated,
                DWORD malformed) {
  if (!w.Has(offset, 8)) return truncated;
  const BYTE* p = w.At(offset);
  if (p[0] != SID_REVISION || p[1] > SID_MAX_SUB_AUTHORITIES) return malformed;
  size = 8 + 4 * std::size_t(p[1]);
  if (!w.Has(offset, size)) return truncated;
  out.authority = 0;
  for (int i = 0; i < 6; ++i) out.authority = (out.authority << 8) | p[2 + i];
  out.subAuthorities.resize(p[1]);
  for (std::size_t i = 0; i < p[1]; ++i) out.subAuthorities[i] = GetU32(p + 8 + 4 * i);
  return 0;
}

// A zero-terminated UTF-16 string at `offset` of the window; false when it has no terminator
// inside it.
bool ReadString(const Window& w, std::size_t offset, std::u16string& out) {
  out.clear();
  for (std::size_t at = offset; w.Has(at, 2); at += 2) {
    const char16_t c = char16_t(GetU16(w.At(at)));
    if (c == 0) return true;
    out.push_back(c);
  }
  return false;
}

// CLAIM_SECURITY_ATTRIBUTE_RELATIVE_V1: every offset is relative to the structure's start and
// must stay inside the ACE that carries it.
DWORD ReadClaim(std::span<const BYTE> bytes, std::size_t start, std::size_t end, Claim& out) {
  const Window w{bytes, start, end};
  if (!w.Has(start, kClaimHeaderSize)) return ERROR_INVALID_ACL;
  const BYTE* p = w.At(start);
  const std::size_t nameOffset = GetU32(p);
  out.valueType = GetU16(p + 4);
  out.flags = GetU32(p + 8);
  const std::size_t count = GetU32(p + 12);
  if (count > (end - start - kClaimHeaderSize) / 4) return ERROR_INVALID_ACL;
  if (!ReadString(w, start + nameOffset, out.name) || out.name.empty()) return ERROR_INVALID_ACL;
  out.values.assign(count, ClaimValue{});
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = start + std::size_t(GetU32(p + kClaimHeaderSize + 4 * i));
    ClaimValue& v = out.values[i];
    switch (out.valueType) {
      case CLAIM_SECURITY_ATTRIBUTE_TYPE_INT64:
      case CLAIM_SECURITY_ATTRIBUTE_TYPE_UINT64:
      case CLAIM_SECURITY_ATTRIBUTE_TYPE_BOOLEAN:
        if (!w.Has(at, 8)) return ERROR_INVALID_ACL;
        v.number = GetU64(w.At(at));
        if (out.valueType == CLAIM_SECURITY_ATTRIBUTE_TYPE_BOOLEAN && v.number > 1) return ERROR_INVALID_ACL;
        break;
      case CLAIM_SECURITY_ATTRIBUTE_TYPE_STRING:
        if (!ReadString(w, at, v.text)) return ERROR_INVALID_ACL;
        break;
      case CLAIM_SECURITY_ATTRIBUTE_TYPE_SID:
      case CLAIM_SECURITY_ATTRIBUTE_TYPE_OCTET_STRING: {
        if (!w.Has(at, 4)) return ERROR_INVALID_ACL;
        const std::size_t length = GetU32(w.At(at));
        if (!w.Has(at + 4, length)) return ERROR_INVALID_ACL;
        v.bytes.assign(w.At(at + 4), w.At(at + 4) + length);
        Sid sid;
        if (out.valueType == CLAIM_SECURITY_ATTRIBUTE_TYPE_SID && ReadSid(v.bytes, sid) != 0)
          return ERROR_INVALID_ACL;
        break;
      }
      default:
        return ERROR_INVALID_ACL;
    }
  }
  return 0;
}

// The ACE at `offset`, which the caller has checked to hold its header; `size` is its AceSize.
DWORD ReadAce(std::span<const BYTE> bytes, std::size_t offset, std::size_t size, Ace& out) {
  const Window w{bytes, offset, offset + size};
  const BYTE* p = w.At(offset);
  out.type = p[0];
  out.flags = p[1];
  std::size_t at = offset + kAceHeaderSize;
  // A compound ACE and types newer than these have a layout of their own; they are kept by type
  // only (which is enough to reject converting them) and their bodies are not read.
  if (out.type == ACCESS_ALLOWED_COMPOUND_ACE_TYPE || out.type > SYSTEM_SCOPED_POLICY_ID_ACE_TYPE) return 0;
  if (!w.Has(at, 4)) return ERROR_INVALID_ACL;
  out.mask = GetU32(w.At(at));
  at += 4;
  if (IsObjectAce(out.type)) {
    if (!w.Has(at, 4)) return ERROR_INVALID_ACL;
    out.objectFlags = GetU32(w.At(at));
    at += 4;
    for (auto [bit, guid] : {std::pair{ACE_OBJECT_TYPE_PRESENT, &out.objectType},
                             std::pair{ACE_INHERITED_OBJECT_TYPE_PRESENT, &out.inheritedObjectType}}) {
      if (!(out.objectFlags & bit)) continue;
      if (!w.Has(at, 16)) return ERROR_INVALID_ACL;
      std::copy_n(w.At(at), 16, guid->begin());
      at += 16;
    }
  }
  std::size_t sidSize = 0;
  if (const DWORD e = ReadSidIn(w, at, out.sid, sidSize, ERROR_INVALID_ACL, ERROR_INVALID_ACL)) return e;
  at += sidSize;
  if (out.type == SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE) {
    out.claim.emplace();
    return ReadClaim(bytes, at, offset + size, *out.claim);
  }
  // Anything after the SID (a callback ACE's condition, padding) is not part of the model.
  return 0;
}

DWORD ReadAcl(std::span<const BYTE> bytes, std::size_t offset, Acl& out, std::size_t& end) {
  const Window whole{bytes, kHeaderSize, bytes.size()};
  if (!whole.Has(offset, kAclHeaderSize)) return ERROR_INVALID_SECURITY_DESCR;
  const BYTE* p = whole.At(offset);
  const std::size_t aclSize = GetU16(p + 2);
  const std::size_t count = GetU16(p + 4);
  if (p[0] < ACL_REVISION || p[0] > ACL_REVISION_DS || aclSize < kAclHeaderSize) return ERROR_INVALID_ACL;
  if (!whole.Has(offset, aclSize)) return ERROR_INVALID_SECURITY_DESCR;
  // Every ACE takes at least its header, so the ACL's size bounds the count it may claim. Checked
  // before the ACEs are allocated: a 28-byte descriptor claiming 65,535 ACEs would otherwise cost
  // megabytes before the first missing ACE is noticed.
  if (count > (aclSize - kAclHeaderSize) / kAceHeaderSize) return ERROR_INVALID_ACL;
  end = offset + aclSize;
  const Window acl{bytes, offset, end};
  out.aces.assign(count, Ace{});
  std::size_t at = offset + kAclHeaderSize;
  for (std::size_t i = 0; i < count; ++i) {
    if (!acl.Has(at, kAceHeaderSize)) return ERROR_INVALID_ACL;
    const std::size_t aceSize = GetU16(acl.At(at) + 2);
    if (aceSize < kAceHeaderSize || aceSize % 4 != 0 || !acl.Has(at, aceSize)) return ERROR_INVALID_ACL;
    if (const DWORD e = ReadAce(bytes, at, aceSize, out.aces[i])) return e;
    at += aceSize;
  }
  return 0;
}

void PutU16At(std::vector<BYTE>& out, std::size_t at, std::size_t v) { PutU16(out.data() + at, WORD(v)); }
void PutU32At(std::vector<BYTE>& out, std::size_t at, std::size_t v) { PutU32(out.data() + at, DWORD(v)); }

void AppendU32(std::vector<BYTE>& out, DWORD v) {
  out.resize(out.size() + 4);
  PutU32(out.data() + out.size() - 4, v);
}

void AppendString(std::vector<BYTE>& out, const std::u16string& s) {
  for (char16_t c : s) {
    out.push_back(BYTE(c));
    out.push_back(BYTE(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

void PadTo4(std::vector<BYTE>& out, std::size_t from) {
  while ((out.size() - from) % 4 != 0) out.push_back(0);
}

// Header and value offsets first, then the name, then each value from a 4-byte boundary.
void AppendClaim(const Claim& claim, std::vector<BYTE>& out) {
  const std::size_t start = out.size();
  out.resize(start + kClaimHeaderSize + 4 * claim.values.size(), 0);
  PutU16At(out, start + 4, claim.valueType);
  PutU32At(out, start + 8, claim.flags);
  PutU32At(out, start + 12, claim.values.size());
  PutU32At(out, start, out.size() - start);
  AppendString(out, claim.name);
  for (std::size_t i = 0; i < claim.values.size(); ++i) {
    PadTo4(out, start);
    PutU32At(out, start + kClaimHeaderSize + 4 * i, out.size() - start);
    const ClaimValue& v = claim.values[i];
    switch (claim.valueType) {
      case CLAIM_SECURITY_ATTRIBUTE_TYPE_STRING:
        AppendString(out, v.text);
        break;
      case CLAIM_SECURITY_ATTRIBUTE_TYPE_SID:
      case CLAIM_SECURITY_ATTRIBUTE_TYPE_OCTET_STRING:
        AppendU32(out, DWORD(v.bytes.size()));
        out.insert(out.end(), v.bytes.begin(), v.bytes.end());
        break;
      default:
        out.resize(out.size() + 8);
        PutU64(out.data() + out.size() - 8, v.number);
        break;
    }
  }
}

DWORD AppendAce(const Ace& ace, std::vector<BYTE>& out) {
  const std::size_t start = out.size();
  out.resize(start + kAceHeaderSize, 0);
  out[start] = ace.type;
  out[start + 1] = ace.flags;
  AppendU32(out, ace.mask);
  if (IsObjectAce(ace.type)) {
    AppendU32(out, ace.objectFlags);
    if (ace.objectFlags & ACE_OBJECT_TYPE_PRESENT)
      out.insert(out.end(), ace.objectType.begin(), ace.objectType.end());
    if (ace.objectFlags & ACE_INHERITED_OBJECT_TYPE_PRESENT)
      out.insert(out.end(), ace.inheritedObjectType.begin(), ace.inheritedObjectType.end());
  }
  AppendSid(ace.sid, out);
  if (ace.claim) AppendClaim(*ace.claim, out);
  PadTo4(out, start);
  if (out.size() - start > 0xFFFF) return ERROR_INVALID_ACL;
  PutU16At(out, start + 2, out.size() - start);
  return 0;
}

DWORD AppendAcl(const Acl& acl, std::vector<BYTE>& out) {
  const std::size_t start = out.size();
  const bool objects = std::any_of(acl.aces.begin(), acl.aces.end(), [](const Ace& a) { return IsObjectAce(a.type); });
  out.resize(start + kAclHeaderSize, 0);
  out[start] = objects ? ACL_REVISION_DS : ACL_REVISION;
  if (acl.aces.size() > 0xFFFF) return ERROR_INVALID_ACL;
  PutU16At(out, start + 4, acl.aces.size());
  for (const Ace& ace : acl.aces)
    if (const DWORD e = AppendAce(ace, out)) return e;
  if (out.size() - start > 0xFFFF) return ERROR_INVALID_ACL;
  PutU16At(out, start + 2, out.size() - start);
  return 0;
}

}  // namespace

DWORD ReadSid(std::span<const BYTE> bytes, Sid& out) {
  std::size_t size = 0;
  const Window w{bytes, 0, bytes.size()};
  if (ReadSidIn(w, 0, out, size, ERROR_INVALID_SID, ERROR_INVALID_SID) != 0 || size != bytes.size())
    return ERROR_INVALID_SID;
  return 0;
}

void AppendSid(const Sid& sid, std::vector<BYTE>& out) {
  out.push_back(SID_REVISION);
  out.push_back(BYTE(sid.subAuthorities.size()));
  for (int i = 5; i >= 0; --i) out.push_back(BYTE(sid.authority >> (8 * i)));
  for (DWORD sub : sid.subAuthorities) AppendU32(out, sub);
}

DWORD ReadDescriptor(std::span<const BYTE> bytes, Descriptor& out, DWORD* extent) {
  if (bytes.size() < kHeaderSize) return ERROR_INVALID_SECURITY_DESCR;
  const BYTE* p = bytes.data();
  out = Descriptor{};
  out.resourceManagerControl = p[1];
  out.control = GetU16(p + 2);
  if (p[0] != SECURITY_DESCRIPTOR_REVISION || !(out.control & SE_SELF_RELATIVE)) return ERROR_INVALID_SECURITY_DESCR;
  const Window whole{bytes, kHeaderSize, bytes.size()};
  std::size_t end = kHeaderSize;
  // An offset of 0 means the part is absent; any other must lie past the header.
  for (auto [field, sid] : {std::pair{4, &out.owner}, std::pair{8, &out.group}}) {
    const std::size_t offset = GetU32(p + field);
    if (offset == 0) continue;
    if (offset < kHeaderSize) return ERROR_INVALID_SECURITY_DESCR;
    std::size_t size = 0;
    if (const DWORD e = ReadSidIn(whole, offset, sid->emplace(), size, ERROR_INVALID_SECURITY_DESCR, ERROR_INVALID_SID))
      return e;
    end = std::max(end, offset + size);
  }
  struct AclField {
    std::size_t field;
    WORD present;
    std::optional<Acl>* acl;
  };
  for (const AclField& f : {AclField{12, SE_SACL_PRESENT, &out.sacl}, AclField{16, SE_DACL_PRESENT, &out.dacl}}) {
    const std::size_t offset = GetU32(p + f.field);
    auto* acl = f.acl;
    // Windows ignores the offset of an ACL whose present bit is clear.
    if (!(out.control & f.present) || offset == 0) continue;
    if (offset < kHeaderSize) return ERROR_INVALID_SECURITY_DESCR;
    std::size_t aclEnd = 0;
    if (const DWORD e = ReadAcl(bytes, offset, acl->emplace(), aclEnd)) return e;
    end = std::max(end, aclEnd);
  }
  if (extent) *extent = DWORD(end);
  return 0;
}

DWORD WriteDescriptor(const Descriptor& sd, std::vector<BYTE>& out) {
  out.assign(kHeaderSize, 0);
  out[0] = SECURITY_DESCRIPTOR_REVISION;
  out[1] = sd.resourceManagerControl;
  PutU16At(out, 2, sd.control | SE_SELF_RELATIVE);
  if (sd.owner) {
    PutU32At(out, 4, out.size());
    AppendSid(*sd.owner, out);
  }
  if (sd.group) {
    PutU32At(out, 8, out.size());
    AppendSid(*sd.group, out);
  }
  if (sd.sacl && (sd.control & SE_SACL_PRESENT)) {
    PutU32At(out, 12, out.size());
    if (const DWORD e = AppendAcl(*sd.sacl, out)) return e;
  }
  if (sd.dacl && (sd.control & SE_DACL_PRESENT)) {
    PutU32At(out, 16, out.size());
    if (const DWORD e = AppendAcl(*sd.dacl, out)) return e;
  }
  return 0;
}

}  // namespace kv::secdesc
