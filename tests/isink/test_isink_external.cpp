// mfw_isink's external frame mode: frames of application memory lent to the decoder,
// copy mode, "show-video-frame" notifications and the frames' way back.
#include <thread>

#include "external_app.h"
#include "isink_fixture.h"

using namespace isinktest;
using isinktest::App;

namespace {

// Members outlive TearDown, so the application's memory outlives the sink.
class ISinkExternal : public ISink {
 protected:
  // The element is switched to external frames and the application's handlers are attached before
  // any test sets caps, because the sink can ask for frames as soon as the caps carry a count.
  void SetUp() override {
    ISink::SetUp();
    g_object_set(h_->element, "use-external-buffer", TRUE, nullptr);
    app_.connect(h_->element);
  }
  // Calls the sink's allocation function directly, without a pool. The size is that of an unpadded
  // I420 picture, and the caps are the ones now on the source pad, so set_caps must come first.
  // The caller owns the returned buffer and must unref it to give the frame back.
  GstFlowReturn alloc(GstBuffer **b) {
    GstCaps *caps = gst_pad_get_current_caps(h_->srcpad);
    GstFlowReturn ret =
        mfw_gst_isink_buffer_alloc(GST_BASE_SINK(h_->element), 0, w_ * h_px_ * 3 / 2, caps, b);
    gst_caps_unref(caps);
    return ret;
  }
  App app_;
};

// The count in the caps makes the sink ask for frames during set_caps, before any data flows. The
// four lent buffers are then followed through their life: allocated in order, exhausted, one
// returned and lent again, one shown.
TEST_F(ISinkExternal, FramesLentInTurnAndAFifthAllocationFails) {
  set_caps("I420", 320, 240, "num-buffers-required=(int)4");
  ASSERT_EQ(app_.requests, 1);
  EXPECT_EQ(app_.count, 4);
  EXPECT_EQ(app_.format, IPU_PIX_FMT_YUV420P);
  EXPECT_FALSE(sink()->copy_mode);
  ASSERT_EQ(app_.frames.size(), 4u);
  EXPECT_EQ(app_.geometry[0].width, 320);
  EXPECT_EQ(app_.geometry[0].height, 240);
  EXPECT_EQ(app_.geometry[0].crop_right, 0);

  // Taken after negotiation, so that the later differences count only lent buffers: each one holds
  // a reference on the sink until it is released, giving refs + 4 with all out and refs + 3 after
  // one return.
  const int refs = GST_OBJECT_REFCOUNT_VALUE(h_->element);
  GstBuffer *b[4] = {};
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(alloc(&b[i]), GST_FLOW_OK);
    GstBufMeta *meta = gst_buffer_get_buf_meta(b[i]);
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->priv, app_.frames[i]);
    EXPECT_EQ(meta->paddr, app_.frames[i]->paddr);
    EXPECT_EQ(app_.frames[i]->owner, (void *)h_->element);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(b[i], &map, GST_MAP_READ));
    EXPECT_EQ(map.data, app_.frames[i]->vaddr_y);
    EXPECT_EQ(map.size, size_t(320 * 240 * 3 / 2));
    gst_buffer_unmap(b[i], &map);
  }
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(h_->element), refs + 4);
  // Starts as a non-null dummy value, so finding nullptr afterwards proves that the failing call
  // wrote its output parameter.
  GstBuffer *fifth = reinterpret_cast<GstBuffer *>(0x1);
  EXPECT_EQ(alloc(&fifth), GST_FLOW_ERROR);
  EXPECT_EQ(fifth, nullptr);
  EXPECT_TRUE(logged(">>I_SINK: Could not allocate buffer"));

  // A frame comes back with its buffer and is lent again.
  gst_buffer_unref(b[2]);
  EXPECT_EQ(app_.frames[2]->owner, nullptr);
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(h_->element), refs + 3);
  ASSERT_EQ(alloc(&b[2]), GST_FLOW_OK);
  // The other three frames are still lent, so frame 2 is the only one that can be handed out here.
  EXPECT_EQ(gst_buffer_get_buf_meta(b[2])->priv, app_.frames[2]);

  // A lent frame is shown straight from the application's memory.
  g_object_set(h_->element, "render-notify", TRUE, nullptr);
  set_rect(0, 0, 1280, 800);
  display_on();
  // The push takes over the reference to b[1], which is why the loop at the end releases only
  // buffers 0, 2 and 3.
  ASSERT_EQ(gst_harness_push(h_, b[1]), GST_FLOW_OK);
  ASSERT_EQ(app_.shown.size(), 1u);
  EXPECT_EQ(app_.shown[0], app_.frames[1]);
  auto t = tasks();
  ASSERT_EQ(t.size(), 1u);
  // The display task reads from the physical address of the application's frame, and the copy
  // counter stays at 0; together they show that no pixels were moved.
  EXPECT_EQ(t[0].input.paddr, app_.frames[1]->paddr);
  EXPECT_EQ(mfw_gst_isink_copy_count(sink()), 0);
  for (int i : {0, 2, 3}) gst_buffer_unref(b[i]);
}

// Same lending as through the direct allocation call, but reached through the buffer pool that the
// sink proposes. With two frames and both buffers out, releasing the first leaves just that one
// idle, so the next acquire must return it with frame 0 still attached.
TEST_F(ISinkExternal, ProposedPoolLendsTheFrames) {
  set_caps("NV12", 320, 240, "num-buffers-required=(int)2");
  GstBufferPool *pool = proposed_pool();
  ASSERT_NE(pool, nullptr);
  GstBuffer *a = nullptr, *b = nullptr;
  ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &a, nullptr), GST_FLOW_OK);
  ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &b, nullptr), GST_FLOW_OK);
  EXPECT_EQ(gst_buffer_get_buf_meta(a)->priv, app_.frames[0]);
  EXPECT_EQ(gst_buffer_get_buf_meta(b)->priv, app_.frames[1]);
  gst_buffer_unref(a);
  // Back in the pool, the buffer keeps its frame.
  ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &a, nullptr), GST_FLOW_OK);
  EXPECT_EQ(gst_buffer_get_buf_meta(a)->priv, app_.frames[0]);
  gst_buffer_unref(a);
  gst_buffer_unref(b);
}

// Without a count in the caps, the producer's configuration of the proposed pool
// decides: its min-buffers is the count to lend, its video alignment the padding of
// the frames; no count, or fewer frames backed than it, gives copy mode.
TEST_F(ISinkExternal, ProducersPoolConfigurationDecidesLendingOrCopying) {
  // In the first case the padding is added to the picture: 320 + 64 = 384 wide and 180 + 14 = 194
  // high. In the second, only 2 of 3 frames are backed, so a second request for 6 follows. With
  // min 0 that request for 6 is the only one. Copy mode pads 180 rows to 192, hence a bottom crop
  // of 12.
  struct {
    guint min;
    int backed;  // by the application on the first request, -1 all
    bool lends;
    int requests, count;
    App::Geometry expect;
  } cases[] = {
      {3, -1, true, 1, 3, {384, 194, 0, 64, 0, 14}},
      {3, 2, false, 2, 6, {320, 192, 0, 0, 0, 12}},
      {0, -1, false, 1, 6, {320, 192, 0, 0, 0, 12}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "min " << c.min << " backed " << c.backed);
    App app;
    app.first_backed = c.backed;
    GstHarness *h = gst_harness_new("mfw_isink");
    g_object_set(h->element, "use-external-buffer", TRUE, nullptr);
    app.connect(h->element);
    GstCaps *caps = caps_of("I420", 320, 180);
    // The harness takes ownership of the caps it is given; the extra reference keeps them usable
    // for the query and the pool configuration below.
    gst_harness_set_src_caps(h, gst_caps_ref(caps));
    // Caps without a count must not trigger a request yet, since the pool configuration may still
    // supply one.
    EXPECT_EQ(app.requests, 0);

    // The producer: the proposed pool, configured with its needs, then activated.
    GstQuery *q = gst_query_new_allocation(caps, TRUE);
    ASSERT_TRUE(gst_pad_peer_query(h->srcpad, q));
    GstBufferPool *pool = nullptr;
    // Parsing returns a reference of its own, so the pool outlives the query and is released at
    // the end of the case.
    gst_query_parse_nth_allocation_pool(q, 0, &pool, nullptr, nullptr, nullptr);
    gst_query_unref(q);
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(gst_buffer_pool_has_option(pool, GST_BUFFER_POOL_OPTION_VIDEO_ALIGNMENT));
    GstStructure *config = gst_buffer_pool_get_config(pool);
    // The padded I420 size, 384 * 194 * 3 / 2 = 111744 bytes, and not that of the 320x180 picture
    // in the caps.
    const guint size = 384 * 194 * 3 / 2;
    gst_buffer_pool_config_set_params(config, caps, size, c.min, 0);
    gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
    gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_ALIGNMENT);
    GstVideoAlignment align;
    gst_video_alignment_reset(&align);
    align.padding_right = 64;
    align.padding_bottom = 14;
    gst_buffer_pool_config_set_video_alignment(config, &align);
    // The pool takes ownership of config here. Setting it asks the application for nothing; the
    // request is made on activation, as the checks on either side show.
    ASSERT_TRUE(gst_buffer_pool_set_config(pool, config));
    EXPECT_EQ(app.requests, 0);
    ASSERT_TRUE(gst_buffer_pool_set_active(pool, TRUE));

    EXPECT_EQ(app.requests, c.requests);
    EXPECT_EQ(app.count, c.count);
    EXPECT_EQ(MFW_GST_ISINK(h->element)->copy_mode, !c.lends);
    // Holds the entries of the latest request only: after requests for 3 and then 6 frames there
    // are 6 geometries, not 9.
    ASSERT_EQ(app.geometry.size(), size_t(c.count));
    const App::Geometry &g = app.geometry[0];
    EXPECT_EQ(g.width, c.expect.width);
    EXPECT_EQ(g.height, c.expect.height);
    EXPECT_EQ(g.crop_left, c.expect.crop_left);
    EXPECT_EQ(g.crop_right, c.expect.crop_right);
    EXPECT_EQ(g.crop_top, c.expect.crop_top);
    EXPECT_EQ(g.crop_bottom, c.expect.crop_bottom);

    GstBuffer *b = nullptr;
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &b, nullptr), GST_FLOW_OK);
    GstBufMeta *meta = gst_buffer_get_buf_meta(b);
    if (c.lends) {
      // The application's frame, described as the producer pads it.
      ASSERT_NE(meta, nullptr);
      EXPECT_EQ(meta->priv, app.frames[0]);
      EXPECT_EQ(gst_buffer_get_size(b), size);
      GstVideoMeta *vm = gst_buffer_get_video_meta(b);
      ASSERT_NE(vm, nullptr);
      // The video meta gives the padded size, so the U plane starts at 384 * 194 = 74496, while
      // the crop meta narrows it to the visible 320x180.
      EXPECT_EQ(vm->width, 384u);
      EXPECT_EQ(vm->height, 194u);
      EXPECT_EQ(vm->offset[1], gsize(384 * 194));
      GstVideoCropMeta *crop = gst_buffer_get_video_crop_meta(b);
      ASSERT_NE(crop, nullptr);
      EXPECT_EQ(crop->width, 320u);
      EXPECT_EQ(crop->height, 180u);
    } else {
      EXPECT_EQ(meta, nullptr);  // plain memory: the producer keeps its own frames
    }
    // The buffer goes back before the pool is deactivated, because a pool can finish stopping only
    // when its outstanding buffers have returned.
    gst_buffer_unref(b);
    gst_buffer_pool_set_active(pool, FALSE);
    gst_object_unref(pool);
    gst_caps_unref(caps);
    gst_harness_teardown(h);
  }
}

TEST_F(ISink, CopyModeAsksForSixFramesOfTheVisiblePicture) {
  // The expected sizes come from the visible picture, with the width rounded up to a multiple of
  // 64 and the height to a multiple of 16. In the last case 720 - 8 = 712 becomes 768 with 56
  // cropped on the right, and 480 - 2 = 478 becomes 480 with 2 cropped at the bottom. The left and
  // top crops are 0 because the copy starts at the frame's origin.
  struct {
    int w, h;
    const char *extra;
    App::Geometry expect;
  } cases[] = {
      {1366, 768, nullptr, {1408, 768, 0, 42, 0, 0}},
      {1280, 736, "crop-bottom=(int)16", {1280, 720, 0, 0, 0, 0}},
      {720, 480, "crop-left=(int)8, crop-top=(int)2", {768, 480, 0, 56, 0, 2}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.w);
    App app;
    GstHarness *h = gst_harness_new("mfw_isink");
    g_object_set(h->element, "use-external-buffer", TRUE, nullptr);
    app.connect(h->element);
    gchar *s = g_strdup_printf("video/x-raw, format=I420, width=%d, height=%d, framerate=30/1%s%s",
                               c.w, c.h, c.extra ? ", " : "", c.extra ? c.extra : "");
    gst_harness_set_src_caps_str(h, s);
    g_free(s);
    // A producer may still state a count; its first frame says it has none.
    EXPECT_EQ(app.requests, 0);
    // The content is irrelevant here; the arrival of a frame is what settles on copy mode and
    // sends the request. The push consumes the buffer.
    gst_harness_push(h, gst_buffer_new_allocate(nullptr, size_t(c.w) * c.h * 3 / 2, nullptr));
    EXPECT_TRUE(MFW_GST_ISINK(h->element)->copy_mode);
    EXPECT_EQ(app.count, 6);
    EXPECT_EQ(app.format, IPU_PIX_FMT_YUV420P);
    ASSERT_EQ(app.geometry.size(), 6u);
    for (const App::Geometry &g : app.geometry) {
      EXPECT_EQ(g.width, c.expect.width);
      EXPECT_EQ(g.height, c.expect.height);
      EXPECT_EQ(g.crop_left, c.expect.crop_left);
      EXPECT_EQ(g.crop_right, c.expect.crop_right);
      EXPECT_EQ(g.crop_top, c.expect.crop_top);
      EXPECT_EQ(g.crop_bottom, c.expect.crop_bottom);
    }
    gst_harness_teardown(h);
  }
}

// Rows and columns of each plane carry distinct values, so a wrong offset or stride
// shows in the copy.
uint8_t pattern(int plane, int row, int col) { return uint8_t(plane * 61 + row * 7 + col * 3); }

// Builds a tightly packed frame, Y then U then V with no row padding, and hands ownership to the
// caller. Width and height must be even, or the half-size chroma loops would not fill the buffer.
GstBuffer *patterned_i420(int w, int h) {
  GstBuffer *b = gst_buffer_new_allocate(nullptr, size_t(w) * h * 3 / 2, nullptr);
  GstMapInfo map;
  gst_buffer_map(b, &map, GST_MAP_WRITE);
  uint8_t *p = map.data;
  for (int r = 0; r < h; r++)
    for (int c = 0; c < w; c++) *p++ = pattern(0, r, c);
  // U begins with the value 61 and V with 122, so swapped chroma planes are caught as well as
  // shifted ones.
  for (int plane = 1; plane <= 2; plane++)
    for (int r = 0; r < h / 2; r++)
      for (int c = 0; c < w / 2; c++) *p++ = pattern(plane, r, c);
  gst_buffer_unmap(b, &map);
  return b;
}

TEST_F(ISinkExternal, CopyModeCopiesTheVisiblePictureAndShowsTheCopy) {
  // Here stride is the luma stride expected in the application's frame, not that of the incoming
  // one: 1366 visible columns are stored in rows of 1408. The offsets left and top are 0 in these
  // cases, and the chroma comparison relies on that.
  struct {
    int w, h;
    const char *extra;
    int left, top, vis_w, vis_h, stride;
    int frame_w, frame_h;  // of the incoming frame, described by a video meta when not 0
  } cases[] = {
      {1280, 736, "crop-bottom=(int)16", 0, 0, 1280, 720, 1280, 0, 0},
      {1366, 768, nullptr, 0, 0, 1366, 768, 1408, 0, 0},
      {320, 180, nullptr, 0, 0, 320, 180, 320, 384, 194},  // a decoder's padded frame
  };
  // Returns a new buffer on each call, since every push consumes one. For the padded case, the
  // planes lie at 0, 74496 and 74496 + 18624 = 93120 with strides 384, 192 and 192, while the
  // meta's size stays the visible 320x180.
  auto incoming = [](const auto &c) {
    if (!c.frame_w) return patterned_i420(c.w, c.h);
    GstBuffer *b = patterned_i420(c.frame_w, c.frame_h);
    const gsize luma = gsize(c.frame_w) * c.frame_h;
    gsize offset[4] = {0, luma, luma + luma / 4, 0};
    gint stride[4] = {c.frame_w, c.frame_w / 2, c.frame_w / 2, 0};
    gst_buffer_add_video_meta_full(b, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420, c.w, c.h, 3,
                                   offset, stride);
    return b;
  };
  // One geometry per pipeline: the second case runs after a READY to NULL change.
  for (auto &c : cases) {
    SCOPED_TRACE(c.w);
    // The application's records are emptied so that the indexes and sizes checked below count from
    // the start of this case.
    app_.frames.clear();
    app_.shown.clear();
    g_object_set(h_->element, "render-notify", TRUE, nullptr);
    set_caps("I420", c.w, c.h, c.extra);
    set_rect(0, 0, 1280, 800);
    display_on();
    clear_requests();
    // The counter is compared as a difference, so the result does not depend on copies made in
    // earlier cases.
    const int copies = mfw_gst_isink_copy_count(sink());
    ASSERT_EQ(gst_harness_push(h_, incoming(c)), GST_FLOW_OK);
    ASSERT_EQ(app_.frames.size(), 6u);
    ExternalFrame *f = app_.frames[0];
    ASSERT_EQ(app_.shown.size(), 1u);
    EXPECT_EQ(app_.shown[0], f);
    EXPECT_EQ(mfw_gst_isink_copy_count(sink()), copies + 1);
    // Only visible pixels are compared; the padding columns between the picture's width and the
    // stride may hold anything.
    for (int r = 0; r < c.vis_h; r++)
      for (int col = 0; col < c.vis_w; col++)
        if (f->vaddr_y[size_t(r) * c.stride + col] != pattern(0, r + c.top, col + c.left)) {
          FAIL() << "Y differs at row " << r << " column " << col;
        }
    for (int r = 0; r < c.vis_h / 2; r++)
      for (int col = 0; col < c.vis_w / 2; col++) {
        ASSERT_EQ(f->vaddr_u[size_t(r) * c.stride / 2 + col], pattern(1, r, col))
            << r << "," << col;
        ASSERT_EQ(f->vaddr_v[size_t(r) * c.stride / 2 + col], pattern(2, r, col))
            << r << "," << col;
      }
    auto t = tasks();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].input.paddr, f->paddr);
    // The task's input width is the full stride, with the crop limiting it to the picture. Passing
    // 1366 instead of 1408 would skew each row of the second case.
    EXPECT_EQ(t[0].input.width, uint32_t(c.stride));
    EXPECT_EQ(t[0].input.crop.w, uint32_t(c.vis_w));
    EXPECT_EQ(t[0].input.crop.h, uint32_t(c.vis_h));

    // The shown copy is kept; the next frame goes into the next free frame.
    ASSERT_EQ(gst_harness_push(h_, incoming(c)), GST_FLOW_OK);
    ASSERT_EQ(app_.shown.size(), 2u);
    EXPECT_EQ(app_.shown[1], app_.frames[1]);
    // Going through NULL makes the sink ask for six new frames in the next case, which the size
    // check after the push depends on.
    to_null();
    gst_element_set_state(h_->element, GST_STATE_PLAYING);
  }
}

TEST_F(ISinkExternal, CopyModeWithoutFreeFrameShowsTheIncomingFrame) {
  // The application will refuse the request. This must be set before the first push, because that
  // is when copy mode asks for its frames.
  app_.accept = false;
  g_object_set(h_->element, "render-notify", TRUE, nullptr);
  set_caps("I420", 320, 240);
  set_rect(0, 0, 1280, 800);
  display_on();

  // The decoder's own device buffer is shown as it is.
  uint32_t paddr = 0;
  void *vaddr = nullptr;
  HwBuffer *hw = mfw_new_hw_buffer(320 * 240 * 3 / 2, &paddr, &vaddr, 0);
  ASSERT_NE(hw, nullptr);
  GstBufMeta *meta = gst_buffer_meta_new();
  meta->paddr = paddr;
  meta->priv = hw;
  // The callback runs when the buffer is destroyed and finds the device memory through the meta's
  // priv, so the memory stays valid for as long as the sink holds the buffer.
  GstBuffer *own = gst_buffer_new_with_buf_meta(vaddr, 320 * 240 * 3 / 2, meta, [](GstBufMeta *m) {
    mfw_free_hw_buffer(static_cast<HwBuffer *>(m->priv));
    gst_buffer_meta_free(m);
  });
  ASSERT_EQ(gst_harness_push(h_, own), GST_FLOW_OK);
  // The refused request is not repeated, and the sink remains in copy mode although it has no
  // frame to copy into.
  ASSERT_EQ(app_.requests, 1);
  ASSERT_TRUE(sink()->copy_mode);
  ASSERT_EQ(app_.shown.size(), 1u);
  // Without a copy, the notification carries the priv of the incoming buffer instead of an
  // application frame.
  EXPECT_EQ(app_.shown[0], hw);
  auto t = tasks();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].input.paddr, paddr);
  EXPECT_EQ(mfw_gst_isink_copy_count(sink()), 0);

  // Plain memory has nowhere to go in copy mode: nothing is shown, streaming goes on.
  clear_requests();
  EXPECT_EQ(gst_harness_push(h_, plain_frame(16, 128, 128)), GST_FLOW_OK);
  EXPECT_TRUE(tasks().empty());
  EXPECT_EQ(app_.shown.size(), 2u);
  EXPECT_EQ(app_.shown[1], nullptr);
}

// The application is connected but external buffers are not enabled, so notifications arrive while
// no frames are ever requested.
TEST_F(ISink, RenderNotifyCarriesTheHardwareBuffer) {
  App app;
  app.connect(h_->element);
  g_object_set(h_->element, "render-notify", TRUE, nullptr);
  set_caps("I420", 320, 240);
  set_rect(0, 0, 1280, 800);
  display_on();
  GstBuffer *b = pool_frame(16, 128, 128);
  // Read before the push, which gives the buffer away.
  void *priv = gst_buffer_get_buf_meta(b)->priv;
  ASSERT_EQ(gst_harness_push(h_, b), GST_FLOW_OK);
  ASSERT_EQ(gst_harness_push(h_, plain_frame(16, 128, 128)), GST_FLOW_OK);
  ASSERT_EQ(app.shown.size(), 2u);
  EXPECT_EQ(app.shown[0], priv);
  EXPECT_EQ(app.shown[1], nullptr);  // told before the copy into device memory
  EXPECT_EQ(app.requests, 0);
  // Both frames reach the display, including the plain one whose notification had no hardware
  // buffer to name.
  EXPECT_EQ(tasks().size(), 2u);
}

// Races returns on four threads against an allocation on the test's thread. Each round starts by
// taking all four frames, so a frame lost in one round makes the next one fail.
TEST_F(ISinkExternal, FramesComeBackFromOtherThreads) {
  set_caps("I420", 64, 32, "num-buffers-required=(int)4");
  for (int round = 0; round < 100; round++) {
    GstBuffer *b[4] = {};
    for (auto &x : b) ASSERT_EQ(alloc(&x), GST_FLOW_OK) << "round " << round;
    std::vector<std::thread> threads;
    for (GstBuffer *x : b) threads.emplace_back([x] { gst_buffer_unref(x); });
    // The streaming thread keeps asking meanwhile; a frame may or may not be back.
    GstBuffer *extra = nullptr;
    // A successful extra allocation is released at once; keeping it would leave the next round one
    // frame short.
    if (alloc(&extra) == GST_FLOW_OK) gst_buffer_unref(extra);
    // All returns must be complete before the next round can count on four free frames.
    for (auto &t : threads) t.join();
  }
  GstBuffer *b[4] = {}, *fifth = nullptr;
  for (auto &x : b) ASSERT_EQ(alloc(&x), GST_FLOW_OK);
  // After all rounds there are still exactly four frames: none was lost, and none was put back
  // twice, which would let a fifth allocation succeed.
  EXPECT_EQ(alloc(&fifth), GST_FLOW_ERROR);
  for (GstBuffer *x : b) gst_buffer_unref(x);
}

TEST_F(ISinkExternal, LentFrameKeepsTheSinkAlive) {
  set_caps("I420", 64, 32, "num-buffers-required=(int)2");
  GstBuffer *b = nullptr;
  ASSERT_EQ(alloc(&b), GST_FLOW_OK);
  bool finalized = false;
  // The weak reference does not keep the sink alive; it only sets the flag when the sink is
  // disposed of.
  g_object_weak_ref(
      G_OBJECT(h_->element), [](gpointer data, GObject *) { *static_cast<bool *>(data) = true; },
      &finalized);
  gst_harness_teardown(h_);
  // Cleared because the harness has just been freed, so that nothing running later can use the old
  // pointer.
  h_ = nullptr;
  EXPECT_FALSE(finalized);
  gst_buffer_unref(b);  // the frame returns; then the sink goes, freeing both frames
  EXPECT_TRUE(finalized);
}

}  // namespace
