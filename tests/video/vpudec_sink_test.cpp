// vpudec into the video sink over the simulated display: the pictures are decoded
// into the sink's device buffers and reach the IPU by address, with no CPU copy in
// either element.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>

#include "clips.h"
#include "devsim.h"
#include "mfw_gst_isink.h"
#include "test_support.h"

extern "C" void gst_plugin_vpuhw_register(void);
extern "C" void gst_plugin_isinkhw_register(void);

namespace {

TEST(VpudecSink, DecodesIntoSinkBuffersWithoutCopies) {
  gst_init(nullptr, nullptr);
  gst_plugin_vpuhw_register();
  gst_plugin_isinkhw_register();
  testsupport::TempDir dir("mp-vpudec-sink");
  dir.make_current();

  std::string launch = "filesrc location=" + testclips::path("solid-red-1920x1080.mp4") +
                       " ! qtdemux ! vpudec name=dec ! mfw_isink name=sink sync=false "
                       "disp_mode=1 axis-left=0 axis-top=40 disp-width=1280 disp-height=720";
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(launch.c_str(), &error);
  ASSERT_TRUE(pipeline) << (error ? error->message : "");
  GstElement *dec = gst_bin_get_by_name(GST_BIN(pipeline), "dec");
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *m = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                             GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_TRUE(m);
  EXPECT_EQ(GST_MESSAGE_TYPE(m), GST_MESSAGE_EOS);
  gst_message_unref(m);

  // The last picture is on the overlay: red inside the area, nothing above it.
  devsim_plane plane{};
  ASSERT_EQ(devsim_plane_read(1, &plane), 0);
  EXPECT_EQ(plane.shown, 1u);
  const auto *px = static_cast<const uint8_t *>(devsim_devmem_view(plane.addr, 1280 * 800 * 3));
  ASSERT_TRUE(px);
  auto bgr = [&](int x, int y) { return px + (size_t(y) * 1280 + x) * 3; };
  EXPECT_GT(bgr(640, 400)[2], 200);
  EXPECT_LT(bgr(640, 400)[1], 40);
  EXPECT_LT(bgr(640, 400)[0], 40);
  EXPECT_GT(bgr(1279, 759)[2], 200);  // the area's last pixel: no garbage edge
  EXPECT_LT(bgr(640, 20)[2], 20);

  GstStructure *stats = nullptr;
  g_object_get(dec, "stats", &stats, NULL);
  guint64 pictures = 0, downstream = 0, own = 0, system = 0, copies = 99;
  gst_structure_get_uint64(stats, "pictures", &pictures);
  gst_structure_get_uint64(stats, "downstream-buffers", &downstream);
  gst_structure_get_uint64(stats, "own-buffers", &own);
  gst_structure_get_uint64(stats, "system-buffers", &system);
  gst_structure_get_uint64(stats, "copies", &copies);
  gst_structure_free(stats);
  EXPECT_EQ(pictures, 20u);
  EXPECT_EQ(downstream, pictures);
  EXPECT_EQ(own, 0u);
  EXPECT_EQ(system, 0u);
  EXPECT_EQ(copies, 0u);
  EXPECT_EQ(mfw_gst_isink_copy_count(MFW_GST_ISINK(sink)), 0);

  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(dec);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}

}  // namespace
