// COM objects in the tests that meet kvhost serve's COM API: a reference released at the end of a
// scope, a BSTR result taken over, and the objects of a SAFEARRAY. BSTR arguments are CComBSTR.
#pragma once

#include <string>
#include <vector>

#include "ComApi.h"

namespace hosttest {

// Releases a COM reference at the end of a scope.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* q) : p(q) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) p->Release();
  }
  T** operator&() { return &p; }
  T* operator->() const { return p; }
  T* get() const { return p; }
};

inline std::u16string Take(BSTR b) {
  std::u16string s = b ? std::u16string(b, SysStringLen(b)) : std::u16string();
  SysFreeString(b);
  return s;
}

// The elements of a SAFEARRAY of VT_DISPATCH queried for an interface, the array destroyed.
template <class T>
std::vector<T*> Elements(SAFEARRAY* array, REFIID iid) {
  std::vector<T*> out;
  if (!array) return out;
  LONG low = 0, high = -1;
  SafeArrayGetLBound(array, 1, &low);
  SafeArrayGetUBound(array, 1, &high);
  for (LONG i = low; i <= high; ++i) {
    IDispatch* d = nullptr;
    if (SafeArrayGetElement(array, &i, &d) != S_OK || !d) continue;
    T* t = nullptr;
    if (d->QueryInterface(iid, reinterpret_cast<void**>(&t)) == S_OK) out.push_back(t);
    d->Release();
  }
  SafeArrayDestroy(array);
  return out;
}

}  // namespace hosttest
