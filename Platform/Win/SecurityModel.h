// The parsed form of a security descriptor, shared by the binary and the SDDL codecs inside the
// library. Not part of the library's interface: callers see only Security.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Win/Security.h"

namespace kv::secdesc {

struct Sid {
  std::uint64_t authority = 0;  // 48 bits
  std::vector<DWORD> subAuthorities;

  friend bool operator==(const Sid&, const Sid&) = default;
};

// One value of a resource attribute: a number (INT64 as its two's complement, UINT64, BOOLEAN),
// a string, or the bytes of a SID or octet string.
struct ClaimValue {
  std::uint64_t number = 0;
  std::u16string text;
  std::vector<BYTE> bytes;
};

struct Claim {
  std::u16string name;
  WORD valueType = 0;
  DWORD flags = 0;
  std::vector<ClaimValue> values;
};

struct Ace {
  BYTE type = 0;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
  // Object ACEs only: which GUIDs are present, and the GUIDs in their stored byte order.
  DWORD objectFlags = 0;
  std::array<BYTE, 16> objectType{};
  std::array<BYTE, 16> inheritedObjectType{};
  Sid sid;
  std::optional<Claim> claim;  // resource attribute ACEs
};

struct Acl {
  std::vector<Ace> aces;
};

// Control bits as stored. A part is present when its SE_*_PRESENT bit says so; a present DACL or
// SACL without an Acl is a null ACL.
struct Descriptor {
  WORD control = SE_SELF_RELATIVE;
  BYTE resourceManagerControl = 0;
  std::optional<Sid> owner;
  std::optional<Sid> group;
  std::optional<Acl> sacl;
  std::optional<Acl> dacl;
};

bool IsObjectAce(BYTE type);

// --- binary form (SecurityBinary.cpp)
// Reads a whole descriptor; 0 or the error code (see Security.h). `extent`, when given, gets the
// end of the furthest part.
DWORD ReadDescriptor(std::span<const BYTE> bytes, Descriptor& out, DWORD* extent = nullptr);
// Reads a SID that fills exactly `bytes`; 0 or ERROR_INVALID_SID.
DWORD ReadSid(std::span<const BYTE> bytes, Sid& out);
// The self-relative bytes; 0 or ERROR_INVALID_ACL (an ACL or ACE beyond the 16-bit sizes).
DWORD WriteDescriptor(const Descriptor& sd, std::vector<BYTE>& out);
void AppendSid(const Sid& sid, std::vector<BYTE>& out);

// --- text form (SecuritySddl.cpp)
DWORD ParseSddl(std::u16string_view text, Descriptor& out);
DWORD FormatSddl(const Descriptor& sd, SECURITY_INFORMATION information, std::u16string& out);
// A SID as text or alias; errors as the SDDL reader reports them.
DWORD ParseSidText(std::u16string_view text, Sid& out);
std::u16string FormatSidNumeric(const Sid& sid);

}  // namespace kv::secdesc
