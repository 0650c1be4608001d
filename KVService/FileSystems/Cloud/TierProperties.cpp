/*
 * Answers path-property requests about storage tiers from two texts fixed at construction.
 * Counting and enumerating cover three records, but only the two texts can be fetched by name.
 */
#include "TierProperties.h"

#include "KVService/PropertySet.h"

CTierPathProperties::CTierPathProperties(std::vector<CString> tiers, CString rules) : m_strRules(std::move(rules)) {
  for (std::size_t i = 0; i < tiers.size(); ++i) {
    // The separator goes before each name but the first, so an empty list gives an empty text and
    // "A", "B" give "A;B".
    if (i) m_strTiers += u";";
    m_strTiers += tiers[i];
  }
}

CStatus CTierPathProperties::CountPathProperties(_KV_COUNT_PROPERTIES& count) const {
  count.Count = Count;
  return {};
}

CStatus CTierPathProperties::EnumeratePathProperties(const _KV_PROPERTY& templ, DWORD& remaining,
                                                     BYTE*& cursor) const {
  const struct {
    const char16_t* name;
    BYTE flag;
  } records[] = {{AvailableTiers, 0}, {OfflineTierRules, 0}, {StorageTier, 1}};
  // The first record that cannot be appended ends the loop, and the call still succeeds; the
  // caller sees the shortfall only in `remaining` and `cursor`.
  for (const auto& r : records)
    if (!CPropertySet::AppendProperty(templ, _KV_PROPERTY::FileSystemProperty, r.flag, CString(r.name), remaining,
                                      cursor))
      break;
  return {};
}

bool CTierPathProperties::IsPathPropertyRequest(const _KV_PROPERTY& property) {
  return property.ValueType == PathRequestValueType;
}

CStatus CTierPathProperties::GetPathProperty(const _KV_PROPERTY& property, _KV_PROPERTY_VALUE& value) const {
  if (property.Name.CompareNoCase(CString(AvailableTiers)) == 0) return CPropertySet::GetPropertyValue(m_strTiers, value);
  if (property.Name.CompareNoCase(CString(OfflineTierRules)) == 0)
    return CPropertySet::GetPropertyValue(m_strRules, value);
  value = _KV_PROPERTY_VALUE();
  return {};
}
