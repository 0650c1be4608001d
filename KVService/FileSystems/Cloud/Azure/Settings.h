// The settings of one configured account or key vault: value name to value text, names compared
// without case, so names that differ only in case are one entry.
#pragma once

#include <map>

#include "Win/CString.h"

namespace blobgate {

struct NoCaseLess {
  bool operator()(const CString& a, const CString& b) const { return a.CompareNoCase(b) < 0; }
};

using SettingsMap = std::map<CString, CString, NoCaseLess>;

// Inserts or overwrites.
inline void SetSetting(SettingsMap& settings, const CString& name, const CString& value) { settings[name] = value; }

// Removes the entry and answers its value; an absent name answers an empty text.
inline CString TakeSetting(SettingsMap& settings, const CString& name) {
  auto it = settings.find(name);
  if (it == settings.end()) return CString();
  CString value = it->second;
  settings.erase(it);
  return value;
}

}  // namespace blobgate
