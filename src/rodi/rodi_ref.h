// Small owning holders for framework references, so no early return leaks one.
#pragma once

#include <gst/gst.h>

#include <utility>

namespace rodi {

template <class T, void (*Unref)(T *)>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T *adopt) : p_(adopt) {}
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  Ref(Ref &&o) noexcept : p_(o.release()) {}
  Ref &operator=(Ref &&o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Ref() { reset(); }

  T *get() const { return p_; }
  T *release() { return std::exchange(p_, nullptr); }
  void reset(T *adopt = nullptr) {
    if (T *old = std::exchange(p_, adopt)) Unref(old);
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T *p_ = nullptr;
};

inline void unref_caps(GstCaps *c) { gst_caps_unref(c); }
inline void free_structure(GstStructure *s) { gst_structure_free(s); }
inline void unref_object(GstObject *o) { gst_object_unref(o); }
inline void unref_message(GstMessage *m) { gst_message_unref(m); }
inline void unref_element(GstElement *e) { gst_object_unref(e); }
inline void unref_bus(GstBus *b) { gst_object_unref(b); }

using CapsRef = Ref<GstCaps, unref_caps>;
using StructureRef = Ref<GstStructure, free_structure>;
using MessageRef = Ref<GstMessage, unref_message>;
using ElementRef = Ref<GstElement, unref_element>;
using BusRef = Ref<GstBus, unref_bus>;

}  // namespace rodi
