// A small record class for the tests, shaped like the catalogue's records: a type byte whose low
// nibble is the kind and high nibble flags, a path, a packed little-endian fixed part (a 64-bit
// number, then the path-table index of an optional second path), partition 0 ordered by number
// and partition 1 by path.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "TableStore/FileList.h"
#include "Win/ErrorCodes.h"

namespace tstest {

enum : BYTE {
  kBoth = 1,      // in both partitions
  kLogOnly = 2,   // partition 0 only
  kNameOnly = 3,  // partition 1 only
};

// What the hooks of the records do; tests set it for the duration of a case.
struct Hooks {
  std::function<void(CFileListInternal&, class Rec&, int)> pre;
  std::function<void(CFileListInternal&, class Rec&, CFileListPointer, const CFileListIterator&, int)> post;
};
inline Hooks* g_hooks = nullptr;

class Rec : public CFileListFile {
 public:
  explicit Rec(BYTE type = kBoth, std::u16string path = u"", std::uint64_t number = 0, std::u16string second = u"")
      : CFileListFile(std::move(path)), m_type(type), m_second(std::move(second)) {
    SetNumber(number);
    SetIndex(FILELIST_NO_INDEX);
  }

  std::uint64_t Number() const {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | m_fixed[i];
    return v;
  }
  void SetNumber(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) m_fixed[i] = BYTE(v >> (8 * i));
  }
  std::uint32_t Index() const {
    return std::uint32_t(m_fixed[8]) | (std::uint32_t(m_fixed[9]) << 8) | (std::uint32_t(m_fixed[10]) << 16) |
           (std::uint32_t(m_fixed[11]) << 24);
  }
  void SetIndex(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m_fixed[8 + i] = BYTE(v >> (8 * i));
  }
  const std::u16string& Second() const { return m_second; }
  BYTE Type() const { return m_type; }

  bool SetType(BYTE type) override {
    if ((type & 0x0F) != (m_type & 0x0F)) return false;
    m_type = type;
    return true;
  }
  INT Compare(const CFileListFile& other, bool, int partition) override {
    const auto& o = static_cast<const Rec&>(other);
    if (partition == 0) return Number() < o.Number() ? -1 : Number() > o.Number() ? 1 : 0;
    int c = GetPathString().compare(o.GetPathString());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  BYTE GetType(bool withFlags) override { return withFlags ? m_type : BYTE(m_type & 0x0F); }
  bool Allocate(const FileListPathStore& store) override {
    if (m_second.empty()) {
      SetIndex(FILELIST_NO_INDEX);
      return true;
    }
    DWORD i = store(m_second.c_str());
    SetIndex(i);
    return i != FILELIST_NO_INDEX;
  }
  BYTE* GetFixedData() override { return m_fixed; }
  DWORD GetFixedSize() override { return sizeof(m_fixed); }
  bool LoadCompressed(CFileListPage& page, BYTE* data) override {
    if (!CFileListFile::LoadCompressed(page, data)) return false;
    if (Index() == FILELIST_NO_INDEX) return true;
    char16_t* p = page.GetPath(Index());
    if (!p) return false;
    m_second = p;
    std::free(p);
    return true;
  }
  bool QueryInsert(int partition) override {
    BYTE kind = m_type & 0x0F;
    return partition == 0 ? kind != kNameOnly : kind != kLogOnly;
  }
  void PreInsert(CFileListInternal& list, int partition) override {
    if (g_hooks && g_hooks->pre) g_hooks->pre(list, *this, partition);
  }
  void PostInsert(CFileListInternal& list, CFileListPointer stored, const CFileListIterator& where,
                  int partition) override {
    if (g_hooks && g_hooks->post) g_hooks->post(list, *this, std::move(stored), where, partition);
  }

  // Type bytes 0 and 0x0F: the maker refuses (null, and a thrown code) so tests can reach those
  // failures through a stored record.
  static CFileListFile* Make(BYTE type) {
    if (type == 0x0F) throw DWORD(ERROR_INVALID_DATA);
    if ((type & 0x0F) == 0) return nullptr;
    return new Rec(type);
  }

 private:
  BYTE m_type;
  BYTE m_fixed[12] = {};
  std::u16string m_second;
};

struct Header {
  std::uint8_t bytes[100];
};
using List = CFileList<Rec, Header, CSequentialAllocator, 2, SinglePartition, CSequentialAllocator, &Rec::Make>;

inline Rec* R(const CFileListPointer& p) { return p.As<Rec>(); }

}  // namespace tstest
