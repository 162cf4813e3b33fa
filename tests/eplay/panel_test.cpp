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
      {"solid-red-1920x1080.mp4",
       {"0", "0", "1280", "800", "0", "0"},
       0,
       40,
       1280,
       720,
       {{0, 0, 1280, 720, kRed}}},
      {"solid-blue-640x480.mp4",
       {"0", "0", "1280", "800", "0", "0"},
       320,
       160,
       640,
       480,
       {{0, 0, 640, 480, kBlue}}},
      {"solid-blue-640x480.mp4",
       {"0", "0", "1280", "800", "0", "1"},
       104,
       0,
       1064,
       800,
       {{0, 0, 1064, 800, kBlue}}},
      // Turned clockwise: the left column of the picture becomes its top row.
      {"quad-1280x720.mp4",
       {"0", "0", "1280", "800", "90", "0"},
       408,
       0,
       448,
       800,
       {{0, 0, 224, 400, kBlue},
        {224, 0, 224, 400, kRed},
        {0, 400, 224, 400, kWhite},
        {224, 400, 224, 400, kGreen}}},
      // Stride and crop: the padding columns past 1366 must not show.
      {"solid-red-1366x768.mp4",
       {"0", "0", "1280", "800", "0", "0"},
       0,
       40,
       1280,
       719,
       {{0, 0, 1280, 719, kRed}}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.clip) + " rotation " + r.area[4] + " auto " + r.area[5]);
    std::vector<std::string> area = {"area"};
    area.insert(area.end(), r.area.begin(), r.area.end());
    ok(area);
    const double recorded = read_wav(wav_path()).seconds();
    ok({"set-file", clip(r.clip)});
    ok({"play"});
    ASSERT_TRUE(eventually([&] { return overlay_shown(); }, 20000))
        << read_file(dir.file("info.out"));
    // Pixels off their region's colour (two in from its edges: chroma blurs there),
    // the last one seen for each region, and pixels lit outside the rectangle.
    struct Check {
      std::vector<int> wrong;
      std::vector<Rgb> seen;
      int outside = 0;
      bool good() const {
        for (int w : wrong)
          if (w) return false;
        return outside == 0;
      }
    };
    auto check = [&](const Picture &p) {
      Check c;
      for (const Region &g : r.inside) {
        int wrong = 0;
        Rgb seen{};
        for (int y = r.y + g.y + 2; y < r.y + g.y + g.h - 2; y += 3)
          for (int x = r.x + g.x + 2; x < r.x + g.x + g.w - 2; x += 3)
            if (!near(p.at(x, y), g.colour)) wrong++, seen = p.at(x, y);
        c.wrong.push_back(wrong);
        c.seen.push_back(seen);
      }
      for (int y = 0; y < 800; y += 2)
        for (int x = 0; x < 1280; x += 2) {
          const bool in = x >= r.x - 1 && x <= r.x + r.w && y >= r.y - 1 && y <= r.y + r.h;
          if (!in && !near(p.at(x, y), kBlack)) c.outside++;
        }
      return c;
    };
    // The first frames of a clip may still be on their way to the panel: the
    // snapshot is taken again until the picture settles or the time runs out.
    Picture p;
    Check c;
    eventually(
        [&] {
          p = snapshot();
          if (p.width != 1280 || p.height != 800) return false;
          c = check(p);
          return c.good();
        },
        10000);
    ASSERT_EQ(p.width, 1280);
    ASSERT_EQ(p.height, 800);
    EXPECT_EQ(query("resized", "x"), r.x);
    EXPECT_EQ(query("resized", "y"), r.y);
    EXPECT_EQ(query("resized", "width"), r.w);
    EXPECT_EQ(query("resized", "height"), r.h);
    for (size_t i = 0; i < r.inside.size(); i++) {
      const Region &g = r.inside[i];
      EXPECT_EQ(c.wrong[i], 0) << "region at " << g.x << "," << g.y << " wants " << text(g.colour)
                               << ", saw " << text(c.seen[i]);
    }
    EXPECT_EQ(c.outside, 0) << "nothing outside the rectangle";
    // Each clip plays long enough for its tone to be checked below.
    EXPECT_TRUE(
        eventually([&] { return read_wav(wav_path()).seconds() >= recorded + 0.4; }, 20000));
    ok({"stop"});
  }
  // The clips' tone was recorded as they played; each was stopped early, so the
  // pitch is read inside the first one.
  const Wav w = read_wav(wav_path());
  EXPECT_GT(w.seconds(), 0.4 * std::size(rows));
  EXPECT_NEAR(w.frequency(size_t(w.rate) / 20, size_t(w.rate) * 7 / 20), 440.0, 10.0);
}

}  // namespace
