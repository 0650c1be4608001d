// The loaded-record cache of a list.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "TableStore/FileList.h"

namespace tablestore {

// Loaded records by id. The cache holds one reference to each; a record someone else still
// holds is never dropped, so there is at most one loaded object per stored record and a type
// byte changed through it is what every later reader of the list sees. Every comparison of a
// search goes through Find, so the index is an open-addressing table probed in place rather
// than a node-based map.
class RecordCache {
 public:
  RecordCache() { Rehash(1024); }
  ~RecordCache() { Clear(); }
  void SetLimit(std::size_t limit) { m_limit = std::max<std::size_t>(limit, 16); }

  CFileListFile* Find(std::uint64_t rid, std::uint64_t version) {
    std::size_t b = Home(rid);
    for (;;) {
      Bucket& k = m_table[b];
      if (k.rid == kEmpty) return nullptr;
      if (k.rid == rid) {
        if (k.version != version) {
          Unload(b);
          return nullptr;
        }
        k.ref = 1;
        return k.rec;
      }
      b = (b + 1) & m_mask;
    }
  }

  void Insert(std::uint64_t rid, std::uint64_t version, CFileListFile* rec) {
    rec->References();
    std::uint32_t at;
    if (!m_empty.empty()) {
      at = m_empty.back();
      m_empty.pop_back();
    } else if (m_slots.size() < m_limit || !Evict(&at)) {
      at = std::uint32_t(m_slots.size());
      m_slots.push_back(kEmpty);
    }
    m_slots[at] = rid;
    if (2 * (m_count + 1) > m_table.size()) Rehash(m_table.size() * 2);
    std::size_t b = Home(rid);
    while (m_table[b].rid != kEmpty) b = (b + 1) & m_mask;
    m_table[b] = Bucket{rid, version, rec, at, 0};
    ++m_count;
  }

  void Erase(std::uint64_t rid) {
    std::size_t b = Home(rid);
    for (; m_table[b].rid != kEmpty; b = (b + 1) & m_mask)
      if (m_table[b].rid == rid) return Unload(b);
  }

  void Clear() {
    for (auto& k : m_table)
      if (k.rid != kEmpty) k.rec->Release();
    m_slots.clear();
    m_empty.clear();
    m_table.clear();
    Rehash(1024);
    m_hand = 0;
  }

 private:
  static constexpr std::uint64_t kEmpty = ~0ull;
  // The record pointer sits in the bucket itself: a hit costs one probe and the record.
  struct Bucket {
    std::uint64_t rid;
    std::uint64_t version;
    CFileListFile* rec;
    std::uint32_t slot;
    std::uint32_t ref;
  };

  std::size_t Home(std::uint64_t rid) const { return std::size_t((rid * 0x9E3779B97F4A7C15ull) >> m_shift); }

  void Rehash(std::size_t size) {
    std::vector<Bucket> old = std::move(m_table);
    m_table.assign(size, Bucket{kEmpty, 0, nullptr, 0, 0});
    m_mask = size - 1;
    m_shift = 64 - std::uint32_t(__builtin_ctzll(size));
    m_count = 0;
    for (const Bucket& k : old) {
      if (k.rid == kEmpty) continue;
      std::size_t b = Home(k.rid);
      while (m_table[b].rid != kEmpty) b = (b + 1) & m_mask;
      m_table[b] = k;
      ++m_count;
    }
  }

  // Drops the record of bucket b and closes the hole without tombstones: later members of the
  // probe run move back into it.
  void Unload(std::size_t hole) {
    Bucket& k = m_table[hole];
    k.rec->Release();
    m_slots[k.slot] = kEmpty;
    m_empty.push_back(k.slot);
    k.rid = kEmpty;
    --m_count;
    std::size_t b = (hole + 1) & m_mask;
    while (m_table[b].rid != kEmpty) {
      std::size_t home = Home(m_table[b].rid);
      if (((b - home) & m_mask) >= ((b - hole) & m_mask)) {
        m_table[hole] = m_table[b];
        m_table[b].rid = kEmpty;
        hole = b;
      }
      b = (b + 1) & m_mask;
    }
  }

  // Second-chance sweep for a record nobody else holds.
  bool Evict(std::uint32_t* at) {
    std::size_t n = m_slots.size();
    for (std::size_t tries = 0; tries < 2 * n; ++tries) {
      std::uint32_t i = std::uint32_t(m_hand++ % n);
      std::uint64_t rid = m_slots[i];
      if (rid == kEmpty) continue;
      std::size_t b = Home(rid);
      while (m_table[b].rid != rid) b = (b + 1) & m_mask;
      Bucket& k = m_table[b];
      if (k.ref) {
        k.ref = 0;
        continue;
      }
      if (k.rec->GetReferenceCount() > 1) continue;
      Unload(b);
      m_empty.pop_back();  // the slot Unload freed is the one handed out
      *at = i;
      return true;
    }
    return false;
  }

  std::size_t m_limit = 131072;
  std::vector<std::uint64_t> m_slots;  // rid per slot, for the sweep
  std::vector<std::uint32_t> m_empty;
  std::vector<Bucket> m_table;
  std::size_t m_mask = 0;
  std::uint32_t m_shift = 64;
  std::size_t m_count = 0;
  std::size_t m_hand = 0;
};

}  // namespace tablestore
