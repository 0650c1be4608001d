// Sets of the storage model's objects (a volume's media, a changer's media and drives, the
// system's volumes). The set holds pointers; the objects are owned elsewhere (the system owns
// what it made). Every call is thread-safe: storage threads look up while the service adds.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include "KVService/Status.h"

template <class T>
class CSet {
 public:
  CSet() = default;
  CSet(const CSet&) = delete;
  CSet& operator=(const CSet&) = delete;

  // Adds an element once; adding it again is refused (false).
  bool Add(T* element) {
    if (!element) return false;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (std::find(m_items.begin(), m_items.end(), element) != m_items.end()) return false;
    m_items.push_back(element);
    return true;
  }
  // Adds every element of another set that is not here yet.
  void Add(const CSet& other) {
    if (&other == this) return;
    for (T* e : other.Snapshot()) Add(e);
  }
  bool Remove(T* element) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = std::find(m_items.begin(), m_items.end(), element);
    if (it == m_items.end()) return false;
    m_items.erase(it);
    return true;
  }
  void Clear() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_items.clear();
  }
  std::size_t Count() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_items.size();
  }
  // Null for an index out of range.
  T* Get(std::size_t index) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return index < m_items.size() ? m_items[index] : nullptr;
  }
  bool Contains(const T* element) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return std::find(m_items.begin(), m_items.end(), element) != m_items.end();
  }
  std::vector<T*> Snapshot() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_items;
  }
  // The first element for which match answers true, or null.
  T* FindIf(const std::function<bool(T*)>& match) const {
    for (T* e : Snapshot())
      if (match(e)) return e;
    return nullptr;
  }

 private:
  mutable std::recursive_mutex m_mutex;
  std::vector<T*> m_items;
};

// A set of objects that carry an identity (GetID()), found by it.
template <class T, class Id>
class CIDSet : public CSet<T> {
 public:
  T* Find(const Id& id) const {
    return this->FindIf([&](T* e) { return e->GetID() == id; });
  }
};
