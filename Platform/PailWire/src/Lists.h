// A listing held in memory, handed out as a CCloudList.
#pragma once

#include <vector>

#include "Internal.h"

namespace pailwire {

// Wraps a ready-made vector as a CCloudList whose begin and end hand out iterators over one shared
// copy of the items. Each iterator is a Rep holding that vector and a position, so making one
// copies no items.
template <class T>
class VectorList : public CCloudList<T> {
 public:
  explicit VectorList(std::vector<refcnt_ptr<T>> items) : m_items(std::make_shared<std::vector<refcnt_ptr<T>>>(std::move(items))) {}
  typename CCloudList<T>::iterator begin() override {
    return typename CCloudList<T>::iterator(std::make_shared<Rep>(m_items, 0));
  }
  typename CCloudList<T>::iterator end() override {
    return typename CCloudList<T>::iterator(std::make_shared<Rep>(m_items, m_items->size()));
  }

 private:
  // The iterator keeps the items alive, so it may outlive the list.
  class Rep : public CCloudList<T>::CIteratorRep {
   public:
    Rep(std::shared_ptr<std::vector<refcnt_ptr<T>>> items, std::size_t pos) : m_items(std::move(items)), m_pos(pos) {}
    bool Equals(const typename CCloudList<T>::CIteratorRep& other) const override {
      auto* o = dynamic_cast<const Rep*>(&other);
      // Iterators match only when they share the same vector and position, so two lists with equal
      // items never compare equal.
      return o && o->m_items == m_items && o->m_pos == m_pos;
    }
    void Advance() override {
      // The position stops at the size, where Current gives null.
      if (m_pos < m_items->size()) ++m_pos;
    }
    T* Current() override { return m_pos < m_items->size() ? (*m_items)[m_pos].get() : nullptr; }

   private:
    std::shared_ptr<std::vector<refcnt_ptr<T>>> m_items;
    std::size_t m_pos;
  };
  std::shared_ptr<std::vector<refcnt_ptr<T>>> m_items;
};

}  // namespace pailwire
