// The storage-tier path properties a cloud file system shows for every archived file: the tiers
// the store offers, the rules for bringing a file back from an offline tier, and the tier of the
// file's first object. The texts differ per store; the records and their order do not, so every
// back-end with tiers answers through this one class.
#pragma once

#include <vector>

#include "CloudFrameworkApi.h"
#include "KVService/Records.h"
#include "KVService/Status.h"
#include "Win/CString.h"

class CLOUDFRAMEWORK_API CTierPathProperties {
 public:
  static constexpr const char16_t* AvailableTiers = u"AvailableTiers";
  static constexpr const char16_t* OfflineTierRules = u"OfflineTierRules";
  static constexpr const char16_t* StorageTier = u"StorageTier[0]";
  static constexpr DWORD Count = 3;
  // A property request with this value type asks for a path property.
  static constexpr DWORD PathRequestValueType = 8;

  // tiers: the store's tier names in the order shown; rules: the offline-tier rules as JSON text.
  CTierPathProperties(std::vector<CString> tiers, CString rules);

  // The tier names joined with ';'.
  const CString& GetAvailableTiers() const { return m_strTiers; }
  const CString& GetOfflineTierRules() const { return m_strRules; }

  CStatus CountPathProperties(_KV_COUNT_PROPERTIES& count) const;
  // Writes the three records while 152 bytes remain, each lowering `remaining` by 152; the
  // third (the file's tier) carries flag 1.
  CStatus EnumeratePathProperties(const _KV_PROPERTY& templ, DWORD& remaining, BYTE*& cursor) const;
  static bool IsPathPropertyRequest(const _KV_PROPERTY& property);
  // The two texts by name (ignoring case); any other name, the file's tier included, gets an
  // empty value record: the tier of one file is the object's, not the file system's, to tell.
  CStatus GetPathProperty(const _KV_PROPERTY& property, _KV_PROPERTY_VALUE& value) const;

 private:
  CString m_strTiers;
  CString m_strRules;
};

// A cloud file system whose store keeps files in tiers. Path-property requests are the tiers';
// every other request goes to Base, the file system it extends. The back-end names its tiers
// and rules once, in GetTierPathProperties.
template <class Base>
class CTieredFileSystem : public Base {
 public:
  using Base::Base;

  CStatus GetProperty(const _KV_PROPERTY& property, _KV_PROPERTY_VALUE& value) override {
    if (CTierPathProperties::IsPathPropertyRequest(property))
      return GetTierPathProperties().GetPathProperty(property, value);
    return Base::GetProperty(property, value);
  }
  CStatus CountPathProperties(_KV_COUNT_PROPERTIES& count) override {
    return GetTierPathProperties().CountPathProperties(count);
  }
  CStatus EnumeratePathProperties(const _KV_PROPERTY& templ, DWORD& remaining, BYTE*& cursor) override {
    return GetTierPathProperties().EnumeratePathProperties(templ, remaining, cursor);
  }

 protected:
  virtual const CTierPathProperties& GetTierPathProperties() const = 0;
};
