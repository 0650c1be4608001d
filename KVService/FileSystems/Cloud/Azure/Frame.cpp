// The special members every facade shares: a facade owns one counted reference on its
// representation, and a default-constructed one owns a placeholder until an implementation
// replaces it.
#include <new>

#include "Frame.h"

Representation::~Representation() = default;

namespace {

void Release(Representation*& rep) {
  Representation* held = rep;
  rep = nullptr;
  if (held && held->m_count.fetch_sub(1) == 1) delete held;
}

}  // namespace

template <class T>
Interface<T>::Interface() : m_rep(new (std::nothrow) Representation()) {}

template <class T>
Interface<T>::Interface(const Interface& other) : m_rep(other.m_rep) {
  if (m_rep) m_rep->m_count.fetch_add(1);
}

template <class T>
Interface<T>::Interface(Interface&& other) noexcept : m_rep(other.m_rep) {
  other.m_rep = nullptr;
}

template <class T>
Interface<T>& Interface<T>::operator=(const Interface& other) {
  // Taking the new reference first keeps self-assignment (and a last reference held only by
  // `other`'s owner through us) safe.
  Representation* rep = other.m_rep;
  if (rep) rep->m_count.fetch_add(1);
  Release(m_rep);
  m_rep = rep;
  return *this;
}

template <class T>
Interface<T>& Interface<T>::operator=(Interface&& other) noexcept {
  if (this != &other) {
    Release(m_rep);
    m_rep = other.m_rep;
    other.m_rep = nullptr;
  }
  return *this;
}

template <class T>
Interface<T>::~Interface() {
  Release(m_rep);
}

template class Interface<CStorageAccount>;
template class Interface<CStorageAccount::CBlobContainer>;
template class Interface<CStorageAccount::CBlockBlob>;
template class Interface<CStorageAccount::CAppendBlob>;
template class Interface<CStorageAccount::CBlockBlob::CCopyState>;
template class Interface<CStorageAccount::CBlockBlob::CBlockListItem>;
