// A small owning holder for one reference of a framework or library object, so no
// early return leaks it and no unref ladder is needed. Unref is the object's own
// release function.
#pragma once

#include <utility>

namespace mp {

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
  T *operator->() const { return p_; }
  T *release() { return std::exchange(p_, nullptr); }
  void reset(T *adopt = nullptr) {
    if (T *old = std::exchange(p_, adopt)) Unref(old);
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T *p_ = nullptr;
};

}  // namespace mp
