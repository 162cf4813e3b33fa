// Helpers for the vpudec tests: demultiplexed clips, a harness around the element
// with a downstream pool of our choosing, and reading back decoded pictures.
#pragma once

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "clips.h"
#include "devices.h"
#include "devsim.h"
#include "gstbufmeta.h"
#include "hwbuffer_allocator.h"
#include "test_support.h"

// Turns a clip into compressed packets, runs them through vpudec in a harness and reads colours
// out of the pictures that come back. A small pipeline yields a Stream of packets and caps; a
// Decoder pushes those packets, sending the caps ahead of the first one, and hands back the output
// buffers. A test pool can be slipped into the harness's answer to the allocation query, so it
// must be offered before the caps go in to count in the first negotiation. Layout then locates the
// planes in an output buffer for the pixel checks.
extern "C" void gst_plugin_vpuhw_register(void);

namespace vpudec_test {

// Owns one reference to a buffer, or none when b is null. The constructor takes over the caller's
// reference without adding one; copies add their own and share the same buffer, not a copy of its
// data.
struct BufferRef {
  GstBuffer *b = nullptr;
  explicit BufferRef(GstBuffer *adopt) : b(adopt) {}
  BufferRef(const BufferRef &o) : b(o.b ? gst_buffer_ref(o.b) : nullptr) {}
  BufferRef &operator=(const BufferRef &o) {
    // The new reference is taken before the old one is dropped, so assigning an object to itself
    // cannot free the buffer in between.
    if (o.b) gst_buffer_ref(o.b);
    if (b) gst_buffer_unref(b);
    b = o.b;
    return *this;
  }
  ~BufferRef() {
    if (b) gst_buffer_unref(b);
  }
};

// Same ownership rules as BufferRef. The default, null, also serves as "no caps seen yet" in
// collect().
struct CapsRef {
  GstCaps *c = nullptr;
  CapsRef() = default;
  explicit CapsRef(GstCaps *adopt) : c(adopt) {}
  CapsRef(const CapsRef &o) : c(o.c ? gst_caps_ref(o.c) : nullptr) {}
  CapsRef &operator=(const CapsRef &o) {
    if (o.c) gst_caps_ref(o.c);
    if (c) gst_caps_unref(c);
    c = o.c;
    return *this;
  }
  ~CapsRef() {
    if (c) gst_caps_unref(c);
  }
};

// The compressed video of a clip, as the demultiplexer gives it.
struct Stream {
  CapsRef caps;
  std::vector<BufferRef> packets;
};

// Runs description (ending in "fakesink name=out") and keeps what reaches the sink.
inline Stream collect(const std::string &description) {
  Stream s;
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
  EXPECT_TRUE(pipeline) << (error ? error->message : "");
  if (error) g_error_free(error);
  if (!pipeline) return s;
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  // fakesink emits "handoff" only when signal-handoffs is set; sync=FALSE lets the clip run
  // through as fast as it can be read instead of in real time.
  g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, NULL);
  g_signal_connect(sink, "handoff",
                   G_CALLBACK(+[](GstElement *, GstBuffer *b, GstPad *pad, gpointer data) {
                     auto *st = static_cast<Stream *>(data);
                     // Only the caps current at the first buffer are kept; a later change of caps
                     // is not recorded.
                     if (!st->caps.c) st->caps = CapsRef(gst_pad_get_current_caps(pad));
                     // The signal only lends the buffer, so a reference is added here for the
                     // BufferRef to adopt.
                     st->packets.emplace_back(gst_buffer_ref(b));
                   }),
                   &s);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus(pipeline);
  // Returns null after 30 seconds with neither message, which the next check reports as a failure
  // like an error would be.
  GstMessage *m = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                             GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  EXPECT_TRUE(m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) << description;
  if (m) gst_message_unref(m);
  gst_object_unref(bus);
  // The handler writes to s from the streaming thread. Going to NULL stops that thread, so s no
  // longer changes once it is returned.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return s;
}

inline Stream demux(const std::string &clip) {
  return collect("filesrc location=" + testclips::path(clip) +
                 " ! qtdemux name=d d.video_0 ! fakesink name=out");
}

// The same video as H.264 byte-stream with parameter sets before every key frame.
inline Stream byte_stream(const std::string &clip) {
  // alignment=au makes each packet one whole access unit, so packet indexes count pictures as they
  // do for demux().
  return collect("filesrc location=" + testclips::path(clip) +
                 " ! qtdemux name=d d.video_0 ! h264parse config-interval=-1 ! "
                 "video/x-h264,stream-format=byte-stream,alignment=au ! fakesink name=out");
}

// --- A downstream buffer pool --------------------------------------------------------

enum class PoolKind { Device, System };

// The parent must stay the first member: the pool functions cast between GstBufferPool and
// TestPool pointers.
struct TestPool {
  GstBufferPool parent;
  PoolKind kind;
  std::set<guint32> *paddrs;    // device addresses of every buffer it made
  int refuse_acquires;          // the next n acquisitions fail (pool exhausted)
  int exhaust_devmem_on_start;  // after preallocating, device memory runs out
};
struct TestPoolClass {
  GstBufferPoolClass parent_class;
};

GType test_pool_get_type();
G_DEFINE_TYPE(TestPool, test_pool, GST_TYPE_BUFFER_POOL)

inline void test_pool_release_hw(GstBufMeta *meta) {
  // The device memory is freed first because its handle is read from the meta, which the next call
  // frees.
  mfw_free_hw_buffer(static_cast<HwBuffer *>(meta->priv));
  gst_buffer_meta_free(meta);
}

// Called by the base class whenever the pool needs a new buffer. The size comes from the
// configuration that offer_pool_query() set. A System buffer is ordinary memory without a
// GstBufMeta; a Device buffer carries its device address in one.
inline GstFlowReturn test_pool_alloc(GstBufferPool *pool, GstBuffer **out,
                                     GstBufferPoolAcquireParams *) {
  auto *self = reinterpret_cast<TestPool *>(pool);
  GstStructure *config = gst_buffer_pool_get_config(pool);
  guint size = 0;
  gst_buffer_pool_config_get_params(config, nullptr, &size, nullptr, nullptr);
  // get_config returned a copy that belongs to the caller.
  gst_structure_free(config);
  if (self->kind == PoolKind::System) {
    *out = gst_buffer_new_allocate(nullptr, size, nullptr);
    return GST_FLOW_OK;
  }
  guint32 paddr = 0;
  void *vaddr = nullptr;
  HwBuffer *hw = mfw_new_hw_buffer(int(size), &paddr, &vaddr, 0);
  if (!hw) return GST_FLOW_ERROR;
  GstBufMeta *meta = gst_buffer_meta_new();
  meta->paddr = paddr;
  meta->priv = hw;
  // Addresses are not taken out when buffers are freed, so the set also covers buffers that no
  // longer exist.
  self->paddrs->insert(paddr);
  *out = gst_buffer_new_with_buf_meta(vaddr, size, meta, test_pool_release_hw);
  return GST_FLOW_OK;
}

// Refusals are counted down before the base class is asked. With refuse_acquires at 2, two calls
// return EOS and the third gets a buffer in the normal way.
inline GstFlowReturn test_pool_acquire(GstBufferPool *pool, GstBuffer **out,
                                       GstBufferPoolAcquireParams *params) {
  auto *self = reinterpret_cast<TestPool *>(pool);
  if (self->refuse_acquires > 0) {
    self->refuse_acquires--;
    return GST_FLOW_EOS;
  }
  return GST_BUFFER_POOL_CLASS(test_pool_parent_class)->acquire_buffer(pool, out, params);
}

inline gboolean test_pool_start(GstBufferPool *pool) {
  auto *self = reinterpret_cast<TestPool *>(pool);
  // The base class preallocates the minimum number of buffers here, so allocation failures are
  // switched on only afterwards; earlier, the pool itself could not start.
  if (!GST_BUFFER_POOL_CLASS(test_pool_parent_class)->start(pool)) return FALSE;
  if (self->exhaust_devmem_on_start) devsim_devmem_fail_allocs(100000);
  return TRUE;
}

inline void test_pool_finalize(GObject *o) {
  // The set belongs to this type, so it is deleted before the parent tears down the rest of the
  // object.
  delete reinterpret_cast<TestPool *>(o)->paddrs;
  G_OBJECT_CLASS(test_pool_parent_class)->finalize(o);
}

inline void test_pool_class_init(TestPoolClass *klass) {
  GST_BUFFER_POOL_CLASS(klass)->alloc_buffer = test_pool_alloc;
  GST_BUFFER_POOL_CLASS(klass)->acquire_buffer = test_pool_acquire;
  GST_BUFFER_POOL_CLASS(klass)->start = test_pool_start;
  G_OBJECT_CLASS(klass)->finalize = test_pool_finalize;
}
// GObject hands out zeroed instances, so without further setting the kind is Device, no
// acquisition is refused and device memory is left alone.
inline void test_pool_init(TestPool *self) { self->paddrs = new std::set<guint32>; }

struct PoolOffer {
  TestPool *pool;
  guint min_buffers;
};

// Downstream's answer to the allocation query: the harness's own, plus our pool.
inline gboolean offer_pool_query(GstPad *pad, GstObject *parent, GstQuery *query) {
  auto original =
      reinterpret_cast<GstPadQueryFunction>(g_object_get_data(G_OBJECT(pad), "original-query"));
  // The harness's own function runs first, so the metas it was told to propose are in the query
  // along with the pool.
  gboolean ok = original(pad, parent, query);
  auto *offer = static_cast<PoolOffer *>(g_object_get_data(G_OBJECT(pad), "pool-offer"));
  if (GST_QUERY_TYPE(query) == GST_QUERY_ALLOCATION && offer) {
    GstCaps *caps = nullptr;
    gst_query_parse_allocation(query, &caps, nullptr);
    GstVideoInfo info;
    if (caps && gst_video_info_from_caps(&info, caps)) {
      GstStructure *config = gst_buffer_pool_get_config(GST_BUFFER_POOL(offer->pool));
      // The minimum is what start preallocates; a maximum of 0 means no limit.
      gst_buffer_pool_config_set_params(config, caps, guint(info.size), offer->min_buffers, 0);
      // set_config takes ownership of config, so it is not freed here.
      gst_buffer_pool_set_config(GST_BUFFER_POOL(offer->pool), config);
      gst_query_add_allocation_pool(query, GST_BUFFER_POOL(offer->pool), guint(info.size),
                                    offer->min_buffers, 0);
    }
    // With an offer in place the query succeeds whatever the harness answered; caps that are
    // missing or not raw video just leave the pool out.
    return TRUE;
  }
  return ok;
}

// --- The element under test --------------------------------------------------------

// What downstream says it reads in the allocation query.
enum class Metas { VideoAndCrop, Video, None };

class Decoder {
 public:
  explicit Decoder(const Stream &s, Metas metas = Metas::VideoAndCrop) {
    h_ = gst_harness_new("vpudec");
    gst_harness_set_live(h_, FALSE);  // a clip read from a file, as the player plays it
    if (metas != Metas::None)
      gst_harness_add_propose_allocation_meta(h_, GST_VIDEO_META_API_TYPE, nullptr);
    if (metas == Metas::VideoAndCrop)
      gst_harness_add_propose_allocation_meta(h_, GST_VIDEO_CROP_META_API_TYPE, nullptr);
    bus_ = gst_bus_new();
    // The element has no pipeline around it, so it needs a bus of its own for error() to find its
    // messages.
    gst_element_set_bus(h_->element, bus_);
    caps_ = s.caps;
  }
  ~Decoder() {
    // The harness goes first: its sink pad points at offer_, and its element may still be using
    // the pool.
    gst_harness_teardown(h_);
    gst_object_unref(bus_);
    if (offer_.pool) gst_object_unref(offer_.pool);
  }
  GstElement *element() const { return h_->element; }
  GstHarness *harness() const { return h_; }

  // Downstream offers a pool of that kind in the allocation query.
  TestPool *offer_pool(PoolKind kind, guint min_buffers = 0) {
    // Call this at most once per Decoder. A second call would save offer_pool_query() as the
    // original function, which would then call itself without end.
    offer_.pool = static_cast<TestPool *>(g_object_new(test_pool_get_type(), nullptr));
    offer_.pool->kind = kind;
    offer_.min_buffers = min_buffers;
    g_object_set_data(G_OBJECT(h_->sinkpad), "original-query",
                      reinterpret_cast<gpointer>(GST_PAD_QUERYFUNC(h_->sinkpad)));
    // The pad keeps the address of a member, so the Decoder must stay in place while the harness
    // lives.
    g_object_set_data(G_OBJECT(h_->sinkpad), "pool-offer", &offer_);
    gst_pad_set_query_function(h_->sinkpad, offer_pool_query);
    return offer_.pool;
  }

  void start() {
    // The harness takes over the reference it is given; the extra one keeps caps_ valid.
    gst_harness_set_src_caps(h_, gst_caps_ref(caps_.c));
    started_ = true;
  }
  // Pushes packets [from, to); returns the first flow that was not OK.
  GstFlowReturn push(const Stream &s, size_t from = 0, size_t to = SIZE_MAX) {
    if (!started_) start();
    // The default SIZE_MAX becomes the packet count. A start beyond the end pushes nothing and
    // returns OK.
    to = std::min(to, s.packets.size());
    for (size_t i = from; i < to; i++) {
      // The push consumes a reference, so one is added and the stream can be pushed again, to this
      // decoder or another.
      GstFlowReturn r = gst_harness_push(h_, gst_buffer_ref(s.packets[i].b));
      if (r != GST_FLOW_OK) return r;
    }
    return GST_FLOW_OK;
  }
  bool eos() { return gst_harness_push_event(h_, gst_event_new_eos()); }
  void flush() {
    gst_harness_push_event(h_, gst_event_new_flush_start());
    gst_harness_push_event(h_, gst_event_new_flush_stop(TRUE));
    // A flush discards the segment, so a new one has to precede the next buffer.
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(h_, gst_event_new_segment(&segment));
  }
  // Everything decoded so far.
  std::vector<BufferRef> pull_all() {
    // try_pull returns null at once when the queue is empty, so pictures still being decoded are
    // not waited for.
    std::vector<BufferRef> out;
    while (GstBuffer *b = gst_harness_try_pull(h_)) out.emplace_back(b);
    return out;
  }
  // Null inside until the decoder has sent its caps.
  CapsRef output_caps() const { return CapsRef(gst_pad_get_current_caps(h_->sinkpad)); }
  GstStructure *stats() const {
    GstStructure *s = nullptr;
    g_object_get(h_->element, "stats", &s, NULL);
    return s;
  }
  guint64 stat(const char *field) const {
    GstStructure *s = stats();
    // Stays 0 when the field is missing or not a guint64, so a misspelt name reads as zero instead
    // of failing.
    guint64 v = 0;
    gst_structure_get_uint64(s, field, &v);
    gst_structure_free(s);
    return v;
  }
  // The first error posted, or null.
  GstMessage *error() { return gst_bus_pop_filtered(bus_, GST_MESSAGE_ERROR); }

 private:
  GstHarness *h_;
  GstBus *bus_;
  CapsRef caps_;
  PoolOffer offer_{nullptr, 0};
  bool started_ = false;
};

// --- Reading pictures back -----------------------------------------------------------

// Where a picture's planes and visible area are in its buffer: from its metas, else
// the plain layout of the caps.
struct Layout {
  gsize offset[3] = {0, 0, 0};
  int stride[3] = {0, 0, 0};
  int left = 0, top = 0, right = 0, bottom = 0;  // right, bottom exclusive
  bool bt709 = false;                            // else BT.601
  // Bytes needed up to the last visible row of the third plane, taken to lie last. For a plain
  // 320x180 picture: 72000 + 160 * 90 = 86400.
  gsize end() const { return offset[2] + gsize(stride[2]) * (bottom / 2); }
};

// Each source overrides the one before: caps, then video meta, then crop meta. The crop changes
// the visible area but not the offsets, so a 320x192 frame cropped to 180 rows at its origin keeps
// its planes and gets bottom = 180.
inline Layout layout_of(GstBuffer *buffer, GstCaps *caps) {
  Layout l;
  GstVideoInfo info;
  EXPECT_TRUE(gst_video_info_from_caps(&info, caps));
  for (int p = 0; p < 3; p++) {
    l.offset[p] = GST_VIDEO_INFO_PLANE_OFFSET(&info, p);
    l.stride[p] = GST_VIDEO_INFO_PLANE_STRIDE(&info, p);
  }
  l.right = GST_VIDEO_INFO_WIDTH(&info);
  l.bottom = GST_VIDEO_INFO_HEIGHT(&info);
  if (GstVideoMeta *vm = gst_buffer_get_video_meta(buffer)) {
    for (int p = 0; p < 3; p++) {
      l.offset[p] = vm->offset[p];
      l.stride[p] = vm->stride[p];
    }
    l.right = int(vm->width);
    l.bottom = int(vm->height);
  }
  if (GstVideoCropMeta *crop = gst_buffer_get_video_crop_meta(buffer)) {
    l.left = int(crop->x);
    l.top = int(crop->y);
    l.right = l.left + int(crop->width);
    l.bottom = l.top + int(crop->height);
  }
  // Any matrix other than BT.709, an unknown one included, is read as BT.601.
  l.bt709 = info.colorimetry.matrix == GST_VIDEO_COLOR_MATRIX_BT709;
  return l;
}

struct Rgb {
  int r, g, b;
};

// The colour of pixel (x, y) of an I420 picture of that layout (limited range).
inline Rgb pixel(const uint8_t *data, const Layout &l, int x, int y) {
  // x and y count from the frame's origin, not the crop's, so callers add left and top; nothing
  // checks the bounds. Chroma has half the resolution both ways: pixel (5, 3) uses chroma sample
  // (2, 1).
  int Y = data[l.offset[0] + size_t(y) * l.stride[0] + x];
  int U = data[l.offset[1] + size_t(y / 2) * l.stride[1] + x / 2];
  int V = data[l.offset[2] + size_t(y / 2) * l.stride[2] + x / 2];
  auto clamp = [](double v) { return std::clamp(int(std::lround(v)), 0, 255); };
  // Limited range puts black at Y = 16. In BT.601, Y = 81, U = 90, V = 240 gives about 254.4, -0.5
  // and -1.0, which rounding and clamping turn into (254, 0, 0).
  double yy = 1.164 * (Y - 16), u = U - 128, v = V - 128;
  if (l.bt709)
    return {clamp(yy + 1.793 * v), clamp(yy - 0.533 * v - 0.213 * u), clamp(yy + 2.112 * u)};
  return {clamp(yy + 1.596 * v), clamp(yy - 0.813 * v - 0.391 * u), clamp(yy + 2.018 * u)};
}

// Each channel is compared on its own and the limit is inclusive: by default 255 matches 243 but
// not 242.
inline bool near(Rgb a, Rgb b, int tolerance = 12) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

inline std::string str(Rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

}  // namespace vpudec_test
