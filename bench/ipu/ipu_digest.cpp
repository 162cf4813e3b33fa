// Prints one digest line per IPU task of a fixed pseudo-random table (every input
// format and rotation mode, odd sizes, the scaler's special ratios, 1080p), so that
// two builds can be compared for pixel-identical output: digest.sh OLD NEW.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "devices.h"
#include "ipu_pixels.h"
#include "mxc_display.h"

namespace {

// Builds a repeatable series of image tasks, runs each one and prints its geometry, its return
// code and a 64-bit hash of the whole output frame. One seeded generator supplies first the input
// bytes and then every random choice, so the order of the draws is part of the table: adding,
// dropping or moving one changes the tasks after it. The hash takes in each byte by xor and then
// multiplies, which makes it depend on byte order as well as values.
uint64_t fnv(const uint8_t *p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

const uint32_t formats[] = {IPU_PIX_FMT_NV12,   IPU_PIX_FMT_YUV420P, IPU_PIX_FMT_YUYV,
                            IPU_PIX_FMT_UYVY,   IPU_PIX_FMT_YUV444P, IPU_PIX_FMT_YUV422P,
                            IPU_PIX_FMT_RGB565, IPU_PIX_FMT_RGB24,   IPU_PIX_FMT_RGB32};

}  // namespace

int main(int argc, char **argv) {
  int count = argc > 1 ? atoi(argv[1]) : 3000;
  char dir[] = "/tmp/mp-ipu-digest-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("MEDIAPLAYER_RUNDIR", dir, 1);
  int ipu = dev_open("/dev/mxc_ipua", DEV_O_RDWR);
  if (ipu < 0) return 1;
  const uint32_t in_size = 1920 * 1088 * 4, out_size = 1920 * 1088 * 3;
  // These hold sizes going in and are used as physical addresses after the allocation, hence the
  // separate constants.
  uint32_t in = in_size, out = out_size;
  if (dev_ioctl(ipu, IPU_ALLOC, &in) < 0 || dev_ioctl(ipu, IPU_ALLOC, &out) < 0) return 1;
  uint8_t *in_p = static_cast<uint8_t *>(dev_phys_to_cpu(in));
  uint8_t *out_p = static_cast<uint8_t *>(dev_phys_to_cpu(out));
  std::mt19937 rng(12345);
  // The C++ standard fixes mt19937's output for a given seed, so two builds get the same bytes.
  for (uint32_t i = 0; i < in_size; i++) in_p[i] = uint8_t(rng() >> 13);
  // Both ends are included: pick(0, 9) takes rng() % 10. A standard distribution could give
  // different values with another library.
  auto pick = [&](int lo, int hi) { return int(lo + rng() % uint32_t(hi - lo + 1)); };
  // Scale ratios the scaler treats apart, as output = input * num / den.
  const int ratios[][2] = {{1, 1}, {1, 2}, {3, 4}, {3, 8}, {1, 3}, {1, 4}, {2, 1}, {2, 3}, {4, 3}};

  for (int n = 0; n < count; n++) {
    ipu_task t;
    memset(&t, 0, sizeof t);
    int kind = n % 10;
    t.input.format = formats[rng() % 9];
    int iw, ih, ow, oh, rot = int(rng() % 8);
    // Tasks 0 to 3 alternate a quarter turn into 720x1280 with an unrotated 1280x720, 4 to 7 keep
    // a random format and rotation, and 8 to 15 step through rotations 0 to 7.
    if (n < 16) {  // the benchmark's tasks and their neighbours
      iw = 1920, ih = 1080, ow = n & 1 ? 1280 : 720, oh = n & 1 ? 720 : 1280;
      if (n < 4)
        t.input.format = n < 2 ? IPU_PIX_FMT_YUV420P : IPU_PIX_FMT_NV12, rot = n & 1 ? 0 : 4;
      if (n >= 8) ow = 1280, oh = 720, rot = n - 8;
    } else if (kind < 4) {
      iw = pick(1, 260), ih = pick(1, 260), ow = pick(1, 300), oh = pick(1, 300);
    } else {
      iw = pick(2, 300), ih = pick(2, 300);
      // Kinds 4 to 6 share one ratio across both axes, while 7 to 9 draw a second one for the
      // height.
      const int *rx = ratios[rng() % 9], *ry = kind < 7 ? rx : ratios[rng() % 9];
      int cw = iw, ch = ih;
      // Odd kinds round up and even ones down: 101 at 3/8 gives 38 or 37. Tiny inputs still yield
      // one pixel.
      ow = std::max(1, (cw * rx[0] + (kind & 1) * (rx[1] - 1)) / rx[1]);
      oh = std::max(1, (ch * ry[0] + (kind & 1) * (ry[1] - 1)) / ry[1]);
      // Ratios follow the input's axes, and modes 4 to 7 exchange them.
      if (rot & 4) std::swap(ow, oh);
    }
    int cx = 0, cy = 0, cw = iw, ch = ih;
    if (n >= 16 && rng() % 3 == 0) {
      cx = pick(0, iw - 1), cy = pick(0, ih - 1);
      // Limited to what remains right of and below the corner, so the crop is never empty and
      // never leaves the frame.
      cw = pick(1, iw - cx), ch = pick(1, ih - cy);
    }
    int px = n >= 16 ? pick(0, 9) : 0, py = n >= 16 ? pick(0, 9) : 0;
    int pw = std::min(1920, ow + px + (n >= 16 ? pick(0, 9) : 0));
    int ph = std::min(1088, oh + py + (n >= 16 ? pick(0, 9) : 0));
    ow = std::min(ow, pw - px), oh = std::min(oh, ph - py);
    if (devices::ipu_frame_bytes(t.input.format, iw, ih) > in_size)
      t.input.format = IPU_PIX_FMT_YUV420P;
    t.input.width = iw, t.input.height = ih;
    t.input.crop = {uint32_t(cx), uint32_t(cy), uint32_t(cw), uint32_t(ch)};
    t.input.paddr = in;
    t.output.width = pw, t.output.height = ph;
    t.output.format = IPU_PIX_FMT_BGR24;
    t.output.rotate = uint8_t(rot);
    t.output.crop = {uint32_t(px), uint32_t(py), uint32_t(ow), uint32_t(oh)};
    t.output.paddr = out;
    size_t bytes = size_t(pw) * ph * 3;
    // A known fill makes stray writes outside the rectangle change the hash, and stops the
    // previous task's pixels from leaking into it.
    memset(out_p, 0x5a, bytes);
    // The code is printed, not checked, so a refused task is compared too.
    int r = dev_ioctl(ipu, IPU_ROT_IC_TASK, &t);
    printf("%5d %.4s %4dx%-4d crop %d,%d %dx%d -> %dx%d rot %d: %d %016llx\n", n,
           reinterpret_cast<const char *>(&t.input.format), iw, ih, cx, cy, cw, ch, ow, oh, rot, r,
           static_cast<unsigned long long>(fnv(out_p, bytes)));
  }
  dev_close(ipu);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
