// The service's configuration object over the registry. Section "X" is the key
// HKLM\Software\Korvane\Tessaline\X (a section may name a subkey path, "PailCore\Providers\S3\1");
// the section-less forms read values of the key HKLM\Software\Korvane\Tessaline itself, where the
// service keeps its own settings ("Read Transfer Unit Size").
//
// A value that is not there gives the default with success; so does a missing key. A value of
// the wrong type, or a store that cannot be read, is a failure (the Win32 code as an OS error):
// a setting an administrator got wrong must be seen, not quietly replaced by the default.
#pragma once

#include "KVService/KVServiceApi.h"
#include "KVService/Status.h"

class KVSERVICE_API CConfiguration {
 public:
  static constexpr const char16_t* RootKey = u"Software\\Korvane\\Tessaline";

  CConfiguration() = default;
  virtual ~CConfiguration();

  // 32-bit: REG_DWORD only.
  CStatus GetValue(const CString& section, const CString& name, DWORD& value, DWORD defaultValue) const;
  // 64-bit: REG_QWORD, or REG_DWORD widened.
  CStatus GetValue(const CString& section, const CString& name, ULONGLONG& value,
                   ULONGLONG defaultValue) const;
  // Text: REG_SZ or REG_EXPAND_SZ (not expanded). When the value is absent the text keeps what
  // it held on entry.
  CStatus GetValue(const CString& section, const CString& name, CString& value) const;
  CStatus GetValue(const CString& section, const CString& name, CString& value,
                   const CString& defaultValue) const;

  // The section-less forms.
  CStatus GetValue(const CString& name, DWORD& value, DWORD defaultValue) const;
  CStatus GetValue(const CString& name, ULONGLONG& value, ULONGLONG defaultValue) const;
  CStatus GetValue(const CString& name, CString& value) const;

  bool ValueExists(const CString& section, const CString& name) const;

  // Writers, for the host and for tests that configure a system.
  CStatus SetValue(const CString& section, const CString& name, DWORD value) const;
  CStatus SetValue(const CString& section, const CString& name, ULONGLONG value) const;
  CStatus SetValue(const CString& section, const CString& name, const CString& value) const;

  // The registry path of a section below HKLM.
  static CString KeyPath(const CString& section);
};
