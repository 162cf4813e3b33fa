// The engine in this process: status machine, settings, notices, trick play and the
// display area, with the stand-in video elements.
#include <gst/gst.h>

#include <sys/stat.h>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "devsim.h"
#include "engine_fixture.h"
#include "test_support.h"

using namespace enginetest;

namespace {

// Before EMF_Init every operation is refused and the status reads 0. Runs first in
// this file; skipped when another test has initialised this process already.
TEST(EngineNotReady, EverythingRefusedBeforeInit) {
  if (engine_initialised()) GTEST_SKIP() << "engine already initialised in this process";
  EXPECT_EQ(EMF_Play(), EMF_ERR_STATE);
  EXPECT_EQ(EMF_Stop(), EMF_ERR_STATE);
  EXPECT_EQ(EMF_SetVideoFile(clip("tone440-3s.m4a").c_str()), EMF_ERR_STATE);
  EXPECT_EQ(EMF_SetDisplayArea(0, 0, 1280, 800, 0, 0), EMF_ERR_STATE);
  int t = -7;
  EXPECT_EQ(EMF_GetTotalPlayTime(&t), EMF_ERR_STATE);
  EXPECT_EQ(t, -7);
  EXPECT_EQ(status().status, EMF_STATUS_NOT_READY);
  ASSERT_TRUE(init_engine());
  EXPECT_EQ(status().status, EMF_STATUS_STOPPED);
  EXPECT_EQ(status().incomplete, 1);
  // Once only, also after termination.
  EXPECT_EQ(EMF_Init(), EMF_ERR_STATE);
  EMF_Terminate();
  EXPECT_EQ(_EMF_Init(nullptr), EMF_ERR_STATE);
}

enum Start { STOPPED, PLAYING, PAUSED, TRICK };

struct Row {
  Start start;
  const char *what;
  std::function<int()> call;
  int result;
  int status_after;
};

class StatusMachine : public Engine {
 protected:
  void reach(Start s) {
    ASSERT_EQ(EMF_SetVideoFile(EPLAY_LONG_CLIP), EMF_OK);
    if (s == STOPPED) return;
    // From the middle of the 25 s file: the trick-play rows' steps need 1.5 s or more
    // to reach either end, so no end of stream comes before the next row stops the
    // player, even on a loaded machine.
    ASSERT_EQ(EMF_PlayAt(10), EMF_OK);
    if (s == PAUSED) {
      ASSERT_EQ(EMF_Pause(), EMF_OK);
    }
    if (s == TRICK) {
      ASSERT_EQ(EMF_FastFoward(2), EMF_OK);
    }
  }
};

// The transition table, and the rule that a failed play-type call stops the player
// while the other calls leave it as it was.
TEST_F(StatusMachine, TransitionsAndStopAfterFailure) {
  const std::string file = EPLAY_LONG_CLIP;
  auto set_file = [&] { return EMF_SetVideoFile(file.c_str()); };
  auto area = [] { return EMF_SetDisplayArea(0, 0, 640, 480, 0, 0); };
  auto resized = [] {
    EmfRect r;
    return EMF_GetResizedArea(&r);
  };
  auto current = [] {
    int t;
    return EMF_GetCurrentPlayTime(&t);
  };
  auto total = [] {
    int t;
    return EMF_GetTotalPlayTime(&t);
  };
  const Row rows[] = {
      {STOPPED, "set file", set_file, 0, 1},
      {STOPPED, "play", EMF_Play, 0, 2},
      {STOPPED, "play at 1", [] { return EMF_PlayAt(1); }, 0, 2},
      {STOPPED, "stop", EMF_Stop, 0, 1},
      {STOPPED, "pause", EMF_Pause, 3, 1},
      {STOPPED, "forward 2", [] { return EMF_FastFoward(2); }, 3, 1},
      {STOPPED, "rewind -2", [] { return EMF_FastRewind(-2); }, 3, 1},
      {STOPPED, "area", area, 0, 1},
      {STOPPED, "resized", resized, 0, 1},
      {STOPPED, "current", current, 3, 1},
      {STOPPED, "total", total, 0, 1},
      {PLAYING, "set file", set_file, 3, 2},
      {PLAYING, "play", EMF_Play, 3, 1},
      {PLAYING, "play at 1", [] { return EMF_PlayAt(1); }, 3, 1},
      {PLAYING, "stop", EMF_Stop, 0, 1},
      {PLAYING, "pause", EMF_Pause, 0, 3},
      {PLAYING, "forward 4", [] { return EMF_FastFoward(4); }, 0, 4},
      {PLAYING, "rewind -4", [] { return EMF_FastRewind(-4); }, 0, 4},
      {PLAYING, "area", area, 3, 2},
      {PLAYING, "resized", resized, 0, 2},
      {PLAYING, "current", current, 0, 2},
      {PLAYING, "total", total, 0, 2},
      {PAUSED, "set file", set_file, 3, 3},
      {PAUSED, "play", EMF_Play, 0, 2},
      {PAUSED, "play at 1", [] { return EMF_PlayAt(1); }, 0, 2},
      {PAUSED, "stop", EMF_Stop, 0, 1},
      {PAUSED, "pause again", EMF_Pause, 0, 3},
      {PAUSED, "forward 8", [] { return EMF_FastFoward(8); }, 0, 4},
      {PAUSED, "area", area, 3, 3},
      {PAUSED, "current", current, 0, 3},
      {TRICK, "set file", set_file, 3, 4},
      {TRICK, "play", EMF_Play, 0, 2},
      {TRICK, "play at 1", [] { return EMF_PlayAt(1); }, 3, 1},
      {TRICK, "stop", EMF_Stop, 0, 1},
      {TRICK, "pause", EMF_Pause, 0, 3},
      {TRICK, "same speed", [] { return EMF_FastFoward(2); }, 0, 4},
      {TRICK, "rewind -8", [] { return EMF_FastRewind(-8); }, 0, 4},
      {TRICK, "area", area, 3, 4},
      {TRICK, "total", total, 0, 4},
      // Refused arguments of play-type calls stop the player too.
      {PLAYING, "forward 3", [] { return EMF_FastFoward(3); }, 2, 1},
      {PLAYING, "rewind 2", [] { return EMF_FastRewind(2); }, 2, 1},
      {PAUSED, "play at -1", [] { return EMF_PlayAt(-1); }, 2, 1},
      {PAUSED, "play at past the end", [] { return EMF_PlayAt(30); }, 2, 1},
      // A refused area does not.
      {STOPPED, "area too wide", [] { return EMF_SetDisplayArea(1, 0, 1280, 800, 0, 0); }, 2, 1},
  };
  static const char *names[] = {"stopped", "playing", "paused", "trick play"};
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(names[r.start]) + ": " + r.what);
    EMF_Stop();
    reach(r.start);
    EXPECT_EQ(r.call(), r.result);
    EXPECT_EQ(status().status, r.status_after);
  }
  EMF_Stop();
  EXPECT_TRUE(events().empty());
}

// A file swapped for a FIFO after it was accepted: building the pipeline opens it
// without blocking and the play is refused, where an open for reading would wait
// for a writer for ever.
TEST_F(Engine, FileSwappedForAFifoIsRefusedWithoutBlocking) {
  testsupport::TempDir d("engine-swap");
  const std::string path = d.file("a.m4a");
  testsupport::write_file(path, testsupport::read_file(clip("tone440-3s.m4a")));
  ASSERT_EQ(EMF_SetVideoFile(path.c_str()), EMF_OK);
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_NE(EMF_Play(), EMF_OK);
  EXPECT_EQ(status().status, EMF_STATUS_STOPPED);
}

TEST_F(Engine, SettingsAndArguments) {
  // Play without a file: refused, still stopped, the file setting missing.
  EXPECT_EQ(EMF_Play(), EMF_ERR_STATE);
  EXPECT_EQ(status().status, EMF_STATUS_STOPPED);
  EXPECT_EQ(status().incomplete, 1);

  const std::string good = clip("tone440-3s.m4a");
  const std::string long_name = "/tmp/" + std::string(247, 'a') + ".mp4";  // 256 characters
  // Only regular files: a FIFO (whose open would wait for a writer) and a directory.
  testsupport::TempDir odd("engine-odd");
  ASSERT_EQ(mkfifo(odd.file("pipe.m4a").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(odd.file("dir.mp4").c_str(), 0700), 0);
  for (const std::string &bad : {clip("tone440-3s.M4A"), std::string("/tmp/nodot"), long_name,
                                 std::string("/nonexistent/x.m4a"), clip("tone440-3s.m4a.txt"),
                                 odd.file("pipe.m4a"), odd.file("dir.mp4")}) {
    ASSERT_EQ(EMF_SetVideoFile(good.c_str()), EMF_OK);
    EXPECT_EQ(status().incomplete, 0);
    EXPECT_EQ(EMF_SetVideoFile(bad.c_str()), EMF_ERR_PARAM) << bad;
    EXPECT_EQ(status().incomplete, 1) << bad;
    EXPECT_EQ(EMF_Play(), EMF_ERR_STATE) << bad;
  }

  struct {
    uint32_t x, y, w, h;
    int rot;
    uint32_t fit;
    int result;
  } areas[] = {
      {0, 0, 1280, 800, 0, 0, 0},
      {0, 0, 64, 8, 270, 1, 0},
      {1216, 792, 64, 8, 180, 0, 0},
      {0, 0, 63, 800, 0, 0, 2},
      {0, 0, 1280, 801, 0, 0, 2},
      {1, 0, 1280, 800, 0, 0, 2},
      {0, 0, 640, 480, 45, 0, 2},
      {0, 0, 640, 480, 0, 2, 2},
      {uint32_t(-8), 0, 640, 480, 0, 0, 2},
      {0, 0xfffffff0u, 640, 480, 0, 0, 2},
      {0, 0, 640, 7, 0, 0, 2},
  };
  for (const auto &a : areas)
    EXPECT_EQ(EMF_SetDisplayArea(a.x, a.y, a.w, a.h, a.rot, a.fit), a.result)
        << a.x << "," << a.y << " " << a.w << "x" << a.h << " rot " << a.rot << " fit " << a.fit;

  EXPECT_NE(EMF_IsSettingIncomplete(3, 1), 0);
  EXPECT_NE(EMF_IsSettingIncomplete(1, 0), 0);
  EXPECT_EQ(EMF_IsSettingIncomplete(1, 1), 0);
  EXPECT_EQ(EMF_IsSettingIncomplete(3, 32), 0);
  EXPECT_EQ(EMF_IsSettingIncomplete(-1, 31), int(0x80000000u));
}

TEST_F(Engine, TimesInWholeSecondsAndPlayFromAPosition) {
  ASSERT_EQ(EMF_SetVideoFile(clip("tone440-10s.m4a").c_str()), EMF_OK);
  int total = -1, now = -1;
  // The total comes from the preroll, before anything plays.
  EXPECT_EQ(EMF_GetTotalPlayTime(&total), EMF_OK);
  // About 10 s (whole AAC frames), truncated to whole seconds.
  EXPECT_GT(g_emf_player.duration, 9 * GST_SECOND + GST_SECOND / 2);
  EXPECT_LT(g_emf_player.duration, 10 * GST_SECOND + GST_SECOND / 2);
  EXPECT_EQ(total, int(g_emf_player.duration / GST_SECOND));
  EXPECT_EQ(EMF_GetCurrentPlayTime(&now), EMF_ERR_STATE);
  EXPECT_EQ(now, -1);
  ASSERT_EQ(EMF_PlayAt(7), EMF_OK);
  EXPECT_EQ(EMF_GetCurrentPlayTime(&now), EMF_OK);
  EXPECT_GE(now, 7);
  EXPECT_LE(now, 9);
  ASSERT_EQ(EMF_Pause(), EMF_OK);
  ASSERT_EQ(EMF_PlayAt(2), EMF_OK);
  EXPECT_EQ(EMF_GetCurrentPlayTime(&now), EMF_OK);
  EXPECT_GE(now, 2);
  EXPECT_LE(now, 4);
  ASSERT_EQ(EMF_Pause(), EMF_OK);
  EXPECT_EQ(EMF_PlayAt(9), EMF_OK);
  EXPECT_EQ(EMF_Stop(), EMF_OK);
  EXPECT_TRUE(events().empty());
}

TEST_F(Engine, EndOfStreamThenPlayAgain) {
  play_file("tone440-1s.m4a");
  ASSERT_TRUE(wait_events(1, 20000));
  ASSERT_TRUE(settle_player());
  EXPECT_EQ(events(), std::vector<int>{EMF_EVENT_EOS});
  EXPECT_EQ(status().status, EMF_STATUS_STOPPED);
  EXPECT_EQ(g_emf_player.status, EMF_STATUS_PLAYING);  // settled only by the next call
  EXPECT_EQ(EMF_Play(), EMF_OK);
  int now = -1;
  EXPECT_EQ(EMF_GetCurrentPlayTime(&now), EMF_OK);
  EXPECT_EQ(now, 0);
  ASSERT_TRUE(wait_events(2, 20000));
  EXPECT_EQ(events(), (std::vector<int>{EMF_EVENT_EOS, EMF_EVENT_EOS}));
}

void post(GstMessage *(*make)(GstElement *)) {
  GRef<GstElement> pipeline = GRef<GstElement>::ref(g_emf_player.gst.pipeline.get());
  ASSERT_TRUE(pipeline);
  gst_element_post_message(pipeline.get(), make(pipeline.get()));
}
GstMessage *eos_message(GstElement *p) { return gst_message_new_eos(GST_OBJECT(p)); }
GstMessage *error_message(GstElement *p) {
  GError *e = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED, "injected");
  GstMessage *m = gst_message_new_error(GST_OBJECT(p), e, "test");
  g_error_free(e);
  return m;
}

// Terminate while the player plays, pauses or plays fast leaves it stopped, so
// that a new setting and a play bring it back.
TEST_F(StatusMachine, TerminateSettlesToStopped) {
  for (Start s : {PLAYING, PAUSED, TRICK}) {
    SCOPED_TRACE(s);
    reach(s);
    EXPECT_EQ(EMF_Terminate(), EMF_OK);
    EXPECT_EQ(status().status, EMF_STATUS_STOPPED);
    EXPECT_EQ(g_emf_player.gst.pipeline.get(), nullptr);
    EXPECT_EQ(EMF_Play(), EMF_ERR_FAIL);
    ASSERT_EQ(EMF_SetVideoFile(EPLAY_LONG_CLIP), EMF_OK);
    EXPECT_EQ(EMF_Play(), EMF_OK);
    EXPECT_EQ(status().status, EMF_STATUS_PLAYING);
    EXPECT_EQ(EMF_Stop(), EMF_OK);
  }
}

TEST_F(Engine, NoticesAreReportedOnceAndErrorOverridesEndOfStream) {
  play_file("tone440-10s.m4a");
  post(eos_message);
  post(eos_message);
  ASSERT_TRUE(wait_events(1, 10000));
  ASSERT_TRUE(settle_player());
  EXPECT_EQ(events(), std::vector<int>{EMF_EVENT_EOS});
  post(error_message);
  ASSERT_TRUE(wait_events(2, 10000));
  EXPECT_EQ(events(), (std::vector<int>{EMF_EVENT_EOS, EMF_EVENT_ERROR}));
  // Stopped at once; both settings gone after the next call.
  EXPECT_EQ(status().status, EMF_STATUS_STOPPED);
  EXPECT_EQ(status().incomplete, 0);
  int total = 0;
  EXPECT_EQ(EMF_GetTotalPlayTime(&total), EMF_ERR_STATE);
  EXPECT_EQ(status().incomplete, 3);
  EXPECT_EQ(EMF_Play(), EMF_ERR_STATE);
  ASSERT_EQ(EMF_SetVideoFile(clip("tone440-3s.m4a").c_str()), EMF_OK);
  EXPECT_EQ(EMF_Play(), EMF_ERR_STATE);
  ASSERT_EQ(EMF_SetDisplayArea(0, 0, 1280, 800, 0, 0), EMF_OK);
  EXPECT_EQ(EMF_Play(), EMF_OK);
}

TEST_F(Engine, EndOfStreamAfterErrorIsDropped) {
  play_file("tone440-10s.m4a");
  post(error_message);
  ASSERT_TRUE(wait_events(1, 10000));
  post(eos_message);
  ASSERT_TRUE(settle_player());
  EXPECT_EQ(events(), std::vector<int>{EMF_EVENT_ERROR});
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(g_emf_player.gst.pipeline.get(), &state, nullptr, GST_SECOND);
  EXPECT_EQ(state, GST_STATE_NULL);
  // EMF_Stop consumes the error as the auto-stop step would.
  EXPECT_EQ(EMF_Stop(), EMF_OK);
  EXPECT_EQ(status().incomplete, 3);
}

// A file that does not play reports an error and the next good file plays.
TEST_F(Engine, BadFilesReportAnErrorAndTheNextFilePlays) {
  for (const char *bad : {"truncated.m4a", "garbage.m4a", "garbage.mp4", "truncated.mp4"}) {
    SCOPED_TRACE(bad);
    clear_events();
    ASSERT_EQ(EMF_SetDisplayArea(0, 0, 1280, 800, 0, 0), EMF_OK);
    ASSERT_EQ(EMF_SetVideoFile(clip(bad).c_str()), EMF_OK);
    EXPECT_NE(EMF_Play(), EMF_OK);
    EXPECT_EQ(status().status, EMF_STATUS_STOPPED);
    ASSERT_TRUE(wait_events(1, 10000));
    EXPECT_EQ(events(), std::vector<int>{EMF_EVENT_ERROR});
    EXPECT_EQ(g_emf_player.gst.pipeline.get(), nullptr);
    // The failed build unmade both settings: file and area are to be sent again.
    ASSERT_TRUE(settle_player());
    EXPECT_EQ(status().incomplete, 3);
    EXPECT_EQ(EMF_Play(), EMF_ERR_STATE);
    EXPECT_EQ(g_emf_player.gst.pipeline.get(), nullptr) << "no rebuild of the bad file";
    EXPECT_EQ(events(), std::vector<int>{EMF_EVENT_ERROR});
    ASSERT_EQ(EMF_SetDisplayArea(0, 0, 1280, 800, 0, 0), EMF_OK);
    play_file("tone440-3s.m4a");
    EXPECT_EQ(EMF_Stop(), EMF_OK);
  }
}

// The build fails as soon as the demuxer posts its error; a player thread that has
// not taken it from the bus by then still reports it, once.
TEST_F(Engine, BadFileErrorReachesABusyPlayerThread) {
  for (const char *bad : {"truncated.m4a", "garbage.mp4"}) {
    SCOPED_TRACE(bad);
    clear_events();
    ASSERT_EQ(EMF_SetDisplayArea(0, 0, 1280, 800, 0, 0), EMF_OK);
    ASSERT_EQ(EMF_SetVideoFile(clip(bad).c_str()), EMF_OK);
    {
      PlayerThreadHeld held;
      ASSERT_TRUE(held.held());
      EXPECT_NE(EMF_Play(), EMF_OK);
    }
    ASSERT_TRUE(wait_events(1, 10000));
    ASSERT_TRUE(settle_player());
    EXPECT_EQ(events(), std::vector<int>{EMF_EVENT_ERROR});
  }
}

TEST_F(Engine, AudioOnlyPipelineHoldsSevenElementsAndIsMutedWhenBuilt) {
  ASSERT_EQ(EMF_SetVideoFile(clip("tone440-3s.m4a").c_str()), EMF_OK);
  int total = 0;
  ASSERT_EQ(EMF_GetTotalPlayTime(&total), EMF_OK);
  GstElement *pipeline = g_emf_player.gst.pipeline.get();
  ASSERT_NE(pipeline, nullptr);
  EXPECT_EQ(GST_BIN(pipeline)->numchildren, 7);
  GstState state;
  gst_element_get_state(pipeline, &state, nullptr, GST_SECOND);
  EXPECT_EQ(state, GST_STATE_READY);
  gboolean mute = FALSE;
  g_object_get(element("audio-volume").get(), "mute", &mute, nullptr);
  EXPECT_TRUE(mute);
  ASSERT_EQ(EMF_Play(), EMF_OK);
  g_object_get(element("audio-volume").get(), "mute", &mute, nullptr);
  EXPECT_FALSE(mute);
  ASSERT_EQ(EMF_Pause(), EMF_OK);
  g_object_get(element("audio-volume").get(), "mute", &mute, nullptr);
  EXPECT_TRUE(mute);
  EXPECT_EQ(g_emf_player.gst.video_sink.get(), nullptr);
}

}  // namespace
