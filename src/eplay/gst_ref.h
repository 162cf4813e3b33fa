// A small owning holder for GObject references, so no reference is leaked on an
// early return and no unref ladder is needed.
#pragma once

#include <gst/gst.h>

#include <utility>

#include "mp_ref.h"

template <class T>
class GRef {
 public:
  GRef() = default;
  // Takes over one reference (a floating one is sunk first).
  static GRef adopt(T *p) {
    GRef r;
    if (p && g_object_is_floating(p)) g_object_ref_sink(p);
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  static GRef ref(T *p) {
    GRef r;
    if (p) r.p_ = static_cast<T *>(g_object_ref(p));
    return r;
  }
  GRef(GRef &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef &operator=(GRef &&o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  GRef(const GRef &) = delete;
  GRef &operator=(const GRef &) = delete;
  ~GRef() { reset(); }

  void reset() {
    if (T *p = std::exchange(p_, nullptr)) g_object_unref(p);
  }
  T *get() const { return p_; }
  T *operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T *p_ = nullptr;
};

// Caps are mini-objects, not GObjects.
inline void emf_unref_caps(GstCaps *c) { gst_caps_unref(c); }
using CapsRef = mp::Ref<GstCaps, emf_unref_caps>;
