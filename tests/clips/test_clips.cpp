// The clips are what the README says: other tests rely on their sizes and lengths.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "clips.h"

namespace {

// Prerolls each test clip through a demuxer and compares the streams and duration it finds with a
// table of expected values. The probe starts a pipeline whose sinks are attached by a callback as
// the demuxer exposes its streams, then waits on the bus for the outcome. The parameterised test
// runs once per table row, and rows for damaged clips expect the preroll to fail.
struct GstObjectUnref {
  void operator()(gpointer p) const { gst_object_unref(p); }
};
template <class T>
using Ref = std::unique_ptr<T, GstObjectUnref>;

// The zero defaults matter: an audio-only clip leaves width and height at 0, which is what its
// table row holds.
struct Probe {
  bool prerolled = false;
  gint64 duration = -1;
  int width = 0, height = 0, rate = 0, channels = 0;
  bool has_video = false, has_audio = false;
};

void on_pad_added(GstElement *demux, GstPad *pad, gpointer data) {
  GstElement *pipeline = GST_ELEMENT(data);
  // A queue per stream: the demuxer's one thread would block on the first sink's
  // preroll and never feed the second.
  GstElement *queue = gst_element_factory_make("queue", nullptr);
  GstElement *sink = gst_element_factory_make("fakesink", nullptr);
  // The bin takes over the new elements' floating references, and elements must share a bin before
  // they are linked.
  gst_bin_add_many(GST_BIN(pipeline), queue, sink, nullptr);
  gst_element_link(queue, sink);
  Ref<GstPad> sinkpad(gst_element_get_static_pad(queue, "sink"));
  gst_pad_link(pad, sinkpad.get());
  // Elements added to a running pipeline start in the NULL state and would refuse data. The sink
  // is brought up first so that it is ready when the queue starts pushing.
  gst_element_sync_state_with_parent(sink);
  gst_element_sync_state_with_parent(queue);
}

// Prerolls filesrc ! qtdemux ! fakesink per stream and reads what it found.
Probe probe(const std::string &path) {
  Probe p;
  Ref<GstElement> pipeline(gst_pipeline_new(nullptr));
  GstElement *src = gst_element_factory_make("filesrc", nullptr);
  GstElement *demux = gst_element_factory_make("qtdemux", nullptr);
  if (!src || !demux) return p;
  g_object_set(src, "location", path.c_str(), nullptr);
  gst_bin_add_many(GST_BIN(pipeline.get()), src, demux, nullptr);
  gst_element_link(src, demux);
  // The demuxer has no source pads until it has read the file's headers, so linking is left to the
  // callback, connected before the state change that starts the reading.
  g_signal_connect(demux, "pad-added", G_CALLBACK(on_pad_added), pipeline.get());
  gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
  Ref<GstBus> bus(gst_element_get_bus(pipeline.get()));
  // Going to PAUSED is asynchronous, so the result comes from the bus. A time-out gives a null
  // message and counts as not prerolled, like an error.
  GstMessage *msg = gst_bus_timed_pop_filtered(
      bus.get(), 20 * GST_SECOND,
      GstMessageType(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
  if (msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ASYNC_DONE) {
    p.prerolled = true;
    gst_element_query_duration(pipeline.get(), GST_FORMAT_TIME, &p.duration);
    GstIterator *it = gst_element_iterate_src_pads(demux);
    GValue v = G_VALUE_INIT;
    while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
      std::unique_ptr<GstCaps, void (*)(GstCaps *)> caps(
          gst_pad_get_current_caps(GST_PAD(g_value_get_object(&v))), gst_caps_unref);
      if (caps) {
        const GstStructure *s = gst_caps_get_structure(caps.get(), 0);
        if (gst_structure_has_name(s, "video/x-h264")) {
          p.has_video = true;
          gst_structure_get_int(s, "width", &p.width);
          gst_structure_get_int(s, "height", &p.height);
        } else if (gst_structure_has_name(s, "audio/mpeg")) {
          p.has_audio = true;
          gst_structure_get_int(s, "rate", &p.rate);
          gst_structure_get_int(s, "channels", &p.channels);
        }
      }
      // Drops the reference to this pad but keeps the value's type, ready for the next step of the
      // iterator.
      g_value_reset(&v);
    }
    g_value_unset(&v);
    gst_iterator_free(it);
  }
  if (msg) gst_message_unref(msg);
  // A pipeline must be back in NULL before its last reference goes; this also stops the streaming
  // threads that run the callback.
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  return p;
}

struct Clip {
  const char *name;
  int seconds;  // 0: must not preroll
  int width, height;
};

// Lets the test framework show a failing parameter by its clip name instead of as raw bytes.
std::ostream &operator<<(std::ostream &os, const Clip &c) { return os << c.name; }

class Clips : public ::testing::TestWithParam<Clip> {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_P(Clips, AsDescribed) {
  const Clip &c = GetParam();
  const Probe p = probe(testclips::path(c.name));
  if (c.seconds == 0) {
    EXPECT_FALSE(p.prerolled);
    return;
  }
  ASSERT_TRUE(p.prerolled);
  // AAC frames and the muxer's edit lists leave a few tens of milliseconds.
  EXPECT_NEAR(double(p.duration) / GST_SECOND, c.seconds, 0.1);
  EXPECT_TRUE(p.has_audio);
  EXPECT_EQ(p.rate, 44100);
  EXPECT_EQ(p.channels, 2);
  // Width 0 in the table marks a clip without video; audio is expected in every clip that
  // prerolls.
  EXPECT_EQ(p.has_video, c.width != 0);
  EXPECT_EQ(p.width, c.width);
  EXPECT_EQ(p.height, c.height);
}

INSTANTIATE_TEST_SUITE_P(
    Built, Clips,
    ::testing::Values(
        Clip{"tone440-3s.m4a", 3, 0, 0}, Clip{"tone440-10s.m4a", 10, 0, 0},
        Clip{"tone440-1s.m4a", 1, 0, 0}, Clip{"solid-red-1920x1080.mp4", 2, 1920, 1080},
        Clip{"solid-green-1280x720.mp4", 2, 1280, 720}, Clip{"solid-blue-640x480.mp4", 3, 640, 480},
        Clip{"solid-white-320x180.mp4", 3, 320, 180}, Clip{"solid-red-1366x768.mp4", 2, 1366, 768},
        Clip{"quad-1280x720.mp4", 2, 1280, 720}, Clip{"quad-640x480.mp4", 3, 640, 480},
        Clip{"quad-640x480-10s.mp4", 10, 640, 480}, Clip{"motion-1280x720.mp4", 10, 1280, 720},
        Clip{"truncated.mp4", 0, 0, 0}, Clip{"truncated.m4a", 0, 0, 0},
        Clip{"garbage.m4a", 0, 0, 0}, Clip{"garbage.mp4", 0, 0, 0}),
    [](const ::testing::TestParamInfo<Clip> &info) {
      // Test names may not contain '-' or '.', so "tone440-3s.m4a" becomes "tone440_3s_m4a".
      // Keeping the suffix tells truncated.mp4 from truncated.m4a, as names must be unique.
      std::string n = info.param.name;
      for (char &ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace
