// Loop play through the real service as a viewer sees and hears it: the panel
// sampled while the passes follow each other (never hidden, never black), the
// recorded tone continuous across each restart, the status and totals a client
// reads meanwhile.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "devsim.h"
#include "service_fixture.h"

namespace {

using namespace servicetest;

// Near-black below this, in every channel.
constexpr int kDark = 40;

struct Sample {
  bool shown = false;
  int r = 0, g = 0, b = 0;  // at the panel's centre
};

Sample sample_panel() {
  Sample s;
  devsim_plane p{};
  if (devsim_plane_read(1, &p) != 0 || !p.addr) return s;
  s.shown = p.shown != 0;
  const auto *px = static_cast<const uint8_t *>(devsim_devmem_view(p.addr, 1280 * 800 * 3));
  if (!px) return s;
  const uint8_t *q = px + (size_t(400) * 1280 + 640) * 3;  // BGR
  s.b = q[0], s.g = q[1], s.r = q[2];
  return s;
}

bool dark(const Sample &s) { return s.r < kDark && s.g < kDark && s.b < kDark; }

// A sample of the first channel at tone level (|sample| 500 or more).
bool loud(const Wav &w, size_t i) {
  int16_t s;
  memcpy(&s, w.data.data() + i * size_t(w.channels) * 2, 2);
  return std::abs(int(s)) >= 500;
}

size_t frames(const Wav &w) { return w.channels ? w.data.size() / (size_t(w.channels) * 2) : 0; }

// Silent stretches (|sample| below 500, longer than 1 ms) between the first and
// the last tone sample, in frames.
std::vector<size_t> inner_silences(const Wav &w) {
  const size_t n = frames(w);
  size_t first = 0, last = n;
  while (first < n && !loud(w, first)) first++;
  while (last > first && !loud(w, last - 1)) last--;
  std::vector<size_t> out;
  size_t run = 0;
  for (size_t i = first; i < last; i++) {
    if (!loud(w, i)) {
      run++;
    } else {
      if (run > size_t(w.rate) / 1000) out.push_back(run);
      run = 0;
    }
  }
  return out;
}

// Silence before the first tone sample: what a first start holds (the decoder's
// first frame, the encoder's priming), in frames.
size_t lead_in(const Wav &w) {
  const size_t n = frames(w);
  size_t i = 0;
  while (i < n && !loud(w, i)) i++;
  return i;
}

// Seconds of tone in the recording.
double tone_seconds(const Wav &w) {
  size_t n = 0;
  for (size_t i = 0, end = frames(w); i < end; i++) n += loud(w, i);
  return w.rate ? double(n) / w.rate : 0;
}

// Seconds of the tone still sounding at the end of the recording (0 when it ends
// in silence longer than 1 ms): how far into its pass the player is.
double sounding_for(const Wav &w) {
  const size_t gap = size_t(w.rate) / 1000;
  size_t i = frames(w), quiet = 0, start = i;
  while (i > 0 && quiet <= gap) {
    if (loud(w, --i)) {
      quiet = 0;
      start = i;
    } else {
      quiet++;
    }
  }
  return w.rate && start < frames(w) && frames(w) - start > quiet
             ? double(frames(w) - start) / w.rate
             : 0;
}

std::string text(const std::vector<size_t> &v) {
  std::string t;
  for (size_t x : v) t += std::to_string(x) + " ";
  return t;
}

class Loop : public Service {
 protected:
  // Samples the panel, the status and the totals until `passes` seconds of
  // audio are recorded; every sample after the first picture must show one.
  void watch(double seconds) {
    bool pictured = false;
    ASSERT_TRUE(eventually(
        [&] {
          const Sample s = sample_panel();
          if (s.shown && !dark(s)) pictured = true;
          if (pictured) {
            if (!s.shown)
              hidden++;
            else if (dark(s))
              black++;
            if (s.r > 150 && s.b < 100) colours.insert('r');
            if (s.b > 150 && s.r < 100) colours.insert('b');
            if (s.g > 150 && s.r < 100) colours.insert('g');
          }
          const int st = status();
          statuses.insert(st);
          if (st == 2) {
            const int total = query("times", "total");
            if (totals.empty() || totals.back() != total) totals.push_back(total);
          }
          return st != 2 || read_wav(wav_path()).seconds() >= seconds;
        },
        120000));
  }

  void loop_off_ends_the_pass() {
    ok({"loop", "off"});
    ASSERT_TRUE(eventually([&] { return status() == 1; }, 30000));
  }

  int hidden = 0, black = 0;
  std::set<int> statuses;
  std::set<char> colours;
  std::vector<int> totals;
};

TEST_F(Loop, OneClipRestartsWithoutAGapOrAHiddenPicture) {
  ok({"area", "0", "0", "1280", "800", "0", "0"});
  ok({"set-file", EPLAY_RED_1S});
  ok({"play", "--loop"});
  watch(4.2);
  EXPECT_EQ(statuses, std::set<int>{2});
  EXPECT_EQ(hidden, 0);
  EXPECT_EQ(black, 0);
  EXPECT_EQ(colours, std::set<char>{'r'});
  // The same total on every pass.
  EXPECT_EQ(totals.size(), 1u);
  loop_off_ends_the_pass();
  EXPECT_EQ(read_file(dir.file("service.out")).find("gst resent"), std::string::npos);

  const Wav w = read_wav(wav_path());
  ASSERT_EQ(w.bits, 16);
  EXPECT_GE(w.seconds(), 4.0);
  // Within one period of the device (20 ms) at every restart.
  const std::vector<size_t> gaps = inner_silences(w);
  ASSERT_GE(gaps.size(), 3u) << "each pass starts with the encoder's priming";
  EXPECT_LE(*std::max_element(gaps.begin(), gaps.end()), size_t(w.rate) / 50) << text(gaps);
}

TEST_F(Loop, PlaylistSwitchesEntriesWithoutAHiddenPicture) {
  // Entries long enough for the next one to preroll while they play, on a loaded
  // machine too.
  testsupport::write_file(dir.file("blue.mp4"), read_file(EPLAY_BLUE_2S));
  testsupport::write_file(dir.file("green.mp4"), read_file(EPLAY_GREEN_3S));
  testsupport::write_file(dir.file("bad.mp4"), read_file(clip("garbage.mp4")));
  // The reader passes over a missing entry; one that does not play is skipped
  // with its error.
  testsupport::write_file(dir.file("list.m3u"), "blue.mp4\nmissing.mp4\nbad.mp4\ngreen.mp4\n");
  ok({"area", "0", "0", "1280", "800", "0", "0"});
  ok({"set-file", dir.file("list.m3u")});
  ok({"play", "--loop"});
  // blue, green, blue, green.
  watch(10.2);
  EXPECT_EQ(statuses, std::set<int>{2});
  EXPECT_EQ(hidden, 0);
  EXPECT_EQ(black, 0);
  EXPECT_EQ(colours, (std::set<char>{'b', 'g'}));
  // Each entry's own total in whole seconds.
  ASSERT_GE(totals.size(), 3u);
  EXPECT_EQ(std::vector<int>(totals.begin(), totals.begin() + 3), (std::vector<int>{2, 3, 2}));
  loop_off_ends_the_pass();
  EXPECT_NE(read_file(dir.file("service.out"))
                .find("gst-msg: loop play: cannot play " + dir.file("bad.mp4")),
            std::string::npos);

  const Wav w = read_wav(wav_path());
  ASSERT_EQ(w.bits, 16);
  // The next entry sounds within 100 ms of the last one's end, beyond the silence
  // its own start holds as a first start does (the median of the switches: the
  // sanitizer build tears pipelines down slowly).
  std::vector<size_t> gaps = inner_silences(w);
  ASSERT_GE(gaps.size(), 3u);
  std::sort(gaps.begin(), gaps.end());
  EXPECT_LE(gaps[gaps.size() / 2], lead_in(w) + size_t(w.rate) / 10)
      << text(gaps) << "lead-in " << lead_in(w);
  // None as long as a restart through the relay (a teardown, a build and a preroll).
  EXPECT_LE(gaps.back(), size_t(w.rate) / 4) << text(gaps);
}

TEST_F(Loop, CommandsDuringTheLoopAreObeyed) {
  ok({"area", "0", "0", "1280", "800", "0", "0"});
  ok({"set-file", EPLAY_RED_1S});
  ok({"play", "--loop"});
  ASSERT_TRUE(eventually([&] { return read_wav(wav_path()).seconds() >= 1.5; }, 60000));
  ok({"pause"});
  EXPECT_EQ(status(), 3);
  ok({"play"});
  EXPECT_EQ(status(), 2);
  ok({"seek", "0"});
  EXPECT_EQ(status(), 2);
  // An area sent while playing is refused by the player and cached; the next
  // pass plays on it.
  std::string refused;
  EXPECT_NE(run({"area", "160", "100", "960", "600", "0", "1"}, &refused), 0);
  EXPECT_NE(refused.find("refused"), std::string::npos) << refused;
  ASSERT_TRUE(eventually([&] { return status() != 2 || query("resized", "y") == 130; }, 60000));
  EXPECT_EQ(query("resized", "x"), 160);
  EXPECT_EQ(query("resized", "width"), 960);
  EXPECT_EQ(status(), 2);
  // Still looping after the seek.
  const double at = read_wav(wav_path()).seconds();
  ASSERT_TRUE(eventually(
      [&] { return status() != 2 || read_wav(wav_path()).seconds() >= at + 2.2; }, 60000));
  EXPECT_EQ(status(), 2);
  ok({"stop"});
  EXPECT_EQ(status(), 1);
  // Played again, loop play still on.
  ok({"play"});
  EXPECT_EQ(status(), 2);
  loop_off_ends_the_pass();
}

// A setting sent in the last second of a pass, once the next pass is decided,
// applies to that next pass: loop off lets the pass playing end and nothing
// after it, a new area shows from the very next pass. One-second passes: the
// demuxer has read each long before it ends.
struct LateChange {
  const char *name;
  bool playlist;
  bool area;  // else loop off
};

void PrintTo(const LateChange &c, std::ostream *os) { *os << c.name; }

class LoopLate : public Loop, public testing::WithParamInterface<LateChange> {};

TEST_P(LoopLate, AppliesToTheVeryNextPass) {
  const LateChange c = GetParam();
  std::string file = EPLAY_RED_1S;
  if (c.playlist) {
    testsupport::write_file(dir.file("a.mp4"), read_file(EPLAY_RED_1S));
    testsupport::write_file(dir.file("b.mp4"), read_file(EPLAY_RED_1S));
    testsupport::write_file(dir.file("list.m3u"), "a.mp4\nb.mp4\n");
    file = dir.file("list.m3u");
  }
  ok({"area", "0", "0", "1280", "800", "0", "0"});
  ok({"set-file", file});
  ok({"play", "--loop"});
  // Well into a pass after the first, with more than 0.4 s of it to come.
  ASSERT_TRUE(eventually(
      [&] {
        const Wav w = read_wav(wav_path());
        const double in = sounding_for(w);
        return status() != 2 || (tone_seconds(w) > 1.2 && in > 0.3 && in < 0.6);
      },
      60000));
  ASSERT_EQ(status(), 2);
  if (c.area) {
    std::string refused;
    EXPECT_NE(run({"area", "160", "100", "960", "600", "0", "1"}, &refused), 0) << refused;
  } else {
    ok({"loop", "off"});
  }
  const double sent = tone_seconds(read_wav(wav_path()));
  if (c.area) {
    ASSERT_TRUE(eventually([&] { return status() != 2 || query("resized", "y") == 130; }, 60000));
    EXPECT_EQ(status(), 2);
    ok({"loop", "off"});
  }
  ASSERT_TRUE(eventually([&] { return status() == 1; }, 30000));
  // What sounded after the change: the rest of that pass (at most a whole one,
  // had the pass ended while the command was on its way), and for the area the
  // next pass too. One pass more is what deciding early used to add.
  const double after = tone_seconds(read_wav(wav_path())) - sent;
  EXPECT_LT(after, c.area ? 2.2 : 1.2);
  EXPECT_GT(after, c.area ? 1.0 : 0.0);
  // The cut stream ends as a pass does, with no element's error.
  EXPECT_EQ(read_file(dir.file("service.out")).find("error"), std::string::npos)
      << read_file(dir.file("service.out"));
}

INSTANTIATE_TEST_SUITE_P(Table, LoopLate,
                         testing::Values(LateChange{"loop_off", false, false},
                                         LateChange{"loop_off_in_a_playlist", true, false},
                                         LateChange{"area", false, true},
                                         LateChange{"area_in_a_playlist", true, true}),
                         [](const testing::TestParamInfo<LateChange> &i) { return i.param.name; });

// The relay alone, as before the engine was asked ahead: each pass still follows
// the last, through the commands the service sends itself.
class LoopRelay : public Loop {
  std::vector<std::string> service_args() const override { return {"--loop-relay"}; }
};

TEST_F(LoopRelay, RestartsEachPassByItsOwnCommands) {
  ok({"area", "0", "0", "1280", "800", "0", "0"});
  ok({"set-file", EPLAY_RED_1S});
  ok({"play", "--loop"});
  // Stopped for a moment between passes, as the relay's commands go through.
  ASSERT_TRUE(eventually([&] { return inner_silences(read_wav(wav_path())).size() >= 2; }, 60000));
  loop_off_ends_the_pass();
  EXPECT_EQ(read_file(dir.file("service.out")).find("gst resent"), std::string::npos);
}

}  // namespace
