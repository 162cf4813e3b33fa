// The IPUs "/dev/mxc_ipua" and "/dev/mxc_ipub": device memory requests, display-off,
// and IPU_ROT_IC_TASK, which converts the input crop to BGR3, scales it to the output
// crop and applies the rotation mode, with libyuv. Every address and rectangle of a
// task is checked before the first byte is written, so a refused task writes nothing.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include <libyuv.h>

#include "devmem.h"
#include "driver.h"
#include "mxc_display.h"

namespace devices {

bool mxc_ipu_note_display_off(int unit);

namespace {

constexpr uint32_t max_dimension = 8192;

uint32_t half(uint32_t v) { return (v + 1) / 2; }

// The real IPU is hardware of its own beside the CPU; the simulated one takes a few
// other cores so that a task does not cost the caller a whole frame's conversion.
class Workers {
 public:
  static Workers &get() {
    // Threads do not survive fork: a child starts its own pool (the old one is
    // left as it was, its threads gone).
    static std::mutex m;
    static Workers *pool = nullptr;
    std::lock_guard<std::mutex> g(m);
    if (!pool || pool->pid_ != getpid()) pool = new Workers();
    return *pool;
  }
  int size() const { return static_cast<int>(threads_) + 1; }

  // fn(0) .. fn(n - 1), the caller taking part; returns when all are done.
  void run(int n, const std::function<void(int)> &fn) {
    if (n <= 1 || threads_ == 0) {
      for (int i = 0; i < n; i++) fn(i);
      return;
    }
    struct Batch {
      std::mutex m;
      std::condition_variable done;
      int left;
    } batch;
    batch.left = n - 1;
    {
      std::lock_guard<std::mutex> g(m_);
      for (int i = 1; i < n; i++)
        jobs_.push_back([&fn, &batch, i] {
          fn(i);
          std::lock_guard<std::mutex> g(batch.m);
          if (--batch.left == 0) batch.done.notify_one();
        });
    }
    work_.notify_all();
    fn(0);
    std::unique_lock<std::mutex> l(batch.m);
    batch.done.wait(l, [&] { return batch.left == 0; });
  }

 private:
  Workers() : pid_(getpid()) {
    unsigned cores = std::thread::hardware_concurrency();
    threads_ = std::min(cores > 1 ? cores - 1 : 0u, 7u);
    for (unsigned i = 0; i < threads_; i++) std::thread([this] { loop(); }).detach();
  }
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> l(m_);
        work_.wait(l, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  pid_t pid_;
  unsigned threads_ = 0;
  std::mutex m_;
  std::condition_variable work_;
  std::deque<std::function<void()>> jobs_;
};

// Rows [first, first + count) of an I420 picture to BGR3 in bands of even height, so
// that each band starts on its own chroma row and the result equals one call.
void i420_to_bgr3(const uint8_t *y, int sy, const uint8_t *u, int su, const uint8_t *v, int sv,
                  uint8_t *dst, int dst_stride, int w, int h) {
  Workers &pool = Workers::get();
  int bands = std::min(pool.size(), std::max(1, h / 64));
  int rows = ((h + bands - 1) / bands + 1) & ~1;
  pool.run(bands, [&](int i) {
    int r0 = i * rows, n = std::min(rows, h - r0);
    if (n <= 0) return;
    libyuv::I420ToRGB24(y + static_cast<ptrdiff_t>(r0) * sy, sy, u + static_cast<ptrdiff_t>(r0 / 2) * su, su,
                        v + static_cast<ptrdiff_t>(r0 / 2) * sv, sv,
                        dst + static_cast<ptrdiff_t>(r0) * dst_stride, dst_stride, w, n);
  });
}

// Bytes of a packed frame of the format; 0 for a format the IPU does not read.
uint64_t frame_bytes(uint32_t format, uint32_t w, uint32_t h) {
  uint64_t luma = static_cast<uint64_t>(w) * h;
  switch (format) {
    case IPU_PIX_FMT_NV12:
    case IPU_PIX_FMT_YUV420P:
      return luma + 2ull * half(w) * half(h);
    case IPU_PIX_FMT_YUYV:
    case IPU_PIX_FMT_UYVY:
      return 4ull * half(w) * h;
    case IPU_PIX_FMT_YUV444P:
      return 3 * luma;
    case IPU_PIX_FMT_YUV422P:
      return luma + 2ull * half(w) * h;
    case IPU_PIX_FMT_RGB565:
      return 2 * luma;
    case IPU_PIX_FMT_RGB24:
      return 3 * luma;
    case IPU_PIX_FMT_RGB32:
      return 4 * luma;
    default:
      return 0;
  }
}

bool is_rgb(uint32_t format) {
  return format == IPU_PIX_FMT_RGB565 || format == IPU_PIX_FMT_RGB24 || format == IPU_PIX_FMT_RGB32;
}

bool crop_inside(const ipu_crop &c, uint32_t w, uint32_t h) {
  return c.w > 0 && c.h > 0 && c.x <= w && c.y <= h && c.w <= w - c.x && c.h <= h - c.y;
}

// A picture in planes; the scratch buffers are per thread, so two IPUs (or threads)
// convert at once without sharing.
struct Planar {
  uint8_t *y, *u, *v;
  int sy, su, sv;
  int w, h;
};

Planar scratch_i420(std::vector<uint8_t> &buf, int w, int h) {
  int cw = (w + 1) / 2, ch = (h + 1) / 2;
  buf.resize(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch);
  uint8_t *y = buf.data();
  return {y, y + w * h, y + w * h + cw * ch, w, cw, cw, w, h};
}

// The input crop as I420 (no copy when the input is I420 already).
Planar input_as_i420(const ipu_task &t, const uint8_t *src, std::vector<uint8_t> &buf) {
  const uint32_t w = t.input.width, h = t.input.height, cw = half(w), ch = half(h);
  const ipu_crop &c = t.input.crop;
  const int ow = c.w, oh = c.h;
  // Chroma starts at the sample that covers the crop's first pixel.
  const uint32_t cx = c.x / 2, cy = c.y / 2;
  const uint8_t *luma = src + static_cast<size_t>(c.y) * w + c.x;
  switch (t.input.format) {
    case IPU_PIX_FMT_YUV420P: {
      const uint8_t *u = src + static_cast<size_t>(w) * h;
      const uint8_t *v = u + static_cast<size_t>(cw) * ch;
      return {const_cast<uint8_t *>(luma), const_cast<uint8_t *>(u + cy * cw + cx),
              const_cast<uint8_t *>(v + cy * cw + cx), int(w), int(cw), int(cw), ow, oh};
    }
    default:
      break;
  }
  Planar d = scratch_i420(buf, ow, oh);
  switch (t.input.format) {
    case IPU_PIX_FMT_NV12: {
      const uint8_t *uv = src + static_cast<size_t>(w) * h;
      libyuv::NV12ToI420(luma, w, uv + static_cast<size_t>(cy) * 2 * cw + 2 * cx, 2 * cw, d.y, d.sy,
                         d.u, d.su, d.v, d.sv, ow, oh);
      break;
    }
    case IPU_PIX_FMT_YUYV:
    case IPU_PIX_FMT_UYVY: {
      const uint8_t *row = src + static_cast<size_t>(c.y) * 4 * cw + 4 * cx;
      if (t.input.format == IPU_PIX_FMT_YUYV)
        libyuv::YUY2ToI420(row, 4 * cw, d.y, d.sy, d.u, d.su, d.v, d.sv, ow, oh);
      else
        libyuv::UYVYToI420(row, 4 * cw, d.y, d.sy, d.u, d.su, d.v, d.sv, ow, oh);
      break;
    }
    case IPU_PIX_FMT_YUV444P: {
      size_t plane = static_cast<size_t>(w) * h, off = static_cast<size_t>(c.y) * w + c.x;
      libyuv::I444ToI420(luma, w, src + plane + off, w, src + 2 * plane + off, w, d.y, d.sy, d.u,
                         d.su, d.v, d.sv, ow, oh);
      break;
    }
    case IPU_PIX_FMT_YUV422P: {
      const uint8_t *u = src + static_cast<size_t>(w) * h;
      const uint8_t *v = u + static_cast<size_t>(cw) * h;
      size_t off = static_cast<size_t>(c.y) * cw + cx;
      libyuv::I422ToI420(luma, w, u + off, cw, v + off, cw, d.y, d.sy, d.u, d.su, d.v, d.sv, ow, oh);
      break;
    }
  }
  return d;
}

// One plane's rows [r0, r1) turned into their place in dst, which is exactly where one
// whole-plane turn puts them.
void rotate_rows(const uint8_t *src, int ss, uint8_t *dst, int ds, int w, int h, int r0, int r1,
                 libyuv::RotationMode turn) {
  const uint8_t *from = src + static_cast<ptrdiff_t>(r0) * ss;
  uint8_t *to = dst;
  if (turn == libyuv::kRotate90)
    to += h - r1;  // source rows become columns from the right
  else if (turn == libyuv::kRotate270)
    to += r0;
  else
    to += static_cast<ptrdiff_t>(h - r1) * ds;  // half turn
  libyuv::RotatePlane(from, ss, to, ds, w, r1 - r0, turn);
}

// I420Rotate, with the luma plane in bands and the chroma planes beside them.
void rotate_planes(const Planar &s, const Planar &d, libyuv::RotationMode turn) {
  Workers &pool = Workers::get();
  int bands = std::max(1, std::min(pool.size() - 2, s.h / 64));
  int rows = (s.h + bands - 1) / bands;
  const int cw = (s.w + 1) / 2, ch = (s.h + 1) / 2;
  pool.run(bands + 2, [&](int i) {
    if (i == bands)
      rotate_rows(s.u, s.su, d.u, d.su, cw, ch, 0, ch, turn);
    else if (i == bands + 1)
      rotate_rows(s.v, s.sv, d.v, d.sv, cw, ch, 0, ch, turn);
    else if (int r0 = i * rows, r1 = std::min(s.h, r0 + rows); r0 < r1)
      rotate_rows(s.y, s.sy, d.y, d.sy, s.w, s.h, r0, r1, turn);
  });
}

// Applies the rotation mode to an I420 picture: the flips on the source (a vertical
// flip is a read from the last row upwards), then a quarter turn.
Planar rotate_i420(const Planar &s, int mode, std::vector<uint8_t> &buf) {
  if (mode == IPU_ROTATE_NONE) return s;
  Planar src = s;
  libyuv::RotationMode turn = libyuv::kRotate0;
  bool vflip = false, mirror = false;
  switch (mode) {
    case IPU_ROTATE_VERT_FLIP: vflip = true; break;
    case IPU_ROTATE_HORIZ_FLIP: mirror = true; break;
    case IPU_ROTATE_180: turn = libyuv::kRotate180; break;
    case IPU_ROTATE_90_RIGHT: turn = libyuv::kRotate90; break;
    case IPU_ROTATE_90_RIGHT_VFLIP: vflip = true; turn = libyuv::kRotate90; break;
    case IPU_ROTATE_90_RIGHT_HFLIP: vflip = true; turn = libyuv::kRotate270; break;  // hflip = vflip + half turn
    case IPU_ROTATE_90_LEFT: turn = libyuv::kRotate270; break;
  }
  if (vflip) {
    int ch = (src.h + 1) / 2;
    src.y += (src.h - 1) * src.sy, src.sy = -src.sy;
    src.u += (ch - 1) * src.su, src.su = -src.su;
    src.v += (ch - 1) * src.sv, src.sv = -src.sv;
  }
  bool quarter = turn == libyuv::kRotate90 || turn == libyuv::kRotate270;
  Planar d = scratch_i420(buf, quarter ? src.h : src.w, quarter ? src.w : src.h);
  if (mirror)
    libyuv::I420Mirror(src.y, src.sy, src.u, src.su, src.v, src.sv, d.y, d.sy, d.u, d.su, d.v, d.sv,
                       src.w, src.h);
  else
    rotate_planes(src, d, turn);
  return d;
}

struct Packed {
  uint8_t *p;
  int stride, w, h;
};

Packed rotate_argb(const Packed &s, int mode, std::vector<uint8_t> &buf) {
  if (mode == IPU_ROTATE_NONE) return s;
  Packed src = s;
  libyuv::RotationMode turn = libyuv::kRotate0;
  bool vflip = false, mirror = false;
  switch (mode) {
    case IPU_ROTATE_VERT_FLIP: vflip = true; break;
    case IPU_ROTATE_HORIZ_FLIP: mirror = true; break;
    case IPU_ROTATE_180: turn = libyuv::kRotate180; break;
    case IPU_ROTATE_90_RIGHT: turn = libyuv::kRotate90; break;
    case IPU_ROTATE_90_RIGHT_VFLIP: vflip = true; turn = libyuv::kRotate90; break;
    case IPU_ROTATE_90_RIGHT_HFLIP: vflip = true; turn = libyuv::kRotate270; break;
    case IPU_ROTATE_90_LEFT: turn = libyuv::kRotate270; break;
  }
  if (vflip) src.p += (src.h - 1) * src.stride, src.stride = -src.stride;
  bool quarter = turn == libyuv::kRotate90 || turn == libyuv::kRotate270;
  int dw = quarter ? src.h : src.w, dh = quarter ? src.w : src.h;
  buf.resize(static_cast<size_t>(dw) * dh * 4);
  Packed d{buf.data(), dw * 4, dw, dh};
  if (mirror)
    libyuv::ARGBMirror(src.p, src.stride, d.p, d.stride, src.w, src.h);
  else
    libyuv::ARGBRotate(src.p, src.stride, d.p, d.stride, src.w, src.h, turn);
  return d;
}

int run_task(const ipu_task &t) {
  // Everything is checked first: a refused task must leave the output untouched.
  if (t.output.format != IPU_PIX_FMT_BGR24 || t.output.rotate > IPU_ROTATE_90_LEFT) return -EINVAL;
  if (t.input.width == 0 || t.input.height == 0 || t.input.width > max_dimension ||
      t.input.height > max_dimension || t.output.width == 0 || t.output.height == 0 ||
      t.output.width > max_dimension || t.output.height > max_dimension)
    return -EINVAL;
  uint64_t in_bytes = frame_bytes(t.input.format, t.input.width, t.input.height);
  if (!in_bytes) return -EINVAL;
  if (!crop_inside(t.input.crop, t.input.width, t.input.height) ||
      !crop_inside(t.output.crop, t.output.width, t.output.height))
    return -EINVAL;
  uint64_t out_bytes = 3ull * t.output.width * t.output.height;
  const uint8_t *src = static_cast<const uint8_t *>(devmem_cpu(t.input.paddr, in_bytes));
  uint8_t *out = static_cast<uint8_t *>(devmem_cpu(t.output.paddr, out_bytes));
  if (!src || !out) return -EFAULT;

  const int mode = t.output.rotate;
  const bool quarter = mode & 4;
  const ipu_crop &oc = t.output.crop;
  // Size of the picture before the quarter turn.
  const int sw = quarter ? oc.h : oc.w, sh = quarter ? oc.w : oc.h;
  uint8_t *dst = out + (static_cast<size_t>(oc.y) * t.output.width + oc.x) * 3;
  const int dst_stride = t.output.width * 3;
  thread_local std::vector<uint8_t> a, b, c;

  if (!is_rgb(t.input.format)) {
    Planar p = input_as_i420(t, src, a);
    if (p.w != sw || p.h != sh) {
      Planar s = scratch_i420(b, sw, sh);
      // Plane by plane, as one I420Scale would, but side by side.
      const Planar in = p;
      Workers::get().run(3, [&](int i) {
        if (i == 0)
          libyuv::ScalePlane(in.y, in.sy, in.w, in.h, s.y, s.sy, sw, sh, libyuv::kFilterBilinear);
        else
          libyuv::ScalePlane(i == 1 ? in.u : in.v, i == 1 ? in.su : in.sv, (in.w + 1) / 2, (in.h + 1) / 2,
                             i == 1 ? s.u : s.v, i == 1 ? s.su : s.sv, (sw + 1) / 2, (sh + 1) / 2,
                             libyuv::kFilterBilinear);
      });
      p = s;
    }
    p = rotate_i420(p, mode, p.y == a.data() ? b : a);
    i420_to_bgr3(p.y, p.sy, p.u, p.su, p.v, p.sv, dst, dst_stride, oc.w, oc.h);
    return 0;
  }

  const uint32_t w = t.input.width;
  const ipu_crop &ic = t.input.crop;
  a.resize(static_cast<size_t>(ic.w) * ic.h * 4);
  Packed p{a.data(), int(ic.w) * 4, int(ic.w), int(ic.h)};
  switch (t.input.format) {
    case IPU_PIX_FMT_RGB565:
      libyuv::RGB565ToARGB(src + (static_cast<size_t>(ic.y) * w + ic.x) * 2, w * 2, p.p, p.stride, p.w, p.h);
      break;
    case IPU_PIX_FMT_RGB24:
      libyuv::RAWToARGB(src + (static_cast<size_t>(ic.y) * w + ic.x) * 3, w * 3, p.p, p.stride, p.w, p.h);
      break;
    case IPU_PIX_FMT_RGB32:
      libyuv::ABGRToARGB(src + (static_cast<size_t>(ic.y) * w + ic.x) * 4, w * 4, p.p, p.stride, p.w, p.h);
      break;
  }
  if (p.w != sw || p.h != sh) {
    b.resize(static_cast<size_t>(sw) * sh * 4);
    Packed s{b.data(), sw * 4, sw, sh};
    libyuv::ARGBScale(p.p, p.stride, p.w, p.h, s.p, s.stride, sw, sh, libyuv::kFilterBilinear);
    p = s;
  }
  p = rotate_argb(p, mode, c);
  libyuv::ARGBToRGB24(p.p, p.stride, dst, dst_stride, oc.w, oc.h);
  return 0;
}

int ipu_open(const Device &, void **) { return devmem_ready() ? 0 : -ENODEV; }

int ipu_ioctl(const Device &dev, void *, unsigned long request, void *arg) {
  switch (request) {
    case IPU_ALLOC: {
      if (!arg) return -EFAULT;
      uint32_t size;
      memcpy(&size, arg, sizeof size);
      if (size == 0 || size % page_size) return -EINVAL;
      uint32_t addr = devmem_take_injected_failure() ? 0 : devmem_alloc(size);
      devmem_count_alloc(addr != 0);
      if (!addr) return -ENOMEM;
      memcpy(arg, &addr, sizeof addr);
      return 0;
    }
    case IPU_MAP: {
      if (!arg) return -EFAULT;
      uint32_t addr;
      memcpy(&addr, arg, sizeof addr);
      // The allocation is its own device address, valid for the CPU through
      // dev_phys_to_cpu and for the devices as it is.
      if (!devmem_is_allocation(addr)) return -EINVAL;
      devmem_count_map();
      return 0;
    }
    case IPU_FREE: {
      if (!arg) return -EFAULT;
      uint32_t addr;
      memcpy(&addr, arg, sizeof addr);
      return devmem_free(addr) ? 0 : -EINVAL;
    }
    case IPU_DISPLAY_OFF:
      if (request_value(arg) != 0) return -EINVAL;
      return mxc_ipu_note_display_off(dev.unit) ? 0 : -EIO;
    case IPU_ROT_IC_TASK: {
      if (!arg) return -EFAULT;
      ipu_task t;
      memcpy(&t, arg, sizeof t);
      return run_task(t);
    }
    default:
      return -EINVAL;
  }
}

}  // namespace

extern const DriverApi ipu_api = {ipu_open, ipu_ioctl, nullptr};

}  // namespace devices
