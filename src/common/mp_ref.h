// Small owning holders for one reference of a framework or library object, so no
// early return leaks it and no unref ladder is needed: GObjects (GRef, which sinks a
// floating reference it adopts), GstMiniObjects (MiniRef: caps, buffers), and
// objects with a release function of their own (codec frames and states,
// libavcodec's packets).
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <utility>

extern "C" {
#include <libavcodec/packet.h>
}

namespace mp {

// Holds one reference; Unref is the object's own release function.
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

template <class T>
inline void unref_gobject(T *p) {
  g_object_unref(p);
}

// A GObject reference. What it adopts becomes its own: a floating reference (a new
// element, a new pad) is sunk first, so handing the object on later takes a
// reference of the receiver's own.
template <class T>
class GRef : public Ref<T, unref_gobject<T>> {
  using Base = Ref<T, unref_gobject<T>>;

 public:
  GRef() = default;
  explicit GRef(T *adopt) : Base(sink(adopt)) {}
  static GRef adopt(T *p) { return GRef(p); }
  // Adds a reference of its own to an object someone else holds.
  static GRef ref(T *p) {
    GRef r;
    if (p) r.Base::reset(static_cast<T *>(g_object_ref(p)));
    return r;
  }
  void reset(T *adopt = nullptr) { Base::reset(sink(adopt)); }

 private:
  static T *sink(T *p) {
    if (p && g_object_is_floating(p)) g_object_ref_sink(p);
    return p;
  }
};

template <class T>
inline void unref_mini_object(T *p) {
  gst_mini_object_unref(GST_MINI_OBJECT_CAST(p));
}

template <class T>
using MiniRef = Ref<T, unref_mini_object<T>>;

using CapsRef = MiniRef<GstCaps>;
using BufferRef = MiniRef<GstBuffer>;
using CodecFrameRef = Ref<GstVideoCodecFrame, gst_video_codec_frame_unref>;
using CodecStateRef = Ref<GstVideoCodecState, gst_video_codec_state_unref>;

inline void free_av_packet(AVPacket *p) { av_packet_free(&p); }
using AvPacketRef = Ref<AVPacket, free_av_packet>;

}  // namespace mp
