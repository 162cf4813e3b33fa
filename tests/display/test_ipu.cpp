// IPU_ROT_IC_TASK against a reference conversion: formats, scaling, crop, rotation,
// and refused tasks that must not write.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include <libyuv.h>

#include "ipu_fixture.h"

namespace {

// Runs IPU_ROT_IC_TASK requests and compares the BGR24 output with computed colours or with
// libyuv's own result. A picture function is encoded into an input format, uploaded to device
// memory, described by a task and converted into the fixture's single output plane. That plane is
// filled with this sentinel beforehand, which exposes both pixels written outside the rectangle
// and pixels missing inside it. Tests that check for missing or stray pixels over several
// successful conversions refill the plane before each one, since earlier output would hide them.
constexpr uint8_t sentinel = 0x5a;

// Source pictures are given as a colour per pixel; chroma is constant over each 2x2
// block so that every format carries the same picture exactly.
using Picture = std::function<Rgb(int x, int y)>;

// Rows carry no padding, so strides and plane offsets follow from w and h alone.
struct Frame {
  uint32_t format;
  int w, h;
};

// Lays the picture out as the bytes of one frame. Chroma sizes round up, so a width of 5 has 3
// chroma columns. A format without a case yields an empty vector.
std::vector<uint8_t> encode(const Frame &f, const Picture &pic) {
  int w = f.w, h = f.h, cw = (w + 1) / 2, ch = (h + 1) / 2;
  auto yuv = [&](int x, int y) { return rgb_to_yuv(pic(x, y)); };
  // Clearing the low bit takes the colour from the top left pixel of the 2x2 block, so (7, 3)
  // reads (6, 2). Formats with denser chroma go through it too and so carry the same picture.
  auto chroma = [&](int x, int y) { return rgb_to_yuv(pic(x & ~1, y & ~1)); };
  std::vector<uint8_t> out;
  switch (f.format) {
    case IPU_PIX_FMT_YUV420P:
    case IPU_PIX_FMT_NV12: {
      out.resize(w * h + 2 * cw * ch);
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) out[y * w + x] = yuv(x, y).y;
      // Chroma follows the luma plane. A 64x48 planar frame has 3072 luma bytes, U at 3072 and V
      // at 3840.
      uint8_t *c = out.data() + w * h;
      for (int y = 0; y < ch; y++)
        for (int x = 0; x < cw; x++) {
          Yuv v = chroma(2 * x, 2 * y);
          if (f.format == IPU_PIX_FMT_NV12) {
            // NV12 interleaves U and V in a single plane, so a chroma row takes 2 * cw bytes
            // instead of cw.
            c[y * 2 * cw + 2 * x] = v.u;
            c[y * 2 * cw + 2 * x + 1] = v.v;
          } else {
            c[y * cw + x] = v.u;
            c[cw * ch + y * cw + x] = v.v;
          }
        }
      break;
    }
    case IPU_PIX_FMT_YUYV:
    case IPU_PIX_FMT_UYVY:
      out.resize(4 * cw * h);
      for (int y = 0; y < h; y++)
        for (int x = 0; x < cw; x++) {
          uint8_t *p = &out[y * 4 * cw + 4 * x];
          Yuv c = chroma(2 * x, y);
          // Each four-byte group holds two pixels. With an odd width the second one falls outside
          // the picture, so the last column is repeated: at width 5 the group at x = 2 asks for
          // column 5 and gets column 4.
          int y0 = yuv(2 * x, y).y, y1 = yuv(std::min(2 * x + 1, w - 1), y).y;
          if (f.format == IPU_PIX_FMT_YUYV) {
            p[0] = y0, p[1] = c.u, p[2] = y1, p[3] = c.v;
          } else {
            p[0] = c.u, p[1] = y0, p[2] = c.v, p[3] = y1;
          }
        }
      break;
    case IPU_PIX_FMT_YUV444P:
      out.resize(3 * w * h);
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
          Yuv c = chroma(x, y);
          out[y * w + x] = yuv(x, y).y;
          out[w * h + y * w + x] = c.u;
          out[2 * w * h + y * w + x] = c.v;
        }
      break;
    case IPU_PIX_FMT_YUV422P:
      // Chroma is halved across but not down, so each chroma plane has h rows. Rows 2n and 2n + 1
      // still hold equal chroma, because chroma() also clears the low bit of y.
      out.resize(w * h + 2 * cw * h);
      for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) out[y * w + x] = yuv(x, y).y;
        for (int x = 0; x < cw; x++) {
          Yuv c = chroma(2 * x, y);
          out[w * h + y * cw + x] = c.u;
          out[w * h + cw * h + y * cw + x] = c.v;
        }
      }
      break;
    case IPU_PIX_FMT_RGB24:
    case IPU_PIX_FMT_BGR24:
    case IPU_PIX_FMT_RGB32:
    case IPU_PIX_FMT_BGR32:
    case IPU_PIX_FMT_XRGB32:
    case IPU_PIX_FMT_XBGR32: {
      // Byte offsets of R, G and B in a pixel; the unused byte of 32-bit pixels is 0xee.
      struct Order {
        uint32_t format;
        int bpp, r, g, b;
      };
      static const Order orders[] = {
          {IPU_PIX_FMT_RGB24, 3, 0, 1, 2},  {IPU_PIX_FMT_BGR24, 3, 2, 1, 0},
          {IPU_PIX_FMT_RGB32, 4, 0, 1, 2},  {IPU_PIX_FMT_BGR32, 4, 2, 1, 0},
          {IPU_PIX_FMT_XRGB32, 4, 1, 2, 3}, {IPU_PIX_FMT_XBGR32, 4, 3, 2, 1}};
      // The search always succeeds because the case labels above are the same six formats as the
      // table. A label added there needs a row here.
      const Order *o = std::find_if(std::begin(orders), std::end(orders),
                                    [&](const Order &x) { return x.format == f.format; });
      // The fill is what gives 32-bit pixels their unused byte, since the loop stores only three
      // of the four.
      out.assign(o->bpp * w * h, 0xee);
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
          Rgb c = pic(x, y);
          uint8_t *p = &out[(y * w + x) * o->bpp];
          p[o->r] = c.r, p[o->g] = c.g, p[o->b] = c.b;
        }
      break;
    }
    case IPU_PIX_FMT_RGB565:
      out.resize(2 * w * h);
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
          Rgb c = pic(x, y);
          // Five, six and five bits, stored low byte first: (200, 100, 50) gives 25, 25 and 6,
          // packed as 0xcb26 and written as 0x26, 0xcb.
          uint16_t v = (c.r >> 3) << 11 | (c.g >> 2) << 5 | (c.b >> 3);
          out[(y * w + x) * 2] = v & 0xff;
          out[(y * w + x) * 2 + 1] = v >> 8;
        }
      break;
  }
  return out;
}

// RGB565 is left out because it drops low bits. The formats listed here keep each channel whole,
// which lets the unscaled test demand an exact match for them.
bool is_rgb(uint32_t format) {
  return format == IPU_PIX_FMT_RGB24 || format == IPU_PIX_FMT_BGR24 ||
         format == IPU_PIX_FMT_RGB32 || format == IPU_PIX_FMT_BGR32 ||
         format == IPU_PIX_FMT_XRGB32 || format == IPU_PIX_FMT_XBGR32;
}

// The colour a format carries for an RGB value, as the reference sees it.
Rgb carried(uint32_t format, Rgb c) {
  if (is_rgb(format)) return c;
  if (format == IPU_PIX_FMT_RGB565) {
    int r = c.r >> 3, g = c.g >> 2, b = c.b >> 3;
    // The top bits are repeated in the low ones so that full scale stays full scale: 31 becomes
    // 255, while a red of 200 is stored as 25 and comes back as 206.
    return {r << 3 | r >> 2, g << 2 | g >> 4, b << 3 | b >> 2};
  }
  // The round trip includes the rounding to 8-bit YUV, so the loss from coding the input is not
  // counted against the IPU.
  return yuv_to_rgb(rgb_to_yuv(c));
}

class IpuTask : public DeviceMemory {
 protected:
  static constexpr int out_w = 200, out_h = 150;

  void SetUp() override {
    // Must come first: alloc works through the descriptor that the base class opens.
    DeviceMemory::SetUp();
    out_ = alloc(out_w * out_h * 3);
    ASSERT_NE(out_, 0u);
    memset(cpu(out_), sentinel, out_w * out_h * 3);
  }

  // Describes a complete request that the refusal test can then spoil. The output size is that of
  // the whole plane, while out_crop is the rectangle written within it. Fields not set here, such
  // as csc, stay 0 from the memset.
  ipu_task task(const Frame &f, uint32_t in_addr, ipu_crop in_crop, ipu_crop out_crop, int rot) {
    ipu_task t;
    memset(&t, 0, sizeof t);
    t.input.width = f.w;
    t.input.height = f.h;
    t.input.format = f.format;
    t.input.crop = in_crop;
    t.input.paddr = in_addr;
    t.output.width = out_w;
    t.output.height = out_h;
    t.output.format = IPU_PIX_FMT_BGR24;
    t.output.rotate = rot;
    t.output.crop = out_crop;
    t.output.paddr = out_;
    t.priority = 1;
    t.timeout = 100;
    return t;
  }

  // Returns the frame's device address, or 0 when the allocation failed, so callers check for 0
  // before using it.
  uint32_t upload(const Frame &f, const Picture &pic) {
    std::vector<uint8_t> bytes = encode(f, pic);
    uint32_t a = alloc(bytes.size());
    if (a) memcpy(cpu(a), bytes.data(), bytes.size());
    return a;
  }

  // The plane is BGR24 with blue first, so red is the third byte. Coordinates are relative to the
  // plane, not the output rectangle, and are not range checked.
  Rgb at(int x, int y) {
    const uint8_t *p = cpu(out_) + (y * out_w + x) * 3;
    return {p[2], p[1], p[0]};
  }

  // Everything outside the rectangle still holds the sentinel.
  void expect_untouched_outside(ipu_crop r) {
    // Counting first gives one failure per picture instead of one for each pixel.
    int bad = 0;
    for (int y = 0; y < out_h; y++)
      for (int x = 0; x < out_w; x++) {
        // The rectangle is half open: x = 10 with w = 64 covers columns 10 to 73. An empty
        // rectangle has no inside, so the whole plane is then checked.
        bool inside = x >= int(r.x) && x < int(r.x + r.w) && y >= int(r.y) && y < int(r.y + r.h);
        const uint8_t *p = cpu(out_) + (y * out_w + x) * 3;
        if (!inside && (p[0] != sentinel || p[1] != sentinel || p[2] != sentinel)) bad++;
      }
    EXPECT_EQ(bad, 0) << "pixels written outside the output rectangle";
  }

  uint32_t out_ = 0;
};

bool near(Rgb a, Rgb b, int tol) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

// A detailed picture, colour changing per 2x2 block: unscaled, every pixel must be
// the reference conversion of its source pixel.
TEST_F(IpuTask, EachFormatConvertsEveryPixel) {
  const uint32_t formats[] = {IPU_PIX_FMT_NV12,   IPU_PIX_FMT_YUV420P, IPU_PIX_FMT_YUYV,
                              IPU_PIX_FMT_UYVY,   IPU_PIX_FMT_YUV444P, IPU_PIX_FMT_YUV422P,
                              IPU_PIX_FMT_RGB565, IPU_PIX_FMT_RGB24,   IPU_PIX_FMT_RGB32,
                              IPU_PIX_FMT_BGR24,  IPU_PIX_FMT_BGR32,   IPU_PIX_FMT_XRGB32,
                              IPU_PIX_FMT_XBGR32};
  // Depends only on x / 2 and y / 2, which keeps chroma constant within a block as encode needs.
  // Block (1, 0), for example, is (37, 5, 103).
  Picture pic = [](int x, int y) {
    int bx = x / 2, by = y / 2;
    return Rgb{(bx * 37 + by * 11) % 256, (bx * 5 + by * 29) % 256, (bx * 13 + by * 7 + 90) % 256};
  };
  for (uint32_t fmt : formats) {
    SCOPED_TRACE(std::string(reinterpret_cast<const char *>(&fmt), 4));
    // The previous format left nearly the same picture here, so without the refill a conversion
    // that wrote nothing could pass.
    memset(cpu(out_), sentinel, out_w * out_h * 3);
    Frame f{fmt, 64, 48};
    uint32_t in = upload(f, pic);
    ASSERT_NE(in, 0u);
    // Same size as the input, so nothing is scaled, but moved to (10, 20) so that ignoring the
    // offset would show.
    ipu_crop oc{10, 20, 64, 48};
    ipu_task t = task(f, in, {0, 0, 64, 48}, oc, 0);
    ASSERT_EQ(dev_ioctl(ipu_, IPU_ROT_IC_TASK, &t), 0);
    int bad = 0;
    // libyuv's fixed-point BT.601 stays within 3 of the exact formula.
    int tol = is_rgb(fmt) ? 0 : 3;
    for (int y = 0; y < 48; y++)
      for (int x = 0; x < 64; x++)
        if (!near(at(10 + x, 20 + y), carried(fmt, pic(x, y)), tol)) bad++;
    EXPECT_EQ(bad, 0);
    expect_untouched_outside(oc);
  }
}

// The task's csc byte picks the matrix and range a YUV input is read with: each
// colour, coded with that matrix and range, comes back as itself.
TEST_F(IpuTask, ConvertsWithTheStreamsMatrixAndRange) {
  // kr and kb are the luma weights of red and blue; green gets the rest, 1 - kr - kb. full selects
  // codes over 0 to 255 instead of 16 to 235 for luma and 16 to 240 for chroma.
  struct Matrix {
    const char *name;
    uint8_t csc;
    double kr, kb;
    bool full;
  } matrices[] = {
      {"BT.601", IPU_CSC_BT601, 0.299, 0.114, false},
      {"BT.601 full", IPU_CSC_BT601_FULL, 0.299, 0.114, true},
      {"BT.709", IPU_CSC_BT709, 0.2126, 0.0722, false},
      {"BT.709 full", IPU_CSC_BT709_FULL, 0.2126, 0.0722, true},
      {"BT.2020", IPU_CSC_BT2020, 0.2627, 0.0593, false},
      {"BT.2020 full", IPU_CSC_BT2020_FULL, 0.2627, 0.0593, true},
  };
  const Rgb colours[] = {{255, 0, 0},   {0, 255, 0},    {0, 0, 255},
                         {32, 32, 128}, {200, 160, 40}, {16, 16, 16}};
  for (const Matrix &m : matrices) {
    SCOPED_TRACE(m.name);
    // The picture: one 8x8 block of each colour in a row, as I420 coded exactly.
    const int w = 8 * int(std::size(colours)), h = 8;
    std::vector<uint8_t> yuv(w * h * 3 / 2);
    for (int i = 0; i < int(std::size(colours)); i++) {
      const Rgb c = colours[i];
      // Pure red in limited BT.601 gives y = 76.2, u = -43.0 and v = 127.5, which the lines below
      // code as 81, 90 and 240.
      const double y = m.kr * c.r + (1 - m.kr - m.kb) * c.g + m.kb * c.b;
      const double u = (c.b - y) / (2 * (1 - m.kb)), v = (c.r - y) / (2 * (1 - m.kr));
      // The clamp matters in full range, where 128 + 127.5 rounds to 256 and would wrap to 0 in a
      // byte.
      auto code = [](double x) { return uint8_t(std::clamp(std::lround(x), 0L, 255L)); };
      const uint8_t Y = m.full ? code(y) : code(16 + y * 219 / 255);
      const uint8_t U = m.full ? code(128 + u) : code(128 + u * 224 / 255);
      const uint8_t V = m.full ? code(128 + v) : code(128 + v * 224 / 255);
      for (int r = 0; r < h; r++) memset(&yuv[r * w + 8 * i], Y, 8);
      for (int r = 0; r < h / 2; r++) {
        // Chroma blocks are 4x4 for 8x8 pixels. With w = 48 and h = 8, U starts at byte 384 and V
        // at 480.
        memset(&yuv[w * h + r * (w / 2) + 4 * i], U, 4);
        memset(&yuv[w * h * 5 / 4 + r * (w / 2) + 4 * i], V, 4);
      }
    }
    const uint32_t in = alloc(yuv.size());
    ASSERT_NE(in, 0u);
    memcpy(cpu(in), yuv.data(), yuv.size());
    ipu_task t = task({IPU_PIX_FMT_YUV420P, w, h}, in, {0, 0, uint32_t(w), uint32_t(h)},
                      {0, 0, uint32_t(w), uint32_t(h)}, 0);
    // The field sits on the output side of the task although it says how the input is to be read.
    t.output.csc = m.csc;
    ASSERT_EQ(dev_ioctl(ipu_, IPU_ROT_IC_TASK, &t), 0);
    for (int i = 0; i < int(std::size(colours)); i++) {
      // Sampled at the middle of the block, away from any blending of chroma with the neighbouring
      // colour.
      const Rgb seen = at(8 * i + 4, 4), want = colours[i];
      // libyuv's fixed point keeps within a few levels of the exact formula.
      EXPECT_TRUE(near(seen, want, 5))
          << "colour " << i << " wants (" << want.r << "," << want.g << "," << want.b << "), saw ("
          << seen.r << "," << seen.g << "," << seen.b << ")";
    }
  }
}

// Quadrants: red top left, green top right, blue bottom left, white bottom right of
// the input crop; magenta outside the crop, which must never show.
struct GeometryCase {
  const char *name;
  uint32_t format;
  Frame frame;
  ipu_crop in_crop, out_crop;
  int rotation;
};

// Indexed by 1 for the right half plus 2 for the bottom half. No channel equals the sentinel, so a
// correctly coloured pixel cannot be mistaken for an unwritten one.
const Rgb quadrant_colour[4] = {{230, 30, 30}, {30, 200, 40}, {40, 40, 220}, {235, 235, 235}};
const Rgb outside_crop{255, 0, 255};

TEST_F(IpuTask, ScalesCropsAndRotatesQuadrants) {
  const GeometryCase cases[] = {
      {"downscale I420", 0, {IPU_PIX_FMT_YUV420P, 320, 240}, {0, 0, 320, 240}, {0, 0, 160, 120}, 0},
      {"upscale NV12", 0, {IPU_PIX_FMT_NV12, 64, 48}, {0, 0, 64, 48}, {8, 6, 192, 136}, 0},
      {"crop YUYV", 0, {IPU_PIX_FMT_YUYV, 160, 120}, {40, 30, 80, 60}, {50, 40, 80, 60}, 0},
      {"crop and scale RGB3",
       0,
       {IPU_PIX_FMT_RGB24, 160, 120},
       {20, 10, 100, 80},
       {0, 0, 200, 150},
       0},
      {"rotate 180 I420", 0, {IPU_PIX_FMT_YUV420P, 128, 96}, {0, 0, 128, 96}, {30, 20, 128, 96}, 3},
      {"rotate 90 right I420",
       0,
       {IPU_PIX_FMT_YUV420P, 160, 96},
       {0, 0, 160, 96},
       {10, 5, 120, 140},
       4},
      {"rotate 90 left NV12",
       0,
       {IPU_PIX_FMT_NV12, 96, 160},
       {0, 0, 96, 160},
       {20, 10, 160, 100},
       7},
      {"rotate 90 right RGB4 cropped",
       0,
       {IPU_PIX_FMT_RGB32, 120, 100},
       {10, 20, 80, 60},
       {0, 0, 90, 120},
       4},
      {"rotate 90 left YUYV downscaled",
       0,
       {IPU_PIX_FMT_YUYV, 320, 200},
       {0, 0, 320, 200},
       {40, 30, 100, 96},
       7},
      // Tall enough for the IPU to split rows into bands across its workers.
      {"downscale I420 in bands",
       0,
       {IPU_PIX_FMT_YUV420P, 400, 300},
       {0, 0, 400, 300},
       {0, 0, 200, 150},
       0},
      {"rotate 180 I420 in bands",
       0,
       {IPU_PIX_FMT_YUV420P, 200, 150},
       {0, 0, 200, 150},
       {0, 0, 200, 150},
       3},
      {"rotate 90 right I420 in bands",
       0,
       {IPU_PIX_FMT_YUV420P, 320, 256},
       {0, 0, 320, 256},
       {10, 0, 180, 150},
       4},
      {"rotate 90 left NV12 in bands",
       0,
       {IPU_PIX_FMT_NV12, 256, 320},
       {0, 0, 256, 320},
       {0, 0, 200, 150},
       7},
      {"vertical flip I420 in bands",
       0,
       {IPU_PIX_FMT_YUV420P, 200, 300},
       {0, 0, 200, 300},
       {0, 0, 200, 150},
       1},
      {"horizontal flip I420 in bands",
       0,
       {IPU_PIX_FMT_YUV420P, 200, 300},
       {0, 0, 200, 300},
       {20, 0, 180, 150},
       2},
  };
  for (const GeometryCase &c : cases) {
    SCOPED_TRACE(c.name);
    memset(cpu(out_), sentinel, out_w * out_h * 3);
    const ipu_crop ic = c.in_crop;
    Picture pic = [&](int x, int y) {
      if (x < int(ic.x) || x >= int(ic.x + ic.w) || y < int(ic.y) || y >= int(ic.y + ic.h))
        return outside_crop;
      // Doubling the offset avoids halving the size. In a crop with x = 10 and w = 80, column 49
      // is still left and column 50 is right.
      int q =
          (2 * (x - int(ic.x)) >= int(ic.w) ? 1 : 0) + (2 * (y - int(ic.y)) >= int(ic.h) ? 2 : 0);
      return quadrant_colour[q];
    };
    uint32_t in = upload(c.frame, pic);
    ASSERT_NE(in, 0u);
    ipu_task t = task(c.frame, in, ic, c.out_crop, c.rotation);
    ASSERT_EQ(dev_ioctl(ipu_, IPU_ROT_IC_TASK, &t), 0);

    const ipu_crop oc = c.out_crop;
    // The mode is a set of bits: 1 flips vertically, 2 flips horizontally and 4 adds a quarter
    // turn to the right. So 3 is a half turn, and 7 is a quarter turn to the left.
    const bool quarter = c.rotation & 4, vflip = c.rotation & 1, hflip = c.rotation & 2;
    // Size of the scaled picture before the turn: a 120x140 rectangle with a quarter turn comes
    // from a 140x120 picture.
    const int sw = quarter ? oc.h : oc.w, sh = quarter ? oc.w : oc.h;
    int bad = 0, checked = 0;
    for (int dy = 0; dy < int(oc.h); dy++)
      for (int dx = 0; dx < int(oc.w); dx++) {
        // Where the pixel comes from in the scaled source, undoing turn and flips.
        int x = quarter ? dy : dx, y = quarter ? sh - 1 - dx : dy;
        // The flips are undone after the turn. For the 120x140 rectangle, mode 4 takes output (0,
        // 0) from (0, 119), the bottom left corner; in mode 7 the flips move that to (139, 0), the
        // top right one.
        if (hflip) x = sw - 1 - x;
        if (vflip) y = sh - 1 - y;
        // Filters blend across a quadrant edge and at the picture's border.
        if (std::abs(2 * x - sw) < 6 || std::abs(2 * y - sh) < 6 || x < 2 || y < 2 || x >= sw - 2 ||
            y >= sh - 2)
          continue;
        int q = (2 * x >= sw ? 1 : 0) + (2 * y >= sh ? 2 : 0);
        checked++;
        if (!near(at(oc.x + dx, oc.y + dy), carried(c.frame.format, quadrant_colour[q]), 4)) bad++;
      }
    // Guards against the skipped strips growing until hardly any pixel is compared.
    EXPECT_GT(checked, int(oc.w * oc.h) / 2);
    EXPECT_EQ(bad, 0);
    // The whole rectangle is written, the border included.
    int unwritten = 0;
    // Goes over the strips skipped above as well, where the colour is not predictable but
    // something must have been written.
    for (int dy = 0; dy < int(oc.h); dy++)
      for (int dx = 0; dx < int(oc.w); dx++) {
        Rgb p = at(oc.x + dx, oc.y + dy);
        if (p.r == sentinel && p.g == sentinel && p.b == sentinel) unwritten++;
      }
    EXPECT_EQ(unwritten, 0);
    expect_untouched_outside(oc);
  }
}

// The IPU scales in bands of rows with a filter across rows of its own, made to give
// libyuv's bilinear result bit for bit. The reference here is libyuv itself on the
// whole picture, so a libyuv whose filter differs from that copy fails this test.
TEST_F(IpuTask, BandedScalingEqualsLibyuvOnTheWholePicture) {
  struct Case {
    const char *name;
    int sw, sh;   // I420 source
    ipu_crop oc;  // output rectangle at the plane's origin
    int rotation;
  };
  const Case cases[] = {
      {"down", 390, 290, {0, 0, 200, 150}, 0},
      {"down, odd sizes", 333, 211, {0, 0, 197, 149}, 0},
      {"up", 64, 48, {0, 0, 200, 150}, 0},
      {"up, odd sizes", 150, 101, {0, 0, 199, 147}, 0},
      {"down, then a quarter turn", 300, 390, {0, 0, 200, 150}, IPU_ROTATE_90_RIGHT},
  };
  // A fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
  std::mt19937 random(7);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    memset(cpu(out_), sentinel, out_w * out_h * 3);
    const Frame f{IPU_PIX_FMT_YUV420P, c.sw, c.sh};
    // Rounded up as in encode: the 333x211 source has chroma planes of 167x106.
    const int cw = (c.sw + 1) / 2, ch = (c.sh + 1) / 2;
    std::vector<uint8_t> src(c.sw * c.sh + 2 * cw * ch);
    // Noise makes neighbouring samples differ, so a small change in filter weights or rounding
    // shows up where a flat picture would hide it.
    for (uint8_t &b : src) b = static_cast<uint8_t>(random());
    const uint32_t in = alloc(src.size());
    ASSERT_NE(in, 0u);
    memcpy(cpu(in), src.data(), src.size());
    ipu_task t = task(f, in, {0, 0, uint32_t(c.sw), uint32_t(c.sh)}, c.oc, c.rotation);
    ASSERT_EQ(dev_ioctl(ipu_, IPU_ROT_IC_TASK, &t), 0);

    const bool quarter = c.rotation & 4;
    // The reference scales first and turns afterwards. For the 200x150 rectangle with a quarter
    // turn it scales to 150x200, and I420Rotate then swaps the sides.
    const int dw = quarter ? c.oc.h : c.oc.w, dh = quarter ? c.oc.w : c.oc.h;
    const int dcw = (dw + 1) / 2, dch = (dh + 1) / 2;
    std::vector<uint8_t> scaled(dw * dh + 2 * dcw * dch);
    uint8_t *sy = scaled.data(), *su = sy + dw * dh, *sv = su + dcw * dch;
    const uint8_t *y = src.data(), *u = y + c.sw * c.sh, *v = u + cw * ch;
    libyuv::ScalePlane(y, c.sw, c.sw, c.sh, sy, dw, dw, dh, libyuv::kFilterBilinear);
    libyuv::ScalePlane(u, cw, cw, ch, su, dcw, dcw, dch, libyuv::kFilterBilinear);
    libyuv::ScalePlane(v, cw, cw, ch, sv, dcw, dcw, dch, libyuv::kFilterBilinear);
    const int ow = c.oc.w, oh = c.oc.h, ocw = (ow + 1) / 2, och = (oh + 1) / 2;
    std::vector<uint8_t> turned(ow * oh + 2 * ocw * och);
    // These pointers are taken before turned is filled, so it must keep its storage. Without a
    // quarter turn scaled has exactly the same size, and the assignment below needs no new
    // storage.
    uint8_t *ty = turned.data(), *tu = ty + ow * oh, *tv = tu + ocw * och;
    // Only the plain right turn is reproduced here. A case with flip bits would need them applied
    // to the reference too.
    if (quarter)
      libyuv::I420Rotate(sy, dw, su, dcw, sv, dcw, ty, ow, tu, ocw, tv, ocw, dw, dh,
                         libyuv::kRotate90);
    else
      turned = scaled;
    std::vector<uint8_t> want(ow * oh * 3);
    // libyuv's RGB24 stores blue first, the same byte order as the task's BGR24 output.
    libyuv::I420ToRGB24(ty, ow, tu, ocw, tv, ocw, want.data(), ow * 3, ow, oh);

    int differing = 0;
    // Rows are compared separately because the strides differ: 600 bytes in the plane against 591
    // in the reference for a width of 197. No offset is added, so the rectangles must start at the
    // origin.
    for (int r = 0; r < oh; r++)
      differing += memcmp(cpu(out_) + r * out_w * 3, want.data() + r * ow * 3, ow * 3) != 0;
    EXPECT_EQ(differing, 0) << "rows unlike libyuv's";
    expect_untouched_outside(c.oc);
  }
}

// Each row spoils one aspect of a task that is otherwise in range, and expects that errno with the
// plane left as it was.
TEST_F(IpuTask, RefusedTasksWriteNothing) {
  Frame f{IPU_PIX_FMT_YUV420P, 64, 48};
  uint32_t in = upload(f, [](int, int) { return Rgb{200, 10, 10}; });
  ASSERT_NE(in, 0u);
  struct Refusal {
    const char *name;
    std::function<void(ipu_task &)> spoil;
    int err;
  };
  const Refusal refusals[] = {
      {"input address past device memory", [](ipu_task &t) { t.input.paddr = 0xfffff000; }, EFAULT},
      {"input frame running past the end",
       [](ipu_task &t) {
         t.input.format = IPU_PIX_FMT_RGB32;
         // The crop still lies within the enlarged frame, so the fault is the frame's extent: 8192
         // * 8192 * 4 is 268435456 bytes from the input address.
         t.input.width = t.input.height = 8192;
       },
       EFAULT},
      {"input address 0", [](ipu_task &t) { t.input.paddr = 0; }, EFAULT},
      {"output address past device memory", [](ipu_task &t) { t.output.paddr = 0xfffff000; },
       EFAULT},
      {"output rectangle past the plane's right edge",
       [](ipu_task &t) {
         // 150 + 64 = 214, past the plane's width of 200.
         t.output.crop = {150, 0, 64, 48};
       },
       EINVAL},
      {"output rectangle past the bottom",
       [](ipu_task &t) {
         t.output.crop = {0, 140, 64, 48};
       },
       EINVAL},
      {"output rectangle wrapping around",
       [](ipu_task &t) {
         // In 32 bits 0xffffff00 + 0x200 wraps to 0x100, which puts the right edge before the left
         // one.
         t.output.crop = {0xffffff00u, 0, 0x200, 48};
       },
       EINVAL},
      {"input crop past the frame",
       [](ipu_task &t) {
         // 10 + 64 = 74, past the frame's width of 64.
         t.input.crop = {10, 0, 64, 48};
       },
       EINVAL},
      {"empty output rectangle", [](ipu_task &t) { t.output.crop.w = 0; }, EINVAL},
      {"unknown input format", [](ipu_task &t) { t.input.format = IPU_FOURCC('X', 'X', 'X', 'X'); },
       EINVAL},
      {"output format other than BGR3", [](ipu_task &t) { t.output.format = IPU_PIX_FMT_RGB24; },
       EINVAL},
      {"colour conversion the IPU lacks", [](ipu_task &t) { t.output.csc = 6; }, EINVAL},
      {"rotation mode 8", [](ipu_task &t) { t.output.rotate = 8; }, EINVAL},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.name);
    // Built afresh for each row so that one row's damage does not carry over into the next.
    ipu_task t = task(f, in, {0, 0, 64, 48}, {0, 0, 64, 48}, 0);
    r.spoil(t);
    // Cleared so that the code left by the previous row cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(dev_ioctl(ipu_, IPU_ROT_IC_TASK, &t), -1);
    EXPECT_EQ(errno, r.err);
    // The empty rectangle makes this cover the whole plane. It is filled only once, in SetUp, so a
    // write by an earlier row would keep failing the later ones.
    expect_untouched_outside({0, 0, 0, 0});
  }
  EXPECT_EQ(dev_ioctl(ipu_, IPU_ROT_IC_TASK, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
}

}  // namespace
