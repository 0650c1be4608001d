// The SDDL text form (revision 1) of security descriptors: reading into the model and writing
// the parts that a security-information value selects.
#include <algorithm>
#include <cstdio>

#include "Win/ErrorCodes.h"
#include "Win/Guid.h"
#include "Win/SecurityModel.h"

namespace kv::secdesc {
namespace {

using std::u16string;
using std::u16string_view;

// --- SIDs -------------------------------------------------------------------------------------

struct Alias {
  char16_t name[3];
  const char16_t* sid;
};

// The aliases that name the same SID on every machine. The others (DA, DG, DU, DD, DC, CA, SA, EA,
// PA, RS, CN, RO, LA, LG, AP, KA, EK) name accounts of the machine's or the forest's domain.
const Alias kAliases[] = {
    {u"WD", u"S-1-1-0"},       {u"CO", u"S-1-3-0"},       {u"CG", u"S-1-3-1"},       {u"OW", u"S-1-3-4"},
    {u"NU", u"S-1-5-2"},       {u"IU", u"S-1-5-4"},       {u"SU", u"S-1-5-6"},       {u"AN", u"S-1-5-7"},
    {u"ED", u"S-1-5-9"},       {u"PS", u"S-1-5-10"},      {u"AU", u"S-1-5-11"},      {u"RC", u"S-1-5-12"},
    {u"SY", u"S-1-5-18"},      {u"LS", u"S-1-5-19"},      {u"NS", u"S-1-5-20"},      {u"WR", u"S-1-5-33"},
    {u"BA", u"S-1-5-32-544"},  {u"BU", u"S-1-5-32-545"},  {u"BG", u"S-1-5-32-546"},  {u"PU", u"S-1-5-32-547"},
    {u"AO", u"S-1-5-32-548"},  {u"SO", u"S-1-5-32-549"},  {u"PO", u"S-1-5-32-550"},  {u"BO", u"S-1-5-32-551"},
    {u"RE", u"S-1-5-32-552"},  {u"RU", u"S-1-5-32-554"},  {u"RD", u"S-1-5-32-555"},  {u"NO", u"S-1-5-32-556"},
    {u"MU", u"S-1-5-32-558"},  {u"LU", u"S-1-5-32-559"},  {u"IS", u"S-1-5-32-568"},  {u"CY", u"S-1-5-32-569"},
    {u"ER", u"S-1-5-32-573"},  {u"CD", u"S-1-5-32-574"},  {u"RA", u"S-1-5-32-575"},  {u"ES", u"S-1-5-32-576"},
    {u"MS", u"S-1-5-32-577"},  {u"HA", u"S-1-5-32-578"},  {u"AA", u"S-1-5-32-579"},  {u"RM", u"S-1-5-32-580"},
    {u"UD", u"S-1-5-84-0-0-0-0-0"},                       {u"AC", u"S-1-15-2-1"},    {u"LW", u"S-1-16-4096"},
    {u"ME", u"S-1-16-8192"},   {u"MP", u"S-1-16-8448"},   {u"HI", u"S-1-16-12288"},  {u"SI", u"S-1-16-16384"},
    {u"AS", u"S-1-18-1"},      {u"SS", u"S-1-18-2"},
};

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

int HexDigit(char16_t c) {
  if (IsDigit(c)) return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// An unsigned number: "0x" hexadecimal, "0" octal or decimal, with nothing after it; false on
// overflow past `max`.
bool ParseNumber(u16string_view s, std::uint64_t max, std::uint64_t& out) {
  unsigned base = 10;
  if (s.size() > 2 && s[0] == u'0' && (s[1] == u'x' || s[1] == u'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == u'0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  out = 0;
  for (char16_t c : s) {
    const int d = HexDigit(c);
    if (d < 0 || unsigned(d) >= base) return false;
    if (out > (max - unsigned(d)) / base) return false;
    out = out * base + unsigned(d);
  }
  return true;
}

// Decimal digits only; false on overflow past `max`.
bool ParseDecimal(u16string_view s, std::uint64_t max, std::uint64_t& out) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), IsDigit)) return false;
  out = 0;
  for (char16_t c : s) {
    const unsigned d = unsigned(c - u'0');
    if (out > (max - d) / 10) return false;
    out = out * 10 + d;
  }
  return true;
}

// "S-1-", the authority ("0x" and up to 12 hex digits, or decimal below 2^32), then up to 15
// decimal sub-authorities of 32 bits.
DWORD ParseNumericSid(u16string_view text, Sid& out) {
  if (text.size() < 4 || (text[0] != u'S' && text[0] != u's') || text.substr(1, 3) != u"-1-")
    return ERROR_INVALID_SID;
  text.remove_prefix(4);
  out = Sid{};
  std::size_t dash = text.find(u'-');
  const u16string_view authority = text.substr(0, dash);
  const bool hex = authority.size() > 2 && authority[0] == u'0' && (authority[1] == u'x' || authority[1] == u'X');
  if (!(hex ? ParseNumber(authority, 0xFFFFFFFFFFFFull, out.authority)
            : ParseDecimal(authority, 0xFFFFFFFFull, out.authority)))
    return ERROR_INVALID_SID;
  while (dash != u16string_view::npos) {
    text.remove_prefix(dash + 1);
    dash = text.find(u'-');
    std::uint64_t sub = 0;
    if (out.subAuthorities.size() == SID_MAX_SUB_AUTHORITIES || !ParseDecimal(text.substr(0, dash), 0xFFFFFFFFull, sub))
      return ERROR_INVALID_SID;
    out.subAuthorities.push_back(DWORD(sub));
  }
  return 0;
}

u16string FormatSid(const Sid& sid) {
  u16string numeric = FormatSidNumeric(sid);
  for (const Alias& a : kAliases)
    if (numeric == a.sid) return a.name;
  return numeric;
}

// --- rights, flags and types ------------------------------------------------------------------

struct Token {
  char16_t text[3];
  DWORD value;
};

// Whole sets of file and registry rights, written when a mask is exactly one of them.
const Token kRightSets[] = {{u"FA", 0x1F01FF}, {u"FR", 0x120089}, {u"FW", 0x120116}, {u"FX", 0x1200A0},
                            {u"KA", 0xF003F},  {u"KR", 0x20019},  {u"KW", 0x20006},  {u"KX", 0x20019}};
// Single rights in bit order.
const Token kRights[] = {{u"CC", 0x1},        {u"DC", 0x2},        {u"LC", 0x4},        {u"SW", 0x8},
                         {u"RP", 0x10},       {u"WP", 0x20},       {u"DT", 0x40},       {u"LO", 0x80},
                         {u"CR", 0x100},      {u"SD", 0x10000},    {u"RC", 0x20000},    {u"WD", 0x40000},
                         {u"WO", 0x80000},    {u"GA", 0x10000000}, {u"GX", 0x20000000}, {u"GW", 0x40000000},
                         {u"GR", 0x80000000}};
const Token kLabelRights[] = {{u"NW", SYSTEM_MANDATORY_LABEL_NO_WRITE_UP},
                              {u"NR", SYSTEM_MANDATORY_LABEL_NO_READ_UP},
                              {u"NX", SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP}};
const Token kAceFlags[] = {{u"OI", OBJECT_INHERIT_ACE},     {u"CI", CONTAINER_INHERIT_ACE},
                           {u"NP", NO_PROPAGATE_INHERIT_ACE}, {u"IO", INHERIT_ONLY_ACE},
                           {u"ID", INHERITED_ACE},          {u"SA", SUCCESSFUL_ACCESS_ACE_FLAG},
                           {u"FA", FAILED_ACCESS_ACE_FLAG}};
const Token kAceTypes[] = {{u"A", ACCESS_ALLOWED_ACE_TYPE},          {u"D", ACCESS_DENIED_ACE_TYPE},
                           {u"AU", SYSTEM_AUDIT_ACE_TYPE},           {u"AL", SYSTEM_ALARM_ACE_TYPE},
                           {u"OA", ACCESS_ALLOWED_OBJECT_ACE_TYPE},  {u"OD", ACCESS_DENIED_OBJECT_ACE_TYPE},
                           {u"OU", SYSTEM_AUDIT_OBJECT_ACE_TYPE},    {u"OL", SYSTEM_ALARM_OBJECT_ACE_TYPE},
                           {u"ML", SYSTEM_MANDATORY_LABEL_ACE_TYPE}, {u"RA", SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE},
                           {u"SP", SYSTEM_SCOPED_POLICY_ID_ACE_TYPE}};
const Token kClaimTypes[] = {{u"TI", CLAIM_SECURITY_ATTRIBUTE_TYPE_INT64},
                             {u"TU", CLAIM_SECURITY_ATTRIBUTE_TYPE_UINT64},
                             {u"TS", CLAIM_SECURITY_ATTRIBUTE_TYPE_STRING},
                             {u"TD", CLAIM_SECURITY_ATTRIBUTE_TYPE_SID},
                             {u"TB", CLAIM_SECURITY_ATTRIBUTE_TYPE_BOOLEAN},
                             {u"TX", CLAIM_SECURITY_ATTRIBUTE_TYPE_OCTET_STRING}};

template <std::size_t N>
const Token* FindText(const Token (&table)[N], u16string_view text) {
  for (const Token& t : table)
    if (text == t.text) return &t;
  return nullptr;
}

template <std::size_t N>
const Token* FindValue(const Token (&table)[N], DWORD value) {
  for (const Token& t : table)
    if (t.value == value) return &t;
  return nullptr;
}

// A run of two-letter tokens from the tables given, OR-ed together.
template <std::size_t... N>
bool ParseTokens(u16string_view text, DWORD& out, const Token (&... tables)[N]) {
  out = 0;
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const u16string_view two = text.substr(i, 2);
    const Token* t = nullptr;
    ((t = t ? t : FindText(tables, two)), ...);
    if (!t) return false;
    out |= t->value;
  }
  return true;
}

bool ParseRights(u16string_view text, ACCESS_MASK& out) {
  if (!text.empty() && IsDigit(text[0])) {
    std::uint64_t v = 0;
    if (!ParseNumber(text, 0xFFFFFFFFull, v)) return false;
    out = ACCESS_MASK(v);
    return true;
  }
  return ParseTokens(text, out, kRightSets, kRights, kLabelRights);
}

u16string Hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return u16string(buf, buf + std::char_traits<char>::length(buf));
}

u16string Decimal(std::uint64_t v, bool negative = false) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%s%llu", negative ? "-" : "", static_cast<unsigned long long>(v));
  return u16string(buf, buf + std::char_traits<char>::length(buf));
}

template <std::size_t N>
bool FormatBits(DWORD mask, const Token (&table)[N], u16string& out) {
  u16string text;
  DWORD covered = 0;
  for (const Token& t : table)
    if ((mask & t.value) == t.value) {
      text += t.text;
      covered |= t.value;
    }
  if (covered != mask) return false;
  out += text;
  return true;
}

void FormatRights(const Ace& ace, u16string& out) {
  if (ace.mask == 0) return;
  if (ace.type == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
    if (!FormatBits(ace.mask, kLabelRights, out)) out += Hex(ace.mask);
    return;
  }
  if (const Token* set = FindValue(kRightSets, ace.mask)) {
    out += set->text;
    return;
  }
  if (!FormatBits(ace.mask, kRights, out)) out += Hex(ace.mask);
}

u16string GuidText(const std::array<BYTE, 16>& bytes) {
  GUID g;
  GuidFromBytes(bytes.data(), bytes.size(), &g);
  u16string s = GuidToString(g, false);
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'F') c = char16_t(c - u'A' + u'a');
  return s;
}

bool ParseGuid(u16string_view text, std::array<BYTE, 16>& out) {
  GUID g;
  if (text.size() != 36 || !GuidFromString(text, &g)) return false;
  GuidToBytes(g, out.data());
  return true;
}

// --- resource attributes ----------------------------------------------------------------------

// A cursor over one ACE's text.
struct Cursor {
  u16string_view text;
  std::size_t at = 0;

  bool AtEnd() const { return at >= text.size(); }
  char16_t Peek() const { return AtEnd() ? 0 : text[at]; }
  bool Take(char16_t c) {
    if (Peek() != c) return false;
    ++at;
    return true;
  }
  // The text up to (not including) the first of `stops`, or to the end.
  u16string_view Until(u16string_view stops) {
    const std::size_t end = std::min(text.find_first_of(stops, at), text.size());
    const u16string_view s = text.substr(at, end - at);
    at = end;
    return s;
  }
  bool Quoted(u16string& out) {
    if (!Take(u'"')) return false;
    const std::size_t end = text.find(u'"', at);
    if (end == u16string_view::npos) return false;
    out.assign(text.substr(at, end - at));
    at = end + 1;
    return true;
  }
};

bool ParseClaimValue(Cursor& c, WORD type, ClaimValue& v) {
  switch (type) {
    case CLAIM_SECURITY_ATTRIBUTE_TYPE_STRING:
      return c.Quoted(v.text);
    case CLAIM_SECURITY_ATTRIBUTE_TYPE_SID: {
      u16string_view s = c.Until(u",)");
      // Written SID(...), as in conditional expressions; a bare SID is taken as well.
      if (s.size() > 4 && s.substr(0, 4) == u"SID(") {
        if (!c.Take(u')')) return false;
        s = s.substr(4);
      }
      Sid sid;
      if (ParseSidText(s, sid) != 0) return false;
      v.bytes.clear();
      AppendSid(sid, v.bytes);
      return true;
    }
    case CLAIM_SECURITY_ATTRIBUTE_TYPE_OCTET_STRING: {
      const u16string_view s = c.Until(u",)");
      if (s.size() % 2 != 0) return false;
      for (std::size_t i = 0; i < s.size(); i += 2) {
        const int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        v.bytes.push_back(BYTE(hi << 4 | lo));
      }
      return true;
    }
    case CLAIM_SECURITY_ATTRIBUTE_TYPE_INT64: {
      u16string_view s = c.Until(u",)");
      const bool negative = !s.empty() && s[0] == u'-';
      if (negative || (!s.empty() && s[0] == u'+')) s.remove_prefix(1);
      if (!ParseNumber(s, negative ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull, v.number)) return false;
      if (negative) v.number = 0 - v.number;
      return true;
    }
    case CLAIM_SECURITY_ATTRIBUTE_TYPE_BOOLEAN: {
      const u16string_view s = c.Until(u",)");
      if (s != u"0" && s != u"1") return false;
      v.number = s == u"1" ? 1 : 0;
      return true;
    }
    default:
      return ParseNumber(c.Until(u",)"), ~0ull, v.number);
  }
}

// ("name",type,flags[,value]...)
bool ParseClaim(Cursor& c, Claim& out) {
  if (!c.Take(u'(') || !c.Quoted(out.name) || out.name.empty() || !c.Take(u',')) return false;
  const Token* type = FindText(kClaimTypes, c.Until(u",)"));
  if (!type || !c.Take(u',')) return false;
  out.valueType = WORD(type->value);
  std::uint64_t flags = 0;
  if (!ParseNumber(c.Until(u",)"), 0xFFFFFFFFull, flags)) return false;
  out.flags = DWORD(flags);
  while (c.Take(u',')) {
    if (!ParseClaimValue(c, out.valueType, out.values.emplace_back())) return false;
  }
  return c.Take(u')');
}

bool FormatClaim(const Claim& claim, u16string& out) {
  const Token* type = FindValue(kClaimTypes, claim.valueType);
  if (!type || claim.name.find(u'"') != u16string::npos) return false;
  out += u"(\"" + claim.name + u"\"," + type->text + u"," + Hex(claim.flags);
  for (const ClaimValue& v : claim.values) {
    out += u',';
    switch (claim.valueType) {
      case CLAIM_SECURITY_ATTRIBUTE_TYPE_INT64: {
        const bool negative = std::int64_t(v.number) < 0;
        out += Decimal(negative ? 0 - v.number : v.number, negative);
        break;
      }
      case CLAIM_SECURITY_ATTRIBUTE_TYPE_STRING:
        if (v.text.find(u'"') != u16string::npos) return false;
        out += u"\"" + v.text + u"\"";
        break;
      case CLAIM_SECURITY_ATTRIBUTE_TYPE_SID: {
        Sid sid;
        if (ReadSid(v.bytes, sid) != 0) return false;
        out += u"SID(" + FormatSid(sid) + u")";
        break;
      }
      case CLAIM_SECURITY_ATTRIBUTE_TYPE_OCTET_STRING:
        for (BYTE b : v.bytes) {
          out += u"0123456789abcdef"[b >> 4];
          out += u"0123456789abcdef"[b & 0xF];
        }
        break;
      default:
        out += Decimal(v.number);
        break;
    }
  }
  out += u')';
  return true;
}

// --- ACEs and ACLs ----------------------------------------------------------------------------

// One "(type;flags;rights;object;inherited;sid[;attribute])" at the cursor.
DWORD ParseAce(Cursor& c, Ace& ace) {
  if (!c.Take(u'(')) return ERROR_INVALID_ACL;
  u16string_view field[6];
  for (int i = 0; i < 6; ++i) {
    field[i] = c.Until(u";)");
    if (i < 5 && !c.Take(u';')) return ERROR_INVALID_ACL;
  }
  const Token* type = FindText(kAceTypes, field[0]);
  DWORD flags = 0;
  if (!type || !ParseTokens(field[1], flags, kAceFlags) || !ParseRights(field[2], ace.mask)) return ERROR_INVALID_ACL;
  ace.type = BYTE(type->value);
  ace.flags = BYTE(flags);
  if (IsObjectAce(ace.type)) {
    if (!field[3].empty()) {
      if (!ParseGuid(field[3], ace.objectType)) return ERROR_INVALID_ACL;
      ace.objectFlags |= ACE_OBJECT_TYPE_PRESENT;
    }
    if (!field[4].empty()) {
      if (!ParseGuid(field[4], ace.inheritedObjectType)) return ERROR_INVALID_ACL;
      ace.objectFlags |= ACE_INHERITED_OBJECT_TYPE_PRESENT;
    }
    // Documented Windows behaviour: an object-allowed ACE that names no object is a plain one.
    if (ace.type == ACCESS_ALLOWED_OBJECT_ACE_TYPE && ace.objectFlags == 0) ace.type = ACCESS_ALLOWED_ACE_TYPE;
  } else if (!field[3].empty() || !field[4].empty()) {
    return ERROR_INVALID_ACL;
  }
  if (const DWORD e = ParseSidText(field[5], ace.sid)) return e;
  if (ace.type == SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE) {
    if (!c.Take(u';') || !ParseClaim(c, ace.claim.emplace())) return ERROR_INVALID_ACL;
  }
  return c.Take(u')') ? 0 : ERROR_INVALID_ACL;
}

DWORD FormatAce(const Ace& ace, u16string& out) {
  const Token* type = FindValue(kAceTypes, ace.type);
  if (!type || (ace.type == SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE && !ace.claim)) return ERROR_NOT_SUPPORTED;
  out += u'(';
  out += type->text;
  out += u';';
  if (!FormatBits(ace.flags, kAceFlags, out)) return ERROR_NOT_SUPPORTED;
  out += u';';
  FormatRights(ace, out);
  out += u';';
  if (ace.objectFlags & ACE_OBJECT_TYPE_PRESENT) out += GuidText(ace.objectType);
  out += u';';
  if (ace.objectFlags & ACE_INHERITED_OBJECT_TYPE_PRESENT) out += GuidText(ace.inheritedObjectType);
  out += u';';
  out += FormatSid(ace.sid);
  if (ace.claim) {
    out += u';';
    if (!FormatClaim(*ace.claim, out)) return ERROR_NOT_SUPPORTED;
  }
  out += u')';
  return 0;
}

struct AclBits {
  WORD present, protect, autoInheritReq, autoInherited;
};
constexpr AclBits kDaclBits{SE_DACL_PRESENT, SE_DACL_PROTECTED, SE_DACL_AUTO_INHERIT_REQ, SE_DACL_AUTO_INHERITED};
constexpr AclBits kSaclBits{SE_SACL_PRESENT, SE_SACL_PROTECTED, SE_SACL_AUTO_INHERIT_REQ, SE_SACL_AUTO_INHERITED};

// The flags and ACEs after "D:" or "S:", up to the next component.
DWORD ParseAclPart(Cursor& c, const AclBits& bits, Descriptor& sd, std::optional<Acl>& acl) {
  sd.control |= bits.present;
  bool null = false;
  for (;;) {
    const u16string_view rest = c.text.substr(c.at);
    if (rest.starts_with(u"NO_ACCESS_CONTROL")) {
      null = true;
      c.at += 17;
    } else if (rest.starts_with(u"AR")) {
      sd.control |= bits.autoInheritReq;
      c.at += 2;
    } else if (rest.starts_with(u"AI")) {
      sd.control |= bits.autoInherited;
      c.at += 2;
    } else if (rest.starts_with(u"P")) {
      sd.control |= bits.protect;
      c.at += 1;
    } else {
      break;
    }
  }
  if (null) {
    acl.reset();
    return c.Peek() == u'(' ? ERROR_INVALID_ACL : 0;
  }
  acl.emplace();
  while (c.Peek() == u'(') {
    if (const DWORD e = ParseAce(c, acl->aces.emplace_back())) return e;
  }
  return 0;
}

bool IsComponentAt(u16string_view text, std::size_t at) {
  return at + 1 < text.size() && text[at + 1] == u':' &&
         (text[at] == u'O' || text[at] == u'G' || text[at] == u'D' || text[at] == u'S');
}

// The SACL kinds that each information bit selects, by ACE type.
bool SaclAceSelected(BYTE type, SECURITY_INFORMATION information) {
  switch (type) {
    case SYSTEM_MANDATORY_LABEL_ACE_TYPE:
      return information & LABEL_SECURITY_INFORMATION;
    case SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE:
      return information & ATTRIBUTE_SECURITY_INFORMATION;
    case SYSTEM_SCOPED_POLICY_ID_ACE_TYPE:
      return information & SCOPE_SECURITY_INFORMATION;
    default:
      return information & SACL_SECURITY_INFORMATION;
  }
}

// "D:" or "S:" with its flags and the chosen ACEs. `withFlags` is false when only SACL-borne
// kinds other than the SACL itself were asked for: their items carry no flags of the SACL.
DWORD FormatAclPart(char16_t letter, const Descriptor& sd, const std::optional<Acl>& acl, const AclBits& bits,
                    bool withFlags, bool protect, SECURITY_INFORMATION information, u16string& out) {
  out += letter;
  out += u':';
  if (withFlags) {
    if (protect) out += u'P';
    if (sd.control & bits.autoInheritReq) out += u"AR";
    if (sd.control & bits.autoInherited) out += u"AI";
    if (!acl) out += u"NO_ACCESS_CONTROL";
  }
  if (!acl) return 0;
  for (const Ace& ace : acl->aces) {
    if (letter == u'S' && !SaclAceSelected(ace.type, information)) continue;
    if (const DWORD e = FormatAce(ace, out)) return e;
  }
  return 0;
}

// Whether the part's P flag is written: the request's protection bits decide when it has one.
bool Protected(SECURITY_INFORMATION information, SECURITY_INFORMATION on, SECURITY_INFORMATION off, bool stored) {
  if (information & on) return true;
  if (information & off) return false;
  return stored;
}

}  // namespace

u16string FormatSidNumeric(const Sid& sid) {
  u16string s = u"S-1-";
  if (sid.authority >> 32) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "0x%012llX", static_cast<unsigned long long>(sid.authority));
    s.append(buf, buf + 14);
  } else {
    s += Decimal(sid.authority);
  }
  for (DWORD sub : sid.subAuthorities) s += u'-' + Decimal(sub);
  return s;
}

DWORD ParseSidText(u16string_view text, Sid& out) {
  if (text.size() == 2) {
    for (const Alias& a : kAliases)
      if (text == a.name) return ParseNumericSid(a.sid, out);
    return ERROR_NONE_MAPPED;  // a domain alias, or no alias at all
  }
  if (text.size() > 1 && (text[0] == u'S' || text[0] == u's') && text[1] == u'-') return ParseNumericSid(text, out);
  return ERROR_NONE_MAPPED;
}

DWORD ParseSddl(u16string_view text, Descriptor& out) {
  out = Descriptor{};
  Cursor c{text};
  bool seen[4] = {};
  while (!c.AtEnd()) {
    if (!IsComponentAt(text, c.at)) return ERROR_INVALID_PARAMETER;
    const char16_t letter = text[c.at];
    const int index = letter == u'O' ? 0 : letter == u'G' ? 1 : letter == u'D' ? 2 : 3;
    if (seen[index]) return ERROR_INVALID_PARAMETER;
    seen[index] = true;
    c.at += 2;
    if (index < 2) {
      std::size_t end = c.at;
      while (end < text.size() && !IsComponentAt(text, end)) ++end;
      if (const DWORD e = ParseSidText(text.substr(c.at, end - c.at), (index == 0 ? out.owner : out.group).emplace()))
        return e;
      c.at = end;
      continue;
    }
    if (const DWORD e = index == 2 ? ParseAclPart(c, kDaclBits, out, out.dacl) : ParseAclPart(c, kSaclBits, out, out.sacl))
      return e;
    if (!c.AtEnd() && !IsComponentAt(text, c.at)) return ERROR_INVALID_ACL;
  }
  return 0;
}

DWORD FormatSddl(const Descriptor& sd, SECURITY_INFORMATION information, u16string& out) {
  out.clear();
  if (information & BACKUP_SECURITY_INFORMATION) return 0;
  constexpr SECURITY_INFORMATION bothDacl = PROTECTED_DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION;
  constexpr SECURITY_INFORMATION bothSacl = PROTECTED_SACL_SECURITY_INFORMATION | UNPROTECTED_SACL_SECURITY_INFORMATION;
  if ((information & bothDacl) == bothDacl || (information & bothSacl) == bothSacl) return ERROR_INVALID_PARAMETER;
  if ((information & OWNER_SECURITY_INFORMATION) && sd.owner) out += u"O:" + FormatSid(*sd.owner);
  if ((information & GROUP_SECURITY_INFORMATION) && sd.group) out += u"G:" + FormatSid(*sd.group);
  if ((information & DACL_SECURITY_INFORMATION) && (sd.control & SE_DACL_PRESENT)) {
    const bool p = Protected(information, PROTECTED_DACL_SECURITY_INFORMATION, UNPROTECTED_DACL_SECURITY_INFORMATION,
                             sd.control & SE_DACL_PROTECTED);
    if (const DWORD e = FormatAclPart(u'D', sd, sd.dacl, kDaclBits, true, p, information, out)) return e;
  }
  constexpr SECURITY_INFORMATION saclKinds = SACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION |
                                             ATTRIBUTE_SECURITY_INFORMATION | SCOPE_SECURITY_INFORMATION;
  if ((information & saclKinds) && (sd.control & SE_SACL_PRESENT)) {
    const bool p = Protected(information, PROTECTED_SACL_SECURITY_INFORMATION, UNPROTECTED_SACL_SECURITY_INFORMATION,
                             sd.control & SE_SACL_PROTECTED);
    if (const DWORD e = FormatAclPart(u'S', sd, sd.sacl, kSaclBits, information & SACL_SECURITY_INFORMATION, p,
                                      information, out))
      return e;
  }
  return 0;
}

}  // namespace kv::secdesc
