// Fitting the video into the display area.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "display_area.h"

namespace {

const EmfDisplayArea kFullScreen = {0, 0, 1280, 800, 0, 0};

// Works on its own copy, so kFullScreen stays as it is for the other cases.
EmfDisplayArea with(EmfDisplayArea a, int rotation, int auto_fit) {
  a.rotation = rotation;
  a.auto_fit = auto_fit;
  return a;
}

struct FitCase {
  const char *name;
  EmfDisplayArea area;
  int vw, vh;
  EmfRect expect;
};

// googletest prints the parameter with this when a case fails; without it the message would show
// the raw bytes of the struct.
std::ostream &operator<<(std::ostream &os, const FitCase &c) { return os << c.name; }

class ResizedArea : public ::testing::TestWithParam<FitCase> {};

TEST_P(ResizedArea, FitCentreAlign) {
  const FitCase &c = GetParam();
  EmfRect r = {-1, -1, -1, -1};
  ASSERT_EQ(emf_calc_resized_rect(&c.area, &r, c.vw, c.vh), 1);
  EXPECT_EQ(r.x, c.expect.x);
  EXPECT_EQ(r.y, c.expect.y);
  EXPECT_EQ(r.width, c.expect.width);
  EXPECT_EQ(r.height, c.expect.height);
  // Whatever the alignment does, the rectangle stays inside the area's right
  // and bottom edges.
  EXPECT_LE(r.x + r.width, c.area.x + c.area.width);
  EXPECT_LE(r.y + r.height, c.area.y + c.area.height);
}

// A scaled size uses the smaller of the two ratios, cut to whole pixels, then is centred and
// aligned. For rotation_90, 1280 x 720 counts as 720 x 1280; 800 / 1280 gives 450 x 800 at x (1280
// - 450) / 2 = 415, and rounding down to multiples of 8 leaves x 408 and width 448. The names end
// up in the test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Examples, ResizedArea,
    ::testing::Values(
        FitCase{"larger_video_shrinks", kFullScreen, 1920, 1080, {0, 40, 1280, 720}},
        FitCase{"smaller_video_native_centred", kFullScreen, 640, 480, {320, 160, 640, 480}},
        // Before the alignment: x 107, width 1066.
        FitCase{"smaller_video_auto_fit_enlarges",
                with(kFullScreen, 0, 1),
                640,
                480,
                {104, 0, 1064, 800}},
        FitCase{
            "rotation_90_swaps_the_size", with(kFullScreen, 90, 0), 1280, 720, {408, 0, 448, 800}},
        FitCase{"rotation_270_swaps_the_size",
                with(kFullScreen, 270, 1),
                1280,
                720,
                {408, 0, 448, 800}},
        FitCase{"rotation_180_keeps_the_size",
                with(kFullScreen, 180, 0),
                1920,
                1080,
                {0, 40, 1280, 720}},
        FitCase{"exact_size", kFullScreen, 1280, 800, {0, 0, 1280, 800}},
        FitCase{"exact_size_auto_fit", with(kFullScreen, 0, 1), 1280, 800, {0, 0, 1280, 800}},
        // Alignment moves the rectangle left of the requested x.
        FitCase{"offset_area", {100, 50, 800, 600, 0, 0}, 1280, 720, {96, 125, 800, 450}},
        FitCase{"offset_area_auto_fit", {10, 10, 640, 360, 0, 1}, 320, 180, {8, 10, 640, 360}},
        // Smaller in one direction only is not "smaller": it is scaled.
        FitCase{"narrower_but_taller_scales", kFullScreen, 640, 1000, {384, 0, 512, 800}},
        // Same width, smaller height: not smaller in both, not the same size.
        FitCase{"same_width_shorter_fills_width", kFullScreen, 1280, 400, {0, 200, 1280, 400}}),
    [](const ::testing::TestParamInfo<FitCase> &info) { return std::string(info.param.name); });

TEST(Fit, UnalignedValuesBeforeAlignment) {
  const EmfDisplayArea area = with(kFullScreen, 0, 1);
  EmfRect r{};
  // 640 x 480 scales by 800 / 480 to 1066 wide, with (1280 - 1066) / 2 = 107 on the left. Neither
  // is a multiple of 8, which shows that this call does not align.
  ASSERT_EQ(_emf_calc_resized_real(&area, &r, 640, 480, 1), 1);
  EXPECT_EQ(r.x, 107);
  EXPECT_EQ(r.y, 0);
  EXPECT_EQ(r.width, 1066);
  EXPECT_EQ(r.height, 800);
  // The fit takes auto_fit from its argument, not from the area.
  ASSERT_EQ(_emf_calc_resized_real(&area, &r, 640, 480, 0), 1);
  EXPECT_EQ(r.x, 320);
  EXPECT_EQ(r.width, 640);
}

TEST(Fit, SizeWithoutAScaleLeavesTheRectangle) {
  const EmfRect before = {1, 2, 3, 4};
  // A zero or negative video size is refused. In the last row the area and the video are both 0
  // wide, so their ratio would be 0 / 0.
  const struct {
    EmfDisplayArea area;
    int vw, vh;
  } cases[] = {
      {with(kFullScreen, 0, 1), 0, 0},
      {with(kFullScreen, 0, 1), 640, 0},
      {kFullScreen, -640, 480},
      {{0, 0, 0, 800, 0, 1}, 0, 480},
  };
  for (const auto &c : cases) {
    EmfRect r = before;
    EXPECT_EQ(emf_calc_resized_rect(&c.area, &r, c.vw, c.vh), 0) << c.vw << "x" << c.vh;
    EXPECT_EQ(r.x, before.x);
    EXPECT_EQ(r.y, before.y);
    EXPECT_EQ(r.width, before.width);
    EXPECT_EQ(r.height, before.height);
  }
}

// Clearing the low three bits rounds down to a multiple of 8: 15 becomes 8 and 1023 becomes 1016.
// y and height are odd here, so rounding them would show.
TEST(Align, ClearsLowBitsOfXAndWidthOnly) {
  EmfRect r = {15, 13, 1023, 7};
  emf_align_resized_area(&r);
  EXPECT_EQ(r.x, 8);
  EXPECT_EQ(r.y, 13);
  EXPECT_EQ(r.width, 1016);
  EXPECT_EQ(r.height, 7);
}

TEST(Rotation, Codes) {
  // 180 is 3, both flips; 270 is 7, both flips and then a quarter turn. Degrees are not wrapped:
  // -90 and 360 are refused like 45.
  const struct {
    int degrees, code;
  } cases[] = {{0, 0}, {90, 4}, {180, 3}, {270, 7}, {-90, -1}, {45, -1}, {360, -1}, {1, -1}};
  for (const auto &c : cases) EXPECT_EQ(emf_rotation_code(c.degrees), c.code) << c.degrees;
}

TEST(SinkProps, FromResizedRectangleAndRotation) {
  const EmfDisplayArea area = with(kFullScreen, 90, 0);
  EmfRect r{};
  ASSERT_EQ(emf_calc_resized_rect(&area, &r, 1280, 720), 1);
  EmfSinkDisplay p{};
  ASSERT_EQ(emf_sink_display_props(&r, area.rotation, &p), 1);
  EXPECT_EQ(p.axis_left, 408);
  EXPECT_EQ(p.axis_top, 0);
  EXPECT_EQ(p.disp_width, 448);
  EXPECT_EQ(p.disp_height, 800);
  EXPECT_EQ(p.rotation, 4);

  // A refused angle returns 0 and leaves the struct alone, so the nines checked below must
  // survive.
  const EmfSinkDisplay untouched = {9, 9, 9, 9, 9};
  p = untouched;
  EXPECT_EQ(emf_sink_display_props(&r, 100, &p), 0);
  EXPECT_EQ(p.axis_left, 9);
  EXPECT_EQ(p.rotation, 9);
}

// A 3 x 2 picture of distinct pixels, turned as the IPU's rotation modes say (bit 0
// flips vertically, bit 1 horizontally, bit 2 then turns a quarter clockwise) and as
// the container's orientation tags say (videoflip's reading: "rotate-N" turns N
// degrees clockwise, "flip-rotate-N" turns and then mirrors left to right).
using Grid = std::vector<std::vector<int>>;

// The first row becomes the last column: {1 2 3}, {4 5 6} turns into {4 1}, {5 2}, {6 3}. It reads
// g[0], so the grid needs at least one row.
Grid turn_right(const Grid &g) {
  Grid out(g[0].size(), std::vector<int>(g.size()));
  for (size_t r = 0; r < g.size(); r++)
    for (size_t c = 0; c < g[0].size(); c++) out[c][g.size() - 1 - r] = g[r][c];
  return out;
}
Grid mirror(Grid g) {
  for (auto &row : g) std::reverse(row.begin(), row.end());
  return g;
}
Grid upside_down(Grid g) {
  std::reverse(g.begin(), g.end());
  return g;
}
// The flips must come before the turn. Mode 5 makes the test's picture {1 4}, {2 5}, {3 6};
// turning first would give {6 3}, {5 2}, {4 1}.
Grid by_mode(Grid g, int mode) {
  if (mode & 1) g = upside_down(g);
  if (mode & 2) g = mirror(g);
  if (mode & 4) g = turn_right(g);
  return g;
}
Grid by_tag(Grid g, int quarters, bool flip) {
  for (int i = 0; i < quarters; i++) g = turn_right(g);
  return flip ? mirror(g) : g;
}

TEST(Orientation, ClipTurnedUprightThenByTheArea) {
  // Distinct values and unequal sides give each of the eight orientations its own grid, so two
  // different modes from 0 to 7 never compare equal.
  const Grid picture = {{1, 2, 3}, {4, 5, 6}};
  for (int flip = 0; flip < 2; flip++)
    for (int q = 0; q < 4; q++) {
      const std::string tag = std::string(flip ? "flip-" : "") + "rotate-" + std::to_string(90 * q);
      const int code = emf_orientation_code(tag.c_str());
      // -1 has all three low bits set and would act as mode 7 in by_mode, so the test ends here
      // instead.
      ASSERT_GE(code, 0) << tag;
      EXPECT_EQ(by_mode(picture, code), by_tag(picture, q, flip)) << tag;
      for (int area = 0; area < 360; area += 90) {
        // The clip's own turn comes first, then the area's: "rotate-90" is code 4, and an area of
        // 90 makes it a half turn, mode 3.
        const int both = emf_compose_rotation(code, area);
        EXPECT_EQ(by_mode(picture, both), by_tag(by_tag(picture, q, flip), area / 90, false))
            << tag << " then the area's " << area;
      }
    }
  EXPECT_EQ(emf_orientation_code("rotate-45"), -1);
  EXPECT_EQ(emf_orientation_code(nullptr), -1);
  EXPECT_EQ(emf_compose_rotation(0, 45), -1);
  EXPECT_EQ(emf_compose_rotation(8, 0), -1);
}

TEST(Orientation, FitOfATurnedOrWidenedPicture) {
  // 720 x 576 at 64:45 is 1024 wide; square and unusable ratios leave it.
  EXPECT_EQ(emf_display_width(720, 64, 45), 1024);
  EXPECT_EQ(emf_display_width(720, 1, 1), 720);
  EXPECT_EQ(emf_display_width(720, 0, 1), 720);
  // 1 * 1 / 3 would cut to 0, a width that cannot be fitted, so the answer stays 1.
  EXPECT_EQ(emf_display_width(1, 1, 3), 1);
  EmfRect r{};
  ASSERT_EQ(emf_calc_resized_rect_code(&kFullScreen, &r, 1024, 576, 0), 1);
  EXPECT_EQ(r.x, 128);
  EXPECT_EQ(r.width, 1024);
  // A phone's 1920 x 1080 clip tagged "rotate-90", on the whole screen.
  ASSERT_EQ(
      emf_calc_resized_rect_code(&kFullScreen, &r, 1920, 1080, emf_orientation_code("rotate-90")),
      1);
  // Turned to 1080 x 1920 and scaled by 800 / 1920, the clip is 450 wide at x 415; alignment takes
  // these down to 448 and 408.
  EXPECT_EQ(r.x, 408);
  EXPECT_EQ(r.y, 0);
  EXPECT_EQ(r.width, 448);
  EXPECT_EQ(r.height, 800);
  EXPECT_EQ(emf_calc_resized_rect_code(&kFullScreen, &r, 1920, 1080, 8), 0);
}

}  // namespace
