// ".mp4" files through the real `mediaplayer`, as a user checks them: the panel
// snapshot of `emfpanel --png` while playing, the `resized` answer, the recorded tone.
#include <thread>

#include "panel_fixture.h"

namespace {

using namespace servicetest;

struct Region {
  int x, y, w, h;
  Rgb colour;
};

TEST_F(VideoService, ClipsFillTheirFittedRectangle) {
  struct {
    const char *clip;
    std::vector<std::string> area;
    int x, y, w, h;
    std::vector<Region> inside;  // parts of the rectangle, relative to it
  } rows[] = {
      {"solid-red-1920x1080.mp4", {"0", "0", "1280", "800", "0", "0"}, 0, 40, 1280, 720, {{0, 0, 1280, 720, kRed}}},
      {"solid-blue-640x480.mp4", {"0", "0", "1280", "800", "0", "0"}, 320, 160, 640, 480, {{0, 0, 640, 480, kBlue}}},
      {"solid-blue-640x480.mp4", {"0", "0", "1280", "800", "0", "1"}, 104, 0, 1064, 800, {{0, 0, 1064, 800, kBlue}}},
      // Turned clockwise: the left column of the picture becomes its top row.
      {"quad-1280x720.mp4", {"0", "0", "1280", "800", "90", "0"}, 408, 0, 448, 800,
       {{0, 0, 224, 400, kBlue}, {224, 0, 224, 400, kRed}, {0, 400, 224, 400, kWhite}, {224, 400, 224, 400, kGreen}}},
      // Stride and crop: the padding columns past 1366 must not show.
      {"solid-red-1366x768.mp4", {"0", "0", "1280", "800", "0", "0"}, 0, 40, 1280, 719, {{0, 0, 1280, 719, kRed}}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.clip) + " rotation " + r.area[4] + " auto " + r.area[5]);
    std::vector<std::string> area = {"area"};
    area.insert(area.end(), r.area.begin(), r.area.end());
    ok(area);
    ok({"set-file", clip(r.clip)});
    ok({"play"});
    ASSERT_TRUE(eventually([&] { return overlay_shown(); }, 20000)) << read_file(dir.file("info.out"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Picture p = snapshot();
    ASSERT_EQ(p.width, 1280);
    ASSERT_EQ(p.height, 800);
    EXPECT_EQ(query("resized", "x"), r.x);
    EXPECT_EQ(query("resized", "y"), r.y);
    EXPECT_EQ(query("resized", "width"), r.w);
    EXPECT_EQ(query("resized", "height"), r.h);
    // Each region in colour, two pixels in from its edges (chroma blurs at edges).
    for (const Region &g : r.inside) {
      int wrong = 0;
      Rgb seen{};
      for (int y = r.y + g.y + 2; y < r.y + g.y + g.h - 2; y += 3)
        for (int x = r.x + g.x + 2; x < r.x + g.x + g.w - 2; x += 3)
          if (!near(p.at(x, y), g.colour)) wrong++, seen = p.at(x, y);
      EXPECT_EQ(wrong, 0) << "region at " << g.x << "," << g.y << " wants " << text(g.colour) << ", saw " << text(seen);
    }
    // Nothing outside the rectangle.
    int outside = 0;
    for (int y = 0; y < 800; y += 2)
      for (int x = 0; x < 1280; x += 2) {
        const bool in = x >= r.x - 1 && x <= r.x + r.w && y >= r.y - 1 && y <= r.y + r.h;
        if (!in && !near(p.at(x, y), kBlack)) outside++;
      }
    EXPECT_EQ(outside, 0);
    ok({"stop"});
  }
  // The clips' tone was recorded as they played; each was stopped early, so the
  // pitch is read inside the first one.
  const Wav w = read_wav(wav_path());
  EXPECT_GT(w.seconds(), 1.0);
  EXPECT_NEAR(w.frequency(size_t(w.rate) / 20, size_t(w.rate) * 7 / 20), 440.0, 10.0);
}

}  // namespace
