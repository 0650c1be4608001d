#include "PathCmp.h"

namespace {

LPCWSTR OrEmpty(LPCWSTR s) { return s ? s : u""; }

ULONGLONG Length(LPCWSTR s) {
  ULONGLONG n = 0;
  while (s[n]) ++n;
  return n;
}

// -1, 0 or 1 for two keys where neither is missing.
LONG Order(DWORD a, DWORD b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

WORD CPathCmp::InterleavedUnit(WORD c) {
  if (c >= u'A' && c <= u'Z') return WORD(2 * c - 65);
  if (c >= u'a' && c <= u'z') return WORD(2 * c - 128);
  if (c >= 91 && c <= 96) return WORD(c + 26);
  return c;
}

WORD CPathCmp::CaseFoldedUnit(WORD c) {
  if (c >= u'A' && c <= u'Z') return WORD(2 * c - 65);
  if (c >= u'a' && c <= u'z') return WORD(2 * c - 129);
  if (c >= 91 && c <= 96) return WORD(c + 26);
  return c;
}

WORD CPathCmp::Weight(WORD mapped) {
  if (mapped == 0) return 0;
  if (mapped == u'/') return 1;
  return WORD(mapped + 1);
}

LONG CPathCmp::Collate(LPCWSTR p, LPCWSTR q, ULONGLONG n, CharMap map) {
  if (n == 0) return 0;
  p = OrEmpty(p);
  q = OrEmpty(q);
  WORD mp = map(*p);
  WORD mq = map(*q);
  // Only the terminator maps to 0, so stopping at p's end or at the first difference also
  // stops at q's end: neither name is read beyond its terminator.
  for (ULONGLONG looked = 1; looked < n && mp != 0 && mp == mq; ++looked) {
    mp = map(*++p);
    mq = map(*++q);
  }
  return LONG(Weight(mp)) - LONG(Weight(mq));
}

LONG CPathCmp::ComparePath(const CPathCmp& other, LPCWSTR mine, LPCWSTR theirs, bool flag) const {
  mine = OrEmpty(mine);
  theirs = OrEmpty(theirs);
  CharMap map = &RawUnit;
  if (flag) map = (IsExactCase() && other.IsExactCase()) ? &InterleavedUnit : &CaseFoldedUnit;

  const ULONGLONG limit = GetCompareLength();
  if (LONG r = Collate(mine, theirs, limit, map)) return r;
  if (limit != WholePath) {
    // A bounded key is a prefix search: it sorts before every name that begins with it, so a
    // lower bound lands on the first entry of the prefix.
    const ULONGLONG mineLength = Length(mine);
    if (limit == mineLength) return -1;
    return Collate(mine, theirs, mineLength, map);
  }
  return CompareKeys(other);
}

LONG CPathCmp::CompareKeys(const CPathCmp& other) const {
  const DWORD keys[3][2] = {{GetGenerationKey(), other.GetGenerationKey()},
                            {GetVersionKey(), other.GetVersionKey()},
                            {GetFragmentKey(), other.GetFragmentKey()}};
  for (const auto& k : keys) {
    if (k[0] == NoKey || k[1] == NoKey) return 0;
    if (LONG r = Order(k[0], k[1])) return r;
  }
  return 0;
}
