// Properties of the service's objects (file systems, media, volume sets). The operations are the
// four of the service's property table, in its order. A requester enumerates into its own buffer:
// the set writes 152-byte _KV_PROPERTY records at the cursor while one fits, each advancing the
// cursor and lowering the remaining byte count by 152; a derived set calls the base first and
// appends its own after it.
//
// The base set has no properties of its own: it counts 0, enumerates nothing, and gets or
// updates no name (0xC0000225 with the name).
#pragma once

#include "KVService/KVServiceApi.h"
#include "KVService/Records.h"
#include "KVService/Status.h"

class KVSERVICE_API CPropertySet {
 public:
  virtual ~CPropertySet();

  virtual CStatus CountProperties(DWORD& count);
  virtual CStatus EnumerateProperties(const _KV_PROPERTY& templ, DWORD& remaining, BYTE*& cursor);
  virtual CStatus GetProperty(const _KV_PROPERTY& property, _KV_PROPERTY_VALUE& value);
  virtual CStatus UpdateProperty(const _KV_PROPERTY_VALUE& value, bool flag);

  // Fills value's payload (the head is the caller's).
  static CStatus GetPropertyValue(DWORD number, _KV_PROPERTY_VALUE& value);
  static CStatus GetPropertyValue(ULONGLONG number, _KV_PROPERTY_VALUE& value);
  static CStatus GetPropertyValue(const CString& text, _KV_PROPERTY_VALUE& value);
  // Takes the new value out of a value record. A number asked for as a number: the 32-bit form
  // takes a 32-bit payload or a 64-bit one that fits; a text payload of decimal digits is read
  // as a number too (an administrator's tool may send text). Anything else fails with
  // 0xC000000D and the property name.
  static CStatus UpdatePropertyValue(const _KV_PROPERTY_VALUE& value, DWORD& member);
  static CStatus UpdatePropertyValue(const _KV_PROPERTY_VALUE& value, ULONGLONG& member);
  static CStatus UpdatePropertyValue(const _KV_PROPERTY_VALUE& value, CString& member);

  // Appends one record made from the template and name at the cursor when 152 bytes are left:
  // the record's object type is objectType, its value and value type the template's, its flag
  // flag. True when written.
  static bool AppendProperty(const _KV_PROPERTY& templ, DWORD objectType, BYTE flag, const CString& name,
                             DWORD& remaining, BYTE*& cursor);
};
