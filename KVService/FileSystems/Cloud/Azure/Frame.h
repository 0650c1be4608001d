// How an implementation reaches its facade's representation. An implementation derives its
// facade and Implementation over that facade and its representation class; a child object's
// implementation derives its parent's implementation as well (a blob holds a whole container
// implementation, which holds a whole account implementation), so a child keeps its parents'
// representations alive and works with their state directly.
#pragma once

#include <new>

#include "BlobGate.h"

template <class Facade, class Rep>
class Implementation {
 public:
  Implementation() = default;
  explicit Implementation(Facade& facade) { InternalConstructor(facade); }
  Implementation(const Facade& source, Facade& facade) { InternalConstructor(source, facade); }

  // Replaces the facade's placeholder by a new representation of the implementation's class. The
  // placeholder's count carries over, so handles taken on the facade before stay right.
  static void InternalConstructor(Facade& facade) {
    Rep* rep = new Rep();
    Representation* placeholder = facade.m_rep;
    if (placeholder) rep->m_count.store(placeholder->m_count.load());
    facade.m_rep = rep;
    delete placeholder;
  }
  // Shares the source's representation.
  static void InternalConstructor(const Facade& source, Facade& facade) {
    InternalDestructor(facade);
    facade.m_rep = source.m_rep;
    if (facade.m_rep) facade.m_rep->m_count.fetch_add(1);
  }
  static void InternalDestructor(Facade& facade) {
    Representation* rep = facade.m_rep;
    facade.m_rep = nullptr;
    if (rep && rep->m_count.fetch_sub(1) == 1) delete rep;
  }

  static Representation** RepPointer(Facade& facade) { return &facade.m_rep; }
  static Representation* const* RepPointer(const Facade& facade) { return &facade.m_rep; }
  // The representation as its real class; a facade without implementation has none.
  static Rep& My(Facade& facade) { return Checked(dynamic_cast<Rep*>(facade.m_rep)); }
  static const Rep& My(const Facade& facade) { return Checked(dynamic_cast<const Rep*>(facade.m_rep)); }
  static Rep& This(Facade& facade) { return My(facade); }
  static const Rep& This(const Facade& facade) { return My(facade); }

 private:
  template <class R>
  static R& Checked(R* rep) {
    if (!rep) throw std::logic_error("the object has no implementation");
    return *rep;
  }
};

namespace blobgate {

// A new implementation object in a handle of count 1; an empty handle when memory runs out.
template <class Facade, class Impl, class... A>
refcnt_ptr<Facade> MakeHandle(A&&... args) {
  Impl* object = nullptr;
  try {
    object = new Impl(std::forward<A>(args)...);
  } catch (const std::bad_alloc&) {
    return refcnt_ptr<Facade>();
  }
  return refcnt_ptr<Facade>(object);
}

}  // namespace blobgate
