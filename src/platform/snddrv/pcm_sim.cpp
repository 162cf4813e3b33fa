/*
 * Simulated PCM playback device behind the sound driver's service calls. It keeps
 * the device's capability space, grants configurations inside it, and consumes
 * queued frames in real time from the moment the start threshold is reached, so a
 * clock derived from its delay runs at wall-clock speed. What it plays can go to a
 * WAV file; nothing reaches a real sound card.
 */
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pcm_sim_driver.h"
#include "rundir.h"
#include "snd_sim.h"
#include "svc.h"
#include "wav_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Highest function No.; the fault, call-count and dispatch tables have one entry more, so that a
// No. indexes them directly.
constexpr int kMaxNo = 28;
constexpr UW kHwMagic = 0x48574d50;  // "PMWH"
constexpr UW kSwMagic = 0x53574d50;
// A device that starves plays silence until it is fed again: the recording keeps
// up to this much of it.
constexpr int64_t kMaxStarvingNs = 10000000000;
// A device stopped or closed and started again within this time (one player
// handing over to the next) left that much silence in what was heard; after a
// longer stop the player was stopped, and the recording goes on where it was.
constexpr int64_t kMaxHandoverNs = 250000000;

// Bits of HwRecord::set.
enum : UW {
  // A bit is set when the caller has made that choice. pcm_set_hw_params fills in missing times
  // without setting their bits, so a record used again has its defaults worked out afresh.
  // INSTALLED marks buffer_size and period_size as valid.
  SET_FORMAT = 1,
  SET_CHANNELS = 2,
  SET_RATE = 4,
  SET_BUFFER_TIME = 8,
  SET_PERIOD_TIME = 16,
  INSTALLED = 256
};

// The caller's 108-byte hardware record: the space it started from, then the choices.
struct HwRecord {
  // Written by pcm_get_hw_params and checked by hw_record, so a record has to be fetched before
  // anything can be set in it.
  UW magic;
  UW formats;
  W rate_min, rate_max, channels_min, channels_max;
  W buffer_time_min, buffer_time_max, period_time_min, period_time_max;
  W format, channels, rate, buffer_time, period_time;
  UW set;
  UW buffer_size, period_size;
  UW reserved[9];
};
static_assert(sizeof(HwRecord) == 108, "hardware record is 108 bytes");

// The caller's copy of the software settings. The two pcm_sw_set calls change only this copy;
// pcm_set_sw_params carries it to the device.
struct SwRecord {
  UW magic;
  UW start_threshold;
  UW avail_min;
};
static_assert(sizeof(SwRecord) == 12, "software record is 12 bytes");

// A planned failure of one function No.: the first `skip` calls go through, the next `times` calls
// return `code`, and a negative `times` never runs out. With skip 2 and times 1 only the third
// call fails.
struct Fault {
  ER code = 0;
  int skip = 0;
  int times = 0;
};

// The one device. appl and hw are running totals with hw <= appl <= hw + buffer_size, so frame n
// lies at byte (n % buffer_size) * bpf of the ring.
struct Device {
  int state = SND_SIM_CLOSED;
  int lock_fd = -1;
  UW handle = 0;
  W format = 0, channels = 0, rate = 0, buffer_time = 0, period_time = 0;
  UW times_set = 0;
  UW buffer_size = 0, period_size = 0;
  UW start_threshold = 1, avail_min = 1;
  int bpf = 0;
  std::vector<uint8_t> ring;
  uint64_t appl = 0, hw = 0;  // frames queued and played since prepare
  Clock::time_point t0;       // start of the current run
  // Value of hw at t0; played frames are worked out from these two, not added up step by step, so
  // rounding does not accumulate.
  uint64_t hw_t0 = 0;
  bool recording = false;
};

// State shared by all callers, guarded by m. The calls that close, stop, prepare or reconfigure
// the device signal cv, so that a thread in pcm_wait looks at the device again.
struct Sim {
  std::mutex m;
  std::condition_variable cv;
  snd_sim_space space;
  Fault faults[kMaxNo + 1];
  unsigned calls[kMaxNo + 1] = {};
  UW limit_frames = 0;
  int limit_times = 0;
  bool capture = false;
  std::vector<uint8_t> written;
  Device dev;
  UW generation = 0;
  W last_wait_timeout = -1;
  unsigned prepares = 0, underruns = 0;
  uint64_t frames_written = 0, frames_played = 0, frames_silent = 0;
  // When the speaker last played a frame: from then until the device plays again
  // it plays silence. `starving`: it ran dry, and was neither stopped nor closed.
  bool played_any = false;
  bool starving = false;
  Clock::time_point sound_end;
};

// "8000:48000" gives 8000 and 48000; a single "44100" gives both ends the same value. Base 0 lets
// hexadecimal through as well.
void parse_range(const char *v, W *lo, W *hi) {
  char *end;
  *lo = (W)strtol(v, &end, 0);
  *hi = *end == ':' ? (W)strtol(end + 1, nullptr, 0) : *lo;
}

// Narrows or widens the default space from comma-separated items such as
// "rate=44100:48000,channels=2". Keys not named keep their defaults, and an item without '=' is
// passed over silently. A range given backwards is stored as it is; set_near then refuses it.
void load_space_setting(snd_sim_space *s) {
  const char *env = getenv("MEDIAPLAYER_SND_SPACE");
  if (!env) return;
  std::string all(env);
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t comma = all.find(',', pos);
    std::string item =
        all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t eq = item.find('=');
    if (eq != std::string::npos) {
      std::string key = item.substr(0, eq);
      const char *v = item.c_str() + eq + 1;
      if (key == "formats")
        s->formats = (UW)strtoul(v, nullptr, 0);
      else if (key == "rate")
        parse_range(v, &s->rate_min, &s->rate_max);
      else if (key == "channels")
        parse_range(v, &s->channels_min, &s->channels_max);
      else if (key == "buffer-time")
        parse_range(v, &s->buffer_time_min, &s->buffer_time_max);
      else if (key == "period-time")
        parse_range(v, &s->period_time_min, &s->period_time_max);
      else
        fprintf(stderr, "snddrv: unknown MEDIAPLAYER_SND_SPACE item '%s'\n", item.c_str());
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
}

// Never destroyed: a streaming thread may still call in while the process exits.
Sim &sim() {
  // The initialiser of a local static runs once, even when several threads make the first call
  // together.
  static Sim *s = [] {
    Sim *n = new Sim;
    snd_sim_default_space(&n->space);
    load_space_setting(&n->space);
    return n;
  }();
  return *s;
}

// Size in memory, not significant bits: SND_FMT_S24_LE has 24 bits in a 4-byte word,
// SND_FMT_S24_3LE is packed into 3 bytes. A stereo SND_FMT_S24_LE frame therefore takes 8 bytes.
int bytes_per_sample(W code) {
  switch (code) {
    case SND_FMT_S8:
    case SND_FMT_U8:
      return 1;
    case SND_FMT_S16_LE:
    case SND_FMT_S16_BE:
    case SND_FMT_U16_LE:
    case SND_FMT_U16_BE:
      return 2;
    case SND_FMT_S24_3LE:
    case SND_FMT_S24_3BE:
    case SND_FMT_U24_3LE:
    case SND_FMT_U24_3BE:
      return 3;
    case SND_FMT_S24_LE:
    case SND_FMT_S24_BE:
    case SND_FMT_U24_LE:
    case SND_FMT_U24_BE:
    case SND_FMT_S32_LE:
    case SND_FMT_S32_BE:
    case SND_FMT_U32_LE:
    case SND_FMT_U32_BE:
      return 4;
    default:
      return 0;
  }
}

W clamp_to(W v, W lo, W hi) { return v < lo ? lo : v > hi ? hi : v; }

// ---- real-time consumption ------------------------------------------------

Clock::time_point time_of(const Device &d, uint64_t hw);

// Moves the play position on by n frames, which must not exceed appl - hw. The recording gets them
// from the ring in up to two pieces or more at the wrap: with a buffer of 9600 and hw at 9000,
// 1000 frames are 600 from position 9000 and 400 from 0.
void play(Sim &s, uint64_t n) {
  Device &d = s.dev;
  if (d.recording && d.buffer_size) {
    uint64_t done = 0;
    while (done < n) {
      uint64_t pos = (d.hw + done) % d.buffer_size;
      uint64_t chunk = std::min<uint64_t>(n - done, d.buffer_size - pos);
      snddrv::wav_capture_append(d.ring.data() + pos * d.bpf, chunk);
      done += chunk;
    }
  }
  d.hw += n;
  s.frames_played += n;
  if (n) {
    s.played_any = true;
    // Taken from the frame count, not from the present time: an underrun may be noticed long after
    // the last frame was played.
    s.sound_end = time_of(d, d.hw);
  }
}

// Brings the device up to `now`. No thread plays in the background, so a call that looks at or
// changes the play position runs this first. After 10 ms at 48000 Hz the target is 480 frames; if
// only 400 were queued, those are played and the device is in underrun.
void update(Sim &s, Clock::time_point now) {
  Device &d = s.dev;
  if (d.state != SND_SIM_RUNNING) return;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - d.t0).count();
  // The product is taken in 128 bits, since at 48000 Hz a signed 64-bit one would overflow after
  // some 53 hours of running.
  uint64_t target = d.hw_t0 + (uint64_t)((__int128)ns * d.rate / 1000000000);
  if (target >= d.appl) {
    play(s, d.appl - d.hw);
    d.state = SND_SIM_XRUN;  // ran dry: stopped until prepare
    s.starving = true;
    s.underruns++;
  } else if (target > d.hw) {
    play(s, target - d.hw);
  }
}

// When the device will have played up to frame `hw` of the current run.
Clock::time_point time_of(const Device &d, uint64_t hw) {
  uint64_t frames = hw > d.hw_t0 ? hw - d.hw_t0 : 0;
  // Rounded up, where update rounds down, so that a thread woken at this time finds the frame
  // played. Frame 1 at 48000 Hz is due at 20834 ns; at 20833 ns update would still count 0.
  auto ns = (int64_t)(((__int128)frames * 1000000000 + d.rate - 1) / d.rate);
  return d.t0 + std::chrono::nanoseconds(ns);
}

// Runs after a write has queued its frames. The separate test for appl > hw keeps a threshold of 0
// from starting an empty device.
void start_if_due(Sim &s) {
  Device &d = s.dev;
  if (d.state == SND_SIM_PREPARED && d.appl - d.hw >= d.start_threshold && d.appl > d.hw) {
    d.state = SND_SIM_RUNNING;
    d.t0 = Clock::now();
    d.hw_t0 = d.hw;
    // A real device is silent while it starves; the recording says so too.
    const int64_t ns =
        s.played_any
            ? std::chrono::duration_cast<std::chrono::nanoseconds>(d.t0 - s.sound_end).count()
            : 0;
    // After an underrun a pause of whatever length counts as silence; after a stop or close only
    // one of up to kMaxHandoverNs does. Before the first frame was ever played ns is 0, so there
    // is no gap.
    const bool gap = s.starving ? ns > 0 : ns > 0 && ns <= kMaxHandoverNs;
    s.starving = false;
    if (gap) {
      // 100 ms at 48000 Hz become 4800 silent frames. They are counted in frames_silent even when
      // nothing is being recorded.
      const auto silent = (size_t)((__int128)std::min(ns, kMaxStarvingNs) * d.rate / 1000000000);
      s.frames_silent += silent;
      if (d.recording) snddrv::wav_capture_silence(silent);
    }
  }
}

void discard(Device &d) { d.appl = d.hw = 0; }

// ---- calls ------------------------------------------------------------------

bool valid(Sim &s, UW handle) {
  // A handle from an earlier open fails here, because each open makes a new one.
  return handle != 0 && s.dev.state != SND_SIM_CLOSED && handle == s.dev.handle;
}
// Relies on the order of the state values: SND_SIM_SETUP and the states of a configured device
// must stay above closed and open.
bool set_up(Sim &s) { return s.dev.state >= SND_SIM_SETUP; }

HwRecord *hw_record(void *p) {
  auto *r = static_cast<HwRecord *>(p);
  return r && r->magic == kHwMagic ? r : nullptr;
}
SwRecord *sw_record(void *p) {
  auto *r = static_cast<SwRecord *>(p);
  return r && r->magic == kSwMagic ? r : nullptr;
}

using Lock = std::unique_lock<std::mutex>;

// Answers E_OBJ both when this process has the device open and when another one holds the lock
// file. The arguments come off the packet in order, and the two after the name are not read.
ER pcm_open(Sim &s, Lock &, svc_args &a) {
  auto *handle = static_cast<UW *>(svc_arg_p(&a));
  auto *name = static_cast<const char *>(svc_arg_p(&a));
  if (!handle || !name) return E_PAR;
  if (strcmp(name, "default") != 0) return E_NOEXS;
  if (s.dev.state != SND_SIM_CLOSED) return E_OBJ;
  std::string path = platform::run_path("snd-default.lock");
  if (path.empty()) return E_IO;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return E_IO;
  // The lock is the device's ownership; it goes with the owner, also when it dies.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return E_OBJ;
  }
  Device fresh;
  s.dev = std::move(fresh);
  s.dev.lock_fd = fd;
  s.dev.state = SND_SIM_OPEN;
  // 24 bits of generation above a low byte of 1: the first handle is 0x101, the next 0x201. The
  // low byte keeps a handle from being 0 after the count wraps.
  s.generation = (s.generation + 1) & 0xffffff;
  s.dev.handle = (s.generation << 8) | 1;
  *handle = s.dev.handle;
  return E_OK;
}

ER pcm_close(Sim &s, Lock &, svc_args &a) {
  UW h = svc_arg_w(&a);
  if (!valid(s, h)) return E_PAR;
  // Accounts for what has played so far while the ring and the rate still exist; the frames left
  // in the queue are dropped.
  update(s, Clock::now());
  s.starving = false;  // let go, not starving
  close(s.dev.lock_fd);
  s.dev = Device();
  s.cv.notify_all();
  return E_OK;
}

// Hands out a fresh record with no choice made. The set calls check against the ranges in the
// record, so a later snd_sim_set_space affects only records fetched after it.
ER pcm_get_hw_params(Sim &s, Lock &, svc_args &a) {
  UW h = svc_arg_w(&a);
  void *p = svc_arg_p(&a);
  if (!valid(s, h) || !p) return E_PAR;
  HwRecord r{};
  r.magic = kHwMagic;
  r.formats = s.space.formats;
  r.rate_min = s.space.rate_min;
  r.rate_max = s.space.rate_max;
  r.channels_min = s.space.channels_min;
  r.channels_max = s.space.channels_max;
  r.buffer_time_min = s.space.buffer_time_min;
  r.buffer_time_max = s.space.buffer_time_max;
  r.period_time_min = s.space.period_time_min;
  r.period_time_max = s.space.period_time_max;
  memcpy(p, &r, sizeof r);
  return E_OK;
}

// Once a rate has been chosen the space has shrunk to it, and minimum and maximum both report that
// rate.
ER get_rate(svc_args &a, bool max) {
  HwRecord *r = hw_record(svc_arg_p(&a));
  auto *rate = static_cast<UW *>(svc_arg_p(&a));
  auto *dir = static_cast<W *>(svc_arg_p(&a));
  if (!r || !rate) return E_PAR;
  *rate = (UW)((r->set & SET_RATE) ? r->rate : max ? r->rate_max : r->rate_min);
  if (dir) *dir = 0;
  return E_OK;
}
ER pcm_get_rate_min(Sim &, Lock &, svc_args &a) { return get_rate(a, false); }
ER pcm_get_rate_max(Sim &, Lock &, svc_args &a) { return get_rate(a, true); }

ER pcm_get_format_mask(Sim &, Lock &, svc_args &a) {
  HwRecord *r = hw_record(svc_arg_p(&a));
  auto *mask = static_cast<UW *>(svc_arg_p(&a));
  if (!r || !mask) return E_PAR;
  *mask = (r->set & SET_FORMAT) ? (UW)r->format : r->formats;
  return E_OK;
}

ER get_channels(svc_args &a, bool max) {
  HwRecord *r = hw_record(svc_arg_p(&a));
  auto *count = static_cast<UW *>(svc_arg_p(&a));
  if (!r || !count) return E_PAR;
  *count = (UW)((r->set & SET_CHANNELS) ? r->channels : max ? r->channels_max : r->channels_min);
  return E_OK;
}
ER pcm_get_channels_min(Sim &, Lock &, svc_args &a) { return get_channels(a, false); }
ER pcm_get_channels_max(Sim &, Lock &, svc_args &a) { return get_channels(a, true); }

// The sizes are known only after pcm_set_hw_params has installed the record; until then the answer
// is E_PAR.
ER pcm_get_buffer_size(Sim &, Lock &, svc_args &a) {
  HwRecord *r = hw_record(svc_arg_p(&a));
  auto *frames = static_cast<UW *>(svc_arg_p(&a));
  if (!r || !frames || !(r->set & INSTALLED)) return E_PAR;
  *frames = r->buffer_size;
  return E_OK;
}

ER pcm_get_period_size(Sim &, Lock &, svc_args &a) {
  HwRecord *r = hw_record(svc_arg_p(&a));
  auto *frames = static_cast<UW *>(svc_arg_p(&a));
  auto *dir = static_cast<W *>(svc_arg_p(&a));
  if (!r || !frames || !(r->set & INSTALLED)) return E_PAR;
  *frames = r->period_size;
  if (dir) *dir = 0;
  return E_OK;
}

// Completes the caller's record, then rebuilds the device from it. Format, channels and rate must
// have been chosen. Queued frames are discarded, and the software settings return to their
// defaults, so pcm_set_sw_params has to come after this call.
ER pcm_set_hw_params(Sim &s, Lock &, svc_args &a) {
  UW h = svc_arg_w(&a);
  HwRecord *r = hw_record(svc_arg_p(&a));
  if (!valid(s, h) || !r) return E_PAR;
  const UW needed = SET_FORMAT | SET_CHANNELS | SET_RATE;
  if ((r->set & needed) != needed || r->rate <= 0) return E_PAR;
  // Times not asked for: a buffer of four periods, 200 ms when neither was asked.
  W bt = r->buffer_time, pt = r->period_time;
  if (!(r->set & SET_BUFFER_TIME))
    bt = clamp_to((r->set & SET_PERIOD_TIME) ? pt * 4 : 200000, r->buffer_time_min,
                  r->buffer_time_max);
  // With neither time asked for and wide enough ranges, the buffer is 200000 us and the period
  // 50000 us. With only a period of 20000 us, the buffer is 80000 us.
  if (!(r->set & SET_PERIOD_TIME)) pt = clamp_to(bt / 4, r->period_time_min, r->period_time_max);
  if (pt > bt) pt = bt;
  if (bt < 0 || pt < 0) return E_PAR;
  r->buffer_time = bt;
  r->period_time = pt;
  // 48000 Hz for 200000 us is 9600 frames. The product, 9600000000, does not fit in 32 bits, hence
  // the cast.
  r->buffer_size = (UW)((uint64_t)r->rate * bt / 1000000);
  r->period_size = (UW)((uint64_t)r->rate * pt / 1000000);
  r->set |= INSTALLED;

  Device &d = s.dev;
  // Must come before the rate and the ring are replaced: frames already due have to be counted at
  // the old rate and recorded from the old buffer.
  update(s, Clock::now());
  d.format = r->format;
  d.channels = r->channels;
  d.rate = r->rate;
  d.buffer_time = bt;
  d.period_time = pt;
  // Reports only the times the caller asked for, not those filled in above.
  d.times_set = ((r->set & SET_BUFFER_TIME) ? SND_SIM_BUFFER_TIME_SET : 0) |
                ((r->set & SET_PERIOD_TIME) ? SND_SIM_PERIOD_TIME_SET : 0);
  d.buffer_size = r->buffer_size;
  d.period_size = r->period_size;
  d.bpf = bytes_per_sample(d.format) * d.channels;
  d.ring.assign((size_t)d.buffer_size * d.bpf, 0);
  d.start_threshold = 1;
  d.avail_min = d.period_size ? d.period_size : 1;
  d.recording = snddrv::wav_capture_configure((uint32_t)d.format, d.channels, d.rate);
  discard(d);
  d.state = SND_SIM_PREPARED;  // installing parameters readies the device
  s.cv.notify_all();
  return E_OK;
}

ER pcm_set_format(Sim &s, Lock &, svc_args &a) {
  UW h = svc_arg_w(&a);
  HwRecord *r = hw_record(svc_arg_p(&a));
  W code = svc_arg_w(&a);
  if (!valid(s, h) || !r) return E_PAR;
  // Exactly one format bit, and one the record offers: code & (code - 1) is nonzero as soon as two
  // bits are set.
  if (code <= 0 || (code & (code - 1)) || !((UW)code & r->formats)) return E_PAR;
  r->format = code;
  r->set |= SET_FORMAT;
  return E_OK;
}

ER pcm_set_channels(Sim &s, Lock &, svc_args &a) {
  UW h = svc_arg_w(&a);
  HwRecord *r = hw_record(svc_arg_p(&a));
  W n = svc_arg_w(&a);
  if (!valid(s, h) || !r) return E_PAR;
  if (n < 1 || n < r->channels_min || n > r->channels_max) return E_PAR;
  r->channels = n;
  r->set |= SET_CHANNELS;
  return E_OK;
}

// The three "near" calls grant the nearest value inside the device's range.
ER set_near(Sim &s, svc_args &a, W HwRecord::*value, W HwRecord::*lo, W HwRecord::*hi, UW bit) {
  UW h = svc_arg_w(&a);
  HwRecord *r = hw_record(svc_arg_p(&a));
  auto *v = static_cast<UW *>(svc_arg_p(&a));
  auto *dir = static_cast<W *>(svc_arg_p(&a));
  if (!valid(s, h) || !r || !v) return E_PAR;
  if (r->*lo > r->*hi || r->*hi <= 0) return E_PAR;
  // Capped before the cast, so that a huge request does not turn negative and end up at the
  // minimum: 0xffffffff is granted the maximum. In the default space 96000 Hz becomes 48000, while
  // 44100 stays.
  W granted = clamp_to((W)std::min<UW>(*v, 0x7fffffff), r->*lo, r->*hi);
  r->*value = granted;
  r->set |= bit;
  *v = (UW)granted;
  if (dir) *dir = 0;
  return E_OK;
}
ER pcm_set_rate_near(Sim &s, Lock &, svc_args &a) {
  return set_near(s, a, &HwRecord::rate, &HwRecord::rate_min, &HwRecord::rate_max, SET_RATE);
}
ER pcm_set_buffer_time_near(Sim &s, Lock &, svc_args &a) {
  return set_near(s, a, &HwRecord::buffer_time, &HwRecord::buffer_time_min,
                  &HwRecord::buffer_time_max, SET_BUFFER_TIME);
}
ER pcm_set_period_time_near(Sim &s, Lock &, svc_args &a) {
  return set_near(s, a, &HwRecord::period_time, &HwRecord::period_time_min,
                  &HwRecord::period_time_max, SET_PERIOD_TIME);
}

// The result is an answer, 1 or 0, not a status. A code of 0, which pcm_build_linear_format
// returns for an unknown combination, gives 0.
ER pcm_test_format_mask(Sim &, Lock &, svc_args &a) {
  auto *mask = static_cast<const UW *>(svc_arg_p(&a));
  W code = svc_arg_w(&a);
  if (!mask) return E_PAR;
  return (code != 0 && (*mask & (UW)code)) ? 1 : 0;
}

ER pcm_get_sw_params(Sim &s, Lock &, svc_args &a) {
  UW h = svc_arg_w(&a);
  void *p = svc_arg_p(&a);
  if (!valid(s, h) || !p) return E_PAR;
  if (!set_up(s)) return E_OBJ;
  SwRecord r{kSwMagic, s.dev.start_threshold, s.dev.avail_min};
  memcpy(p, &r, sizeof r);
  return E_OK;
}

ER pcm_set_sw_params(Sim &s, Lock &, svc_args &a) {
  UW h = svc_arg_w(&a);
  SwRecord *r = sw_record(svc_arg_p(&a));
  if (!valid(s, h) || !r) return E_PAR;
  if (!set_up(s)) return E_OBJ;
  s.dev.start_threshold = r->start_threshold;
  // At least 1, since with 0 pcm_wait would report room in a full buffer.
  s.dev.avail_min = r->avail_min ? r->avail_min : 1;
  s.cv.notify_all();
  return E_OK;
}

ER pcm_sw_set_start_threshold(Sim &s, Lock &, svc_args &a) {
  UW h = svc_arg_w(&a);
  SwRecord *r = sw_record(svc_arg_p(&a));
  UW frames = svc_arg_w(&a);
  if (!valid(s, h) || !r) return E_PAR;
  r->start_threshold = frames;
  return E_OK;
}

ER pcm_sw_set_avail_min(Sim &s, Lock &, svc_args &a) {
  UW h = svc_arg_w(&a);
  SwRecord *r = sw_record(svc_arg_p(&a));
  UW frames = svc_arg_w(&a);
  if (!valid(s, h) || !r) return E_PAR;
  r->avail_min = frames;
  return E_OK;
}

ER pcm_build_linear_format(Sim &, Lock &, svc_args &a) {
  // Separate declarators are evaluated from left to right, which keeps the reads in packet order.
  W depth = svc_arg_w(&a), width = svc_arg_w(&a), uns = svc_arg_w(&a), be = svc_arg_w(&a);
  static const struct {
    W depth, width;
    W code[2][2];
  } table[] = {
      // [unsigned][big-endian]
      {8, 8, {{SND_FMT_S8, SND_FMT_S8}, {SND_FMT_U8, SND_FMT_U8}}},
      {16, 16, {{SND_FMT_S16_LE, SND_FMT_S16_BE}, {SND_FMT_U16_LE, SND_FMT_U16_BE}}},
      {24, 32, {{SND_FMT_S24_LE, SND_FMT_S24_BE}, {SND_FMT_U24_LE, SND_FMT_U24_BE}}},
      {24, 24, {{SND_FMT_S24_3LE, SND_FMT_S24_3BE}, {SND_FMT_U24_3LE, SND_FMT_U24_3BE}}},
      {32, 32, {{SND_FMT_S32_LE, SND_FMT_S32_BE}, {SND_FMT_U32_LE, SND_FMT_U32_BE}}},
  };
  // Depth counts the significant bits and width those stored: 24 in 32 gives the four-byte codes,
  // 24 in 24 the packed ones. 16 in 16, signed and little-endian, gives SND_FMT_S16_LE.
  for (const auto &row : table)
    if (row.depth == depth && row.width == width) return row.code[uns ? 1 : 0][be ? 1 : 0];
  return 0;  // no such format; 0 is in no mask
}

ER pcm_get_delay(Sim &s, Lock &, svc_args &a) {
  UW h = svc_arg_w(&a);
  auto *frames = static_cast<W *>(svc_arg_p(&a));
  if (!valid(s, h) || !frames) return E_PAR;
  // Without this the delay would stand still between writes. With 4800 frames queued at 48000 Hz
  // it falls from 4800 to 0 in 100 ms, and from then on the answer is E_BUSY until a prepare.
  update(s, Clock::now());
  if (s.dev.state == SND_SIM_XRUN) return E_BUSY;
  if (s.dev.state != SND_SIM_PREPARED && s.dev.state != SND_SIM_RUNNING) return E_OBJ;
  *frames = (W)(s.dev.appl - s.dev.hw);
  return E_OK;
}

// The way out of an underrun, and also of a drop. `starving` is left alone on purpose:
// start_if_due needs it to put the silence since the underrun into the recording.
ER pcm_prepare(Sim &s, Lock &, svc_args &a) {
  UW h = svc_arg_w(&a);
  if (!valid(s, h)) return E_PAR;
  if (!set_up(s)) return E_OBJ;
  update(s, Clock::now());
  discard(s.dev);
  s.dev.state = SND_SIM_PREPARED;
  s.prepares++;
  s.cv.notify_all();
  return E_OK;
}

// Blocks until avail_min frames fit, the time is up or the state changes. A negative time waits
// without limit, and 0 only looks. The mutex is released while sleeping, so handle and state are
// checked again on each turn.
ER pcm_wait(Sim &s, Lock &lock, svc_args &a) {
  UW h = svc_arg_w(&a);
  W ms = svc_arg_w(&a);
  if (!valid(s, h)) return E_PAR;
  auto deadline = ms < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (!valid(s, h)) return E_OBJ;  // closed while waiting
    Device &d = s.dev;
    auto now = Clock::now();
    update(s, now);
    if (d.state < SND_SIM_PREPARED) return d.state == SND_SIM_SETUP ? 0 : E_OBJ;  // writei tells
    // An underrun ends the wait like free room does; the write that follows returns E_BUSY and so
    // tells the caller to prepare.
    if (d.state == SND_SIM_XRUN) return 0;
    uint64_t queued = d.appl - d.hw;
    uint64_t avail = d.buffer_size > queued ? d.buffer_size - queued : 0;
    if (avail >= d.avail_min) return E_OK;
    if (now >= deadline) return E_TMOUT;
    auto wake = deadline;
    // Sleeps until enough has been played: with appl and the buffer both 9600 and avail_min 2400,
    // that is when hw reaches 2400, 50 ms into a run at 48000 Hz. A device not yet running frees
    // no room by itself, so only the deadline or a signal ends that sleep.
    if (d.state == SND_SIM_RUNNING)
      wake = std::min(wake, time_of(d, d.appl + d.avail_min - d.buffer_size));
    s.cv.wait_until(lock, wake);
  }
}

// Takes as many frames as fit and returns their number, which may be less than asked for and is 0
// when the buffer is full. It does not wait; that is the job of pcm_wait.
ER pcm_writei(Sim &s, Lock &, svc_args &a) {
  UW h = svc_arg_w(&a);
  auto *buf = static_cast<const uint8_t *>(svc_arg_p(&a));
  UW frames = svc_arg_w(&a);
  if (!valid(s, h)) return E_PAR;
  Device &d = s.dev;
  update(s, Clock::now());
  if (d.state == SND_SIM_XRUN || d.state == SND_SIM_SETUP) return E_BUSY;
  if (d.state < SND_SIM_PREPARED) return E_OBJ;
  if (frames == 0) return 0;
  if (!buf) return E_PAR;
  uint64_t queued = d.appl - d.hw;
  uint64_t n = std::min<uint64_t>(frames, d.buffer_size - queued);
  // A test's limit shortens the write as a nearly full buffer would, and is used up by one call
  // each time.
  if (s.limit_times > 0) {
    n = std::min<uint64_t>(n, s.limit_frames);
    s.limit_times--;
  }
  for (uint64_t done = 0; done < n;) {
    // The copy is split where the ring wraps, at the same positions from which play reads.
    uint64_t pos = (d.appl + done) % d.buffer_size;
    uint64_t chunk = std::min<uint64_t>(n - done, d.buffer_size - pos);
    memcpy(d.ring.data() + pos * d.bpf, buf + done * d.bpf, chunk * d.bpf);
    done += chunk;
  }
  if (s.capture) s.written.insert(s.written.end(), buf, buf + n * d.bpf);
  d.appl += n;
  s.frames_written += n;
  start_if_due(s);
  return (ER)n;
}

// Stops at once and throws the queue away. The configuration stays, but writes return E_BUSY until
// pcm_prepare.
ER pcm_drop(Sim &s, Lock &, svc_args &a) {
  UW h = svc_arg_w(&a);
  if (!valid(s, h)) return E_PAR;
  if (!set_up(s)) return E_OBJ;
  update(s, Clock::now());
  s.starving = false;  // stopped, not starving
  discard(s.dev);
  s.dev.state = SND_SIM_SETUP;
  s.cv.notify_all();
  return E_OK;
}

// Goes back to the state after open, so prepare and the software calls return E_OBJ until
// parameters are installed again. The handle stays valid.
ER pcm_hw_free(Sim &s, Lock &, svc_args &a) {
  UW h = svc_arg_w(&a);
  if (!valid(s, h)) return E_PAR;
  update(s, Clock::now());
  discard(s.dev);
  s.dev.state = SND_SIM_OPEN;
  s.cv.notify_all();
  return E_OK;
}

// argc is the exact number of packet words the caller must pass, including those a function does
// not read.
struct PcmCall {
  int no;
  int argc;
  ER (*run)(Sim &, Lock &, svc_args &);
};

// Indexed by function No.; entry 0 is unused.
const PcmCall pcm_calls[kMaxNo + 1] = {
    {0, 0, nullptr},
    {1, 4, pcm_open},
    {2, 1, pcm_close},
    {3, 2, pcm_get_hw_params},
    {4, 3, pcm_get_rate_min},
    {5, 3, pcm_get_rate_max},
    {6, 2, pcm_get_format_mask},
    {7, 2, pcm_get_channels_min},
    {8, 2, pcm_get_channels_max},
    {9, 2, pcm_get_buffer_size},
    {10, 3, pcm_get_period_size},
    {11, 2, pcm_set_hw_params},
    {12, 3, pcm_set_format},
    {13, 3, pcm_set_channels},
    {14, 4, pcm_set_rate_near},
    {15, 4, pcm_set_buffer_time_near},
    {16, 4, pcm_set_period_time_near},
    {17, 2, pcm_test_format_mask},
    {18, 2, pcm_get_sw_params},
    {19, 2, pcm_set_sw_params},
    {20, 3, pcm_sw_set_start_threshold},
    {21, 3, pcm_sw_set_avail_min},
    {22, 4, pcm_build_linear_format},
    {23, 2, pcm_get_delay},
    {24, 1, pcm_prepare},
    {25, 2, pcm_wait},
    {26, 3, pcm_writei},
    {27, 1, pcm_drop},
    {28, 1, pcm_hw_free},
};

}  // namespace

// Entry point of every PCM call: checks No. and word count, takes the lock, counts the call, lets
// a planned fault answer in its place, and otherwise runs the function with the lock held.
ER pcm_sim_svc(int no, int argc, const UW *packet) {
  if (no < 1 || no > kMaxNo) return E_RSFN;
  const PcmCall &call = pcm_calls[no];
  if (call.argc != argc) return E_PAR;
  Sim &s = sim();
  Lock lock(s.m);
  s.calls[no]++;
  if (no == 25) s.last_wait_timeout = (W)packet[1];  // what was asked, also when a fault answers
  Fault &f = s.faults[no];
  if (f.times != 0) {
    if (f.skip > 0) {
      f.skip--;
    } else {
      if (f.times > 0) f.times--;
      // An injected timeout of pcm_wait also takes its time, so that a caller's retry loop does
      // not spin. The sleep may end early when cv is signalled.
      if (no == 25 && f.code == E_TMOUT) {
        W ms = (W)packet[1];
        s.cv.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms));
      }
      return f.code;
    }
  }
  svc_args args{packet, 0};
  return call.run(s, lock, args);
}

extern "C" {

void snd_sim_default_space(snd_sim_space *space) {
  *space = snd_sim_space{SND_FMT_S16_LE | SND_FMT_S32_LE | SND_FMT_S24_LE,
                         8000,
                         48000,
                         1,
                         8,
                         1000,
                         2000000,
                         500,
                         500000};
}

void snd_sim_set_space(const snd_sim_space *space) {
  Sim &s = sim();
  Lock lock(s.m);
  s.space = *space;
}

// Restores the space, faults and counters but leaves the device itself alone: one that is open
// stays open and goes on playing. The space becomes the built-in default, without the environment
// setting.
void snd_sim_reset(void) {
  Sim &s = sim();
  Lock lock(s.m);
  snd_sim_default_space(&s.space);
  for (auto &f : s.faults) f = Fault();
  for (auto &c : s.calls) c = 0;
  s.limit_times = 0;
  s.capture = false;
  s.written.clear();
  s.last_wait_timeout = -1;
  s.prepares = s.underruns = 0;
  s.frames_written = s.frames_played = s.frames_silent = 0;
}

void snd_sim_fail(int no, ER code, int skip, int times) {
  if (no < 1 || no > kMaxNo) return;
  Sim &s = sim();
  Lock lock(s.m);
  s.faults[no] = Fault{code, skip, times};
}

void snd_sim_limit_writei(UW max_frames, int times) {
  Sim &s = sim();
  Lock lock(s.m);
  s.limit_frames = max_frames;
  s.limit_times = times;
}

// Switching off keeps what was collected, and switching on again appends to it; snd_sim_reset
// empties it.
void snd_sim_capture_writes(int on) {
  Sim &s = sim();
  Lock lock(s.m);
  s.capture = on != 0;
}

// Copies at most `max` bytes but returns the full size, so a call with a null buffer tells how
// much to allocate.
size_t snd_sim_written(void *buf, size_t max) {
  Sim &s = sim();
  Lock lock(s.m);
  if (buf) memcpy(buf, s.written.data(), std::min(max, s.written.size()));
  return s.written.size();
}

unsigned snd_sim_calls(int no) {
  if (no < 1 || no > kMaxNo) return 0;
  Sim &s = sim();
  Lock lock(s.m);
  return s.calls[no];
}

void snd_sim_get_status(snd_sim_status *st) {
  Sim &s = sim();
  Lock lock(s.m);
  // Brings the counters and the state up to the present, so an underrun since the last call
  // already shows in the status.
  update(s, Clock::now());
  const Device &d = s.dev;
  *st = snd_sim_status{d.state,        d.format,          d.channels,       d.rate,
                       d.buffer_time,  d.period_time,     d.times_set,      d.buffer_size,
                       d.period_size,  d.start_threshold, d.avail_min,      s.last_wait_timeout,
                       s.prepares,     s.underruns,       s.frames_written, s.frames_played,
                       s.frames_silent};
}

}  // extern "C"
