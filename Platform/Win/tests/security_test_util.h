// Helpers of the security-descriptor tests: hex byte tables, and conversions that hand back
// plain values so that a failing case reports its error code.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto_test_util.h"

#include "Win/CString.h"
#include "Win/ErrorCodes.h"
#include "Win/LastError.h"
#include "Win/Security.h"

namespace sectest {

using Bytes = std::vector<BYTE>;

// Byte tables are typed as hex text with spaces for readability.
inline Bytes FromHex(std::string_view hex) { return crypto_test::Hex(hex); }

inline std::string ToHex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (BYTE b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 0xF];
  }
  return s;
}

inline std::u16string U16(std::string_view s) { return CString::FromUtf8(s).Str(); }
inline std::string U8(std::u16string_view s) { return CString(s).ToUtf8(); }

// SDDL to bytes; the error code (0 on success) in `error`.
inline Bytes ToBytes(std::string_view sddl, DWORD* error = nullptr) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ULONG size = 0;
  SetLastError(0);
  const std::u16string text = U16(sddl);
  const BOOL ok = ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &sd, &size);
  if (error) *error = ok ? 0 : GetLastError();
  if (!ok) return {};
  Bytes out(static_cast<BYTE*>(sd), static_cast<BYTE*>(sd) + size);
  EXPECT_EQ(LocalFree(sd), nullptr);
  return out;
}

// Bytes to SDDL of the parts `information` names; the error code (0 on success) in `error`.
inline std::string ToSddl(const Bytes& bytes, SECURITY_INFORMATION information, DWORD* error = nullptr) {
  LPWSTR text = nullptr;
  ULONG length = 0;
  SetLastError(0);
  const BOOL ok = kv::ConvertSecurityDescriptorToStringSecurityDescriptorW(bytes, SDDL_REVISION_1, information,
                                                                           &text, &length);
  if (error) *error = ok ? 0 : GetLastError();
  if (!ok) return "<error>";
  std::string out = U8(text);
  EXPECT_EQ(length, out.size() + 1);
  EXPECT_EQ(LocalFree(text), nullptr);
  return out;
}

constexpr SECURITY_INFORMATION kAllParts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                           DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION |
                                           LABEL_SECURITY_INFORMATION | ATTRIBUTE_SECURITY_INFORMATION |
                                           SCOPE_SECURITY_INFORMATION;

}  // namespace sectest
