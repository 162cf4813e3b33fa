// A tone played end to end through esndsink: what the device recorded (length,
// pitch, a header valid while it grows, appended across opens) and a pipeline clock
// that follows the device. One test: the recording is one file per process.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "snd_sim.h"
#include "test_support.h"

extern "C" void gst_plugin_rodi_register(void);

namespace {

using Clock = std::chrono::steady_clock;

testsupport::TempDir *g_dir;

uint32_t le32(const std::string &b, size_t at) {
  return (uint8_t)b[at] | (uint8_t)b[at + 1] << 8 | (uint8_t)b[at + 2] << 16 |
         (uint32_t)(uint8_t)b[at + 3] << 24;
}
uint16_t le16(const std::string &b, size_t at) { return (uint8_t)b[at] | (uint8_t)b[at + 1] << 8; }

// While the file grows, frames land before the header counts them: a reader may
// see more data than the header claims, never less.
void expect_valid_header(const std::string &wav, bool growing = false) {
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(wav.compare(0, 4, "RIFF"), 0);
  EXPECT_EQ(wav.compare(8, 4, "WAVE"), 0);
  EXPECT_EQ(wav.compare(36, 4, "data"), 0);
  if (growing) {
    EXPECT_LE(le32(wav, 4), wav.size() - 8);
    EXPECT_LE(le32(wav, 40), wav.size() - 44);
    EXPECT_EQ(le32(wav, 40) % 4, 0u) << "whole frames";
  } else {
    EXPECT_EQ(le32(wav, 4), wav.size() - 8);
    EXPECT_EQ(le32(wav, 40), wav.size() - 44);
  }
}

// Frequency (10 Hz steps, 100-2000 Hz) with the most energy in the left channel.
int dominant_frequency(const std::string &wav, size_t first_frame, size_t frames, int rate) {
  std::vector<double> x(frames);
  for (size_t i = 0; i < frames; i++) {
    size_t at = 44 + (first_frame + i) * 4;
    x[i] = (int16_t)le16(wav, at);
  }
  int best = 0;
  double best_power = -1;
  for (int f = 100; f <= 2000; f += 10) {
    double re = 0, im = 0, w = 2 * M_PI * f / rate;
    for (size_t i = 0; i < frames; i++) {
      re += x[i] * std::cos(w * i);
      im += x[i] * std::sin(w * i);
    }
    double p = re * re + im * im;
    if (p > best_power) best_power = p, best = f;
  }
  return best;
}

// Seconds from the first to the last non-silent frame of the data from `from` on.
double tone_seconds(const std::string &wav, size_t from) {
  size_t frames = (wav.size() - from) / 4, first = frames, last = 0;
  for (size_t i = 0; i < frames; i++) {
    if (le16(wav, from + 4 * i) != 0) {
      first = std::min(first, i);
      last = i;
    }
  }
  return first < frames ? (double)(last - first + 1) / 44100 : 0;
}

// Frames the simulated device has played so far, in seconds.
double device_seconds() {
  snd_sim_status st;
  snd_sim_get_status(&st);
  return st.rate > 0 ? (double)st.frames_played / st.rate : 0;
}

// How far the pipeline clock moved, and how far the device got meanwhile: at
// least `device_min`, at most `device_max` (each clock reading is bracketed by two
// readings of the device, so a preempted test still compares like with like).
struct Played {
  double stream_seconds, device_min, device_max;
  bool clock_from_sink;
};

// Plays `buffers` buffers of 441 frames (10 ms each) and waits for the end.
Played play(int buffers, std::string *wav_midway) {
  std::string desc = "audiotestsrc wave=sine freq=440 samplesperbuffer=441 num-buffers=" +
                     std::to_string(buffers) +
                     " ! audio/x-raw,format=S16LE,rate=44100,channels=2 ! esndsink name=out";
  GError *err = nullptr;
  GstElement *pipeline = gst_parse_launch(desc.c_str(), &err);
  EXPECT_EQ(err, nullptr);
  Played r{};
  if (!pipeline) return r;
  GstBus *bus = gst_element_get_bus(pipeline);
  EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  EXPECT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND),
            GST_STATE_CHANGE_SUCCESS);

  GstClock *clock = gst_pipeline_get_clock(GST_PIPELINE(pipeline));
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  GstClock *provided = gst_element_provide_clock(sink);
  r.clock_from_sink = clock == provided;
  double d0_before = device_seconds();
  GstClockTime c0 = gst_clock_get_time(clock);
  double d0_after = device_seconds();
  auto t0 = Clock::now();

  bool midway_taken = false;
  for (;;) {
    GstMessage *m = gst_bus_timed_pop_filtered(
        bus, 50 * GST_MSECOND, (GstMessageType)(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (m) {
      EXPECT_EQ(GST_MESSAGE_TYPE(m), GST_MESSAGE_EOS);
      gst_message_unref(m);
      break;
    }
    // Midway: once the device has played 0.8 s.
    if (wav_midway && !midway_taken && device_seconds() > 0.8) {
      *wav_midway = testsupport::read_file(g_dir->file("out.wav"));
      midway_taken = true;
    }
    if (Clock::now() - t0 > std::chrono::seconds(60)) {
      ADD_FAILURE() << "no end of stream";
      break;
    }
  }
  double d1_before = device_seconds();
  r.stream_seconds = (double)(gst_clock_get_time(clock) - c0) / GST_SECOND;
  double d1_after = device_seconds();
  r.device_min = d1_before - d0_after;
  r.device_max = d1_after - d0_before;
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(provided);
  gst_object_unref(sink);
  gst_object_unref(clock);
  gst_object_unref(bus);
  gst_object_unref(pipeline);
  return r;
}

TEST(Play, ToneReachesTheDeviceInRealTime) {
  std::string midway;
  Played p = play(200, &midway);
  EXPECT_TRUE(p.clock_from_sink) << "the sink's audio clock drives the pipeline";
  // The sink's clock is the device's: what it played, within one 10 ms period.
  EXPECT_GE(p.stream_seconds, p.device_min - 0.01);
  EXPECT_LE(p.stream_seconds, p.device_max + 0.01);
  EXPECT_GE(p.device_min, 1.9) << "the end of stream comes once the device has played the tone";
  {
    SCOPED_TRACE("read while playing");
    expect_valid_header(midway, true);
    EXPECT_GT(midway.size(), 44u + 4 * 4410) << "frames are recorded as they are played";
  }

  std::string wav = testsupport::read_file(g_dir->file("out.wav"));
  expect_valid_header(wav);
  EXPECT_EQ(le16(wav, 20), 1);  // PCM
  EXPECT_EQ(le16(wav, 22), 2);
  EXPECT_EQ(le32(wav, 24), 44100u);
  EXPECT_EQ(le16(wav, 34), 16);
  EXPECT_NEAR(tone_seconds(wav, 44), 2.0, 0.02);
  // After the tone the file holds at most two periods of silence: the base class
  // drains one period past the last sample, and stopping waits for the write in
  // progress (one more period) before the device is dropped.
  double seconds = (double)(wav.size() - 44) / 4 / 44100;
  EXPECT_GE(seconds, 2.0 - 0.02);
  EXPECT_LE(seconds, 2.0 + 0.02 + 0.02);
  EXPECT_EQ(dominant_frequency(wav, 22050, 44100, 44100), 440);

  // A second stream in the same process is appended to the same file.
  play(50, nullptr);
  std::string more = testsupport::read_file(g_dir->file("out.wav"));
  expect_valid_header(more);
  EXPECT_NEAR(tone_seconds(more, wav.size()), 0.5, 0.01);
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  testsupport::TempDir dir("mp-rodi");
  dir.make_current();
  g_dir = &dir;
  setenv("MEDIAPLAYER_AUDIO_WAV", dir.file("out.wav").c_str(), 1);
  gst_init(&argc, &argv);
  gst_plugin_rodi_register();
  return RUN_ALL_TESTS();
}
