// One 1920x1080 I420 frame into a 1280x720 rectangle of the overlay as BGR3, by IPU
// task (rotation 0 and 90) and, in the same run, by GStreamer's videoscale !
// videoconvert (with videoflip for the quarter turn). Prints tasks per second and
// the ratio.
#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "devices.h"
#include "devsim.h"
#include "mxc_display.h"

namespace {

// Measures one scale-and-convert job done two ways, as a device task and as a GStreamer harness
// pipeline. Ipu and Reference each prepare their input once with fill_frame(), so both read the
// same picture, and each offers a run() that reports success. rate() calls run() repeatedly and
// turns the count into a speed and a CPU cost. main() does this for two rotations and then for
// BT.709, reusing one Ipu but building a new Reference each time.
constexpr uint32_t in_w = 1920, in_h = 1080, out_w = 1280, out_h = 720;
// I420 holds a full luma plane and two quarter-size chroma planes, 1.5 bytes per pixel: 3,110,400
// bytes here.
constexpr uint32_t frame_bytes = in_w * in_h * 3 / 2;

using Clock = std::chrono::steady_clock;

// Luma runs from 16 to 235, U from 64 to 191 and V from 65 to 192, so the samples stay inside the
// limited range. The planes are packed without padding, with U at byte 2,073,600 and V at
// 2,592,000.
void fill_frame(uint8_t *p) {
  for (uint32_t y = 0; y < in_h; y++)
    for (uint32_t x = 0; x < in_w; x++) p[y * in_w + x] = static_cast<uint8_t>(16 + (x + y) % 220);
  uint8_t *u = p + in_w * in_h, *v = u + in_w * in_h / 4;
  for (uint32_t i = 0; i < in_w * in_h / 4; i++) {
    u[i] = static_cast<uint8_t>(64 + i % 128);
    v[i] = static_cast<uint8_t>(192 - i % 128);
  }
}

double cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs fn repeatedly for about seconds; returns calls per second, and in *cpu_ms the
// CPU time of all the process's threads per call.
template <class Fn>
double rate(double seconds, Fn fn, double *cpu_ms) {
  // The result is ignored here, since a job that keeps failing is caught by the first timed call.
  fn();  // warm-up: scratch buffers, caps negotiation
  long n = 0;
  double cpu0 = cpu_seconds();
  auto start = Clock::now();
  double elapsed = 0;
  do {
    // Zero stands for failure, and *cpu_ms is left as the caller set it.
    if (!fn()) return 0;
    n++;
    // Read after each call, so the time covers exactly n whole calls even when the last one
    // overruns: 150 calls in 2.01 s give 74.6 per second.
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  *cpu_ms = (cpu_seconds() - cpu0) * 1e3 / n;
  return n / elapsed;
}

struct Ipu {
  int ipu = -1, fb = -1;
  ipu_task task{};

  // The first call opens the devices, fills the input and describes the task. Later calls change
  // only the rotation and the colour conversion, so every figure uses the same buffers.
  bool setup(uint8_t rotate, uint8_t csc = IPU_CSC_BT601) {
    if (ipu < 0) {
      ipu = dev_open("/dev/mxc_ipua", DEV_O_RDWR);
      fb = dev_open("/dev/fbb", DEV_O_RDWR);
      if (ipu < 0 || fb < 0) return false;
      // Rounded up to whole 4096-byte pages: 3,110,400 becomes 3,112,960, or 760 pages. The same
      // variable carries the size in and is used as the physical address afterwards.
      uint32_t word = (frame_bytes + 4095) / 4096 * 4096;
      if (dev_ioctl(ipu, IPU_ALLOC, &word) < 0 || dev_ioctl(ipu, IPU_MAP, &word) < 0) return false;
      fill_frame(static_cast<uint8_t *>(dev_phys_to_cpu(word)));
      uint32_t fb_addr = 0;
      if (dev_ioctl(fb, MXCFB_GET_FB_ADDR, &fb_addr) < 0) return false;
      task.input.width = in_w;
      task.input.height = in_h;
      task.input.format = IPU_PIX_FMT_YUV420P;
      task.input.crop = {0, 0, in_w, in_h};
      task.input.paddr = word;
      task.output.width = DEVSIM_PANEL_WIDTH;
      task.output.height = DEVSIM_PANEL_HEIGHT;
      task.output.format = IPU_PIX_FMT_BGR24;
      // The rectangle starts 40 rows down and stays 1280x720 for the quarter turn too, so the
      // turned picture is stretched to fill it.
      task.output.crop = {0, 40, out_w, out_h};
      task.output.paddr = fb_addr;
    }
    task.output.rotate = rotate;
    task.output.csc = csc;
    return true;
  }
  bool run() { return dev_ioctl(ipu, IPU_ROT_IC_TASK, &task) == 0; }
};

struct Reference {
  GstHarness *h = nullptr;
  GstBuffer *frame = nullptr;

  // The turn comes first in the pipeline, so videoflip works on the full 1920x1080 frame and the
  // scaler receives 1080x1920.
  explicit Reference(bool quarter_turn, const char *colorimetry = nullptr) {
    std::string desc = std::string(quarter_turn ? "videoflip method=clockwise ! " : "") +
                       "videoscale ! videoconvert";
    h = gst_harness_new_parse(desc.c_str());
    std::string caps = "video/x-raw,format=I420,width=1920,height=1080,framerate=30/1";
    if (colorimetry) caps += std::string(",colorimetry=") + colorimetry;
    gst_harness_set_src_caps_str(h, caps.c_str());
    gst_harness_set_sink_caps_str(h, "video/x-raw,format=BGR,width=1280,height=720");
    frame = gst_buffer_new_allocate(nullptr, frame_bytes, nullptr);
    GstMapInfo m;
    gst_buffer_map(frame, &m, GST_MAP_WRITE);
    fill_frame(m.data);
    gst_buffer_unmap(frame, &m);
  }
  ~Reference() {
    gst_buffer_unref(frame);
    gst_harness_teardown(h);
  }
  bool run() {
    // The push takes over one reference. The extra one keeps the frame alive for the next call and
    // for the destructor.
    if (gst_harness_push(h, gst_buffer_ref(frame)) != GST_FLOW_OK) return false;
    GstBuffer *out = gst_harness_pull(h);
    if (!out) return false;
    // A full BGR picture is 1280 * 720 * 3 = 2,764,800 bytes, so anything shorter counts as a
    // failure.
    bool ok = gst_buffer_get_size(out) >= out_w * out_h * 3;
    gst_buffer_unref(out);
    return ok;
  }
};

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 2.0;
  // atof gives 0 for text that is not a number, which also ends up as the default.
  if (seconds <= 0) seconds = 2.0;
  gst_init(&argc, &argv);
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/mp-ipu-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    perror("mkdtemp");
    return 1;
  }
  setenv("MEDIAPLAYER_RUNDIR", dir, 1);

  Ipu ipu;
  int status = 0;
  printf("IPU task: 1920x1080 I420 -> 1280x720 BGR3 in the overlay; %.1f s per figure\n", seconds);
  for (uint8_t rotate : {uint8_t(IPU_ROTATE_NONE), uint8_t(IPU_ROTATE_90_RIGHT)}) {
    if (!ipu.setup(rotate)) {
      fprintf(stderr, "ipu: cannot set up the IPU task\n");
      status = 1;
      break;
    }
    double our_cpu = 0, their_cpu = 0;
    double ours = rate(
        seconds, [&] { return ipu.run(); }, &our_cpu);
    // Built only after the IPU figure is taken: CPU time is counted for the whole process, so the
    // harness's setup would otherwise show up in it.
    Reference ref(rotate != IPU_ROTATE_NONE);
    double theirs = rate(
        seconds, [&] { return ref.run(); }, &their_cpu);
    printf(
        "rotation %2d: IPU %8.1f tasks/s (%.2f ms CPU)   videoscale ! videoconvert %8.1f frames/s "
        "(%.2f ms CPU)   ratio %.2fx\n",
        rotate == IPU_ROTATE_NONE ? 0 : 90, ours, our_cpu, theirs, their_cpu,
        theirs > 0 ? ours / theirs : 0.0);
    if (ours == 0 || theirs == 0) status = 1;
  }
  // BT.709 in limited range, what HD streams are: the IPU stretches it to full range
  // before converting (libyuv's limited-range BT.709 loses blue).
  if (status == 0 && ipu.setup(IPU_ROTATE_NONE, IPU_CSC_BT709)) {
    double our_cpu = 0, their_cpu = 0;
    double ours = rate(
        seconds, [&] { return ipu.run(); }, &our_cpu);
    Reference ref(false, "bt709");
    double theirs = rate(
        seconds, [&] { return ref.run(); }, &their_cpu);
    printf(
        "BT.709   0: IPU %8.1f tasks/s (%.2f ms CPU)   videoscale ! videoconvert %8.1f frames/s "
        "(%.2f ms CPU)   ratio %.2fx\n",
        ours, our_cpu, theirs, their_cpu, theirs > 0 ? ours / theirs : 0.0);
    if (ours == 0 || theirs == 0) status = 1;
  }
  // setup() may have failed between the two opens, so each descriptor is checked on its own.
  if (ipu.ipu >= 0) dev_close(ipu.ipu);
  if (ipu.fb >= 0) dev_close(ipu.fb);
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, and the exit status does
  // not depend on it.
  std::filesystem::remove_all(dir, ec);
  return status;
}
