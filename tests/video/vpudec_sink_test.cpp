// vpudec into the video sink over the simulated display: the pictures are decoded
// into the sink's device buffers (or, in external mode, the application's frames)
// and reach the IPU by address, with no CPU copy in either element.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "clips.h"
#include "devsim.h"
#include "external_app.h"
#include "mfw_gst_isink.h"
#include "test_support.h"

extern "C" void gst_plugin_vpuhw_register(void);
extern "C" void gst_plugin_isinkhw_register(void);

namespace {

struct Counts {
  guint64 pictures = 0, downstream = 0, own = 0, system = 0, copies = 99;
  gint sink_copies = -1;
};

// Plays launch (with elements "dec" and "sink") to its end and runs at_end there,
// while the last picture is on the panel and the sink still holds its frames; app,
// when given, is connected to the sink first.
Counts play(const std::string &launch, const std::function<void()> &at_end,
            isinktest::App *app = nullptr) {
  Counts n;
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(launch.c_str(), &error);
  EXPECT_TRUE(pipeline) << (error ? error->message : "");
  if (!pipeline) return n;
  GstElement *dec = gst_bin_get_by_name(GST_BIN(pipeline), "dec");
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  if (app) app->connect(sink);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *m = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                             GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  EXPECT_TRUE(m);
  if (m) {
    EXPECT_EQ(GST_MESSAGE_TYPE(m), GST_MESSAGE_EOS);
    gst_message_unref(m);
  }
  at_end();
  GstStructure *stats = nullptr;
  g_object_get(dec, "stats", &stats, NULL);
  gst_structure_get_uint64(stats, "pictures", &n.pictures);
  gst_structure_get_uint64(stats, "downstream-buffers", &n.downstream);
  gst_structure_get_uint64(stats, "own-buffers", &n.own);
  gst_structure_get_uint64(stats, "system-buffers", &n.system);
  gst_structure_get_uint64(stats, "copies", &n.copies);
  gst_structure_free(stats);
  n.sink_copies = mfw_gst_isink_copy_count(MFW_GST_ISINK(sink));
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(dec);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return n;
}

// One run directory for the process: the sink's class, made when its plugin is
// registered, opens the display registry there.
class SinkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testsupport::TempDir>("mp-vpudec-sink");
    dir_->make_current();
    gst_init(nullptr, nullptr);
    gst_plugin_vpuhw_register();
    gst_plugin_isinkhw_register();
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<testsupport::TempDir> dir_;
};
const auto *environment = ::testing::AddGlobalTestEnvironment(new SinkEnvironment);

// The overlay plane's pixel (BGR) as the panel shows it.
const uint8_t *panel_pixel(int x, int y) {
  devsim_plane plane{};
  if (devsim_plane_read(1, &plane) != 0 || !plane.shown) return nullptr;
  const auto *px = static_cast<const uint8_t *>(devsim_devmem_view(plane.addr, 1280 * 800 * 3));
  return px ? px + (size_t(y) * 1280 + x) * 3 : nullptr;
}

void white_at_the_areas_end() {
  const uint8_t *px = panel_pixel(1279, 759);
  ASSERT_TRUE(px);
  EXPECT_GT(px[0] + 0, 200);
  EXPECT_GT(px[1] + 0, 200);
  EXPECT_GT(px[2] + 0, 200);
}

// Whether every "show-video-frame" named one of the application's frames.
bool shows_only_the_apps_frames(const isinktest::App &app) {
  for (void *shown : app.shown)
    if (std::find(app.frames.begin(), app.frames.end(), shown) == app.frames.end()) return false;
  return true;
}

const std::string white_into_external_sink =
    "filesrc location=" + testclips::path("solid-white-320x180.mp4") +
    " ! qtdemux ! vpudec name=dec max-threads=2 ! mfw_isink name=sink sync=false "
    "use-external-buffer=true disp_mode=1 axis-left=0 axis-top=40 disp-width=1280 "
    "disp-height=720 render-notify=true";

TEST(VpudecSink, DecodesIntoSinkBuffersWithoutCopies) {
  // The last picture is on the overlay: red inside the area, nothing above it.
  auto red_in_the_area = [] {
    const uint8_t *mid = panel_pixel(640, 400), *last = panel_pixel(1279, 759),
                  *above = panel_pixel(640, 20);
    ASSERT_TRUE(mid && last && above);
    EXPECT_GT(mid[2], 200);
    EXPECT_LT(mid[1], 40);
    EXPECT_LT(mid[0], 40);
    EXPECT_GT(last[2], 200);  // the area's last pixel: no garbage edge
    EXPECT_LT(above[2], 20);
  };
  Counts n = play("filesrc location=" + testclips::path("solid-red-1920x1080.mp4") +
                      " ! qtdemux ! vpudec name=dec ! mfw_isink name=sink sync=false "
                      "disp_mode=1 axis-left=0 axis-top=40 disp-width=1280 disp-height=720",
                  red_in_the_area);

  EXPECT_EQ(n.pictures, 20u);
  EXPECT_EQ(n.downstream, n.pictures);
  EXPECT_EQ(n.own, 0u);
  EXPECT_EQ(n.system, 0u);
  EXPECT_EQ(n.copies, 0u);
  EXPECT_EQ(n.sink_copies, 0);
}

// External mode: the decoder's count of frames and their padding reach the sink
// through the pool it configures, and the application's frames are decoded into.
TEST(VpudecSink, ExternalModeDecodesIntoTheApplicationsFrames) {
  isinktest::App app;
  int decoded = 0;  // frames the decoder wrote white (limited range) into
  bool shown_are_the_apps = false;
  Counts n = play(
      white_into_external_sink,
      [&] {
        white_at_the_areas_end();
        for (ExternalFrame *f : app.frames)
          if (f->vaddr_y[size_t(179) * f->width + 319] > 200) decoded++;
        shown_are_the_apps = shows_only_the_apps_frames(app);
      },
      &app);

  ASSERT_EQ(app.requests, 1);
  EXPECT_GE(app.count, 4);  // at least a reference picture, two threads and one shown
  ASSERT_EQ(app.geometry.size(), size_t(app.count));
  const isinktest::App::Geometry &g = app.geometry[0];
  EXPECT_GE(g.width, 320);  // the decoder's padded frame, the picture at its origin
  EXPECT_GE(g.height, 180);
  EXPECT_EQ(g.width - g.crop_right, 320);
  EXPECT_EQ(g.height - g.crop_bottom, 180);
  EXPECT_EQ(g.crop_left + g.crop_top, 0);
  EXPECT_GE(decoded, 1);

  EXPECT_EQ(n.pictures, 30u);
  EXPECT_EQ(n.downstream, n.pictures);
  EXPECT_EQ(n.own + n.system + n.copies, 0u);
  EXPECT_EQ(n.sink_copies, 0);
  EXPECT_EQ(app.shown.size(), n.pictures);
  EXPECT_TRUE(shown_are_the_apps);
}

// An application with fewer frames than the decoder needs: the sink asks for frames
// of the picture's own size and shows a copy of each picture in one of them.
TEST(VpudecSink, ExternalModeCopiesWhenTheApplicationHasTooFewFrames) {
  isinktest::App app;
  app.first_backed = 1;
  bool shown_are_the_apps = false;
  Counts n = play(
      white_into_external_sink,
      [&] {
        white_at_the_areas_end();
        shown_are_the_apps = shows_only_the_apps_frames(app);
      },
      &app);

  ASSERT_EQ(app.requests, 2);
  EXPECT_EQ(app.count, 6);
  ASSERT_EQ(app.geometry.size(), 6u);
  EXPECT_EQ(app.geometry[0].width, 320);
  EXPECT_EQ(app.geometry[0].height, 192);

  EXPECT_EQ(n.pictures, 30u);
  EXPECT_EQ(n.downstream, 0u);
  EXPECT_EQ(n.sink_copies, int(n.pictures));
  EXPECT_EQ(app.shown.size(), n.pictures);
  EXPECT_TRUE(shown_are_the_apps);
}

}  // namespace
