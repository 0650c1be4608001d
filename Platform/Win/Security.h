// Windows security descriptors: the self-relative binary form, SIDs, the SDDL text form and the
// Win32 calls that convert between them, with Windows' results and last-error codes.
//
// Only self-relative descriptors exist here (the absolute form holds native pointers and is never
// stored or sent). A descriptor is read field by field with every offset and length checked
// against the end of its buffer:
//   - the kv:: forms take the buffer as a span;
//   - the Win32 forms take a bare pointer, as on Windows, and learn where the buffer ends from the
//     local heap: they accept descriptors that LocalAlloc handed out (such as the results of
//     ConvertStringSecurityDescriptorToSecurityDescriptorW). Any other pointer is refused with
//     ERROR_INVALID_PARAMETER, since without its length a damaged descriptor could make them read
//     past the buffer. Code that holds a descriptor with its length uses the kv:: forms.
//
// Binary layout written: the 20-byte header (revision 1, Sbz1 0, control with SE_SELF_RELATIVE,
// the four offsets), then owner, group, SACL and DACL in that order. An ACL has revision
// ACL_REVISION, or ACL_REVISION_DS when it holds an object ACE.
//
// SDDL read and written (revision 1): the O:, G:, D: and S: components in any order, each at most
// once; ACL flags P, AI, AR and NO_ACCESS_CONTROL (a null ACL); ACE types A, D, AU, AL, OA, OD,
// OU, OL, ML, RA and SP; ACE flags OI, CI, NP, IO, ID, SA, FA; rights as mnemonics or as a
// number (0x hexadecimal, 0 octal, or decimal); object and inherited-object GUIDs; SIDs as
// "S-1-..." text (an authority of 2^32 or more in 0x hexadecimal) or as the two-letter aliases
// that need no domain. The aliases that stand for a domain account (DA, DU, LA, ...) need the
// machine's domain, which this system does not have: they are refused with ERROR_NONE_MAPPED,
// and SIDs are written in full where such an alias would stand. Conditional (callback) ACEs are
// not read or written: they are valid in a binary descriptor, but the part holding one does not
// convert to text (ERROR_NOT_SUPPORTED), nor does an ACE flag that SDDL has no letters for.
//
// Text written: components in the order O, G, D, S; a SID by its alias where it has one; ACE
// flags in bit order; rights as the one mnemonic of a whole file or registry set (FA, FR, FW, FX,
// KA, KR, KW), else as single-right mnemonics in bit order when every bit has one (NW, NR, NX for
// mandatory labels), else as "0x" and lower-case hexadecimal; GUIDs in lower case.
//
// Errors of ConvertStringSecurityDescriptorToSecurityDescriptorW: ERROR_UNKNOWN_REVISION for a
// revision other than SDDL_REVISION_1; ERROR_NONE_MAPPED for an unknown alias or a domain alias;
// ERROR_INVALID_SID for "S-" text that is not a SID; ERROR_INVALID_ACL for a malformed D: or S:
// part (ACL flags, ACE text, an ACL larger than 64 KiB); ERROR_INVALID_PARAMETER for everything
// else (null arguments, unknown or repeated components).
// Errors of reading a binary descriptor: ERROR_INVALID_SECURITY_DESCR when the header is wrong or
// a part lies outside the buffer; ERROR_INVALID_SID for a malformed owner or group SID;
// ERROR_INVALID_ACL for a malformed ACL (revision, sizes, an ACE overrunning the ACL or its own
// size, a malformed ACE SID or resource attribute).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Win/LocalMemory.h"
#include "Win/WinTypes.h"

using PSECURITY_DESCRIPTOR = void*;
using SECURITY_INFORMATION = DWORD;
using SECURITY_DESCRIPTOR_CONTROL = WORD;
using PSECURITY_DESCRIPTOR_CONTROL = WORD*;
using ACCESS_MASK = DWORD;
using PULONG = ULONG*;

constexpr DWORD ERROR_UNKNOWN_REVISION = 1305;
constexpr DWORD ERROR_NONE_MAPPED = 1332;
constexpr DWORD ERROR_INVALID_ACL = 1336;
constexpr DWORD ERROR_INVALID_SID = 1337;
constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;

constexpr DWORD SDDL_REVISION_1 = 1;
constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
constexpr BYTE ACL_REVISION = 2;
constexpr BYTE ACL_REVISION_DS = 4;
constexpr BYTE SID_REVISION = 1;
constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;

// Security information: which parts of a descriptor a call reads or writes.
constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x00000001;
constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x00000002;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x00000004;
constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x00000008;
constexpr SECURITY_INFORMATION LABEL_SECURITY_INFORMATION = 0x00000010;
constexpr SECURITY_INFORMATION ATTRIBUTE_SECURITY_INFORMATION = 0x00000020;
constexpr SECURITY_INFORMATION SCOPE_SECURITY_INFORMATION = 0x00000040;
constexpr SECURITY_INFORMATION PROCESS_TRUST_LABEL_SECURITY_INFORMATION = 0x00000080;
constexpr SECURITY_INFORMATION ACCESS_FILTER_SECURITY_INFORMATION = 0x00000100;
constexpr SECURITY_INFORMATION BACKUP_SECURITY_INFORMATION = 0x00010000;
constexpr SECURITY_INFORMATION PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;
constexpr SECURITY_INFORMATION PROTECTED_SACL_SECURITY_INFORMATION = 0x40000000;
constexpr SECURITY_INFORMATION UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000;
constexpr SECURITY_INFORMATION UNPROTECTED_SACL_SECURITY_INFORMATION = 0x10000000;

// Control bits of a descriptor.
constexpr SECURITY_DESCRIPTOR_CONTROL SE_OWNER_DEFAULTED = 0x0001;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_GROUP_DEFAULTED = 0x0002;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PRESENT = 0x0004;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_DEFAULTED = 0x0008;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_PRESENT = 0x0010;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_DEFAULTED = 0x0020;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_TRUSTED = 0x0040;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SERVER_SECURITY = 0x0080;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_AUTO_INHERIT_REQ = 0x0100;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_AUTO_INHERIT_REQ = 0x0200;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_AUTO_INHERITED = 0x0400;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_AUTO_INHERITED = 0x0800;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PROTECTED = 0x1000;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_PROTECTED = 0x2000;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_RM_CONTROL_VALID = 0x4000;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SELF_RELATIVE = 0x8000;

// ACE types.
constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0x00;
constexpr BYTE ACCESS_DENIED_ACE_TYPE = 0x01;
constexpr BYTE SYSTEM_AUDIT_ACE_TYPE = 0x02;
constexpr BYTE SYSTEM_ALARM_ACE_TYPE = 0x03;
constexpr BYTE ACCESS_ALLOWED_COMPOUND_ACE_TYPE = 0x04;
constexpr BYTE ACCESS_ALLOWED_OBJECT_ACE_TYPE = 0x05;
constexpr BYTE ACCESS_DENIED_OBJECT_ACE_TYPE = 0x06;
constexpr BYTE SYSTEM_AUDIT_OBJECT_ACE_TYPE = 0x07;
constexpr BYTE SYSTEM_ALARM_OBJECT_ACE_TYPE = 0x08;
constexpr BYTE ACCESS_ALLOWED_CALLBACK_ACE_TYPE = 0x09;
constexpr BYTE ACCESS_DENIED_CALLBACK_ACE_TYPE = 0x0A;
constexpr BYTE ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE = 0x0B;
constexpr BYTE ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE = 0x0C;
constexpr BYTE SYSTEM_AUDIT_CALLBACK_ACE_TYPE = 0x0D;
constexpr BYTE SYSTEM_ALARM_CALLBACK_ACE_TYPE = 0x0E;
constexpr BYTE SYSTEM_AUDIT_CALLBACK_OBJECT_ACE_TYPE = 0x0F;
constexpr BYTE SYSTEM_ALARM_CALLBACK_OBJECT_ACE_TYPE = 0x10;
constexpr BYTE SYSTEM_MANDATORY_LABEL_ACE_TYPE = 0x11;
constexpr BYTE SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE = 0x12;
constexpr BYTE SYSTEM_SCOPED_POLICY_ID_ACE_TYPE = 0x13;

// ACE flags.
constexpr BYTE OBJECT_INHERIT_ACE = 0x01;
constexpr BYTE CONTAINER_INHERIT_ACE = 0x02;
constexpr BYTE NO_PROPAGATE_INHERIT_ACE = 0x04;
constexpr BYTE INHERIT_ONLY_ACE = 0x08;
constexpr BYTE INHERITED_ACE = 0x10;
constexpr BYTE SUCCESSFUL_ACCESS_ACE_FLAG = 0x40;
constexpr BYTE FAILED_ACCESS_ACE_FLAG = 0x80;

// Flags of an object ACE: which of its two GUIDs are present.
constexpr DWORD ACE_OBJECT_TYPE_PRESENT = 0x1;
constexpr DWORD ACE_INHERITED_OBJECT_TYPE_PRESENT = 0x2;

// Rights of a mandatory label ACE.
constexpr ACCESS_MASK SYSTEM_MANDATORY_LABEL_NO_WRITE_UP = 0x1;
constexpr ACCESS_MASK SYSTEM_MANDATORY_LABEL_NO_READ_UP = 0x2;
constexpr ACCESS_MASK SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP = 0x4;

// Value types of a resource attribute (CLAIM_SECURITY_ATTRIBUTE_RELATIVE_V1).
constexpr WORD CLAIM_SECURITY_ATTRIBUTE_TYPE_INT64 = 0x0001;
constexpr WORD CLAIM_SECURITY_ATTRIBUTE_TYPE_UINT64 = 0x0002;
constexpr WORD CLAIM_SECURITY_ATTRIBUTE_TYPE_STRING = 0x0003;
constexpr WORD CLAIM_SECURITY_ATTRIBUTE_TYPE_SID = 0x0005;
constexpr WORD CLAIM_SECURITY_ATTRIBUTE_TYPE_BOOLEAN = 0x0006;
constexpr WORD CLAIM_SECURITY_ATTRIBUTE_TYPE_OCTET_STRING = 0x0010;

// The control word and revision from the header; fails with ERROR_INVALID_SECURITY_DESCR when
// there is no whole header and ERROR_UNKNOWN_REVISION when the revision is not 1.
KVWIN_API BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor,
                                            PSECURITY_DESCRIPTOR_CONTROL control, LPDWORD revision);
// TRUE when the whole descriptor is well formed; otherwise FALSE with the reading error.
KVWIN_API BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor);
// Bytes from the header to the end of the furthest part; 0 for a descriptor that is not valid.
KVWIN_API DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor);
// The parts named by `information` as SDDL, in a LocalAlloc'ed string; *length (optional) gets
// its size in characters with the terminator. A part that the descriptor lacks is left out (an
// empty string when nothing remains). The SACL-borne kinds are chosen ACE by ACE: SACL
// information selects the audit and alarm ACEs and the SACL's flags, LABEL the mandatory label,
// ATTRIBUTE the resource attribute and SCOPE the scoped-policy ACEs; a present SACL without any
// chosen ACE is written "S:". PROTECTED_ or UNPROTECTED_DACL (SACL) information sets or clears
// the P flag of the part whatever the control word says (both at once: ERROR_INVALID_PARAMETER).
// BACKUP_SECURITY_INFORMATION does not apply: it gives an empty string. Bits without a part here
// are ignored.
KVWIN_API BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(
    PSECURITY_DESCRIPTOR descriptor, DWORD revision, SECURITY_INFORMATION information, LPWSTR* text,
    PULONG length);
// A LocalAlloc'ed self-relative descriptor from SDDL; *size (optional) gets its length.
KVWIN_API BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                                    PSECURITY_DESCRIPTOR* descriptor,
                                                                    PULONG size);

namespace kv {

// The same calls over a descriptor whose buffer is given with its length.
KVWIN_API BOOL GetSecurityDescriptorControl(std::span<const BYTE> descriptor,
                                            PSECURITY_DESCRIPTOR_CONTROL control, LPDWORD revision);
KVWIN_API BOOL IsValidSecurityDescriptor(std::span<const BYTE> descriptor);
KVWIN_API DWORD GetSecurityDescriptorLength(std::span<const BYTE> descriptor);
KVWIN_API BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(std::span<const BYTE> descriptor,
                                                                    DWORD revision,
                                                                    SECURITY_INFORMATION information,
                                                                    LPWSTR* text, PULONG length);

// A binary SID (exactly its bytes) as "S-1-..." text; ERROR_INVALID_SID when it is not one.
KVWIN_API DWORD SidToString(std::span<const BYTE> sid, std::u16string& text);
// "S-1-..." text or an alias to a binary SID, with the errors of the SDDL reader.
KVWIN_API DWORD StringToSid(std::u16string_view text, std::vector<BYTE>& sid);

}  // namespace kv
