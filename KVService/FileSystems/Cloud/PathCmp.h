// The collation of the catalogue's name index and the keys that break ties between entries of
// one path. Every catalogue record carries these accessors beside its TableStore base, so that a
// search key and a stored record are compared the same way.
#pragma once

#include "Win/WinTypes.h"

class CPathCmp {
 public:
  // A 32-bit key of all ones is "no key": it matches any value on the other side.
  static constexpr DWORD NoKey = 0xFFFFFFFFu;
  // A compare length of all ones compares the whole path.
  static constexpr ULONGLONG WholePath = ~0ull;

  using CharMap = WORD (*)(WORD);

  virtual ~CPathCmp() = default;

  // Key accessors, in the order the records' tables list them. The base has no keys.
  virtual DWORD GetFragmentKey() const { return NoKey; }
  virtual DWORD GetGenerationKey() const { return NoKey; }
  virtual DWORD GetVersionKey() const { return NoKey; }
  virtual ULONGLONG GetCompareLength() const { return WholePath; }
  virtual bool IsExactCase() const { return true; }

  // Character maps. The interleaved map orders A a B b ... Z z, then [ \ ] ^ _ `, then '{' and
  // above; the case-folded map gives each upper-case letter and its lower-case partner one value.
  // Only ASCII letters are touched: the catalogue must not depend on a locale's case tables,
  // which differ between the machines that share a volume.
  static WORD RawUnit(WORD c) { return c; }
  static WORD InterleavedUnit(WORD c);
  static WORD CaseFoldedUnit(WORD c);

  // Weight of a mapped unit: the end of a name lightest, then '/', then everything else by
  // value. Kept in 16 bits as the catalogue always has, so 0xFFFF weighs as much as the end.
  static WORD Weight(WORD mapped);

  // Compares names p and q over at most n code units. The result is the difference of the
  // weights of the last pair looked at (not only its sign); names equal over the units looked
  // at compare 0. Both names are zero-terminated; neither is read past its end.
  static LONG Collate(LPCWSTR p, LPCWSTR q, ULONGLONG n, CharMap map);

  // Name-index order of this record (named mine) against another (named theirs): collation,
  // bounded-key rules, then the tie-break keys. flag is TableStore's case argument.
  LONG ComparePath(const CPathCmp& other, LPCWSTR mine, LPCWSTR theirs, bool flag) const;

  // Generation, then version, then fragment; a missing key on either side ends the comparison
  // as equal, so a key with fewer keys matches every entry that agrees on the keys it has.
  LONG CompareKeys(const CPathCmp& other) const;
};
