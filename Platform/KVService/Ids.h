// Identities of the storage model: systems, volume sets, volumes, medium types, medium
// identities, file names, priorities and resource affinities.
//
// Text forms (the service's own choice; they name catalogue files and container attributes, so
// they are file-name safe and fixed):
//   CSystemID     "SSSSSSSS"                    eight upper-case hex digits
//   CVolumeSetID  "SSSSSSSS-NNNNNNNN"           system, set number
//   CVolumeID     "SSSSSSSS-NNNNNNNN-VVVVVVVV"  system, set number, volume number
#pragma once

#include <compare>

#include "KVService/KVServiceApi.h"
#include "KVService/Status.h"

class KVSERVICE_API CSystemID {
 public:
  // The default system identity (0): owner of volume sets that no system has claimed.
  CSystemID() = default;
  explicit CSystemID(DWORD id) : m_id(id) {}
  DWORD GetValue() const { return m_id; }
  CString ToString() const;
  // Exactly eight hex digits (either case); 0xC000000D otherwise.
  static CStatus FromString(const CString& text, CSystemID& id);
  friend auto operator<=>(const CSystemID&, const CSystemID&) = default;

 private:
  DWORD m_id = 0;
};

class KVSERVICE_API CVolumeSetID {
 public:
  CVolumeSetID() = default;
  CVolumeSetID(CSystemID system, DWORD number) : m_system(system), m_number(number) {}
  CSystemID GetSystemID() const { return m_system; }
  DWORD GetNumber() const { return m_number; }
  CString ToString() const;
  static CStatus FromString(const CString& text, CVolumeSetID& id);
  friend auto operator<=>(const CVolumeSetID&, const CVolumeSetID&) = default;

 private:
  CSystemID m_system;
  DWORD m_number = 0;
};

class KVSERVICE_API CVolumeID {
 public:
  CVolumeID() = default;
  CVolumeID(CVolumeSetID set, DWORD number) : m_set(set), m_number(number) {}
  CVolumeSetID GetVolumeSetID() const { return m_set; }
  // The system that owns the volume.
  CSystemID GetSystemID() const { return m_set.GetSystemID(); }
  DWORD GetNumber() const { return m_number; }
  CString ToString() const;
  CString AsString() const { return ToString(); }
  // Parses the text form into this id; a malformed text fails with 0xC000000D and the text, and
  // leaves the id unchanged.
  CStatus FromString(const CString& text);
  friend auto operator<=>(const CVolumeID&, const CVolumeID&) = default;

 private:
  CVolumeSetID m_set;
  DWORD m_number = 0;
};

// A medium type: the registered type name and the type code (17 for every cloud medium).
class KVSERVICE_API CMediumType {
 public:
  static constexpr DWORD Cloud = 17;
  CMediumType() = default;
  CMediumType(CString name, DWORD code) : m_name(std::move(name)), m_code(code) {}
  const CString& GetName() const { return m_name; }
  DWORD GetCode() const { return m_code; }
  friend bool operator==(const CMediumType&, const CMediumType&) = default;

 private:
  CString m_name;
  DWORD m_code = 0;
};

// How a medium is identified: kind 5 = by name, with a text field of 64 UTF-16 units (a name
// of at most 63).
class KVSERVICE_API CIdentity {
 public:
  static constexpr DWORD ByName = 5;
  static constexpr int TextUnits = 64;
  CIdentity() = default;
  CIdentity(DWORD kind, const CString& text) : m_kind(kind) { SetText(text); }
  DWORD GetKind() const { return m_kind; }
  void SetKind(DWORD kind) { m_kind = kind; }
  const CString& GetText() const { return m_text; }
  // Longer texts are cut to 63 units, as the fixed field would cut them.
  void SetText(const CString& text) { m_text = text.Left(TextUnits - 1); }
  void Clear() { m_text.Empty(); }
  CString AsUserVisibleString() const { return m_text; }
  friend bool operator==(const CIdentity&, const CIdentity&) = default;

 private:
  DWORD m_kind = 0;
  CString m_text;
};

// A file name as the archive service passes it around (UTF-16, '\' or '/' separated).
class KVSERVICE_API CFileName {
 public:
  CFileName() = default;
  CFileName(const CString& name) : m_name(name) {}
  CFileName(const char16_t* name) : m_name(name) {}
  const CString& GetName() const { return m_name; }
  operator const CString&() const { return m_name; }
  operator LPCWSTR() const { return m_name; }
  int GetLength() const { return m_name.GetLength(); }
  bool IsEmpty() const { return m_name.IsEmpty(); }
  friend bool operator==(const CFileName&, const CFileName&) = default;

 private:
  CString m_name;
};

// The scheduler's priorities; higher runs first.
class KVSERVICE_API CPriority {
 public:
  static constexpr DWORD BasePriority = 8;
  CPriority(DWORD value = BasePriority) : m_value(value) {}
  DWORD GetValue() const { return m_value; }
  friend auto operator<=>(const CPriority&, const CPriority&) = default;

 private:
  DWORD m_value;
};

// Which drives an operation may run on: none = any drive; otherwise a bit per drive number of
// the changer (up to 128 drives).
class KVSERVICE_API CResourceAffinity {
 public:
  CResourceAffinity() = default;
  static CResourceAffinity None() { return CResourceAffinity(); }
  static CResourceAffinity Drive(unsigned number) {
    CResourceAffinity a;
    a.Add(number);
    return a;
  }
  void Add(unsigned number) {
    if (number < 128) m_bits[number / 64] |= 1ull << (number % 64);
  }
  bool IsNone() const { return !m_bits[0] && !m_bits[1]; }
  bool Allows(unsigned number) const {
    return IsNone() || (number < 128 && (m_bits[number / 64] >> (number % 64) & 1));
  }
  friend bool operator==(const CResourceAffinity&, const CResourceAffinity&) = default;

 private:
  ULONGLONG m_bits[2] = {0, 0};
};
