// Trick play on the audio-only pipeline, observed through the segments the audio
// sink receives after each flushing seek.
#include <thread>

#include "engine_fixture.h"
#include "test_support.h"

using namespace enginetest;

namespace {

constexpr gint64 kSec = GST_SECOND;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

gint64 position_ns() {
  gint64 pos = -1;
  gst_element_query_position(g_emf_player.gst.pipeline.get(), GST_FORMAT_TIME, &pos);
  return pos;
}

class TrickPlay : public Engine {
 protected:
  // Segments seen since `from`.
  static std::vector<gint64> since(SegmentLog &log, size_t from) {
    auto all = log.starts();
    return std::vector<gint64>(all.begin() + std::min(from, all.size()), all.end());
  }
};

// Forward 8 with about 10 s left: the first tick seeks 8 s ahead, the second one's
// target lies past the end and ends trick play as an end of stream.
TEST_F(TrickPlay, ForwardEightEndsAtTheSecondTick) {
  play_file("tone440-10s.m4a");
  SegmentLog log(g_emf_player.gst.audio_sink.get());
  const gint64 start = position_ns();
  ASSERT_GE(start, 0);
  ASSERT_LT(start, 1 * kSec);
  const size_t before = log.starts().size();
  ASSERT_EQ(EMF_FastFoward(8), EMF_OK);
  EXPECT_EQ(status().status, EMF_STATUS_TRICK_PLAY);
  EXPECT_EQ(g_emf_player.rate, 8);
  gboolean mute = FALSE;
  g_object_get(element("audio-volume").get(), "mute", &mute, nullptr);
  EXPECT_TRUE(mute);
  ASSERT_TRUE(wait_events(1, 20000));
  EXPECT_EQ(events(), std::vector<int>{EMF_EVENT_EOS});
  const auto seeks = since(log, before);
  // One seek, 8 s ahead at the first tick (never one at once, 4 s ahead); the next
  // target, past the end, ends trick play.
  ASSERT_EQ(seeks.size(), 1u);
  EXPECT_GE(seeks.back(), start + 8 * kSec - kSec / 10);
  EXPECT_LE(seeks.back(), start + 8 * kSec + kSec);
  EXPECT_EQ(status().status, EMF_STATUS_STOPPED);
  // The next call joins the finished thread and settles the player.
  EXPECT_EQ(EMF_Play(), EMF_OK);
  EXPECT_EQ(g_emf_player.rate, 0);
  // No video decoder, so there is no seek mode to set.
  EXPECT_EQ(g_emf_player.gst.video_decoder.get(), nullptr);
}

// The tick the thread sleeps until is always ahead of the time since it started,
// also on its first pass, when that time may still read 0.
TEST(TrickTicks, NextTickIsStrictlyAhead) {
  const gint64 tick = kSec / 2;
  struct {
    gint64 n, elapsed, next;
  } rows[] = {
      {0, 0, 1},             // first pass, clock not moved: wait for the 500 ms tick
      {0, 1, 1},             // first pass
      {2, tick + 1, 2},      // on time: the planned tick
      {2, 2 * tick, 3},      // exactly at the planned tick: it is gone
      {2, 5 * tick + 7, 6},  // late: missed ticks are not made up
  };
  for (const auto &r : rows)
    EXPECT_EQ(emf_seek_next_tick(r.n, r.elapsed), r.next) << r.n << " " << r.elapsed;
}

// Rewind from near the start: each tick steps 1 s back; a target at or below 0
// ends trick play as an end of stream.
TEST_F(TrickPlay, RewindTwoEndsAtTheStart) {
  ASSERT_EQ(EMF_SetVideoFile(clip("tone440-10s.m4a").c_str()), EMF_OK);
  ASSERT_EQ(EMF_PlayAt(3), EMF_OK);
  SegmentLog log(g_emf_player.gst.audio_sink.get());
  const gint64 start = position_ns();
  ASSERT_GE(start, 3 * kSec);
  const size_t before = log.starts().size();
  ASSERT_EQ(EMF_FastRewind(-2), EMF_OK);
  ASSERT_TRUE(wait_events(1, 20000));
  EXPECT_EQ(events(), std::vector<int>{EMF_EVENT_EOS});
  const auto seeks = since(log, before);
  // From 3.x s: 2.x, 1.x, 0.x, then the end.
  ASSERT_GE(seeks.size(), 2u);
  ASSERT_LE(seeks.size(), 3u);
  gint64 last = start;
  for (gint64 s : seeks) {
    EXPECT_GT(s, 0);
    EXPECT_LT(s, last);
    last = s;
  }
  EXPECT_LT(seeks.back(), 1 * kSec + kSec / 2);
  EXPECT_EQ(status().status, EMF_STATUS_STOPPED);
}

// A new speed joins the running thread and starts one from the position then;
// Play returns to normal speed where trick play had got to.
TEST_F(TrickPlay, SpeedChangeJoinsTheOldThreadAndPlayReturnsToNormal) {
  ASSERT_EQ(EMF_SetVideoFile(EPLAY_LONG_CLIP), EMF_OK);
  ASSERT_EQ(EMF_PlayAt(2), EMF_OK);
  SegmentLog log(g_emf_player.gst.audio_sink.get());
  ASSERT_EQ(EMF_FastFoward(2), EMF_OK);
  ASSERT_TRUE(testsupport::eventually([&] { return log.starts().size() >= 1; }, 10000));
  ASSERT_EQ(EMF_FastFoward(4), EMF_OK);
  EXPECT_EQ(g_emf_player.rate, 4);
  const size_t changed = log.starts().size();
  ASSERT_TRUE(testsupport::eventually([&] { return log.starts().size() >= changed + 2; }, 10000))
      << testing::PrintToString(log.starts()) << " events " << testing::PrintToString(events());
  ASSERT_EQ(EMF_Play(), EMF_OK);
  const size_t played = log.starts().size();
  EXPECT_EQ(status().status, EMF_STATUS_PLAYING);
  EXPECT_EQ(g_emf_player.rate, 1);
  const auto all = log.starts();
  // The new thread steps 2 s each tick.
  for (size_t i = changed + 1; i + 1 < played; i++) {
    EXPECT_GE(all[i] - all[i - 1], 2 * kSec - kSec / 5) << i;
    EXPECT_LE(all[i] - all[i - 1], 2 * kSec + kSec / 5) << i;
  }
  gboolean mute = TRUE;
  g_object_get(element("audio-volume").get(), "mute", &mute, nullptr);
  EXPECT_FALSE(mute);
  sleep_ms(1200);
  // Nothing seeks any more, and playing goes on from where trick play had got to.
  EXPECT_EQ(log.starts().size(), played);
  EXPECT_GE(position_ns(), all[played - 1]);
  EXPECT_TRUE(events().empty());
}

}  // namespace
