// Playing from a position is in the request handshake; this file holds the rate
// step and the trick-play thread, which seeks every 500 ms at rate 1.0.
#include <sys/time.h>

#include <atomic>

#include "emf_player.h"

namespace {

struct EmfSeekParam {
  int32_t rate;
  int64_t start;
  int64_t lower;
  int64_t upper;
};

constexpr int64_t kTickNs = 500000000;
constexpr int64_t kNsPerSecond = 1000000000;

EmfSeekParam seek_param;
std::atomic<int> emf_seek_active{0};
pthread_t emf_seek_thread;

int64_t now_ns() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (int64_t(tv.tv_sec) * 1000000 + tv.tv_usec) * 1000;
}

void set_seek_mode(EmfPlayer *p, int mode) {
  if (p->gst.video_decoder) g_object_set(p->gst.video_decoder.get(), "seek_mode", mode, nullptr);
}

void *emf_seek_func(void *arg) {
  EmfPlayer *p = &g_emf_player;
  const EmfSeekParam param = *static_cast<EmfSeekParam *>(arg);
  const int64_t step = int64_t(param.rate) * kNsPerSecond / 2;
  const int64_t t0 = now_ns();
  int64_t n = 0;
  while (emf_seek_active.load()) {
    const int64_t elapsed = now_ns() - t0;
    n = emf_seek_next_tick(n, elapsed);
    emf_sleep_ms(int((n * kTickNs - elapsed) / 1000000));
    n++;
    const int64_t target = param.start + n * step;
    GST_CAT_LOG(emf_debug, "trick-play tick %" G_GINT64_FORMAT ": target %" GST_TIME_FORMAT, n,
                GST_TIME_ARGS(target));
    if (target <= param.lower || target >= param.upper) {
      emf_event_eos(p);
      break;
    }
    if (pthread_mutex_trylock(&p->lock) != 0) continue;
    const gboolean ok =
        p->gst.pipeline &&
        gst_element_seek_simple(p->gst.pipeline.get(), GST_FORMAT_TIME,
                                GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), target);
    pthread_mutex_unlock(&p->lock);
    if (!ok) {
      emf_event_error(p);
      break;
    }
  }
  return nullptr;
}

// Normal play from the key frame at or before `position`, to the end of the file.
bool play_from(EmfPlayer *p, gint64 position) {
  return gst_element_seek(
      p->gst.pipeline.get(), 1.0, GST_FORMAT_TIME,
      GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SEGMENT),
      GST_SEEK_TYPE_SET, position, GST_SEEK_TYPE_SET, p->duration);
}

}  // namespace

int64_t emf_seek_next_tick(int64_t n, int64_t elapsed_ns) {
  // A tick at or behind the present is gone: also the one at 0 of the first pass,
  // which a clock that has not moved yet would otherwise seek at once.
  return n * kTickNs <= elapsed_ns ? elapsed_ns / kTickNs + 1 : n;
}

int emf_set_playback_rate(EmfPlayer *p, int rate) {
  int expected = 1;
  bool left_trick = false;
  if (emf_seek_active.compare_exchange_strong(expected, 0)) {
    emf_unlock(p);
    pthread_join(emf_seek_thread, nullptr);
    pthread_mutex_lock(&p->lock);
    set_seek_mode(p, 0);
    left_trick = true;
  }
  if (rate == 0) {
    p->rate = 0;
    return 1;
  }
  if (p->end_notice != EMF_END_NONE) return 0;
  gint64 position = 0;
  // Trick play leaves the decoder mid-stream with packets skipped: its next picture
  // may be a key frame away, further than a pausing pipeline lets data in, while
  // the video sink wants a new picture to pause on. Flushed to a key frame at the
  // position reached, the picture comes at once.
  const bool restarted =
      left_trick && emf_get_current_playtime(p, &position) && play_from(p, position);
  if (!emf_request_pause(p)) return 0;
  if (!emf_get_current_playtime(p, &position)) return 0;
  if (rate == 1) {
    if (!restarted && !play_from(p, position)) return 0;
    p->rate = 1;
    return 1;
  }
  seek_param = {rate, position, 0, p->duration};
  emf_seek_active = 1;
  set_seek_mode(p, 1);
  if (pthread_create(&emf_seek_thread, nullptr, emf_seek_func, &seek_param) != 0) {
    emf_seek_active = 0;
    set_seek_mode(p, 0);
    return 0;
  }
  p->rate = rate;
  return 1;
}
