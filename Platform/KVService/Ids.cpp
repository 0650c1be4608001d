/*
 * Turns system, volume set and volume ids into fixed-width hex text and back. The parsers collect
 * the numbers in locals and assign the id only after the whole text has passed, so a failure
 * leaves the caller's id untouched.
 */
#include "KVService/Ids.h"

namespace {

// Exactly 8 hex digits at text[at..at+8).
bool Hex8(const CString& text, int at, DWORD* v) {
  if (text.GetLength() < at + 8) return false;
  DWORD r = 0;
  for (int i = at; i < at + 8; ++i) {
    const char16_t c = text[i];
    DWORD d;
    if (c >= u'0' && c <= u'9') d = DWORD(c - u'0');
    else if (c >= u'A' && c <= u'F') d = DWORD(c - u'A' + 10);
    else if (c >= u'a' && c <= u'f') d = DWORD(c - u'a' + 10);
    else return false;
    // Eight digits of four bits fill the DWORD exactly, so no bits are lost: "0000001A" gives 1,
    // then 0x1A.
    r = (r << 4) | d;
  }
  *v = r;
  return true;
}

CStatus Malformed(const CString& text, const char16_t* what) {
  return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord, text, CString(what));
}

}  // namespace

// The precision of 8 pads with zeros, so 0x1A becomes "0000001A", the width FromString demands.
CString CSystemID::ToString() const { return kv::Format(u"%8.8X", m_id); }

CStatus CSystemID::FromString(const CString& text, CSystemID& id) {
  DWORD v = 0;
  if (text.GetLength() != 8 || !Hex8(text, 0, &v)) return Malformed(text, u"system id");
  id = CSystemID(v);
  return {};
}

CString CVolumeSetID::ToString() const {
  return kv::Format(u"%8.8X-%8.8X", m_system.GetValue(), m_number);
}

CStatus CVolumeSetID::FromString(const CString& text, CVolumeSetID& id) {
  DWORD s = 0, n = 0;
  if (text.GetLength() != 17 || !Hex8(text, 0, &s) || text[8] != u'-' || !Hex8(text, 9, &n))
    return Malformed(text, u"volume set id");
  id = CVolumeSetID(CSystemID(s), n);
  return {};
}

CString CVolumeID::ToString() const {
  return kv::Format(u"%8.8X-%8.8X-%8.8X", m_set.GetSystemID().GetValue(), m_set.GetNumber(), m_number);
}

CStatus CVolumeID::FromString(const CString& text) {
  DWORD s = 0, n = 0, v = 0;
  // 26 is three groups of 8 plus two dashes; testing it first keeps text[8] and text[17] in range.
  if (text.GetLength() != 26 || !Hex8(text, 0, &s) || text[8] != u'-' || !Hex8(text, 9, &n) ||
      text[17] != u'-' || !Hex8(text, 18, &v))
    return Malformed(text, u"volume id");
  *this = CVolumeID(CVolumeSetID(CSystemID(s), n), v);
  return {};
}
