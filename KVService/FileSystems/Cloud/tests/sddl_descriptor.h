// A self-relative security descriptor made from SDDL text, for tests that hand descriptors to the
// framework the way the archive service does.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "Win/LocalMemory.h"
#include "Win/Security.h"

inline std::vector<BYTE> DescriptorFromSddl(const char16_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ULONG size = 0;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, &size));
  std::vector<BYTE> bytes(static_cast<BYTE*>(sd), static_cast<BYTE*>(sd) + size);
  LocalFree(sd);
  return bytes;
}
