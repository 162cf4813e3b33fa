// The video branch over the stand-in decoder and sink: the fitted rectangle, the
// sink's properties, the "/dev/mxc_ipu" requests, display switch and seek mode.
#include "devsim.h"
#include "engine_fixture.h"
#include "test_support.h"

using namespace enginetest;

namespace {

using Log = std::vector<std::string>;

// The order x, y, width, height, rotation code has to match the name list in sink_display_props,
// because the two vectors are compared element by element.
Log display_props(const EmfRect &r, int code) {
  return {std::to_string(r.x), std::to_string(r.y), std::to_string(r.width),
          std::to_string(r.height), std::to_string(code)};
}

// Reads back what the engine last set on the sink. If the pipeline has no video output the result
// stays empty, so a comparison with the five expected values fails instead of a null element being
// used.
Log sink_display_props() {
  Log out;
  GRef<GstElement> sink = element("video-output");
  if (!sink) return out;
  for (const char *name : {"axis-left", "axis-top", "disp-width", "disp-height", "rotation"})
    out.push_back(testelements::last_set(G_OBJECT(sink.get()), name));
  return out;
}

// The expected x and width are multiples of 8, rounded down. Row three: 640x480 fitted to 800 rows
// is 1066 wide, giving 1064, and the centred left edge (1280 - 1066) / 2 = 107 gives 104. With
// auto_fit 0 the same clip keeps its own size and is only centred.
TEST_F(Engine, FittedRectangleReachesTheSinkAndTheIpu) {
  struct {
    const char *clip;
    EmfDisplayArea area;
    EmfRect resized;
    int code;
  } rows[] = {
      {"solid-red-1920x1080.mp4", {0, 0, 1280, 800, 0, 0}, {0, 40, 1280, 720}, 0},
      {"solid-blue-640x480.mp4", {0, 0, 1280, 800, 0, 0}, {320, 160, 640, 480}, 0},
      {"solid-blue-640x480.mp4", {0, 0, 1280, 800, 0, 1}, {104, 0, 1064, 800}, 0},
      {"solid-green-1280x720.mp4", {0, 0, 1280, 800, 90, 0}, {408, 0, 448, 800}, 4},
      {"solid-green-1280x720.mp4", {100, 50, 800, 600, 180, 0}, {96, 125, 800, 450}, 3},
      {"solid-white-320x180.mp4", {10, 10, 640, 360, 0, 1}, {8, 10, 640, 360}, 0},
      {"solid-white-320x180.mp4", {10, 10, 640, 360, 270, 1}, {224, 10, 200, 360}, 7},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.clip) + " rotation " + std::to_string(r.area.rotation));
    // The simulator's counters carry on from row to row, so each row compares against its own
    // starting record.
    devsim_mxc_ipu_record before{}, after{};
    ASSERT_EQ(devsim_mxc_ipu_read(&before), 0);
    ASSERT_EQ(EMF_SetDisplayArea(r.area.x, r.area.y, r.area.width, r.area.height, r.area.rotation,
                                 r.area.auto_fit),
              EMF_OK);
    ASSERT_EQ(EMF_SetVideoFile(clip(r.clip).c_str()), EMF_OK);
    // Accepting an .mp4 file resets the rectangle to the area until its video is seen.
    EXPECT_EQ(g_emf_player.resized.width, r.area.width);
    // Asking for the rectangle comes after the file is accepted. By the time the call returns, the
    // fitted values have replaced the plain area checked just above.
    EmfRect got{};
    ASSERT_EQ(EMF_GetResizedArea(&got), EMF_OK);
    EXPECT_EQ(got.x, r.resized.x);
    EXPECT_EQ(got.y, r.resized.y);
    EXPECT_EQ(got.width, r.resized.width);
    EXPECT_EQ(got.height, r.resized.height);
    EXPECT_EQ(sink_display_props(), display_props(r.resized, r.code));
    ASSERT_EQ(devsim_mxc_ipu_read(&after), 0);
    // One request covers the whole row, and it carries the area as requested, not the fitted
    // rectangle.
    EXPECT_EQ(after.area_requests, before.area_requests + 1);
    EXPECT_EQ(after.area_x, r.area.x);
    EXPECT_EQ(after.area_y, r.area.y);
    EXPECT_EQ(after.area_width, r.area.width);
    EXPECT_EQ(after.area_height, r.area.height);
    // The shared pointer must refer to the player's own area, so that later changes to it are
    // visible to whoever reads g_rect.
    EXPECT_EQ(g_rect, &g_emf_player.area);
    EXPECT_EQ(GST_BIN(g_emf_player.gst.pipeline.get())->numchildren, 10);
    int leaky = 0;
    g_object_get(element("video_queue").get(), "leaky", &leaky, nullptr);
    // For a GStreamer queue, 2 means leaking downstream: when full it drops old buffers rather
    // than blocking.
    EXPECT_EQ(leaky, 2);
  }
}

TEST_F(Engine, DisplaySwitchAndSeekModeFollowThePlayer) {
  // Long enough that neither trick speed reaches the end before Play returns.
  ASSERT_EQ(EMF_SetVideoFile(clip("quad-640x480-10s.mp4").c_str()), EMF_OK);
  int total = 0;
  ASSERT_EQ(EMF_GetTotalPlayTime(&total), EMF_OK);
  EXPECT_EQ(total, 10);
  // Attached before the first Play, so the log holds every switch from there on.
  testelements::NotifyLog log;
  log.attach(element("video-output").get(), {"disp_mode"});
  log.attach(element("vpu-decoder").get(), {"seek_mode"});
  ASSERT_EQ(EMF_Play(), EMF_OK);
  ASSERT_EQ(EMF_FastFoward(2), EMF_OK);
  ASSERT_EQ(EMF_FastFoward(4), EMF_OK);
  ASSERT_EQ(EMF_Play(), EMF_OK);
  ASSERT_EQ(EMF_Stop(), EMF_OK);
  // Going from speed 2 to 4 turns seek mode off and on again, because the old thread ends first.
  // Play after trick play sets disp_mode to 1 again, and a notification arrives although the value
  // is unchanged.
  EXPECT_EQ(log.lines(), (Log{"disp_mode=1", "seek_mode=1", "seek_mode=0", "seek_mode=1",
                              "seek_mode=0", "disp_mode=1", "disp_mode=0"}));
  // The end of the file switches the display off.
  log.clear();
  ASSERT_EQ(EMF_PlayAt(8), EMF_OK);
  ASSERT_TRUE(wait_events(1, 20000));
  // The end event and the display switch need not arrive together, so the log is polled for its
  // second line before being compared.
  ASSERT_TRUE(testsupport::eventually([&] { return log.lines().size() >= 2; }, 5000));
  EXPECT_EQ(events(), std::vector<int>{EMF_EVENT_EOS});
  EXPECT_EQ(log.lines(), (Log{"disp_mode=1", "disp_mode=0"}));
}

TEST_F(Engine, TerminateReleasesThePipelineAndTellsTheIpu) {
  play_file("tone440-3s.m4a");
  devsim_mxc_ipu_record before{}, after{};
  ASSERT_EQ(devsim_mxc_ipu_read(&before), 0);
  EXPECT_EQ(EMF_Terminate(), EMF_OK);
  ASSERT_EQ(devsim_mxc_ipu_read(&after), 0);
  // The IPU is told even though this clip has no video.
  EXPECT_EQ(after.terminate_requests, before.terminate_requests + 1);
  EXPECT_EQ(after.terminate_value, 0);
  EXPECT_EQ(g_emf_player.gst.pipeline.get(), nullptr);
  // Stopped, and without a new setting nothing can play.
  EXPECT_EQ(status().status, EMF_STATUS_STOPPED);
  EXPECT_EQ(EMF_Play(), EMF_ERR_FAIL);
}

}  // namespace
