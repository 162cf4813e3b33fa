// The loadable plugin file, found through the plugin path as any GStreamer program
// finds it: a text file named .mp4 fails with an error on the bus.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "clips.h"
#include "mp_ref.h"

namespace {

using mp::GRef;
using mp::MiniRef;

// Stopped however the test ends.
struct Pipeline {
  GRef<GstElement> element;
  ~Pipeline() {
    if (element) gst_element_set_state(element.get(), GST_STATE_NULL);
  }
};

TEST(VpudecLaunch, TextFileFails) {
  gst_init(nullptr, nullptr);
  GRef<GstElementFactory> factory =
      GRef<GstElementFactory>::adopt(gst_element_factory_find("vpudec"));
  ASSERT_TRUE(factory) << "no vpudec on the plugin path";
  const std::string description =
      "filesrc location=\"" + testclips::path("garbage.mp4") + "\" ! qtdemux ! vpudec ! fakesink";
  GError *err = nullptr;
  Pipeline pipeline{GRef<GstElement>::adopt(gst_parse_launch(description.c_str(), &err))};
  ASSERT_EQ(err, nullptr) << err->message;
  ASSERT_TRUE(pipeline.element);
  gst_element_set_state(pipeline.element.get(), GST_STATE_PLAYING);
  GRef<GstBus> bus = GRef<GstBus>::adopt(gst_element_get_bus(pipeline.element.get()));
  // The error, not an end of stream, and in bounded time: a pipeline that neither
  // fails nor ends is a failure too.
  MiniRef<GstMessage> m(gst_bus_timed_pop_filtered(
      bus.get(), 30 * GST_SECOND, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS)));
  ASSERT_TRUE(m) << "neither an error nor an end of stream";
  EXPECT_EQ(GST_MESSAGE_TYPE(m.get()), GST_MESSAGE_ERROR);
}

}  // namespace
