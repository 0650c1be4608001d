// The Win32 security-descriptor calls over the codecs: argument checks, last-error codes and
// LocalAlloc'ed results, as Windows gives them.
#include "Win/Security.h"

#include <cstring>

#include "Win/ErrorCodes.h"
#include "Win/LastError.h"
#include "Win/SecurityModel.h"

namespace {

using kv::secdesc::Descriptor;

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The buffer of a descriptor handed over as a bare pointer: only a block of the local heap has
// a known end.
bool BufferOf(const void* p, std::span<const BYTE>& out) {
  SIZE_T size = 0;
  if (!kv::LocalBlockSize(p, &size)) return false;
  out = {static_cast<const BYTE*>(p), size};
  return true;
}

template <class Call>
auto WithBuffer(const void* p, Call call, decltype(call(std::span<const BYTE>())) refused) {
  std::span<const BYTE> bytes;
  if (!BufferOf(p, bytes)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return refused;
  }
  return call(bytes);
}

}  // namespace

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, PSECURITY_DESCRIPTOR_CONTROL control,
                                  LPDWORD revision) {
  return WithBuffer(
      descriptor, [&](std::span<const BYTE> b) { return kv::GetSecurityDescriptorControl(b, control, revision); },
      FALSE);
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) {
  return WithBuffer(descriptor, [](std::span<const BYTE> b) { return kv::IsValidSecurityDescriptor(b); }, FALSE);
}

DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor) {
  return WithBuffer(descriptor, [](std::span<const BYTE> b) { return kv::GetSecurityDescriptorLength(b); }, DWORD(0));
}

BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR descriptor, DWORD revision,
                                                          SECURITY_INFORMATION information, LPWSTR* text,
                                                          PULONG length) {
  if (text) *text = nullptr;
  return WithBuffer(
      descriptor,
      [&](std::span<const BYTE> b) {
        return kv::ConvertSecurityDescriptorToStringSecurityDescriptorW(b, revision, information, text, length);
      },
      FALSE);
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, PULONG size) {
  if (descriptor) *descriptor = nullptr;
  if (!text || !descriptor) return Fail(ERROR_INVALID_PARAMETER);
  if (revision != SDDL_REVISION_1) return Fail(ERROR_UNKNOWN_REVISION);
  Descriptor sd;
  if (const DWORD e = kv::secdesc::ParseSddl(text, sd)) return Fail(e);
  std::vector<BYTE> bytes;
  if (const DWORD e = kv::secdesc::WriteDescriptor(sd, bytes)) return Fail(e);
  void* block = LocalAlloc(LMEM_FIXED, bytes.size());
  if (!block) return FALSE;
  std::memcpy(block, bytes.data(), bytes.size());
  *descriptor = block;
  if (size) *size = ULONG(bytes.size());
  return TRUE;
}

namespace kv {

BOOL GetSecurityDescriptorControl(std::span<const BYTE> descriptor, PSECURITY_DESCRIPTOR_CONTROL control,
                                  LPDWORD revision) {
  if (!control || !revision) return Fail(ERROR_INVALID_PARAMETER);
  // Only the header is read, as Windows does: the rest may still be damaged.
  if (descriptor.size() < 20) return Fail(ERROR_INVALID_SECURITY_DESCR);
  if (descriptor[0] != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
  *revision = descriptor[0];
  *control = WORD(descriptor[2] | descriptor[3] << 8);
  return TRUE;
}

BOOL IsValidSecurityDescriptor(std::span<const BYTE> descriptor) {
  Descriptor sd;
  if (const DWORD e = secdesc::ReadDescriptor(descriptor, sd)) return Fail(e);
  return TRUE;
}

DWORD GetSecurityDescriptorLength(std::span<const BYTE> descriptor) {
  Descriptor sd;
  DWORD extent = 0;
  return secdesc::ReadDescriptor(descriptor, sd, &extent) == 0 ? extent : 0;
}

BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(std::span<const BYTE> descriptor, DWORD revision,
                                                          SECURITY_INFORMATION information, LPWSTR* text,
                                                          PULONG length) {
  if (text) *text = nullptr;
  if (!text) return Fail(ERROR_INVALID_PARAMETER);
  if (revision != SDDL_REVISION_1) return Fail(ERROR_UNKNOWN_REVISION);
  Descriptor sd;
  if (const DWORD e = secdesc::ReadDescriptor(descriptor, sd)) return Fail(e);
  std::u16string out;
  if (const DWORD e = secdesc::FormatSddl(sd, information, out)) return Fail(e);
  auto* block = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (out.size() + 1) * sizeof(char16_t)));
  if (!block) return FALSE;
  std::memcpy(block, out.c_str(), (out.size() + 1) * sizeof(char16_t));
  *text = block;
  if (length) *length = ULONG(out.size() + 1);
  return TRUE;
}

DWORD SidToString(std::span<const BYTE> sid, std::u16string& text) {
  secdesc::Sid parsed;
  if (const DWORD e = secdesc::ReadSid(sid, parsed)) return e;
  text = secdesc::FormatSidNumeric(parsed);
  return 0;
}

DWORD StringToSid(std::u16string_view text, std::vector<BYTE>& sid) {
  secdesc::Sid parsed;
  if (const DWORD e = secdesc::ParseSidText(text, parsed)) return e;
  sid.clear();
  secdesc::AppendSid(parsed, sid);
  return 0;
}

}  // namespace kv
