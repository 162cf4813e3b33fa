// esndsink: caps query and its cache, prepare against the driver's records, the
// error and warning table, the write loop, delay and reset.
#include <gst/audio/audio.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "snd_sim.h"
#include "snddrv_svc.h"
#include "test_support.h"

// main calls this after gst_init has set up the registry and before any SetUp looks up "esndsink".
extern "C" void gst_plugin_rodi_register(void);

namespace {

// One frame is 2 channels of 2 bytes, so 4 bytes. At this rate 10 ms is 441 frames or 1764 bytes,
// the segment size used in the tests below.
const char *kCaps441 = "audio/x-raw, format=S16LE, layout=interleaved, rate=44100, channels=2";

// An error or warning copied out of its GstMessage, so that it outlives the message. The member
// order matters because the expectation tables fill it by position.
struct Posted {
  GstMessageType type;
  gint code;
  std::string text, debug;
};

std::string tail(const gchar *debug) {
  // The framework prefixes the debug text with the source place and element path
  // and a newline; without a debug text only the prefix is there.
  if (!debug) return "";
  const gchar *nl = strchr(debug, '\n');
  // Text without a newline also gives "". The settings_text rows depend on the empty result for
  // messages that carry a user text and no debug text.
  return nl ? nl + 1 : "";
}

std::string standard_text(GstResourceError code) {
  // The framework may translate its standard texts, so the expectation is looked up at run time
  // instead of being spelled out. The returned string belongs to the caller.
  gchar *t = gst_error_get_message(GST_RESOURCE_ERROR, code);
  std::string s = t;
  g_free(t);
  return s;
}

// Most tests call the sink's class functions directly, without the base class's ring buffer and
// its thread in between. Such a test has to keep the order itself: open, then prepare, then write,
// delay or reset. Tests that use a harness or state changes leave the opening to the element and
// must not call open() as well.
class Sink : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears call counts, injected faults and the device's configuration, since the simulator's
    // state is shared by the whole process and would leak from one test into the next.
    snd_sim_reset();
    sink = gst_element_factory_make("esndsink", nullptr);
    ASSERT_NE(sink, nullptr);
    // The factory returns a floating reference. Sinking it makes the fixture an owner, so the
    // element survives a harness being torn down and TearDown can still use it.
    gst_object_ref_sink(sink);
    bus = gst_bus_new();
    gst_element_set_bus(sink, bus);
    klass = GST_AUDIO_SINK_GET_CLASS(sink);
  }
  void TearDown() override {
    // A device opened through klass->open is unknown to the element's state machine, so the change
    // to NULL below would not close it.
    if (opened) klass->close(GST_AUDIO_SINK(sink));
    gst_element_set_state(sink, GST_STATE_NULL);
    gst_element_set_bus(sink, nullptr);
    gst_object_unref(bus);
    gst_object_unref(sink);
    // Zero means that no second handle was opened by the test.
    if (held) snddrv_pcm_close(held);
  }

  // Empties the bus, so each call returns just what was posted since the last one, in posting
  // order. State changes and other message types are dropped.
  std::vector<Posted> posted() {
    std::vector<Posted> out;
    while (GstMessage *m = gst_bus_pop(bus)) {
      GError *err = nullptr;
      gchar *debug = nullptr;
      if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) gst_message_parse_error(m, &err, &debug);
      if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_WARNING) gst_message_parse_warning(m, &err, &debug);
      // err stays null for a message that is neither an error nor a warning, so this check is also
      // the type filter.
      if (err) {
        EXPECT_EQ(err->domain, GST_RESOURCE_ERROR);
        out.push_back({GST_MESSAGE_TYPE(m), err->code, err->message, tail(debug)});
        g_error_free(err);
        g_free(debug);
      }
      gst_message_unref(m);
    }
    return out;
  }

  // A failed ASSERT leaves this helper but not the test that called it. opened is set after the
  // check, so TearDown does not close a device that never opened.
  void open() {
    ASSERT_TRUE(klass->open(GST_AUDIO_SINK(sink)));
    opened = true;
  }

  // The ring-buffer spec the base class hands over for 44100 Hz stereo S16 with its default times.
  static GstAudioRingBufferSpec spec_for(GstAudioFormat fmt, gint rate, gint channels) {
    GstAudioRingBufferSpec spec{};
    spec.type = GST_AUDIO_RING_BUFFER_FORMAT_TYPE_RAW;
    // This also fills in the bytes per frame that the segment size is worked out from: 4 for
    // stereo S16, 12 for six channels. Null positions are enough for mono and stereo, which have a
    // default layout.
    gst_audio_info_set_format(&spec.info, fmt, rate, channels, nullptr);
    // Both times are in microseconds: a buffer of 200 ms made of 10 ms periods, which gives 20
    // segments.
    spec.buffer_time = 200000;
    spec.latency_time = 10000;
    return spec;
  }

  bool prepare(GstAudioRingBufferSpec *spec) { return klass->prepare(GST_AUDIO_SINK(sink), spec); }

  void open_and_prepare() {
    open();
    GstAudioRingBufferSpec spec = spec_for(GST_AUDIO_FORMAT_S16LE, 44100, 2);
    ASSERT_TRUE(prepare(&spec));
    // Drains the bus so that a later check for an empty posted() covers the test's own steps
    // alone.
    posted();
  }

  GstElement *sink = nullptr;
  GstBus *bus = nullptr;
  GstAudioSinkClass *klass = nullptr;
  bool opened = false;
  // A second handle on the device, opened behind the sink's back to make it busy or to show that
  // it is free again.
  UW held = 0;
};

TEST_F(Sink, DeviceProperties) {
  gchar *dev = nullptr, *dname = nullptr, *cname = nullptr;
  g_object_get(sink, "device", &dev, nullptr);
  EXPECT_STREQ(dev, "default");
  g_free(dev);
  g_object_set(sink, "device", "hw:1", nullptr);
  g_object_get(sink, "device", &dev, nullptr);
  EXPECT_STREQ(dev, "hw:1");
  g_free(dev);
  // The first nullptr is the property's value and the second ends the argument list. A null device
  // restores "default" instead of being stored.
  g_object_set(sink, "device", nullptr, nullptr);
  g_object_get(sink, "device", &dev, "device-name", &dname, "card-name", &cname, nullptr);
  EXPECT_STREQ(dev, "default");
  // Both names are null here because the sink has not been opened.
  EXPECT_EQ(dname, nullptr);
  EXPECT_EQ(cname, nullptr);
  g_free(dev);

  GstElementFactory *f = gst_element_get_factory(sink);
  EXPECT_STREQ(gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_LONGNAME),
               "Audio sink (RODI)");
  EXPECT_STREQ(gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_KLASS), "Sink/Audio");
  EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(f)), (guint)GST_RANK_PRIMARY);
}

// ---- caps query ---------------------------------------------------------------

TEST_F(Sink, CapsAreProbedOncePerOpen) {
  GstPad *pad = gst_element_get_static_pad(sink, "sink");
  GstCaps *templ = gst_pad_get_pad_template_caps(pad);

  GstCaps *c = gst_pad_query_caps(pad, nullptr);
  EXPECT_TRUE(gst_caps_is_equal(c, templ)) << "closed: template caps";
  gst_caps_unref(c);
  // Call number 3 reads the device's configuration space, the step the table below names
  // get_hw_params. Its count shows whether a query went to the driver; a closed sink must answer
  // without it.
  EXPECT_EQ(snd_sim_calls(3), 0u);

  // The harness sets the element to PLAYING, which passes through READY and opens the device. The
  // next query can therefore probe.
  GstHarness *h = gst_harness_new_with_element(sink, "sink", nullptr);
  c = gst_pad_query_caps(pad, nullptr);
  // The mask 0xb has bits 0, 1 and 3 set: front left, front right and the low-frequency channel,
  // the three positions of the 3-channel structure. The check is for a subset, so further formats
  // in the answer do not fail it.
  GstCaps *want = gst_caps_from_string(
      "audio/x-raw, format=S32LE, layout=interleaved, rate=[8000,48000], channels=[1,2];"
      "audio/x-raw, format=S32LE, layout=interleaved, rate=[8000,48000], channels=3, "
      "channel-mask=(bitmask)0xb");
  EXPECT_TRUE(gst_caps_is_subset(want, c)) << gst_caps_to_string(c);
  EXPECT_FALSE(gst_caps_is_equal(c, templ));
  gst_caps_unref(want);
  gst_caps_unref(c);
  EXPECT_EQ(snd_sim_calls(3), 1u);
  c = gst_pad_query_caps(pad, nullptr);
  gst_caps_unref(c);
  EXPECT_EQ(snd_sim_calls(3), 1u) << "second query answered from the cache";

  // Close drops the cache; the next open probes again.
  gst_element_set_state(sink, GST_STATE_NULL);
  gst_element_set_state(sink, GST_STATE_PLAYING);
  c = gst_pad_query_caps(pad, nullptr);
  gst_caps_unref(c);
  EXPECT_EQ(snd_sim_calls(3), 2u);

  gst_harness_teardown(h);
  gst_caps_unref(templ);
  gst_object_unref(pad);
}

// A failed probe must not be cached, or one passing fault would hide the real caps until the next
// close. The second query has to reach the driver again, hence two calls in all.
TEST_F(Sink, FailingProbeFallsBackToTemplateAndProbesAgain) {
  open();
  GstPad *pad = gst_element_get_static_pad(sink, "sink");
  GstCaps *templ = gst_pad_get_pad_template_caps(pad);
  // The arguments are the call number, the code to return, how many calls to let through first and
  // how many to fail after that.
  snd_sim_fail(3, E_IO, 0, 1);
  GstCaps *c = gst_pad_query_caps(pad, nullptr);
  EXPECT_TRUE(gst_caps_is_equal(c, templ));
  gst_caps_unref(c);
  c = gst_pad_query_caps(pad, nullptr);
  EXPECT_FALSE(gst_caps_is_equal(c, templ));
  EXPECT_FALSE(gst_caps_is_empty(c));
  gst_caps_unref(c);
  EXPECT_EQ(snd_sim_calls(3), 2u);
  gst_caps_unref(templ);
  gst_object_unref(pad);
}

// A probe that succeeds but finds no usable format is a real answer, unlike a failed one. It gives
// empty caps instead of the template, and that empty result is cached: two queries, one driver
// call.
TEST_F(Sink, NoKnownFormatGivesCachedEmptyCaps) {
  snd_sim_space space;
  snd_sim_default_space(&space);
  space.formats = SND_FMT_U8 | SND_FMT_S16_BE;
  snd_sim_set_space(&space);
  open();
  GstPad *pad = gst_element_get_static_pad(sink, "sink");
  for (int i = 0; i < 2; i++) {
    GstCaps *c = gst_pad_query_caps(pad, nullptr);
    EXPECT_TRUE(gst_caps_is_empty(c));
    gst_caps_unref(c);
  }
  EXPECT_EQ(snd_sim_calls(3), 1u);
  GstCaps *offer = gst_caps_from_string(kCaps441);
  // The offered caps are valid for the template, so the refusal comes from the probed result.
  EXPECT_FALSE(gst_pad_query_accept_caps(pad, offer));
  gst_caps_unref(offer);
  gst_object_unref(pad);
}

// ---- prepare --------------------------------------------------------------------

TEST_F(Sink, PrepareExampleThroughNegotiation) {
  GstHarness *h = gst_harness_new_with_element(sink, "sink", nullptr);
  // Setting caps makes the base class acquire its ring buffer, which calls the sink's prepare with
  // the negotiated format.
  gst_harness_set_src_caps_str(h, kCaps441);

  GstAudioRingBuffer *rb = GST_AUDIO_BASE_SINK(sink)->ringbuffer;
  ASSERT_NE(rb, nullptr);
  // 44100 Hz for 10 ms is 441 frames, times 4 bytes is 1764. The 200 ms buffer holds 8820 frames,
  // and 8820 / 441 gives the 20 segments.
  EXPECT_EQ(rb->spec.segsize, 1764);
  EXPECT_EQ(rb->spec.segtotal, 20);

  snd_sim_status st;
  snd_sim_get_status(&st);
  EXPECT_EQ(st.format, SND_FMT_S16_LE);
  EXPECT_EQ(st.channels, 2);
  EXPECT_EQ(st.rate, 44100);
  EXPECT_EQ(st.buffer_time, 200000);
  EXPECT_EQ(st.period_time, 10000);
  EXPECT_EQ(st.times_set, (UW)(SND_SIM_BUFFER_TIME_SET | SND_SIM_PERIOD_TIME_SET));
  EXPECT_EQ(st.buffer_size, 8820u);
  EXPECT_EQ(st.period_size, 441u);
  // The threshold equals the whole buffer, so playback begins when the buffer is full. avail_min
  // is one period, so a wait ends once a segment fits.
  EXPECT_EQ(st.start_threshold, 8820u);
  EXPECT_EQ(st.avail_min, 441u);

  // 300 ms of audio: the device starts and the write loop waits four periods at most.
  for (int i = 0; i < 30; i++) {
    GstBuffer *buf = gst_buffer_new_and_alloc(1764);
    gst_buffer_memset(buf, 0, 0, 1764);
    GST_BUFFER_PTS(buf) = i * 10 * GST_MSECOND;
    GST_BUFFER_DURATION(buf) = 10 * GST_MSECOND;
    ASSERT_EQ(gst_harness_push(h, buf), GST_FLOW_OK);
  }
  // The ring buffer's own thread does the writing, so the device's state has to be polled. A
  // timeout of zero or more shows that a wait has taken place.
  ASSERT_TRUE(testsupport::eventually(
      [] {
        snd_sim_status s;
        snd_sim_get_status(&s);
        return s.state == SND_SIM_RUNNING && s.last_wait_timeout >= 0;
      },
      5000));
  snd_sim_get_status(&st);
  // Four periods of 10 ms, in milliseconds.
  EXPECT_EQ(st.last_wait_timeout, 40);
  gst_harness_teardown(h);
}

// One row of the prepare table: setup injects the fault, and want lists the messages in the order
// they must be posted.
struct PrepareFault {
  const char *name;
  std::function<void()> setup;
  GstAudioFormat format;
  gint channels;
  std::vector<Posted> want;  // text "" means the framework's standard text
};

// GoogleTest finds this by argument lookup and prints the row's name instead of the raw bytes of
// the struct.
void PrintTo(const PrepareFault &c, std::ostream *os) { *os << c.name; }

class PrepareErrors : public Sink, public ::testing::WithParamInterface<PrepareFault> {};

// Posted by prepare itself after the failing step has posted its own message, so it comes last in
// the hardware rows. kSwFailed plays the same part for the software rows.
const Posted kHwFailed{GST_MESSAGE_ERROR, GST_RESOURCE_ERROR_SETTINGS, "",
                       "Setting of hwparams failed"};
const Posted kSwFailed{GST_MESSAGE_ERROR, GST_RESOURCE_ERROR_SETTINGS, "",
                       "Setting of swparams failed"};

Posted settings(const char *debug) {
  return {GST_MESSAGE_ERROR, GST_RESOURCE_ERROR_SETTINGS, "", debug};
}
// For steps that give the user a specific text. The debug part is expected to be empty, where
// settings() expects the reverse: standard text and a specific debug part.
Posted settings_text(const char *text) {
  return {GST_MESSAGE_ERROR, GST_RESOURCE_ERROR_SETTINGS, text, ""};
}

// Returns a closure because the table is built before the tests run. A fault injected at that
// point would be wiped by snd_sim_reset in SetUp.
std::function<void()> fail(int no) {
  return [no] { snd_sim_fail(no, E_IO, 0, -1); };
}

TEST_P(PrepareErrors, PostsTheStepsErrorThenPreparesOwn) {
  const PrepareFault &c = GetParam();
  open();
  // The fault is set after open, so it can strike prepare but not the opening of the device.
  c.setup();
  GstAudioRingBufferSpec spec = spec_for(c.format, 44100, c.channels);
  EXPECT_FALSE(prepare(&spec));
  std::vector<Posted> got = posted();
  // Must be an ASSERT: the loop below indexes both vectors with the same i.
  ASSERT_EQ(got.size(), c.want.size());
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].type, c.want[i].type);
    EXPECT_EQ(got[i].code, c.want[i].code);
    std::string text =
        c.want[i].text.empty() ? standard_text((GstResourceError)c.want[i].code) : c.want[i].text;
    EXPECT_EQ(got[i].text, text);
    EXPECT_EQ(got[i].debug, c.want[i].debug);
  }
}

// The rows tie the simulator's call numbers to the sink's steps. 3, 12, 13, 14 and 11 read the
// space, set format, channels and rate, and commit; 9 and 10 read back the buffer and period size.
// 18, 20, 21 and 19 read the software settings, set the start threshold and avail_min, and commit.
// A changed call number in the driver interface has to be followed here.
INSTANTIATE_TEST_SUITE_P(
    Table, PrepareErrors,
    ::testing::Values(
        PrepareFault{"get_hw_params",
                     fail(3),
                     GST_AUDIO_FORMAT_S16LE,
                     2,
                     {settings("Broken configuration for playback: no configurations available"),
                      kHwFailed}},
        PrepareFault{"set_format",
                     fail(12),
                     GST_AUDIO_FORMAT_S16LE,
                     2,
                     {settings("Sample format not available for playback"), kHwFailed}},
        PrepareFault{"format_outside_mask",
                     [] {},
                     GST_AUDIO_FORMAT_S16BE,
                     2,
                     {settings("Sample format not available for playback"), kHwFailed}},
        PrepareFault{
            "mono",
            fail(13),
            GST_AUDIO_FORMAT_S16LE,
            1,
            {settings_text("Could not open device for playback in mono mode."), kHwFailed}},
        PrepareFault{
            "stereo",
            fail(13),
            GST_AUDIO_FORMAT_S16LE,
            2,
            {settings_text("Could not open device for playback in stereo mode."), kHwFailed}},
        PrepareFault{
            "six_channels",
            fail(13),
            GST_AUDIO_FORMAT_S16LE,
            6,
            {settings_text("Could not open device for playback in 6-channel mode."), kHwFailed}},
        PrepareFault{"set_rate",
                     fail(14),
                     GST_AUDIO_FORMAT_S16LE,
                     2,
                     {settings("Rate 44100Hz not available for playback"), kHwFailed}},
        PrepareFault{"rate_mismatch",
                     [] {
                       snd_sim_space s;
                       snd_sim_default_space(&s);
                       // The device offers 48000 Hz alone. Setting the rate succeeds with another
                       // value than the one asked for, and the sink has to notice the difference
                       // itself.
                       s.rate_min = s.rate_max = 48000;
                       snd_sim_set_space(&s);
                     },
                     GST_AUDIO_FORMAT_S16LE,
                     2,
                     {settings("Rate doesn't match (requested 44100Hz, get 48000Hz)"), kHwFailed}},
        PrepareFault{"set_hw_params",
                     fail(11),
                     GST_AUDIO_FORMAT_S16LE,
                     2,
                     {settings("Unable to set hw params for playback"), kHwFailed}},
        PrepareFault{"get_buffer_size",
                     fail(9),
                     GST_AUDIO_FORMAT_S16LE,
                     2,
                     {settings("Unable to get buffer size for playback"), kHwFailed}},
        PrepareFault{"get_period_size",
                     fail(10),
                     GST_AUDIO_FORMAT_S16LE,
                     2,
                     {settings("Unable to get period size for playback"), kHwFailed}},
        PrepareFault{"zero_frame_period",
                     [] {
                       snd_sim_space s;
                       snd_sim_default_space(&s);
                       s.period_time_min = 1;
                       // 20 microseconds at 44100 Hz is 0.88 of a frame, which rounds down to 0.
                       // The sink must refuse this period, as the segment count is the buffer size
                       // divided by it.
                       s.period_time_max = 20;  // under one frame at 44100 Hz
                       snd_sim_set_space(&s);
                     },
                     GST_AUDIO_FORMAT_S16LE,
                     2,
                     {settings("Granted period size of 0 frames for playback (buffer size 8820)"),
                      kHwFailed}},
        PrepareFault{"get_sw_params",
                     fail(18),
                     GST_AUDIO_FORMAT_S16LE,
                     2,
                     {settings("Unable to determine current swparams for playback"), kSwFailed}},
        PrepareFault{"start_threshold",
                     fail(20),
                     GST_AUDIO_FORMAT_S16LE,
                     2,
                     {settings("Unable to set start threshold mode for playback"), kSwFailed}},
        PrepareFault{"avail_min",
                     fail(21),
                     GST_AUDIO_FORMAT_S16LE,
                     2,
                     {settings("Unable to set avail min for playback"), kSwFailed}},
        PrepareFault{"set_sw_params",
                     fail(19),
                     GST_AUDIO_FORMAT_S16LE,
                     2,
                     {settings("Unable to set sw params for playback"), kSwFailed}}),
    [](const ::testing::TestParamInfo<PrepareFault> &i) { return std::string(i.param.name); });

TEST_F(Sink, ParseRefusesNonLinearSpec) {
  open();
  GstAudioRingBufferSpec spec = spec_for(GST_AUDIO_FORMAT_S16LE, 44100, 2);
  // The type alone decides here, as the rest of the spec is a valid S16 format. The refusal comes
  // before any hardware step, so there is one message without kHwFailed and no driver call 3.
  spec.type = GST_AUDIO_RING_BUFFER_FORMAT_TYPE_MU_LAW;
  EXPECT_FALSE(prepare(&spec));
  std::vector<Posted> got = posted();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].debug, "Error parsing spec");
  EXPECT_EQ(snd_sim_calls(3), 0u);
}

TEST_F(Sink, RejectedTimesWarnAndStartOver) {
  open();
  // Call 15 sets the buffer time. It fails once, so a second try would succeed, but the sink
  // leaves that time out when it starts over.
  snd_sim_fail(15, E_PAR, 0, 1);
  GstAudioRingBufferSpec spec = spec_for(GST_AUDIO_FORMAT_S16LE, 44100, 2);
  ASSERT_TRUE(prepare(&spec));
  std::vector<Posted> got = posted();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, GST_MESSAGE_WARNING);
  EXPECT_EQ(got[0].code, GST_RESOURCE_ERROR_SETTINGS);
  EXPECT_EQ(got[0].debug, "Unable to set buffer time 200000 for playback");
  // One read of the configuration space for the first attempt and one for the fresh start without
  // the buffer time.
  EXPECT_EQ(snd_sim_calls(3), 2u);
  snd_sim_status st;
  snd_sim_get_status(&st);
  EXPECT_EQ(st.times_set, (UW)SND_SIM_PERIOD_TIME_SET);

  // Both rejected: two warnings, the configuration has neither time, three starts.
  snd_sim_reset();
  snd_sim_fail(15, E_PAR, 0, 1);
  // The first attempt fails on the buffer time. The second leaves it out and fails on the period
  // time, and the third sets neither, which fixes the order of the two warnings.
  snd_sim_fail(16, E_PAR, 0, 1);
  ASSERT_TRUE(prepare(&spec));
  got = posted();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].debug, "Unable to set buffer time 200000 for playback");
  EXPECT_EQ(got[1].type, GST_MESSAGE_WARNING);
  EXPECT_EQ(got[1].debug, "Unable to set period time 10000 for playback");
  EXPECT_EQ(snd_sim_calls(3), 3u);
  snd_sim_get_status(&st);
  EXPECT_EQ(st.times_set, 0u);
  // With neither time requested, the device picks its own sizes. The spec must follow what was
  // granted, at 4 bytes a frame, and not the times it was filled with.
  EXPECT_EQ((guint)spec.segsize, st.period_size * 4);
  EXPECT_EQ((guint)spec.segtotal, st.buffer_size / st.period_size);
}

// ---- open -------------------------------------------------------------------------

TEST_F(Sink, OpenErrors) {
  // Takes the device first, so the sink's open on the way to READY finds it in use. TearDown
  // releases the handle.
  ASSERT_EQ(snddrv_pcm_open(&held, "default", 1, 0), E_OK);
  EXPECT_EQ(gst_element_set_state(sink, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
  std::vector<Posted> got = posted();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, GST_MESSAGE_ERROR);
  EXPECT_EQ(got[0].code, GST_RESOURCE_ERROR_BUSY);
  EXPECT_EQ(
      got[0].text,
      "Could not open audio device for playback. Device is being used by another application.");
  EXPECT_EQ(got[0].debug, "Device 'default' is busy");
  // Back to NULL after the failure, so the next change to READY opens again, now with the new
  // device name.
  gst_element_set_state(sink, GST_STATE_NULL);

  g_object_set(sink, "device", "hw:9", nullptr);
  EXPECT_EQ(gst_element_set_state(sink, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
  got = posted();
  ASSERT_EQ(got.size(), 1u);
  // "default" is still held, so the code differs from the busy case because of the device name
  // alone.
  EXPECT_EQ(got[0].code, GST_RESOURCE_ERROR_OPEN_WRITE);
  EXPECT_EQ(got[0].text, "Could not open audio device for playback.");
  EXPECT_EQ(got[0].debug, "Playback open error on device 'hw:9'");
}

// ---- write loop ---------------------------------------------------------------------

struct WriteCase {
  const char *name;
  std::function<void()> setup;
  guint length;    // bytes handed to write
  size_t written;  // bytes the device took
  // Expected numbers of driver calls during the write: 25 waits, 26 writes and 24 prepares.
  unsigned waits, writes, prepares;
};

void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.name; }

class WriteLoop : public Sink, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteLoop, ConsumesTheSegment) {
  const WriteCase &c = GetParam();
  open_and_prepare();
  std::vector<guint8> data(c.length);
  // i * 7 runs through all 256 byte values before repeating, and i / 256 shifts each following
  // block by one. Bytes 0, 256 and 512 are 0, 1 and 2, so a block that is skipped or sent twice
  // shows up in the comparison.
  for (size_t i = 0; i < data.size(); i++) data[i] = (guint8)(i * 7 + i / 256);
  snd_sim_capture_writes(1);
  // Counted from here, so calls made while opening and preparing do not enter the differences.
  unsigned prepares0 = snd_sim_calls(24), waits0 = snd_sim_calls(25), writes0 = snd_sim_calls(26);
  c.setup();

  // The full length is expected even where the device took nothing. The base class would call
  // write again for the rest after a short return, so claiming it all is what drops the remainder.
  EXPECT_EQ(klass->write(GST_AUDIO_SINK(sink), data.data(), c.length), (gint)c.length);
  EXPECT_EQ(snd_sim_calls(25) - waits0, c.waits);
  EXPECT_EQ(snd_sim_calls(26) - writes0, c.writes);
  EXPECT_EQ(snd_sim_calls(24) - prepares0, c.prepares);
  // Called without a buffer it returns the number of captured bytes, which sizes the vector for
  // the second call that copies them.
  std::vector<guint8> got(snd_sim_written(nullptr, 0));
  snd_sim_written(got.data(), got.size());
  ASSERT_EQ(got.size(), c.written);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()))
      << "frames kept in order, none repeated";
  snd_sim_status st;
  snd_sim_get_status(&st);
  EXPECT_EQ(st.last_wait_timeout, 40);
  // Holds for the failing rows too: a write error must not post a message.
  EXPECT_TRUE(posted().empty());
}

// Each pass of the loop is a wait and then a write. Two retries cost two extra passes, 3 and 3. An
// underrun costs one extra pass and one prepare. Writes limited to 100 frames twice go 100 + 100 +
// 241 = 441 in three passes. A trailing 3 bytes are no whole frame, so 1767 bytes are reported as
// consumed and 1764 reach the device.
INSTANTIATE_TEST_SUITE_P(
    Table, WriteLoop,
    ::testing::Values(WriteCase{"whole_segment", [] {}, 1764, 1764, 1, 1, 0},
                      WriteCase{"retry_code_repeats",
                                [] { snd_sim_fail(26, SNDDRV_E_IO_RETRY, 0, 2); }, 1764, 1764, 3, 3,
                                0},
                      WriteCase{"underrun_prepares_and_rewrites",
                                [] { snd_sim_fail(26, E_BUSY, 0, 1); }, 1764, 1764, 2, 2, 1},
                      WriteCase{"other_error_drops_the_rest", [] { snd_sim_fail(26, E_IO, 0, 1); },
                                1764, 0, 1, 1, 0},
                      WriteCase{"error_after_partial_drops_the_rest",
                                [] {
                                  // The first write takes 100 frames, 400 bytes, and the second
                                  // fails, so the other 341 frames are dropped.
                                  snd_sim_limit_writei(100, 1);
                                  snd_sim_fail(26, E_PAR, 1, 1);
                                },
                                1764, 400, 2, 2, 0},
                      WriteCase{"wait_error_is_a_write_error", [] { snd_sim_fail(25, E_IO, 0, 1); },
                                1764, 0, 1, 0, 0},
                      WriteCase{"wait_timeout_still_writes",
                                [] { snd_sim_fail(25, E_TMOUT, 0, 1); }, 1764, 1764, 1, 1, 0},
                      WriteCase{"partial_writes_continue", [] { snd_sim_limit_writei(100, 2); },
                                1764, 1764, 3, 3, 0},
                      WriteCase{"trailing_partial_frame_consumed", [] {}, 1764 + 3, 1764, 1, 1, 0}),
    [](const ::testing::TestParamInfo<WriteCase> &i) { return std::string(i.param.name); });

TEST_F(Sink, ResetWaitsForTheWriteInProgress) {
  open_and_prepare();
  // Five rounds of a timed-out wait (40 ms each) and a retry before the write lands.
  snd_sim_fail(25, E_TMOUT, 0, 5);
  // Five failed writes and the one that lands make the 6 expected below.
  snd_sim_fail(26, SNDDRV_E_IO_RETRY, 0, 5);
  std::vector<guint8> data(1764);
  // Declared after data, so on an early return the thread is joined before the buffer it reads is
  // destroyed.
  testsupport::JoinedThread writer(
      [&] { klass->write(GST_AUDIO_SINK(sink), data.data(), data.size()); });
  // Makes sure the writer is inside its loop. If reset ran first, there would be nothing for it to
  // wait for.
  ASSERT_TRUE(testsupport::eventually([] { return snd_sim_calls(25) >= 1; }, 5000));
  klass->reset(GST_AUDIO_SINK(sink));
  EXPECT_EQ(snd_sim_calls(26), 6u) << "drop came between a wait and its write";
  writer.join();
  // One drop and one prepare, both from reset, which leaves the device ready for the next write.
  EXPECT_EQ(snd_sim_calls(27), 1u);
  EXPECT_EQ(snd_sim_calls(24), 1u);
}

TEST_F(Sink, ResetSkipsPrepareWhenDropFails) {
  open_and_prepare();
  // The drop fails once. The first reset then stops before prepare, and the second does both.
  snd_sim_fail(27, E_IO, 0, 1);
  klass->reset(GST_AUDIO_SINK(sink));
  EXPECT_EQ(snd_sim_calls(24), 0u);
  klass->reset(GST_AUDIO_SINK(sink));
  EXPECT_EQ(snd_sim_calls(24), 1u);
  EXPECT_TRUE(posted().empty()) << "reset posts nothing";
}

TEST_F(Sink, DelayIsQueuedFramesOrZero) {
  open_and_prepare();
  std::vector<guint8> data(1764 * 3);
  ASSERT_EQ(klass->write(GST_AUDIO_SINK(sink), data.data(), data.size()), (gint)data.size());
  // Three segments are 1323 frames, far below the 8820 that start playback, so the count cannot
  // shrink while the test looks at it.
  EXPECT_EQ(klass->delay(GST_AUDIO_SINK(sink)), 441u * 3)
      << "below the start threshold nothing plays";
  snd_sim_fail(23, E_IO, 0, 1);
  // A failed query reports 0 and not the last known value. The next call shows that the failure
  // leaves nothing behind.
  EXPECT_EQ(klass->delay(GST_AUDIO_SINK(sink)), 0u);
  EXPECT_EQ(klass->delay(GST_AUDIO_SINK(sink)), 441u * 3);
}

TEST_F(Sink, UnprepareAndCloseReleaseTheDevice) {
  open_and_prepare();
  EXPECT_TRUE(klass->unprepare(GST_AUDIO_SINK(sink)));
  snd_sim_status st;
  snd_sim_get_status(&st);
  // Unprepare gives up the configuration but keeps the device open; close is what releases it.
  EXPECT_EQ(st.state, SND_SIM_OPEN);
  EXPECT_TRUE(klass->close(GST_AUDIO_SINK(sink)));
  // Keeps TearDown from closing the device a second time.
  opened = false;
  snd_sim_get_status(&st);
  EXPECT_EQ(st.state, SND_SIM_CLOSED);
  ASSERT_EQ(snddrv_pcm_open(&held, "default", 1, 0), E_OK) << "closing freed the device";
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Lives until main returns, so the directory is removed after the last test. make_current
  // changes the environment before GStreamer starts any threads, as setenv must not race with
  // readers.
  testsupport::TempDir dir("mp-rodi");
  dir.make_current();
  gst_init(&argc, &argv);
  gst_plugin_rodi_register();
  return RUN_ALL_TESTS();
}
