// mfw_isink: registration, properties, geometry, allocation, render, alpha mask, close.
#include "isink_fixture.h"

using namespace isinktest;

namespace {

// Y, U, V of a saturated red and a mid grey.
constexpr uint8_t red_y = 81, red_u = 90, red_v = 240;

// The limits leave room for rounding in the colour conversion: the Y, U, V values above come out
// near (254, 0, 0). Bytes are in B, G, R order, so red is index 2. A null pixel counts as not red,
// so an unreadable plane fails the check instead of crashing.
bool is_red(const uint8_t *bgr) { return bgr && bgr[2] > 200 && bgr[1] < 50 && bgr[0] < 50; }
bool is_black(const uint8_t *bgr) { return bgr && bgr[0] == 0 && bgr[1] == 0 && bgr[2] == 0; }

TEST_F(ISink, FactoryDetailsAndTemplateInTableOrder) {
  GstElementFactory *f = gst_element_factory_find("mfw_isink");
  ASSERT_NE(f, nullptr);
  // One above GStreamer's primary rank of 256, so automatic selection prefers this sink to those
  // of primary rank.
  EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(f)), 257u);
  EXPECT_STREQ(gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_LONGNAME),
               "IPU-based video sink");
  EXPECT_STREQ(gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_KLASS), "Sink/Video");
  EXPECT_STREQ(gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_DESCRIPTION),
               "Display video on different displays by using IPU");
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(h_->element), "MfwGstISink");
  EXPECT_TRUE(g_type_is_a(G_OBJECT_TYPE(h_->element), GST_TYPE_VIDEO_SINK));

  // The template belongs to the element class and is not released here, while the caps taken from
  // it are a new reference and are.
  GstPadTemplate *t =
      gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(h_->element), "sink");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(GST_PAD_TEMPLATE_PRESENCE(t), GST_PAD_ALWAYS);
  GstCaps *caps = gst_pad_template_get_caps(t);
  // Repeated rows (422P, YUYV, the second YUY2, Y800) add nothing.
  const char *expect[] = {"NV12",  "I420", "YUY2", "Y444", "Y42B", "UYVY", "GRAY8",
                          "RGB16", "RGB",  "BGR",  "RGBx", "BGRx", "xRGB", "xBGR"};
  // The size is asserted before the loop, so a shorter list stops the test instead of being
  // indexed past its end. The order is checked too, because GStreamer treats earlier structures as
  // preferred.
  ASSERT_EQ(gst_caps_get_size(caps), G_N_ELEMENTS(expect));
  for (guint i = 0; i < G_N_ELEMENTS(expect); i++)
    EXPECT_STREQ(gst_structure_get_string(gst_caps_get_structure(caps, i), "format"), expect[i]);
  GstCaps *rgb = gst_caps_from_string("video/x-raw, format=BGR; video/x-raw, format=xBGR");
  EXPECT_TRUE(gst_caps_is_subset(rgb, caps));
  GstCaps *argb = gst_caps_from_string("video/x-raw, format=ARGB");
  EXPECT_FALSE(gst_caps_can_intersect(argb, caps));
  gst_caps_unref(argb);
  gst_caps_unref(rgb);
  gst_caps_unref(caps);
  gst_object_unref(f);
}

// Declarations are read from the class, but values are checked in the sink's own structure:
// reading any of the properties tried here gives zero or null, whatever was set. A test that
// relied on g_object_get would learn nothing about what the sink stored.
TEST_F(ISink, PropertiesDeclaredAsGivenAndReadAsZero) {
  GObjectClass *k = G_OBJECT_GET_CLASS(h_->element);
  struct {
    const char *name, *nick, *blurb;
    int min, max, def;
  } ints[] = {
      {"crop-left", "crop-left", "get/set the columns cut at the left of the image", 0, G_MAXINT,
       0},
      {"crop-right", "crop-right", "get/set the columns cut at the right of the image", 0, G_MAXINT,
       0},
      {"crop-top", "crop-top", "get/set the rows cut at the top of the image", 0, G_MAXINT, 0},
      {"crop-bottom", "crop-bottom", "get/set the rows cut at the bottom of the image", 0, G_MAXINT,
       0},
      {"disp_mode", "disp_mode", "", 0, G_MAXINT, 0},
      {"colorkey-red", "colorkey red", "set red for colorkey", 0, 255, 1},
      {"colorkey-blue", "colorkey blue", "set blue for colorkey", 0, 255, 3},
      {"axis-left", "axis-left", "get/set the left of the output", G_MININT, G_MAXINT, 0},
      {"axis-top", "axis-top", "get/set the top of the output", G_MININT, G_MAXINT, 0},
      {"axis-left-2", "axis-left-2", "get/set the left of the output", 0, G_MAXINT, 0},
      {"disp-config", "disp-config", "trigger reconfig for display0", 0, 1, 0},
      {"disp-config-3", "disp-config-3", "trigger reconfig for display", 0, 1, 0},
      {"disp-deinterlace-1", "disp-deinterlace-1", "deinterlace mode", 0, 1, 0},
      {"disp-height-3", "disp-height-3", "get/set the height of the device", 0, G_MAXINT, 0},
  };
  for (auto &e : ints) {
    SCOPED_TRACE(e.name);
    GParamSpec *p = g_object_class_find_property(k, e.name);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(G_IS_PARAM_SPEC_INT(p));
    EXPECT_STREQ(g_param_spec_get_nick(p), e.nick);
    EXPECT_STREQ(g_param_spec_get_blurb(p), e.blurb);
    EXPECT_EQ(G_PARAM_SPEC_INT(p)->minimum, e.min);
    EXPECT_EQ(G_PARAM_SPEC_INT(p)->maximum, e.max);
    EXPECT_EQ(G_PARAM_SPEC_INT(p)->default_value, e.def);
    EXPECT_TRUE(p->flags & G_PARAM_READABLE);
  }
  // Choices keep their numbers and are named, for gst-inspect-1.0 and gst-launch-1.0.
  struct {
    const char *name, *blurb;
    int max;
    const char *nick_of_max;
  } choices[] = {
      {"mode", "get/set the device mode of the output", 3, "video-mode-3"},
      {"rotation", "get/set the rotation of the output", 7, "rotate-90-left"},
      {"rotation-2", "get/set the rotation of the output", 7, "rotate-90-left"},
  };
  for (auto &e : choices) {
    SCOPED_TRACE(e.name);
    GParamSpec *p = g_object_class_find_property(k, e.name);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(G_IS_PARAM_SPEC_ENUM(p));
    EXPECT_STREQ(g_param_spec_get_blurb(p), e.blurb);
    GEnumClass *values = G_PARAM_SPEC_ENUM(p)->enum_class;
    EXPECT_EQ(values->minimum, 0);
    EXPECT_EQ(values->maximum, e.max);
    // With a lowest value of 0 and a highest of max, having max + 1 entries means that each number
    // in between has a name. For rotation that is the eight values 0 to 7.
    EXPECT_EQ(int(values->n_values), e.max + 1);
    EXPECT_STREQ(g_enum_get_value(values, e.max)->value_nick, e.nick_of_max);
    EXPECT_EQ(G_PARAM_SPEC_ENUM(p)->default_value, 0);
  }
  EXPECT_STREQ(
      g_enum_get_value(G_PARAM_SPEC_ENUM(g_object_class_find_property(k, "rotation"))->enum_class,
                       IPU_ROTATE_90_RIGHT)
          ->value_nick,
      "rotate-90-right");
  // Set as the engine sets them, by number, or by name as gst-launch-1.0 does.
  g_object_set(h_->element, "rotation", 4, "mode-1", 2, nullptr);
  EXPECT_EQ(sink()->displays[0].rotation, IPU_ROTATE_90_RIGHT);
  EXPECT_EQ(sink()->displays[1].mode, 2);
  gst_util_set_object_arg(G_OBJECT(h_->element), "rotation", "rotate-90-left");
  EXPECT_EQ(sink()->displays[0].rotation, IPU_ROTATE_90_LEFT);

  for (const char *b : {"use-external-buffer", "render-notify"}) {
    GParamSpec *p = g_object_class_find_property(k, b);
    ASSERT_NE(p, nullptr) << b;
    EXPECT_TRUE(G_IS_PARAM_SPEC_BOOLEAN(p));
    EXPECT_FALSE(p->flags & G_PARAM_READABLE) << b;
  }
  GParamSpec *d1 = g_object_class_find_property(k, "display-1");
  ASSERT_NE(d1, nullptr);
  // The default is the four-letter text "NULL", not a null pointer.
  EXPECT_STREQ(G_PARAM_SPEC_STRING(d1)->default_value, "NULL");
  // Without a registry the first device's name is empty.
  EXPECT_STREQ(G_PARAM_SPEC_STRING(g_object_class_find_property(k, "display"))->default_value, "");

  g_object_set(h_->element, "disp-width", 640, "colorkey-red", 200, "rotation", 4, "display", "LCD",
               "crop-top", 8, nullptr);
  // The variables start at values the getter must not leave behind: -1 for the numbers and a
  // non-null pointer for the name. Finding zero and null afterwards proves that the getter wrote
  // them.
  gint width = -1, red = -1, rotation = -1, crop = -1;
  gchar sentinel[] = "x";
  gchar *display = sentinel;
  g_object_get(h_->element, "disp-width", &width, "colorkey-red", &red, "rotation", &rotation,
               "display", &display, "crop-top", &crop, nullptr);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(red, 0);
  EXPECT_EQ(rotation, 0);
  EXPECT_EQ(crop, 0);
  EXPECT_EQ(display, nullptr);
  // An unknown name (or none) leaves no device.
  EXPECT_EQ(sink()->displays[0].devid, -1);
  g_object_set(h_->element, "display", nullptr, nullptr);
  EXPECT_EQ(sink()->displays[0].devid, -1);
}

// gst-inspect-1.0 makes and drops an element, a pipeline runs it and drops it: either
// is a normal end, which prints nothing; the finalize line goes to the debug log.
TEST_F(ISink, FinalizePrintsNothing) {
  for (bool ran : {false, true}) {
    SCOPED_TRACE(ran ? "ran" : "only made");
    GstElement *e = gst_element_factory_make("mfw_isink", nullptr);
    ASSERT_NE(e, nullptr);
    // A new element carries a floating reference. Sinking it makes the test the owner, so the
    // single unref below is the last one and runs finalize at once.
    gst_object_ref_sink(e);
    if (ran) {
      ASSERT_EQ(gst_element_set_state(e, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
      ASSERT_EQ(gst_element_set_state(e, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    }
    // Capturing starts just before the last reference is dropped, so only output from finalizing
    // counts, not what the state changes may print.
    testing::internal::CaptureStdout();
    gst_object_unref(e);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(logged("[--->FINALIZE isink"));
  }
}

// Right and bottom follow from left plus width and top plus height, in whatever order the
// properties arrive. In the last case height 100 is set first and top moves from 50 to 10, which
// gives bottom 110: moving an edge keeps the size. The engine can therefore set the properties one
// by one.
TEST_F(ISink, DisplayRectangleFromTheEngineProperties) {
  struct Case {
    std::vector<std::pair<const char *, int>> sets;
    int left, right, top, bottom;
  } cases[] = {
      {{{"disp-width", 640}, {"axis-left", 100}}, 100, 740, 0, 0},
      {{{"disp-width", 640}, {"axis-left", -8}}, -8, 632, 0, 0},
      {{{"axis-left", 96}, {"axis-top", 125}, {"disp-width", 800}, {"disp-height", 450}},
       96,
       896,
       125,
       575},
      {{{"disp-height", 100}, {"axis-top", 50}, {"axis-top", 10}}, 0, 0, 10, 110},
  };
  for (const Case &c : cases) {
    // A fresh element for each case, so sides that are not set are known to be 0.
    MfwGstISink *s = MFW_GST_ISINK(gst_element_factory_make("mfw_isink", nullptr));
    for (auto &p : c.sets) g_object_set(s, p.first, p.second, nullptr);
    EXPECT_EQ(s->displays[0].left, c.left);
    EXPECT_EQ(s->displays[0].right, c.right);
    EXPECT_EQ(s->displays[0].top, c.top);
    EXPECT_EQ(s->displays[0].bottom, c.bottom);
    gst_object_unref(s);
  }
  // Display N's properties reach display N only.
  g_object_set(h_->element, "disp-width-2", 320, "rotation-3", 7, "disp-deinterlace-1", 1,
               "disp-config-2", 1, nullptr);
  EXPECT_EQ(sink()->displays[2].right, 320);
  EXPECT_EQ(sink()->displays[3].rotation, 7);
  // The property takes 0 or 1, but 1 is stored as 2.
  EXPECT_EQ(sink()->displays[1].deinterlace, 2);
  // Each display has its own bit in the mask, so setting disp-config-2 gives 1 << 2 = 4 and leaves
  // the other displays alone.
  EXPECT_EQ(sink()->reconfig_mask, 1 << 2);
  EXPECT_EQ(sink()->displays[0].right, 0);
}

// The normal path: the frame's device address goes to one IPU task; nothing is copied.
TEST_F(ISink, PoolFrameShownByDeviceAddressWithoutCopy) {
  set_caps("I420", 320, 240);
  set_rect(320, 160, 640, 480);
  display_on();
  GstBuffer *b = pool_frame(red_y, red_u, red_v);
  ASSERT_NE(b, nullptr);
  GstBufMeta *meta = gst_buffer_get_buf_meta(b);
  ASSERT_NE(meta, nullptr);
  // The address is copied before the push, because pushing hands the buffer over and it must not
  // be touched afterwards.
  const uint32_t paddr = meta->paddr;
  ASSERT_EQ(gst_harness_push(h_, b), GST_FLOW_OK);

  auto t = tasks();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].input.width, 320u);
  EXPECT_EQ(t[0].input.height, 240u);
  EXPECT_EQ(t[0].input.format, IPU_PIX_FMT_YUV420P);
  EXPECT_EQ(t[0].input.crop.w, 320u);
  EXPECT_EQ(t[0].input.crop.h, 240u);
  EXPECT_EQ(t[0].input.paddr, paddr);
  // The output describes the whole 1280x800 plane, and the crop places the picture inside it. The
  // destination address therefore stays that of the framebuffer, wherever the rectangle lies.
  EXPECT_EQ(t[0].output.width, 1280u);
  EXPECT_EQ(t[0].output.height, 800u);
  EXPECT_EQ(t[0].output.format, IPU_PIX_FMT_BGR24);
  EXPECT_EQ(t[0].output.crop.x, 320u);
  EXPECT_EQ(t[0].output.crop.y, 160u);
  EXPECT_EQ(t[0].output.crop.w, 640u);
  EXPECT_EQ(t[0].output.crop.h, 480u);
  EXPECT_EQ(t[0].output.paddr, framebuf_adr);
  EXPECT_EQ(t[0].priority, 1);
  EXPECT_EQ(t[0].timeout, 100u);
  EXPECT_EQ(mfw_gst_isink_copy_count(sink()), 0);

  // The rectangle covers columns 320 to 959 and rows 160 to 639. The first two probes are its
  // opposite corners, and the next two lie one column outside, where the plane must still be
  // black.
  EXPECT_TRUE(is_red(plane_pixel(1, 320, 160)));
  EXPECT_TRUE(is_red(plane_pixel(1, 959, 639)));
  EXPECT_TRUE(is_black(plane_pixel(1, 319, 160)));
  EXPECT_TRUE(is_black(plane_pixel(1, 960, 639)));

  // A second frame: one more task and still no copy.
  ASSERT_EQ(gst_harness_push(h_, pool_frame(red_y, red_u, red_v)), GST_FLOW_OK);
  // The records were not cleared after the first frame, so two tasks in total means one for each
  // frame.
  EXPECT_EQ(tasks().size(), 2u);
  EXPECT_EQ(mfw_gst_isink_copy_count(sink()), 0);
}

// A frame in ordinary memory has no device address for the IPU, so the sink copies it into a
// hardware buffer first. The counter grows by one for each such frame, and the task still gets a
// non-zero address.
TEST_F(ISink, FrameWithoutDeviceMemoryCostsOneCopy) {
  set_caps("I420", 320, 240);
  set_rect(0, 0, 1280, 800);
  display_on();
  ASSERT_EQ(gst_harness_push(h_, plain_frame(red_y, red_u, red_v)), GST_FLOW_OK);
  auto t = tasks();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_NE(t[0].input.paddr, 0u);
  EXPECT_EQ(mfw_gst_isink_copy_count(sink()), 1);
  EXPECT_TRUE(is_red(plane_pixel(1, 640, 400)));
  ASSERT_EQ(gst_harness_push(h_, plain_frame(red_y, red_u, red_v)), GST_FLOW_OK);
  EXPECT_EQ(mfw_gst_isink_copy_count(sink()), 2);

  // No device memory to copy into: nothing is shown and streaming goes on.
  ASSERT_EQ(devsim_devmem_fail_allocs(4), 0);
  to_null();  // drops the last frame, so the zone is gone and a new allocation is needed
  gst_element_set_state(h_->element, GST_STATE_PLAYING);
  // Going to NULL ended the stream and the sink's set-up with it, so the caps have to be sent
  // again before the next frame.
  set_caps("I420", 320, 240);
  clear_requests();
  // The push still returns OK: a flow error here would stop the whole pipeline for one frame that
  // could not be shown.
  EXPECT_EQ(gst_harness_push(h_, plain_frame(red_y, red_u, red_v)), GST_FLOW_OK);
  EXPECT_TRUE(tasks().empty());
  EXPECT_TRUE(logged("Can not allocate ibuf for non-dma buffer"));
  EXPECT_TRUE(logged(">>I_SINK: Could not allocate hardware buffer"));
}

// First drawn frame on framebuffer 1: show, local alpha, both planes made current
// (second first), then the task; later frames only the task.
TEST_F(ISink, FirstFrameShowsOverlayAndSetsAlphaOnce) {
  EmfDisplayArea area = {100, 50, 800, 600, 0, 0};
  // The sink reads the area through this pointer, so the variable has to live as long as frames
  // are being pushed.
  g_rect = &area;
  set_caps("I420", 320, 240);
  set_rect(96, 125, 800, 450);
  display_on();
  ASSERT_EQ(gst_harness_push(h_, pool_frame(red_y, red_u, red_v)), GST_FLOW_OK);

  std::vector<unsigned long> fb_order;
  for (const Request &r : requests())
    if (r.path == "/dev/fbb" && (r.request == MXCFB_BLANK || r.request == MXCFB_SET_LOC_ALPHA ||
                                 r.request == MXCFB_SET_LOC_ALP_BUF))
      fb_order.push_back(r.request);
  EXPECT_EQ(fb_order, (std::vector<unsigned long>{MXCFB_BLANK, MXCFB_SET_LOC_ALPHA,
                                                  MXCFB_SET_LOC_ALP_BUF, MXCFB_SET_LOC_ALP_BUF}));
  auto show = requests_of("/dev/fbb", MXCFB_BLANK);
  ASSERT_EQ(show.size(), 1u);
  // For this request 0 shows the framebuffer and 1 hides it.
  EXPECT_EQ(show[0].value, 0);
  devsim_plane p;
  ASSERT_EQ(devsim_plane_read(1, &p), 0);
  auto bufs = requests_of("/dev/fbb", MXCFB_SET_LOC_ALP_BUF);
  // The second alpha plane is made current first and the first one last, so the first is the one
  // in effect once the set-up is over.
  EXPECT_EQ(bufs[0].word, p.alpha_addr[1]);
  EXPECT_EQ(bufs[1].word, p.alpha_addr[0]);
  EXPECT_EQ(p.shown, 1u);
  EXPECT_EQ(p.alpha_current, p.alpha_addr[0]);
  EXPECT_EQ(p.alpha_enabled, 1u);
  EXPECT_EQ(g_fb_unblank, 1);

  // With the records cleared, whatever the second frame repeats would show up here. It should
  // bring a task and none of the set-up requests.
  clear_requests();
  ASSERT_EQ(gst_harness_push(h_, pool_frame(red_y, red_u, red_v)), GST_FLOW_OK);
  EXPECT_TRUE(requests_of("/dev/fb", MXCFB_BLANK).empty());
  EXPECT_TRUE(requests_of("/dev/fb", MXCFB_SET_LOC_ALPHA).empty());
  EXPECT_EQ(tasks().size(), 1u);
}

struct AlphaCase {
  const char *name;
  bool published;
  EmfDisplayArea area;
  struct Px {
    int x, y;
    uint8_t alpha;
  };
  std::vector<Px> px;
};

class ISinkAlpha : public ISink, public ::testing::WithParamInterface<AlphaCase> {};

TEST_P(ISinkAlpha, MaskOpaqueOverTheRequestedArea) {
  // The sink is given the address of this local copy's area, so the copy has to stay alive while
  // the frame is drawn.
  AlphaCase c = GetParam();
  if (c.published) g_rect = &c.area;
  set_caps("NV12", 320, 240);
  set_rect(0, 0, 1280, 800);
  display_on();
  GstBuffer *b = nullptr;
  GstCaps *caps = caps_of("NV12", 320, 240);
  // The frame comes from the sink's own allocator because the fixture's fill helper writes three
  // separate planes, which does not suit NV12. Its contents do not matter, as only the alpha mask
  // is examined.
  ASSERT_EQ(mfw_gst_isink_buffer_alloc(GST_BASE_SINK(h_->element), 0, 320 * 240 * 3 / 2, caps, &b),
            GST_FLOW_OK);
  gst_caps_unref(caps);
  ASSERT_EQ(gst_harness_push(h_, b), GST_FLOW_OK);
  // Both alpha planes are checked, since either can be made current and a mask written to just one
  // would fail after a switch.
  for (int plane = 0; plane < 2; plane++) {
    const uint8_t *a = alpha_plane(plane);
    ASSERT_NE(a, nullptr);
    for (const auto &px : c.px) {
      EXPECT_EQ(a[px.y * 1280 + px.x], px.alpha)
          << "plane " << plane << " at " << px.x << "," << px.y;
    }
    // Only where the whole plane should be opaque can every pixel be compared with one value. The
    // scan stops at the first mismatch, as it could otherwise report 1280 * 800 = 1024000
    // failures.
    if (!c.published || (c.area.width == 1280 && c.area.height == 800)) {
      for (int i = 0; i < 1280 * 800; i++)
        if (a[i] != 0xFF) {
          ADD_FAILURE() << "pixel " << i << " is " << int(a[i]);
          break;
        }
    }
  }
}

// An area at (100, 50) of 800x600 covers columns 100 to 899 and rows 50 to 649. The probes sit
// just inside and just outside those limits, so a mask that is off by one on a tested edge is
// caught.
INSTANTIATE_TEST_SUITE_P(
    Areas, ISinkAlpha,
    ::testing::Values(AlphaCase{"FullScreen",
                                true,
                                {0, 0, 1280, 800, 0, 0},
                                {{0, 0, 0xFF}, {1279, 0, 0xFF}, {0, 799, 0xFF}, {1279, 799, 0xFF}}},
                      AlphaCase{"Area100x50",
                                true,
                                {100, 50, 800, 600, 0, 0},
                                {{99, 50, 0},
                                 {100, 50, 0xFF},
                                 {899, 649, 0xFF},
                                 {900, 649, 0},
                                 {100, 49, 0},
                                 {100, 650, 0},
                                 {0, 0, 0},
                                 {1279, 799, 0}}},
                      // Before the engine publishes an area the whole plane is opaque.
                      AlphaCase{"NoAreaPublished", false, {}, {{0, 0, 0xFF}, {1279, 799, 0xFF}}}),
    [](const ::testing::TestParamInfo<AlphaCase> &i) { return std::string(i.param.name); });

TEST_F(ISink, FramebufferZeroIsNeverShownHiddenOrMasked) {
  // Chosen before the first frame, since that is when the sink would show the overlay and set its
  // alpha. Set-up puts the number back to 1 for the next test.
  g_fb_num = 0;
  set_caps("I420", 320, 240);
  set_rect(0, 40, 1280, 720);
  display_on();
  ASSERT_EQ(gst_harness_push(h_, pool_frame(red_y, red_u, red_v)), GST_FLOW_OK);
  ASSERT_EQ(gst_harness_push(h_, pool_frame(red_y, red_u, red_v)), GST_FLOW_OK);
  // Closing comes before the checks, so that a hide request sent on the way down would be caught
  // too. The prefix "/dev/fb" then matches whichever framebuffer was used.
  to_null();
  for (unsigned long req : {MXCFB_BLANK, MXCFB_SET_LOC_ALPHA, MXCFB_SET_LOC_ALP_BUF})
    EXPECT_TRUE(requests_of("/dev/fb", req).empty()) << std::hex << req;
  auto t = tasks();
  ASSERT_EQ(t.size(), 2u);
  devsim_plane p0;
  ASSERT_EQ(devsim_plane_read(0, &p0), 0);
  EXPECT_EQ(t[0].output.paddr, p0.addr);
  EXPECT_EQ(g_fb_unblank, 0);
}

TEST_F(ISink, DisplayOffHidesEveryFrameWithoutIpuWork) {
  set_caps("I420", 320, 240);
  set_rect(0, 0, 1280, 800);
  g_object_set(h_->element, "disp_mode", 0, nullptr);
  // Switching off sends its request to the IPU at once, before any frame arrives. The framebuffer
  // is hidden later, once for each frame pushed while the display is off.
  auto off = requests_of("/dev/mxc_ipua", IPU_DISPLAY_OFF);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].value, 0);
  clear_requests();
  for (int i = 0; i < 2; i++)
    ASSERT_EQ(gst_harness_push(h_, pool_frame(16, 128, 128)), GST_FLOW_OK);
  auto hides = requests_of("/dev/fbb", MXCFB_BLANK);
  ASSERT_EQ(hides.size(), 2u);
  EXPECT_EQ(hides[0].value, 1);
  EXPECT_EQ(hides[1].value, 1);
  EXPECT_TRUE(tasks().empty());

  // Back on within the pipeline: drawn again; the first-frame show happens once.
  display_on();
  ASSERT_EQ(gst_harness_push(h_, pool_frame(16, 128, 128)), GST_FLOW_OK);
  g_object_set(h_->element, "disp_mode", 0, nullptr);
  ASSERT_EQ(gst_harness_push(h_, pool_frame(16, 128, 128)), GST_FLOW_OK);
  // The frames before this point go through the first-frame set-up and one more switch off.
  // Clearing here leaves only the requests of switching back on, which must be a single task.
  clear_requests();
  display_on();
  ASSERT_EQ(gst_harness_push(h_, pool_frame(16, 128, 128)), GST_FLOW_OK);
  EXPECT_EQ(tasks().size(), 1u);
  EXPECT_TRUE(requests_of("/dev/fbb", MXCFB_BLANK).empty());
  EXPECT_TRUE(requests_of("/dev/fbb", MXCFB_SET_LOC_ALPHA).empty());
}

// Both limits are inclusive: 64x8 is drawn, while 63x100 is too narrow and 64x7 too low. The caps
// stay the same throughout, so this also shows that a new rectangle applies from the next frame
// without renegotiation.
TEST_F(ISink, RectanglesBelowSixtyFourByEightDrawNothing) {
  struct {
    int w, h;
    size_t tasks;
  } cases[] = {{63, 100, 0}, {64, 8, 1}, {64, 7, 0}, {1280, 800, 1}};
  set_caps("I420", 320, 240);
  display_on();
  for (auto &c : cases) {
    set_rect(0, 0, c.w, c.h);
    clear_requests();
    ASSERT_EQ(gst_harness_push(h_, pool_frame(16, 128, 128)), GST_FLOW_OK);
    EXPECT_EQ(tasks().size(), c.tasks) << c.w << "x" << c.h;
  }
}

TEST_F(ISink, RotationAndCropReachTheTask) {
  // Crops from properties and from caps are combined. Width is 1376 - 8 (property, left) - 10
  // (caps, right) = 1358, and height is 768 - 2 (caps, top) - 4 (property, bottom) = 762.
  g_object_set(h_->element, "crop-left", 8, "crop-bottom", 4, nullptr);
  set_caps("NV12", 1376, 768, "crop-right=(int)10, crop-top=(int)2");
  set_rect(408, 0, 448, 800, IPU_ROTATE_90_RIGHT);
  display_on();
  GstBuffer *b = nullptr;
  GstCaps *caps = gst_pad_get_current_caps(h_->srcpad);
  ASSERT_EQ(mfw_gst_isink_buffer_alloc(GST_BASE_SINK(h_->element), 0, 1376 * 768 * 3 / 2, caps, &b),
            GST_FLOW_OK);
  gst_caps_unref(caps);
  ASSERT_EQ(gst_harness_push(h_, b), GST_FLOW_OK);
  auto t = tasks();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].input.width, 1376u);
  EXPECT_EQ(t[0].input.format, IPU_PIX_FMT_NV12);
  // The visible picture: columns [8, 1366), rows [2, 764).
  EXPECT_EQ(t[0].input.crop.x, 8u);
  EXPECT_EQ(t[0].input.crop.y, 2u);
  EXPECT_EQ(t[0].input.crop.w, 1358u);
  EXPECT_EQ(t[0].input.crop.h, 762u);
  EXPECT_EQ(t[0].output.rotate, IPU_ROTATE_90_RIGHT);
  // The rectangle is passed on as given, 448 wide and 800 high: the caller has already allowed for
  // the rotation, and the sink does not swap the sides.
  EXPECT_EQ(t[0].output.crop.x, 408u);
  EXPECT_EQ(t[0].output.crop.w, 448u);
}

// The failure is printed as before, and goes on the bus as a warning: once when it
// first happens, and once more with its count when the stream stops.
TEST_F(ISink, RefusedTaskIsReportedAndStreamingGoesOn) {
  GstBus *bus = gst_bus_new();
  gst_element_set_bus(h_->element, bus);
  set_caps("I420", 320, 240);
  set_rect(-8, 0, 640, 480);  // starts left of the plane: the IPU refuses it
  display_on();
  testing::internal::CaptureStdout();
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(gst_harness_push(h_, pool_frame(red_y, red_u, red_v)), GST_FLOW_OK);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("mfw_gst_isink_show_frame IPU_ROT_IC_TASK display error"), std::string::npos);
  // The three refused tasks are still recorded, since the ioctl wrapper stores a request whatever
  // the device answers. The sink therefore keeps trying on each frame.
  ASSERT_EQ(tasks().size(), 3u);
  EXPECT_TRUE(is_black(plane_pixel(1, 0, 0)));

  // Checks one warning, releases it and returns its count, or -1 if there is none. The details
  // belong to the message, so the message is released last.
  auto warning_count = [](GstMessage *m) {
    GError *error = nullptr;
    const GstStructure *details = nullptr;
    gst_message_parse_warning(m, &error, nullptr);
    gst_message_parse_warning_details(m, &details);
    EXPECT_TRUE(error && error->domain == GST_RESOURCE_ERROR);
    EXPECT_STREQ(error ? error->message : "",
                 "mfw_gst_isink_show_frame IPU_ROT_IC_TASK display error");
    if (error) g_error_free(error);
    int count = -1;
    EXPECT_TRUE(details && gst_structure_get_int(details, "count", &count));
    EXPECT_STREQ(details ? gst_structure_get_string(details, "cause") : "", "ipu-task");
    gst_message_unref(m);
    return count;
  };
  GstMessage *m = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING);
  ASSERT_TRUE(m);
  EXPECT_EQ(warning_count(m), 1);
  // Three frames failed, yet a single message was posted, with count 1. The total is held back
  // until the stream stops.
  EXPECT_FALSE(gst_bus_have_pending(bus));
  // Leaving PLAYING for READY stops the stream, which makes the sink post the closing warning with
  // all 3 failures.
  gst_element_set_state(h_->element, GST_STATE_READY);
  m = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING);
  ASSERT_TRUE(m);
  EXPECT_EQ(warning_count(m), 3);
  EXPECT_FALSE(gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING));
  gst_element_set_bus(h_->element, nullptr);
  gst_object_unref(bus);
}

// A frame says where its picture is: the video meta gives the row stride and the
// rows between planes, the crop meta the visible area. The IPU reads the frame as
// laid out, and only the visible area reaches the panel (the padding is green here).
TEST_F(ISink, GeometryFromTheFramesMetas) {
  // Each row has 384 - 320 = 64 columns of padding, and 194 - 180 = 14 rows lie between the
  // picture and the next plane. Ignoring either would shift the chroma or show green at an edge.
  constexpr int stride = 384, rows = 194, w = 320, h = 180;
  constexpr uint8_t green_y = 145, green_u = 54, green_v = 34;
  struct {
    const char *name;
    bool crop_meta;
    int prop_crop_left;
  } cases[] = {{"video and crop metas", true, 0},
               {"video meta", false, 0},
               {"crop property on top", true, 8}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new sink, because geometry and crop properties would otherwise carry over.
    // The last harness is left in h_ for the fixture to tear down.
    if (h_) gst_harness_teardown(h_);
    h_ = gst_harness_new("mfw_isink");
    clear_requests();
    g_object_set(h_->element, "crop-left", c.prop_crop_left, nullptr);
    set_caps("I420", w, h);
    set_rect(0, 0, 640, 360);
    display_on();

    uint32_t paddr = 0;
    void *vaddr = nullptr;
    // Luma takes 384 * 194 = 74496 bytes. Each chroma plane is 192 * 97 = 18624 bytes, a quarter
    // of that, so the whole frame is 111744 bytes.
    const size_t luma = size_t(stride) * rows, bytes = luma * 3 / 2;
    HwBuffer *hw = mfw_new_hw_buffer(int(bytes), &paddr, &vaddr, 0);
    ASSERT_TRUE(hw);
    auto *p = static_cast<uint8_t *>(vaddr);
    for (int plane = 0; plane < 3; plane++) {
      const int pw = plane ? stride / 2 : stride, ph = plane ? rows / 2 : rows;
      const int vw = plane ? w / 2 : w, vh = plane ? h / 2 : h;
      uint8_t *base = p + (plane == 0 ? 0 : plane == 1 ? luma : luma + luma / 4);
      const uint8_t in[3] = {red_y, red_u, red_v}, out[3] = {green_y, green_u, green_v};
      for (int r = 0; r < ph; r++)
        for (int col = 0; col < pw; col++)
          base[r * pw + col] = r < vh && col < vw ? in[plane] : out[plane];
    }
    GstBufMeta *meta = gst_buffer_meta_new();
    meta->paddr = paddr;
    // The hardware buffer travels in the meta, and the release function given below returns it
    // once the GstBuffer is done with it. The test must not free it itself after that.
    meta->priv = hw;
    GstBuffer *b = gst_buffer_new_with_buf_meta(vaddr, bytes, meta, [](GstBufMeta *m) {
      mfw_free_hw_buffer(static_cast<HwBuffer *>(m->priv));
      gst_buffer_meta_free(m);
    });
    gsize offset[4] = {0, luma, luma + luma / 4, 0};
    gint strides[4] = {stride, stride / 2, stride / 2, 0};
    // With a crop meta the video meta gives a padded height of 192, without one the visible 180.
    // Neither is the 194 rows the IPU must be told: that follows from the plane offset, 74496 /
    // 384 = 194.
    gst_buffer_add_video_meta_full(b, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420,
                                   c.crop_meta ? 320 : w, c.crop_meta ? 192 : h, 3, offset,
                                   strides);
    if (c.crop_meta) {
      GstVideoCropMeta *crop = gst_buffer_add_video_crop_meta(b);
      crop->x = 0;
      crop->y = 0;
      crop->width = w;
      crop->height = h;
    }
    ASSERT_EQ(gst_harness_push(h_, b), GST_FLOW_OK);
    auto t = tasks();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].input.width, unsigned(stride));
    EXPECT_EQ(t[0].input.height, unsigned(rows));
    EXPECT_EQ(t[0].input.paddr, paddr);
    // The crop property is applied on top of the frame's own visible area: with 8 columns cut, the
    // crop starts at 8 and is 320 - 8 = 312 wide.
    EXPECT_EQ(t[0].input.crop.x, unsigned(c.prop_crop_left));
    EXPECT_EQ(t[0].input.crop.y, 0u);
    EXPECT_EQ(t[0].input.crop.w, unsigned(w - c.prop_crop_left));
    EXPECT_EQ(t[0].input.crop.h, unsigned(h));
    EXPECT_TRUE(is_red(plane_pixel(1, 0, 0)));
    // The last pixel of the 640x360 output. If the right or bottom padding were scaled in with the
    // picture, this corner would be green.
    EXPECT_TRUE(is_red(plane_pixel(1, 639, 359)));
    EXPECT_EQ(mfw_gst_isink_copy_count(sink()), 0);
  }
}

// A display failing on every frame is printed once, then counted, not printed
// once per frame.
TEST_F(ISink, RepeatedDisplayErrorIsCounted) {
  const std::string line = "mfw_gst_isink_show_frame IPU_ROT_IC_TASK display error";
  set_caps("I420", 320, 240);
  set_rect(-8, 0, 640, 480);
  display_on();
  testing::internal::CaptureStdout();
  for (int i = 0; i < 25; i++)
    ASSERT_EQ(gst_harness_push(h_, pool_frame(red_y, red_u, red_v)), GST_FLOW_OK);
  // Back inside the plane, so the next frame succeeds and ends the run of failures.
  set_rect(0, 0, 640, 480);
  ASSERT_EQ(gst_harness_push(h_, pool_frame(red_y, red_u, red_v)), GST_FLOW_OK);
  const std::string out = testing::internal::GetCapturedStdout();
  // Comparing the whole output shows that nothing else was printed: 25 failures and one good frame
  // give three lines, for the first failure, the tenth and the full count of 25.
  EXPECT_EQ(out, line + "\n" + line + " (10 times in a row)\n" + line + " (25 times in a row)\n");
}

TEST_F(ISink, CloseBlanksHidesAndReleasesTheLastFrame) {
  set_caps("I420", 320, 240);
  set_rect(0, 0, 1280, 800);
  display_on();
  ASSERT_EQ(gst_harness_push(h_, pool_frame(red_y, red_u, red_v)), GST_FLOW_OK);
  ASSERT_TRUE(is_red(plane_pixel(1, 640, 400)));
  // The sink keeps a reference to the frame it shows last, because the display may still need its
  // memory after the push returns.
  EXPECT_NE(sink()->last_buffer, nullptr);
  // The test gives up its own hold on the pool, so that the sink's last frame is all that can keep
  // a hardware buffer in use. Clearing the pointer stops the fixture from releasing the pool a
  // second time.
  gst_buffer_pool_set_active(pool_, FALSE);
  gst_object_unref(pool_);
  pool_ = nullptr;
  clear_requests();
  to_null();
  EXPECT_TRUE(is_black(plane_pixel(1, 640, 400)));
  auto hide = requests_of("/dev/fbb", MXCFB_BLANK);
  ASSERT_EQ(hide.size(), 1u);
  // Closing hides the overlay, where 1 means hide, after the picture has been wiped to black. The
  // next pipeline therefore does not start by showing an old frame.
  EXPECT_EQ(hide[0].value, 1);
  EXPECT_EQ(sink()->last_buffer, nullptr);
  EXPECT_EQ(g_fb_unblank, 0);
  EXPECT_FALSE(sink()->setting_done);
  int zones = -1, buffers = -1, free_buffers = -1;
  hwbuffer_allocator_counts(&zones, &buffers, &free_buffers);
  EXPECT_EQ(buffers, 0);  // every hardware buffer went back with its last reference
}

TEST_F(ISink, GreyFramesGetNeutralChroma) {
  GstCaps *caps = caps_of("GRAY8", 64, 32);
  GstBuffer *b = nullptr;
  // The caller asks for 64 * 32 = 2048 bytes of grey, but the IPU is given NV12, which needs 3072.
  // The allocator has to make room for the extra chroma rows that the caller does not know about.
  ASSERT_EQ(mfw_gst_isink_buffer_alloc(GST_BASE_SINK(h_->element), 0, 64 * 32, caps, &b),
            GST_FLOW_OK);
  gst_caps_unref(caps);
  EXPECT_EQ(sink()->geom.format, (gint32)IPU_PIX_FMT_NV12);
  EXPECT_EQ(sink()->frame_size, 64 * 32 * 3 / 2);
  GstBufMeta *meta = gst_buffer_get_buf_meta(b);
  ASSERT_NE(meta, nullptr);
  const uint8_t *mem =
      static_cast<const uint8_t *>(devsim_devmem_view(meta->paddr, 64 * 32 * 3 / 2));
  ASSERT_NE(mem, nullptr);
  // 0x80 is the chroma value for no colour, so a picture written over the luma part alone appears
  // grey. A fresh buffer holds that value throughout, including the luma part.
  for (int i = 0; i < 64 * 32 * 3 / 2; i++) ASSERT_EQ(mem[i], 0x80) << i;
  gst_buffer_unref(b);
}

// The bits are per pixel averaged over all planes: at 160x90, 12 bits give 160 * 90 * 12 / 8 =
// 21600 bytes and 32 bits give 57600. An IPU format with a wrong size beside it would make the IPU
// read beyond the frame or leave part of it unread.
TEST_F(ISink, FormatTableGivesIpuFormatsAndFrameSizes) {
  struct {
    const char *format;
    uint32_t ipu;
    int bits;
  } rows[] = {{"NV12", IPU_PIX_FMT_NV12, 12},
              {"I420", IPU_PIX_FMT_YUV420P, 12},
              {"YUY2", IPU_PIX_FMT_YUYV, 16},
              {"Y444", IPU_PIX_FMT_YUV444P, 24},
              {"Y42B", IPU_PIX_FMT_YUV422P, 16},
              {"UYVY", IPU_PIX_FMT_UYVY, 16},
              {"GRAY8", IPU_PIX_FMT_NV12, 12},
              {"RGB16", IPU_PIX_FMT_RGB565, 16},
              // Each byte order its own code: a red BGR picture must not show blue.
              {"RGB", IPU_PIX_FMT_RGB24, 24},
              {"BGR", IPU_PIX_FMT_BGR24, 24},
              {"RGBx", IPU_PIX_FMT_RGB32, 32},
              {"BGRx", IPU_PIX_FMT_BGR32, 32},
              {"xRGB", IPU_PIX_FMT_XRGB32, 32},
              {"xBGR", IPU_PIX_FMT_XBGR32, 32}};
  for (auto &r : rows) {
    SCOPED_TRACE(r.format);
    // Geometry is taken from the first caps and then kept, so one element could not be used for
    // several formats.
    GstElement *e = gst_element_factory_make("mfw_isink", nullptr);
    GstCaps *caps = caps_of(r.format, 160, 90);
    GstBuffer *b = nullptr;
    EXPECT_EQ(mfw_gst_isink_buffer_alloc(GST_BASE_SINK(e), 0, 160 * 90 * r.bits / 8, caps, &b),
              GST_FLOW_OK);
    EXPECT_EQ(MFW_GST_ISINK(e)->geom.format, (gint32)r.ipu);
    EXPECT_EQ(MFW_GST_ISINK(e)->frame_size, 160 * 90 * r.bits / 8);
    if (b) gst_buffer_unref(b);
    gst_caps_unref(caps);
    gst_object_unref(e);
  }
}

// The IPU converts with the caps' colorimetry; caps without one get GStreamer's
// defaults for the height of the visible picture, not of the padded frame.
TEST_F(ISink, ColorimetryPicksTheConversion) {
  struct {
    const char *colorimetry;  // nullptr: none in the caps
    int height;
    int csc;
  } rows[] = {{nullptr, 480, IPU_CSC_BT601},        {nullptr, 576, IPU_CSC_BT601},
              {nullptr, 720, IPU_CSC_BT709},        {nullptr, 2160, IPU_CSC_BT709},
              {"bt601", 1080, IPU_CSC_BT601},       {"bt709", 480, IPU_CSC_BT709},
              {"1:3:5:1", 720, IPU_CSC_BT709_FULL}, {"1:4:0:0", 480, IPU_CSC_BT601_FULL},
              {"bt2020", 720, IPU_CSC_BT2020},      {nullptr, -594, IPU_CSC_BT601}};
  for (auto &r : rows) {
    SCOPED_TRACE(std::string(r.colorimetry ? r.colorimetry : "none") + " " +
                 std::to_string(r.height));
    GstElement *e = gst_element_factory_make("mfw_isink", nullptr);
    // A negative height: 576 rows visible of the frame's -height.
    GstCaps *caps = caps_of("I420", 64, std::abs(r.height));
    if (r.height < 0)
      gst_caps_set_simple(caps, "crop-bottom", G_TYPE_INT, -r.height - 576, nullptr);
    if (r.colorimetry)
      gst_caps_set_simple(caps, "colorimetry", G_TYPE_STRING, r.colorimetry, nullptr);
    GstBuffer *b = nullptr;
    EXPECT_EQ(
        mfw_gst_isink_buffer_alloc(GST_BASE_SINK(e), 0, 64 * std::abs(r.height) * 3 / 2, caps, &b),
        GST_FLOW_OK);
    EXPECT_EQ(MFW_GST_ISINK(e)->csc, r.csc);
    if (b) gst_buffer_unref(b);
    gst_caps_unref(caps);
    gst_object_unref(e);
  }
}

TEST_F(ISink, CapsOutsideTheTableAreRefusedClearly) {
  GstBus *bus = gst_bus_new();
  gst_element_set_bus(h_->element, bus);
  GstCaps *caps = caps_of("ARGB", 320, 240);
  // Starts as a non-null dummy that is not dereferenced, so finding null afterwards proves that
  // the failing call cleared it.
  GstBuffer *b = reinterpret_cast<GstBuffer *>(0x1);
  EXPECT_EQ(mfw_gst_isink_buffer_alloc(GST_BASE_SINK(h_->element), 0, 320 * 240 * 4, caps, &b),
            GST_FLOW_ERROR);
  EXPECT_EQ(b, nullptr);
  // A refused format must not count as set-up done, or later caps would be ignored as already
  // handled.
  EXPECT_FALSE(sink()->setting_done);
  GstMessage *m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  ASSERT_NE(m, nullptr);
  GError *err = nullptr;
  gchar *dbg = nullptr;
  gst_message_parse_error(m, &err, &dbg);
  EXPECT_TRUE(g_error_matches(err, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION));
  // The debug text names the format that was refused, so a user can tell from the message what to
  // change.
  EXPECT_NE(std::string(dbg).find("ARGB"), std::string::npos);
  g_error_free(err);
  g_free(dbg);
  gst_message_unref(m);
  gst_caps_unref(caps);
  gst_element_set_bus(h_->element, nullptr);
  gst_object_unref(bus);
  // Negotiation refuses them before they reach the sink.
  GstCaps *bad = caps_of("ARGB", 320, 240);
  EXPECT_FALSE(gst_pad_query_accept_caps(GST_BASE_SINK_PAD(h_->element), bad));
  gst_caps_unref(bad);
}

TEST_F(ISink, HardwareBufferNeverSmallerThanTheBufferItBacks) {
  GstCaps *caps = caps_of("I420", 320, 240);
  // The request is 115200 + 20000 = 135200 bytes. Backing it with just the frame size would let a
  // writer that fills the whole buffer run into the one next to it.
  const guint frame = 320 * 240 * 3 / 2, asked = frame + 20000;
  GstBuffer *a = nullptr, *b = nullptr;
  ASSERT_EQ(mfw_gst_isink_buffer_alloc(GST_BASE_SINK(h_->element), 0, asked, caps, &a),
            GST_FLOW_OK);
  ASSERT_EQ(mfw_gst_isink_buffer_alloc(GST_BASE_SINK(h_->element), 0, asked, caps, &b),
            GST_FLOW_OK);
  gst_caps_unref(caps);
  EXPECT_EQ(gst_buffer_get_size(a), asked);
  const uint32_t pa = gst_buffer_get_buf_meta(a)->paddr, pb = gst_buffer_get_buf_meta(b)->paddr;
  // The addresses are unsigned, so the smaller is subtracted from the larger to avoid wrapping. A
  // distance of at least the requested size means that neither buffer reaches into the other.
  EXPECT_GE(pa > pb ? pa - pb : pb - pa, asked);  // the two never overlap
  EXPECT_NE(devsim_devmem_view(pa, asked), nullptr);
  gst_buffer_unref(a);
  gst_buffer_unref(b);
}

// A maximum lateness of -1 tells the GStreamer base sink not to drop frames for being late. With
// 0, or without the field, frames more than 20 ms late may be dropped.
TEST_F(ISink, SfdOneKeepsLateFrames) {
  struct {
    const char *extra;
    gint64 lateness;
    const char *log;
  } cases[] = {{"sfd=(int)1", -1, "sfd = 1."},
               {"sfd=(int)0", 20 * GST_MSECOND, "sfd = 0."},
               {nullptr, 20 * GST_MSECOND, ">>I_SINK: no sfd field found in caps."}};
  for (auto &c : cases) {
    GstHarness *h = gst_harness_new("mfw_isink");
    gst_harness_set_src_caps(h, caps_of("I420", 320, 240, c.extra));
    EXPECT_EQ(gst_base_sink_get_max_lateness(GST_BASE_SINK(h->element)), c.lateness)
        << (c.extra ? c.extra : "no sfd");
    EXPECT_TRUE(logged(c.log)) << c.log;
    gst_harness_teardown(h);
  }
}

TEST_F(ISink, GeometryKeptUntilTheNextPipeline) {
  set_caps("I420", 320, 240);
  EXPECT_EQ(sink()->geom.width, 320);
  // Caps that arrive while the sink is already set up do not replace its geometry: the width stays
  // 320 and the format I420. Code that switches to another picture size has to take the sink to
  // NULL first.
  gst_harness_set_src_caps(h_, caps_of("NV12", 640, 480));
  EXPECT_EQ(sink()->geom.width, 320);
  EXPECT_EQ(sink()->geom.format, (gint32)IPU_PIX_FMT_YUV420P);
  // Closing clears the set-up, so the same NV12 caps that were ignored above are taken when they
  // are sent again.
  to_null();
  gst_element_set_state(h_->element, GST_STATE_PLAYING);
  gst_harness_set_src_caps(h_, caps_of("NV12", 640, 480));
  EXPECT_EQ(sink()->geom.width, 640);
  EXPECT_EQ(sink()->geom.format, (gint32)IPU_PIX_FMT_NV12);
}

}  // namespace
