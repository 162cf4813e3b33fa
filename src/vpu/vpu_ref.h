// Small owning holders for framework and libavcodec objects, so no early return
// leaks a reference.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include "mp_ref.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace vpu {

// The release function is part of the holder's type, so it need not be stored or passed at run
// time.
template <class T, void (*Unref)(T *)>
using Ref = mp::Ref<T, Unref>;

// These wrappers give the release calls the one signature Ref accepts, void (*)(T *).
inline void unref_caps(GstCaps *c) { gst_caps_unref(c); }
inline void unref_buffer(GstBuffer *b) { gst_buffer_unref(b); }
inline void unref_pool(GstBufferPool *p) { gst_object_unref(p); }
inline void unref_codec_frame(GstVideoCodecFrame *f) { gst_video_codec_frame_unref(f); }
inline void unref_codec_state(GstVideoCodecState *s) { gst_video_codec_state_unref(s); }
// av_frame_free wants the pointer's address and nulls it; here that clears just the local
// parameter, not the pointer the caller holds.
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
