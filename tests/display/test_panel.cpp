// Framebuffer driver requests and the panel as emfpanel composes it.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <vector>

#include "devices.h"
#include "devsim.h"
#include "mxc_display.h"
#include "test_support.h"

namespace {

// Pixel (x, y) of a plane starts at byte (y * W + x) * 3, while an alpha plane has one byte for a
// pixel, at y * W + x.
constexpr int W = DEVSIM_PANEL_WIDTH, H = DEVSIM_PANEL_HEIGHT;

// Fixture that gives each test its own directory, made current before a device is opened.
// Descriptors from open_fb are collected in fds_ and closed in TearDown, which runs before dir_ is
// destroyed, so tests must not close them themselves.
class Panel : public ::testing::Test {
 protected:
  void SetUp() override { dir_.make_current(); }
  void TearDown() override {
    for (int fd : fds_) dev_close(fd);
  }
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value;
  // the caller therefore gets the descriptor even after a failed open.
  int open_fb(const char *path) {
    int fd = dev_open(path, DEV_O_RDWR);
    EXPECT_GE(fd, 0) << path;
    fds_.push_back(fd);
    return fd;
  }
  // Asks the driver for the plane's physical address and turns it into a pointer this process can
  // write through.
  uint8_t *plane(int fd) {
    uint32_t a = 0;
    EXPECT_EQ(dev_ioctl(fd, MXCFB_GET_FB_ADDR, &a), 0);
    return static_cast<uint8_t *>(dev_phys_to_cpu(a));
  }
  // Runs the built tool as a child process, with its output going to a log file, and returns the
  // result of the wait, which the tests compare with exit codes 0, 1 and 2. The log has the same
  // name for each run, so a caller that wants the text must take it through out.
  int emfpanel(const std::vector<std::string> &args, std::string *out = nullptr) {
    std::string log = dir_.file("emfpanel.out");
    testsupport::Child c(testsupport::build_dir() + "/tools/emfpanel/emfpanel", args, log);
    int r = c.wait(20000);
    if (out) *out = testsupport::read_file(log);
    return r;
  }
  testsupport::TempDir dir_{"mp-panel"};
  std::vector<int> fds_;
};

// Planes store blue first, whereas the snapshots are read back as red, green, blue. So fill(p,
// 255, 0, 0) is expected in the image as 0, 0, 255.
void fill(uint8_t *p, uint8_t b, uint8_t g, uint8_t r) {
  for (int i = 0; i < W * H; i++) {
    p[3 * i] = b;
    p[3 * i + 1] = g;
    p[3 * i + 2] = r;
  }
}

// Returns tightly packed 8-bit RGB rows, or an empty vector when the file cannot be opened, libpng
// reports an error or the image has another format. The sizes are written only once the header has
// been read, so callers set them beforehand.
std::vector<uint8_t> read_png(const std::string &path, int *w, int *h) {
  std::vector<uint8_t> rgb;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return rgb;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // With no error callback given, libpng reports a failure by jumping back here, so the reader and
  // the file have to be released on this path as well.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(f);
    return {};
  }
  png_init_io(png, f);
  png_read_info(png, info);
  *w = png_get_image_width(png, info);
  *h = png_get_image_height(png, info);
  if (png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB || png_get_bit_depth(png, info) != 8) {
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(f);
    return {};
  }
  rgb.resize(size_t(*w) * *h * 3);
  for (int y = 0; y < *h; y++) png_read_row(png, &rgb[size_t(y) * *w * 3], nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  fclose(f);
  return rgb;
}

TEST_F(Panel, FramebufferRequests) {
  int fb1 = open_fb("/dev/fbb"), fb0 = open_fb("/dev/fba");
  fb_var_screeninfo v;
  ASSERT_EQ(dev_ioctl(fb1, MXCFB_GET_VSCREENINFO, &v), 0);
  EXPECT_EQ(v.xres, 1280u);
  EXPECT_EQ(v.yres, 800u);
  EXPECT_GE(v.yres_virtual, 800u);
  EXPECT_EQ(v.bits_per_pixel, 24u);
  // Writing back the unchanged record must succeed; further down, the same record with xres 640
  // must be refused.
  EXPECT_EQ(dev_ioctl(fb1, MXCFB_PUT_VSCREENINFO, &v), 0);
  fb_var_screeninfo linux_rec;
  ASSERT_EQ(dev_ioctl(fb1, FBIOGET_VSCREENINFO, &linux_rec), 0);
  // Both requests must fill the record identically, byte for byte.
  EXPECT_EQ(memcmp(&v, &linux_rec, sizeof v), 0);
  v.xres = 640;
  EXPECT_LT(dev_ioctl(fb1, MXCFB_PUT_VSCREENINFO, &v), 0);

  uint32_t a0 = 0, a1 = 0, again = 0;
  ASSERT_EQ(dev_ioctl(fb0, MXCFB_GET_FB_ADDR, &a0), 0);
  ASSERT_EQ(dev_ioctl(fb1, MXCFB_GET_FB_ADDR, &a1), 0);
  ASSERT_EQ(dev_ioctl(fb1, MXCFB_GET_FB_ADDR, &again), 0);
  EXPECT_EQ(a1, again);
  // The planes may lie in either order, so one has to end at or before the start of the other. At
  // 1280x800 each takes 3072000 bytes.
  EXPECT_TRUE(a0 + uint32_t(W * H * 3) <= a1 || a1 + uint32_t(W * H * 3) <= a0);
  ASSERT_NE(devsim_devmem_view(a1, W * H * 3), nullptr);

  devsim_plane p;
  // The blank mode travels in the pointer argument itself, not in memory it points to: 0 shows the
  // plane, 1 hides it and 5 is refused.
  EXPECT_EQ(dev_ioctl(fb1, MXCFB_BLANK, reinterpret_cast<void *>(0)), 0);
  ASSERT_EQ(devsim_plane_read(1, &p), 0);
  EXPECT_EQ(p.shown, 1u);
  EXPECT_EQ(dev_ioctl(fb1, MXCFB_BLANK, reinterpret_cast<void *>(1)), 0);
  ASSERT_EQ(devsim_plane_read(1, &p), 0);
  EXPECT_EQ(p.shown, 0u);
  EXPECT_LT(dev_ioctl(fb1, MXCFB_BLANK, reinterpret_cast<void *>(5)), 0);

  // Enables local alpha with both addresses zero; the driver fills them in when the request
  // succeeds.
  mxcfb_loc_alpha la{1, 0, 0, 0};
  EXPECT_LT(dev_ioctl(fb0, MXCFB_SET_LOC_ALPHA, &la), 0);  // the background does not blend
  ASSERT_EQ(dev_ioctl(fb1, MXCFB_SET_LOC_ALPHA, &la), 0);
  EXPECT_NE(la.alpha_phy_addr0, 0u);
  EXPECT_NE(la.alpha_phy_addr1, 0u);
  // The addresses are unsigned and their order is not fixed, so the smaller is subtracted from the
  // larger to avoid wrapping round. The distance must hold one alpha byte for each pixel.
  EXPECT_GE(la.alpha_phy_addr1 > la.alpha_phy_addr0 ? la.alpha_phy_addr1 - la.alpha_phy_addr0
                                                    : la.alpha_phy_addr0 - la.alpha_phy_addr1,
            uint32_t(W * H));
  EXPECT_NE(devsim_devmem_view(la.alpha_phy_addr1, W * H), nullptr);
  // An address inside the first alpha plane is not the start of either, since the two starts are
  // at least W * H bytes apart. Only a start address may be selected.
  uint32_t bogus = la.alpha_phy_addr0 + 4096;
  EXPECT_LT(dev_ioctl(fb1, MXCFB_SET_LOC_ALP_BUF, &bogus), 0);
  EXPECT_EQ(dev_ioctl(fb1, MXCFB_SET_LOC_ALP_BUF, &la.alpha_phy_addr1), 0);
  ASSERT_EQ(devsim_plane_read(1, &p), 0);
  EXPECT_EQ(p.alpha_current, la.alpha_phy_addr1);
  EXPECT_EQ(p.alpha_enabled, 1u);
  // A second set-up hands back the same alpha planes.
  mxcfb_loc_alpha la2{1, 0, 0, 0};
  ASSERT_EQ(dev_ioctl(fb1, MXCFB_SET_LOC_ALPHA, &la2), 0);
  EXPECT_EQ(la2.alpha_phy_addr0, la.alpha_phy_addr0);
}

TEST_F(Panel, SnapshotShowsOverlayOnlyInsideAlphaRectangle) {
  int fb0 = open_fb("/dev/fba"), fb1 = open_fb("/dev/fbb");
  fill(plane(fb0), 255, 0, 0);  // blue background
  fill(plane(fb1), 0, 0, 255);  // red overlay
  mxcfb_loc_alpha la{1, 0, 0, 0};
  ASSERT_EQ(dev_ioctl(fb1, MXCFB_SET_LOC_ALPHA, &la), 0);
  uint8_t *alpha = static_cast<uint8_t *>(dev_phys_to_cpu(la.alpha_phy_addr1));
  ASSERT_NE(alpha, nullptr);
  const int x0 = 100, y0 = 50, x1 = 420, y1 = 230;  // rectangle [x0, x1) x [y0, y1)
  // Paints 320 opaque bytes in each of 180 rows. The remaining bytes are not written here; the
  // comparison below needs them to be zero already.
  for (int y = y0; y < y1; y++) memset(alpha + y * W + x0, 255, x1 - x0);
  ASSERT_EQ(dev_ioctl(fb1, MXCFB_SET_LOC_ALP_BUF, &la.alpha_phy_addr1), 0);

  std::string png = dir_.file("hidden.png");
  ASSERT_EQ(emfpanel({"--png", png}), 0);  // overlay still hidden
  int w = 0, h = 0;
  std::vector<uint8_t> img = read_png(png, &w, &h);
  ASSERT_EQ(w, W);
  ASSERT_EQ(h, H);
  // At width 1280, pixel (100, 50) starts at byte 64100 * 3 = 192300, so red is byte 192300 and
  // blue is byte 192302.
  EXPECT_EQ(img[(y0 * W + x0) * 3 + 2], 255);  // blue
  EXPECT_EQ(img[(y0 * W + x0) * 3 + 0], 0);

  ASSERT_EQ(dev_ioctl(fb1, MXCFB_BLANK, reinterpret_cast<void *>(0)), 0);
  png = dir_.file("shown.png");
  ASSERT_EQ(emfpanel({"--png", png}), 0);
  img = read_png(png, &w, &h);
  ASSERT_EQ(img.size(), size_t(W) * H * 3);
  // Mismatches are counted and checked once, because an expectation for each pixel could print
  // about a million failures.
  long wrong = 0;
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
      const uint8_t *px = &img[(size_t(y) * W + x) * 3];
      uint8_t want[3] = {uint8_t(inside ? 255 : 0), 0, uint8_t(inside ? 0 : 255)};
      if (memcmp(px, want, 3) != 0) wrong++;
    }
  EXPECT_EQ(wrong, 0);

  // The other alpha plane is all zero: only the background shows.
  ASSERT_EQ(dev_ioctl(fb1, MXCFB_SET_LOC_ALP_BUF, &la.alpha_phy_addr0), 0);
  ASSERT_EQ(emfpanel({"--png", png}), 0);
  img = read_png(png, &w, &h);
  ASSERT_FALSE(img.empty());
  // Pixel (101, 51) lies inside the rectangle and was red in the snapshot before, so blue here
  // shows that the tool follows the alpha plane currently selected.
  EXPECT_EQ(img[(size_t(y0 + 1) * W + x0 + 1) * 3 + 2], 255);
}

TEST_F(Panel, InfoAndErrors) {
  std::string out;
  EXPECT_EQ(emfpanel({"--info"}, &out), 1);  // nothing has drawn: no device memory
  EXPECT_NE(out.find("no device memory"), std::string::npos) << out;
  EXPECT_EQ(emfpanel({"--bogus"}, &out), 2);
  // Only plane 1 is opened and shown, so the report must list it with an address while plane 0
  // still reads as not set up.
  int fb1 = open_fb("/dev/fbb");
  ASSERT_EQ(dev_ioctl(fb1, MXCFB_BLANK, reinterpret_cast<void *>(0)), 0);
  int ipu = dev_open("/dev/mxc_ipu", DEV_O_RDWR);
  // The order is x, y, width, height, as the report line checked below prints them.
  int32_t area[4] = {0, 40, 1280, 720};
  ASSERT_EQ(dev_ioctl(ipu, IPU_DISPLAY_AREA, area), 0);
  dev_close(ipu);
  EXPECT_EQ(emfpanel({"--info"}, &out), 0);
  EXPECT_NE(out.find("plane 1 /dev/fbb: address 0x"), std::string::npos) << out;
  EXPECT_NE(out.find("shown"), std::string::npos) << out;
  EXPECT_NE(out.find("plane 0 /dev/fba: address 0x00000000 not set up"), std::string::npos) << out;
  EXPECT_NE(out.find("display area: x 0 y 40 width 1280 height 720"), std::string::npos) << out;
  // A snapshot that cannot be written gives exit code 1, unlike an unknown option, which gives 2.
  EXPECT_EQ(emfpanel({"--png", "/nonexistent/dir/x.png"}, &out), 1);
}

}  // namespace
