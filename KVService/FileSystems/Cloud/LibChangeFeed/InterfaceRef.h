// A counted reference to a COM interface that is released when it goes out of scope, so that
// every way out of an operation lets go of what it asked for.
#pragma once

template <class I>
class CInterfaceRef {
 public:
  CInterfaceRef() = default;
  ~CInterfaceRef() {
    if (m_p) m_p->Release();
  }
  CInterfaceRef(const CInterfaceRef&) = delete;
  CInterfaceRef& operator=(const CInterfaceRef&) = delete;
  // For the call that hands out the reference; the slot must be empty.
  I** operator&() { return &m_p; }
  I* operator->() const { return m_p; }
  I* get() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  I* m_p = nullptr;
};
