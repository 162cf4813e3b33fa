// The pixel work of the simulated IPU's IPU_ROT_IC_TASK: the input crop converted to
// BGR3, scaled to the output crop and turned by the rotation mode, with libyuv, in
// bands of rows shared out to a few worker threads.
#include "ipu_pixels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include <libyuv.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace devices {

namespace {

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

  // fn(0) .. fn(n - 1), the caller taking part; returns when all are done. Each
  // thread takes the next index as soon as it is free, so a thread that the host
  // is slow to schedule leaves its share to the others instead of holding all back.
  void run(int n, const std::function<void(int)> &fn) {
    if (n <= 1 || threads_ == 0) {
      for (int i = 0; i < n; i++) fn(i);
      return;
    }
    Batch b(fn, n);
    const int helpers = std::min(static_cast<int>(threads_), n - 1);
    {
      std::lock_guard<std::mutex> g(m_);
      for (int i = 0; i < helpers; i++) queue_.push_back(&b);
    }
    if (helpers == static_cast<int>(threads_))
      work_.notify_all();
    else
      for (int i = 0; i < helpers; i++) work_.notify_one();
    b.work();
    std::unique_lock<std::mutex> l(m_);
    // Every index is taken: helpers that have not started yet are not needed.
    queue_.erase(std::remove(queue_.begin(), queue_.end(), &b), queue_.end());
    b.idle.wait(l, [&] { return b.running == 0; });
  }

 private:
  struct Batch {
    Batch(const std::function<void(int)> &f, int count) : fn(f), n(count) {}
    void work() {
      for (int i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) fn(i);
    }
    const std::function<void(int)> &fn;
    const int n;
    std::atomic<int> next{0};
    int running = 0;  // helpers inside work(), guarded by the pool's mutex
    std::condition_variable idle;
  };

  Workers() : pid_(getpid()) {
    unsigned cores = std::thread::hardware_concurrency();
    threads_ = std::min(cores > 1 ? cores - 1 : 0u, 7u);
    for (unsigned i = 0; i < threads_; i++) std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      work_.wait(l, [&] { return !queue_.empty(); });
      Batch *b = queue_.front();
      queue_.pop_front();
      b->running++;
      l.unlock();
      b->work();
      l.lock();
      if (--b->running == 0) b->idle.notify_all();
    }
  }
  pid_t pid_;
  unsigned threads_ = 0;
  std::mutex m_;
  std::condition_variable work_;
  std::deque<Batch *> queue_;
};

// Rows per piece of work: small enough to share a frame out evenly and to keep a
// piece's rows in cache from one step to the next, large enough for whole SIMD tiles.
constexpr int band_rows = 16;

bool is_rgb(uint32_t format) {
  switch (format) {
    case IPU_PIX_FMT_RGB565:
    case IPU_PIX_FMT_RGB24:
    case IPU_PIX_FMT_BGR24:
    case IPU_PIX_FMT_RGB32:
    case IPU_PIX_FMT_BGR32:
    case IPU_PIX_FMT_XRGB32:
    case IPU_PIX_FMT_XBGR32:
      return true;
    default:
      return false;
  }
}

// The conversion of a YUV input's matrix and range; a null matrix for a code the
// IPU lacks.
struct Csc {
  const libyuv::YuvConstants *matrix;
  bool expand;  // limited range, stretched to full before the full-range matrix
};

Csc csc_of(uint8_t csc) {
  switch (csc) {
    case IPU_CSC_BT601:
      return {&libyuv::kYuvI601Constants, false};
    case IPU_CSC_BT601_FULL:
      return {&libyuv::kYuvJPEGConstants, false};
    case IPU_CSC_BT709:
      return {&libyuv::kYuvF709Constants, true};
    case IPU_CSC_BT709_FULL:
      return {&libyuv::kYuvF709Constants, false};
    case IPU_CSC_BT2020:
      return {&libyuv::kYuvV2020Constants, true};
    case IPU_CSC_BT2020_FULL:
      return {&libyuv::kYuvV2020Constants, false};
    default:
      return {nullptr, false};
  }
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

// Rows [r0, r0 + n) of a picture, r0 even, so that they start on their own chroma row.
Planar rows_of(const Planar &p, int r0, int n) {
  return {p.y + static_cast<ptrdiff_t>(r0) * p.sy,
          p.u + static_cast<ptrdiff_t>(r0 / 2) * p.su,
          p.v + static_cast<ptrdiff_t>(r0 / 2) * p.sv,
          p.sy,
          p.su,
          p.sv,
          p.w,
          n};
}

// Converting a band of even start equals the same rows of one whole-picture call.
// libyuv's "RGB24" is bytes B, G, R: the panel's BGR3.
void to_bgr3(const Planar &p, uint8_t *dst, int dst_stride, const Csc &m) {
  if (!m.expand) {
    libyuv::I420ToRGB24Matrix(p.y, p.sy, p.u, p.su, p.v, p.sv, dst, dst_stride, m.matrix, p.w, p.h);
    return;
  }
  // Limited range stretched to full first: libyuv's limited BT.709 and BT.2020
  // constants lose up to 16 levels of blue to their 8-bit coefficients.
  static const auto tables = [] {
    std::array<std::array<uint8_t, 256>, 2> t{};
    for (int i = 0; i < 256; i++) {
      t[0][i] = uint8_t(std::clamp<long>(std::lround((i - 16) * 255.0 / 219), 0, 255));
      t[1][i] = uint8_t(std::clamp<long>(std::lround(128 + (i - 128) * 255.0 / 224), 0, 255));
    }
    return t;
  }();
  thread_local std::vector<uint8_t> buf;
  Planar e = scratch_i420(buf, p.w, p.h);
  const int cw = (p.w + 1) / 2, ch = (p.h + 1) / 2;
  auto map = [](const uint8_t *from, int from_stride, uint8_t *to, int to_stride, int w, int h,
                const std::array<uint8_t, 256> &t) {
    for (int r = 0; r < h; r++) {
      const uint8_t *a = from + static_cast<ptrdiff_t>(r) * from_stride;
      uint8_t *b = to + static_cast<ptrdiff_t>(r) * to_stride;
      for (int x = 0; x < w; x++) b[x] = t[a[x]];
    }
  };
  map(p.y, p.sy, e.y, e.sy, p.w, p.h, tables[0]);
  map(p.u, p.su, e.u, e.su, cw, ch, tables[1]);
  map(p.v, p.sv, e.v, e.sv, cw, ch, tables[1]);
  libyuv::I420ToRGB24Matrix(e.y, e.sy, e.u, e.su, e.v, e.sv, dst, dst_stride, m.matrix, p.w, p.h);
}

// fn(r0, n) for bands of rows (an even number) covering [0, h), on the pool.
void in_bands(int h, const std::function<void(int, int)> &fn, int rows = band_rows) {
  Workers::get().run((h + rows - 1) / rows, [&](int i) {
    int r0 = i * rows;
    fn(r0, std::min(rows, h - r0));
  });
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
      return {const_cast<uint8_t *>(luma),
              const_cast<uint8_t *>(u + cy * cw + cx),
              const_cast<uint8_t *>(v + cy * cw + cx),
              int(w),
              int(cw),
              int(cw),
              ow,
              oh};
    }
    default:
      break;
  }
  Planar d = scratch_i420(buf, ow, oh);
  // These conversions work on pairs of rows, so bands of even height give what one
  // call over the crop gives.
  switch (t.input.format) {
    case IPU_PIX_FMT_NV12: {
      const uint8_t *uv =
          src + static_cast<size_t>(w) * h + static_cast<size_t>(cy) * 2 * cw + 2 * cx;
      in_bands(oh, [&](int r0, int n) {
        Planar o = rows_of(d, r0, n);
        libyuv::NV12ToI420(luma + static_cast<size_t>(r0) * w, w,
                           uv + static_cast<size_t>(r0 / 2) * 2 * cw, 2 * cw, o.y, o.sy, o.u, o.su,
                           o.v, o.sv, ow, n);
      });
      break;
    }
    case IPU_PIX_FMT_YUYV:
    case IPU_PIX_FMT_UYVY: {
      const uint8_t *rows = src + static_cast<size_t>(c.y) * 4 * cw + 4 * cx;
      const bool yuyv = t.input.format == IPU_PIX_FMT_YUYV;
      in_bands(oh, [&](int r0, int n) {
        Planar o = rows_of(d, r0, n);
        const uint8_t *row = rows + static_cast<size_t>(r0) * 4 * cw;
        if (yuyv)
          libyuv::YUY2ToI420(row, 4 * cw, o.y, o.sy, o.u, o.su, o.v, o.sv, ow, n);
        else
          libyuv::UYVYToI420(row, 4 * cw, o.y, o.sy, o.u, o.su, o.v, o.sv, ow, n);
      });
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
      libyuv::I422ToI420(luma, w, u + off, cw, v + off, cw, d.y, d.sy, d.u, d.su, d.v, d.sv, ow,
                         oh);
      break;
    }
  }
  return d;
}

// The filter across a row that libyuv's bilinear paths use on this CPU
// (ScaleFilterCols_SSSE3: 7-bit weights, the same rounding), made from a table built
// once per plane: for every 8 output pixels, one or two 16-byte source windows and a
// shuffle that gathers each pixel's two neighbours, instead of two loads per pixel.
// libyuv's own one-row calls in its place cost about twice the CPU per task; the IPU
// test compares the banded result with libyuv's whole-picture one, so a libyuv whose
// filter has changed fails there.
class RowFilter {
 public:
  // Source width sw to dw pixels, the first at 16.16 position x, stepping dx; ok()
  // is false where the table does not apply (no SSSE3, narrow rows, steep ratios).
  RowFilter(int sw, int dw, int x, int dx) : dw_(dw), x_(x), dx_(dx) {
#if defined(__x86_64__) || defined(__i386__)
    if (!libyuv::TestCpuFlag(libyuv::kCpuHasSSSE3) || sw < 16) return;
    const int n = dw / 8;
    blocks_.resize(n);
    // Pixel j reads source pixels xi and xi + 1 (xi + 1 only with a weight, which is 0
    // when xi is the last pixel).
    auto xi = [&](int j) { return static_cast<int>((x + static_cast<int64_t>(j) * dx) >> 16); };
    auto fits = [&](int j0, int j1, int &base) {  // pixels [j0, j1) in one window
      base = std::min(xi(j0), sw - 16);
      return std::min(xi(j1 - 1) + 1, sw - 1) - base < 16;
    };
    single_ = true;
    for (int k = 0; k < n && single_; k++) {
      int base;
      single_ = fits(8 * k, 8 * k + 8, base);
    }
    for (int k = 0; k < n; k++) {
      Block &b = blocks_[k];
      memset(b.mask, 0x80, sizeof b.mask);  // 0x80: a zero byte from pshufb
      for (int h = 0; h < (single_ ? 1 : 2); h++) {
        int j0 = single_ ? 8 * k : 8 * k + 4 * h, j1 = single_ ? j0 + 8 : j0 + 4;
        if (!fits(j0, j1, b.base[h])) {
          blocks_.clear();
          return;
        }
        for (int j = j0; j < j1; j++) {
          int q = j - 8 * k, i = xi(j),
              f = static_cast<int>((x + static_cast<int64_t>(j) * dx) >> 9) & 127;
          b.mask[h][2 * q] = static_cast<uint8_t>(i - b.base[h]);
          b.mask[h][2 * q + 1] = static_cast<uint8_t>(std::min(i + 1, sw - 1) - b.base[h]);
          b.weight[2 * q] = static_cast<uint8_t>(128 - f);
          b.weight[2 * q + 1] = static_cast<uint8_t>(f);
        }
      }
    }
    ok_ = true;
#else
    (void)sw;
#endif
  }
  bool ok() const { return ok_; }
  void run(const uint8_t *src, uint8_t *dst) const;

 private:
  struct alignas(16) Block {
    uint8_t mask[2][16];
    uint8_t weight[16];
    int base[2];
  };
  std::vector<Block> blocks_;
  bool ok_ = false, single_ = false;
  int dw_, x_, dx_;
};

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("ssse3"))) void RowFilter::run(const uint8_t *src, uint8_t *dst) const {
  // As libyuv: weights unsigned, pixels made signed, then 128 * 128 + 64 added back.
  const __m128i sign = _mm_set1_epi8(static_cast<char>(0x80)), bias = _mm_set1_epi16(0x4040);
  const int n = static_cast<int>(blocks_.size());
  for (int k = 0; k < n; k++) {
    const Block &b = blocks_[k];
    __m128i p =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + b.base[0])),
                         _mm_load_si128(reinterpret_cast<const __m128i *>(b.mask[0])));
    if (!single_)
      p = _mm_or_si128(
          p, _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + b.base[1])),
                              _mm_load_si128(reinterpret_cast<const __m128i *>(b.mask[1]))));
    __m128i r = _mm_maddubs_epi16(_mm_load_si128(reinterpret_cast<const __m128i *>(b.weight)),
                                  _mm_sub_epi8(p, sign));
    r = _mm_srli_epi16(_mm_add_epi16(r, bias), 7);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + 8 * k), _mm_packus_epi16(r, r));
  }
  for (int j = 8 * n; j < dw_; j++) {
    int x = x_ + j * dx_, i = x >> 16, f = (x >> 9) & 127;
    int a = src[i], c = f ? src[i + 1] : 0;
    dst[j] = static_cast<uint8_t>(((128 - f) * a + f * c + 64) >> 7);
  }
}
#else
void RowFilter::run(const uint8_t *, uint8_t *) const {}
#endif

// libyuv's ScalePlane with kFilterBilinear, a band of output rows at a time. Where
// libyuv takes its general bilinear paths, each output row is rebuilt from the same
// row steps at the same fixed-point source position (scaling down: blend two source
// rows, then filter across; scaling up: filter two source rows across, then blend),
// so a band equals the same rows of one whole-plane call. Sizes that libyuv reduces
// to a simpler filter or sends to a special-ratio path are scaled whole.
class PlaneScaler {
 public:
  PlaneScaler(const uint8_t *src, int ss, int sw, int sh, int dw, int dh)
      : src_(src),
        ss_(ss),
        sw_(sw),
        sh_(sh),
        dw_(dw),
        dh_(dh),
        path_(path_for(sw, sh, dw, dh)),
        across_(path_ == whole ? 0 : sw, dw, start_x(sw, dw), step_x(sw, dw)) {
    if (path_ == down) {
      dy_ = (static_cast<int64_t>(sh) << 16) / dh;  // libyuv's FixedDiv
      y0_ = (dy_ >> 1) - 32768;                     // centred on the source rows
    } else if (path_ == up) {
      dy_ = ((static_cast<int64_t>(sh) << 16) - 0x00010001) / (dh - 1);  // FixedDiv1
      y0_ = 0;
    }
  }
  bool banded() const { return path_ != whole; }
  void whole_plane(uint8_t *to, int ts) const {
    libyuv::ScalePlane(src_, ss_, sw_, sh_, to, ts, dw_, dh_, libyuv::kFilterBilinear);
  }
  // Output rows [j0, j1), the first at to.
  void rows(int j0, int j1, uint8_t *to, int ts) const {
    if (path_ == down)
      rows_down(j0, j1, to, ts);
    else
      rows_up(j0, j1, to, ts);
  }

 private:
  enum Path { whole, down, up };

  static Path path_for(int sw, int sh, int dw, int dh) {
    // ScalePlane's own reductions and copies.
    if (sw < 2 || sh < 2 || dw == sw || dh == sh || dh * 3 == sh) return whole;
    // The horizontal step runs as one-row ScalePlane calls, which reduce or specialise
    // at these widths where the whole-plane call does not.
    if (dw * 3 == sw || (dw + 1) / 2 == sw) return whole;
    if (dw <= sw && dh <= sh &&
        ((4 * dw == 3 * sw && 4 * dh == 3 * sh) || (2 * dw == sw && 2 * dh == sh) ||
         (8 * dw == 3 * sw && 8 * dh == 3 * sh)))
      return whole;
    return dh > sh ? up : down;
  }
  // libyuv's horizontal position and step (ScaleSlope): centred when scaling down,
  // first and last pixels on the source's when scaling up.
  static int step_x(int sw, int dw) {
    if (dw <= sw) return static_cast<int>((static_cast<int64_t>(sw) << 16) / dw);
    return dw > 1 ? static_cast<int>(((static_cast<int64_t>(sw) << 16) - 0x00010001) / (dw - 1))
                  : 0;
  }
  static int start_x(int sw, int dw) { return dw <= sw ? (step_x(sw, dw) >> 1) - 32768 : 0; }
  // One source row filtered across to the output width.
  void across(const uint8_t *row, uint8_t *to) const {
    if (across_.ok())
      across_.run(row, to);
    else
      libyuv::ScalePlane(row, ss_, sw_, 1, to, dw_, dw_, 1, libyuv::kFilterBilinear);
  }
  void rows_down(int j0, int j1, uint8_t *to, int ts) const {
    thread_local std::vector<uint8_t> blend;
    blend.resize(sw_);
    const int64_t max_y = static_cast<int64_t>(sh_ - 1) << 16;
    for (int j = j0; j < j1; j++, to += ts) {
      int64_t y = std::min(y0_ + j * dy_, max_y);
      int yi = static_cast<int>(y >> 16), yf = static_cast<int>(y >> 8) & 255;
      const uint8_t *r = src_ + static_cast<ptrdiff_t>(yi) * ss_;
      if (yf) {
        libyuv::InterpolatePlane(r, ss_, r + ss_, ss_, blend.data(), sw_, sw_, 1, yf);
        r = blend.data();
      }
      across(r, to);
    }
  }
  void rows_up(int j0, int j1, uint8_t *to, int ts) const {
    thread_local std::vector<uint8_t> buf;
    buf.resize(2 * static_cast<size_t>(dw_));
    uint8_t *slot[2] = {buf.data(), buf.data() + dw_};
    int held[2] = {-1, -1};  // source rows in the slots
    for (int j = j0; j < j1; j++, to += ts) {
      int64_t y = j * dy_;
      int yi = static_cast<int>(y >> 16);
      // Past the last source row libyuv blends that row with itself.
      int a = std::min(yi, sh_ - 1), b = std::min(yi + 1, sh_ - 1);
      if (held[0] != a) {
        if (held[1] == a) {
          std::swap(slot[0], slot[1]);
          std::swap(held[0], held[1]);
        } else {
          across(src_ + static_cast<ptrdiff_t>(a) * ss_, slot[0]);
          held[0] = a;
        }
      }
      if (a == b) {
        memcpy(to, slot[0], dw_);
        continue;
      }
      if (held[1] != b) {
        across(src_ + static_cast<ptrdiff_t>(b) * ss_, slot[1]);
        held[1] = b;
      }
      int yf = static_cast<int>(y >> 8) & 255;
      if (yf)
        libyuv::InterpolatePlane(slot[0], dw_, slot[1], dw_, to, ts, dw_, 1, yf);
      else
        memcpy(to, slot[0], dw_);
    }
  }

  const uint8_t *src_;
  int ss_, sw_, sh_, dw_, dh_;
  Path path_;
  RowFilter across_;
  int64_t dy_ = 0, y0_ = 0;
};

// The three planes of an I420 picture scaled to w x h.
struct PictureScaler {
  PictureScaler(const Planar &s, int w, int h)
      : w(w),
        h(h),
        y(s.y, s.sy, s.w, s.h, w, h),
        u(s.u, s.su, (s.w + 1) / 2, (s.h + 1) / 2, (w + 1) / 2, (h + 1) / 2),
        v(s.v, s.sv, (s.w + 1) / 2, (s.h + 1) / 2, (w + 1) / 2, (h + 1) / 2) {}
  bool banded() const { return y.banded() && u.banded() && v.banded(); }
  // Rows [r0, r0 + to.h) into to, r0 even.
  void rows(int r0, const Planar &to) const {
    y.rows(r0, r0 + to.h, to.y, to.sy);
    int c0 = r0 / 2, c1 = c0 + (to.h + 1) / 2;
    u.rows(c0, c1, to.u, to.su);
    v.rows(c0, c1, to.v, to.sv);
  }
  // The whole picture into to, bands of the banded planes and the other planes whole
  // spread over the pool together.
  void all(const Planar &to) const {
    struct Piece {
      const PlaneScaler *plane;
      uint8_t *to;
      int ts, j0, j1;  // j1 < 0: the whole plane
    };
    std::vector<Piece> pieces;
    const PlaneScaler *planes[] = {&y, &u, &v};
    uint8_t *dst[] = {to.y, to.u, to.v};
    const int strides[] = {to.sy, to.su, to.sv}, heights[] = {h, (h + 1) / 2, (h + 1) / 2};
    for (int k = 0; k < 3; k++)  // whole planes first: they take the longest
      if (!planes[k]->banded()) pieces.push_back({planes[k], dst[k], strides[k], 0, -1});
    for (int k = 0; k < 3; k++)
      if (planes[k]->banded())
        for (int j = 0; j < heights[k]; j += band_rows)
          pieces.push_back({planes[k], dst[k] + static_cast<ptrdiff_t>(j) * strides[k], strides[k],
                            j, std::min(heights[k], j + band_rows)});
    Workers::get().run(static_cast<int>(pieces.size()), [&](int i) {
      const Piece &p = pieces[i];
      if (p.j1 < 0)
        p.plane->whole_plane(p.to, p.ts);
      else
        p.plane->rows(p.j0, p.j1, p.to, p.ts);
    });
  }
  int w, h;
  PlaneScaler y, u, v;
};

// Rows [k0, k1) of one plane (w x h) after a quarter or half turn or a mirror, which
// is exactly where one whole-plane call puts them.
void turned_rows(const uint8_t *src, int ss, int w, int h, int mode, int k0, int k1, uint8_t *to,
                 int ts) {
  const int n = k1 - k0;
  switch (mode) {
    case IPU_ROTATE_90_RIGHT:  // output rows are source columns, read upwards
      libyuv::RotatePlane(src + k0, ss, to, ts, n, h, libyuv::kRotate90);
      break;
    case IPU_ROTATE_90_LEFT:  // output rows are source columns from the right, read downwards
      libyuv::RotatePlane(src + (w - k1), ss, to, ts, n, h, libyuv::kRotate270);
      break;
    case IPU_ROTATE_180:
      libyuv::RotatePlane(src + static_cast<ptrdiff_t>(h - k1) * ss, ss, to, ts, w, n,
                          libyuv::kRotate180);
      break;
    default:  // mirror
      libyuv::MirrorPlane(src + static_cast<ptrdiff_t>(k0) * ss, ss, to, ts, w, n);
      break;
  }
}

// Applies the rotation mode to an I420 picture and converts it to BGR3 in bands of
// output rows: the flips on the source (a vertical flip is a read from the last row
// upwards), then the turn of each band into a small buffer while it is converted.
void rotate_to_bgr3(const Planar &s, int mode, uint8_t *dst, int dst_stride, const Csc &m) {
  Planar src = s;
  int turn = IPU_ROTATE_NONE;
  bool vflip = false;
  switch (mode) {
    case IPU_ROTATE_VERT_FLIP:
      vflip = true;
      break;
    case IPU_ROTATE_HORIZ_FLIP:
      turn = IPU_ROTATE_HORIZ_FLIP;
      break;
    case IPU_ROTATE_180:
      turn = IPU_ROTATE_180;
      break;
    case IPU_ROTATE_90_RIGHT:
      turn = IPU_ROTATE_90_RIGHT;
      break;
    case IPU_ROTATE_90_RIGHT_VFLIP:
      vflip = true;
      turn = IPU_ROTATE_90_RIGHT;
      break;
    case IPU_ROTATE_90_RIGHT_HFLIP:
      vflip = true;
      turn = IPU_ROTATE_90_LEFT;
      break;  // hflip = vflip + half turn
    case IPU_ROTATE_90_LEFT:
      turn = IPU_ROTATE_90_LEFT;
      break;
  }
  const int cw = (src.w + 1) / 2, ch = (src.h + 1) / 2;
  if (vflip) {
    src.y += (src.h - 1) * src.sy, src.sy = -src.sy;
    src.u += (ch - 1) * src.su, src.su = -src.su;
    src.v += (ch - 1) * src.sv, src.sv = -src.sv;
  }
  const bool quarter = turn == IPU_ROTATE_90_RIGHT || turn == IPU_ROTATE_90_LEFT;
  const int ow = quarter ? src.h : src.w, oh = quarter ? src.w : src.h;
  in_bands(
      oh,
      [&](int r0, int n) {
        uint8_t *to = dst + static_cast<ptrdiff_t>(r0) * dst_stride;
        if (turn == IPU_ROTATE_NONE) {
          to_bgr3(rows_of(src, r0, n), to, dst_stride, m);
          return;
        }
        thread_local std::vector<uint8_t> buf;
        Planar b = scratch_i420(buf, ow, n);
        const int c0 = r0 / 2, c1 = c0 + (n + 1) / 2;
        turned_rows(src.y, src.sy, src.w, src.h, turn, r0, r0 + n, b.y, b.sy);
        turned_rows(src.u, src.su, cw, ch, turn, c0, c1, b.u, b.su);
        turned_rows(src.v, src.sv, cw, ch, turn, c0, c1, b.v, b.sv);
        to_bgr3(b, to, dst_stride, m);
      },
      quarter ? 2 * band_rows : band_rows);  // a quarter turn reads whole 16-byte tiles of chroma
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
    case IPU_ROTATE_VERT_FLIP:
      vflip = true;
      break;
    case IPU_ROTATE_HORIZ_FLIP:
      mirror = true;
      break;
    case IPU_ROTATE_180:
      turn = libyuv::kRotate180;
      break;
    case IPU_ROTATE_90_RIGHT:
      turn = libyuv::kRotate90;
      break;
    case IPU_ROTATE_90_RIGHT_VFLIP:
      vflip = true;
      turn = libyuv::kRotate90;
      break;
    case IPU_ROTATE_90_RIGHT_HFLIP:
      vflip = true;
      turn = libyuv::kRotate270;
      break;
    case IPU_ROTATE_90_LEFT:
      turn = libyuv::kRotate270;
      break;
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

}  // namespace

bool ipu_csc_known(uint8_t csc) { return csc_of(csc).matrix != nullptr; }

void ipu_task_pixels(const ipu_task &t, const uint8_t *src, uint8_t *out) {
  const Csc m = csc_of(t.output.csc);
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
      const PictureScaler scale(p, sw, sh);
      if (mode == IPU_ROTATE_NONE && scale.banded()) {
        // Each band scaled into a buffer of its own and converted while in cache.
        in_bands(sh, [&](int r0, int n) {
          thread_local std::vector<uint8_t> buf;
          Planar band = scratch_i420(buf, sw, n);
          scale.rows(r0, band);
          to_bgr3(band, dst + static_cast<ptrdiff_t>(r0) * dst_stride, dst_stride, m);
        });
        return;
      }
      Planar s = scratch_i420(b, sw, sh);
      scale.all(s);
      p = s;
    }
    rotate_to_bgr3(p, mode, dst, dst_stride, m);
    return;
  }

  const uint32_t w = t.input.width;
  const ipu_crop &ic = t.input.crop;
  a.resize(static_cast<size_t>(ic.w) * ic.h * 4);
  Packed p{a.data(), int(ic.w) * 4, int(ic.w), int(ic.h)};
  switch (t.input.format) {
    case IPU_PIX_FMT_RGB565:
      libyuv::RGB565ToARGB(src + (static_cast<size_t>(ic.y) * w + ic.x) * 2, w * 2, p.p, p.stride,
                           p.w, p.h);
      break;
    case IPU_PIX_FMT_RGB24:
      libyuv::RAWToARGB(src + (static_cast<size_t>(ic.y) * w + ic.x) * 3, w * 3, p.p, p.stride, p.w,
                        p.h);
      break;
    case IPU_PIX_FMT_BGR24:
      libyuv::RGB24ToARGB(src + (static_cast<size_t>(ic.y) * w + ic.x) * 3, w * 3, p.p, p.stride,
                          p.w, p.h);
      break;
    // libyuv names 32-bit pixels by their little-endian word: its ARGB is bytes B, G, R, A.
    case IPU_PIX_FMT_RGB32:
      libyuv::ABGRToARGB(src + (static_cast<size_t>(ic.y) * w + ic.x) * 4, w * 4, p.p, p.stride,
                         p.w, p.h);
      break;
    case IPU_PIX_FMT_BGR32:
      libyuv::ARGBCopy(src + (static_cast<size_t>(ic.y) * w + ic.x) * 4, w * 4, p.p, p.stride, p.w,
                       p.h);
      break;
    case IPU_PIX_FMT_XRGB32:
      libyuv::BGRAToARGB(src + (static_cast<size_t>(ic.y) * w + ic.x) * 4, w * 4, p.p, p.stride,
                         p.w, p.h);
      break;
    case IPU_PIX_FMT_XBGR32:
      libyuv::RGBAToARGB(src + (static_cast<size_t>(ic.y) * w + ic.x) * 4, w * 4, p.p, p.stride,
                         p.w, p.h);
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
}

uint64_t ipu_frame_bytes(uint32_t format, uint32_t w, uint32_t h) {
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
    case IPU_PIX_FMT_BGR24:
      return 3 * luma;
    case IPU_PIX_FMT_RGB32:
    case IPU_PIX_FMT_BGR32:
    case IPU_PIX_FMT_XRGB32:
    case IPU_PIX_FMT_XBGR32:
      return 4 * luma;
    default:
      return 0;
  }
}

}  // namespace devices
