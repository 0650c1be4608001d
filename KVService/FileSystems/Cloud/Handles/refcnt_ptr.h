// Shared handles for objects that cross library boundaries.
//
// A handle is two pointers: the shared count ("rep") and the object typed as the handle's class.
// The last release deletes the object through its virtual destructor, so the library that made
// the object also frees it, whichever library drops the last handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

// Header-only on purpose: a rep is released through its virtual table, so the code that runs is
// always that of the library that made the rep, whichever library holds the last handle.
class refcnt_rep {
 public:
  // Destroys the object whose deleting destructor the maker of the handle knew.
  using destroy_fn = void (*)(void* object);

  refcnt_rep(void* object, destroy_fn destroy) : m_object(object), m_destroy(destroy) {}

  // A rep that does not own its object: the last release frees the one-byte holder instead,
  // for handles over objects whose life someone else manages.
  static refcnt_rep* make_unowned(void* object) {
    auto* rep = new refcnt_rep(object, nullptr);
    rep->m_holder = new unsigned char(0);
    return rep;
  }

  void add_ref() { m_count.fetch_add(1, std::memory_order_relaxed); }
  std::int32_t use_count() const { return m_count.load(std::memory_order_acquire); }
  void* object() const { return m_object; }
  destroy_fn destroyer() const { return m_destroy; }

  // Drops one handle. On the last one the rep frees itself (and its holder) and returns the
  // object the caller must destroy, or none when there is nothing to destroy.
  virtual void* release() {
    if (m_count.fetch_sub(1, std::memory_order_acq_rel) != 1) return nullptr;
    void* object = nullptr;
    if (m_holder)
      delete m_holder;
    else
      object = m_object;
    delete this;
    return object;
  }

 protected:
  virtual ~refcnt_rep() = default;

 private:
  void* m_object;
  unsigned char* m_holder = nullptr;
  std::atomic<std::int32_t> m_count{1};
  destroy_fn m_destroy;
};

template <class T, class Rep = refcnt_rep>
class refcnt_ptr {
 public:
  using element_type = T;

  // An empty handle still owns a rep, so copies of it share one count like any other handle.
  refcnt_ptr() : m_rep(new Rep(nullptr, nullptr)), m_obj(nullptr) {}

  // Takes ownership of a new object; it is deleted when the last handle goes.
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  explicit refcnt_ptr(U* object) : m_obj(object) {
    static_assert(std::has_virtual_destructor_v<U>, "shared objects are deleted through a virtual destructor");
    m_rep = new Rep(object, object ? &destroy<U> : nullptr);
  }

  // A handle over an object that the handles must not delete.
  static refcnt_ptr unowned(T* object) {
    refcnt_ptr p(static_cast<Rep*>(Rep::make_unowned(object)), object);
    return p;
  }

  refcnt_ptr(const refcnt_ptr& o) : m_rep(o.m_rep), m_obj(o.m_obj) {
    if (m_rep) m_rep->add_ref();
  }
  refcnt_ptr(refcnt_ptr&& o) noexcept : m_rep(std::exchange(o.m_rep, nullptr)), m_obj(std::exchange(o.m_obj, nullptr)) {}

  // Conversion to a handle of a base class shares the rep.
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  refcnt_ptr(const refcnt_ptr<U, Rep>& o) : m_rep(o.rep()), m_obj(o.get()) {
    if (m_rep) m_rep->add_ref();
  }

  ~refcnt_ptr() { reset_rep(); }

  refcnt_ptr& operator=(refcnt_ptr o) noexcept {
    swap(o);
    return *this;
  }

  void swap(refcnt_ptr& o) noexcept {
    std::swap(m_rep, o.m_rep);
    std::swap(m_obj, o.m_obj);
  }

  T* get() const { return m_obj; }
  T* operator->() const { return m_obj; }
  T& operator*() const { return *m_obj; }
  explicit operator bool() const { return m_obj != nullptr; }
  Rep* rep() const { return m_rep; }
  std::int32_t use_count() const { return m_rep ? m_rep->use_count() : 0; }

  // A handle to the same object typed as another class of it (same rep).
  template <class U>
  refcnt_ptr<U, Rep> static_as() const {
    if (m_rep) m_rep->add_ref();
    return refcnt_ptr<U, Rep>(m_rep, static_cast<U*>(m_obj));
  }
  template <class U>
  refcnt_ptr<U, Rep> dynamic_as() const {
    U* u = dynamic_cast<U*>(m_obj);
    if (!u) return refcnt_ptr<U, Rep>();
    if (m_rep) m_rep->add_ref();
    return refcnt_ptr<U, Rep>(m_rep, u);
  }

  // Adopts a rep whose count already includes this handle.
  refcnt_ptr(Rep* rep, T* obj) : m_rep(rep), m_obj(obj) {}

 private:
  template <class U>
  static void destroy(void* o) {
    delete static_cast<U*>(o);
  }

  void reset_rep() {
    if (!m_rep) return;
    // The destroyer is read before the release because the last release frees the rep.
    refcnt_rep::destroy_fn destroy = m_rep->destroyer();
    void* object = m_rep->release();
    m_rep = nullptr;
    m_obj = nullptr;
    if (object && destroy) destroy(object);
  }

  Rep* m_rep;
  T* m_obj;
};

template <class T, class U, class R>
bool operator==(const refcnt_ptr<T, R>& a, const refcnt_ptr<U, R>& b) {
  return a.get() == b.get();
}

template <class T, class... A>
refcnt_ptr<T> make_refcnt(A&&... args) {
  return refcnt_ptr<T>(new T(std::forward<A>(args)...));
}
