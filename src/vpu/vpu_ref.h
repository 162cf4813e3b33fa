// Small owning holders for framework and libavcodec objects, so no early return
// leaks a reference.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vpu {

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

inline void unref_caps(GstCaps *c) { gst_caps_unref(c); }
inline void unref_buffer(GstBuffer *b) { gst_buffer_unref(b); }
inline void unref_pool(GstBufferPool *p) { gst_object_unref(p); }
inline void unref_codec_frame(GstVideoCodecFrame *f) { gst_video_codec_frame_unref(f); }
inline void unref_codec_state(GstVideoCodecState *s) { gst_video_codec_state_unref(s); }
inline void free_av_frame(AVFrame *f) { av_frame_free(&f); }
inline void free_av_packet(AVPacket *p) { av_packet_free(&p); }

using CapsRef = Ref<GstCaps, unref_caps>;
using BufferRef = Ref<GstBuffer, unref_buffer>;
using PoolRef = Ref<GstBufferPool, unref_pool>;
using CodecFrameRef = Ref<GstVideoCodecFrame, unref_codec_frame>;
using CodecStateRef = Ref<GstVideoCodecState, unref_codec_state>;
using AvFrameRef = Ref<AVFrame, free_av_frame>;
using AvPacketRef = Ref<AVPacket, free_av_packet>;

}  // namespace vpu
