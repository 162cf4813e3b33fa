// The EMF player's call interface: status machine, settings, request handshake,
// auto-stop step, file acceptance, initialisation and termination.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "devices.h"
#include "devsim.h"
#include "emf_player.h"
#include "emf_shared.h"
#include "emf_startup.h"
#include "mfw_gst_vss_common.h"

namespace {

// The one player lives in static storage and is built by the placement new further down. Nothing
// calls its destructor, so the record and its lock stay usable while other statics are torn down
// at exit.
alignas(EmfPlayer) unsigned char player_storage[sizeof(EmfPlayer)];
// Claimed by compare-and-swap in _EMF_Init and given back on each of its failure returns, so a
// failed start can be tried again. EMF_Terminate leaves it set.
std::atomic<int> is_init{0};
// Touched only by the caller that has claimed is_init, hence no lock. It stays true when a later
// step of _EMF_Init fails, so a retry does not start the framework twice.
bool gst_initialised = false;

constexpr gint64 kNsPerSecond = 1000000000;
// Nanoseconds, as gst_element_get_state expects; the two limits below are microseconds, as now_us
// returns.
constexpr gint64 kStateQueryWaitNs = 1000000000;
constexpr gint64 kHandshakeLimitUs = 30000000;
// A preroll or play during which no buffer moves and the state stays put for this
// long will not finish: give it up well before the handshake's limit.
constexpr gint64 kNoProgressLimitUs = 6000000;
constexpr int kHandshakeSleepMs = 200;
// Eleven tries with 50 ms after each failed one: a position query gives up after about 550 ms.
constexpr int kPositionTries = 11;
constexpr int kPositionRetryMs = 50;
constexpr unsigned long kIpuTerminate = 0x490008;

gint64 now_us() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return gint64(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Scope guard for the player lock. It releases through emf_unlock rather than the plain mutex
// call, because that is where the snapshot for the lock-free queries is refreshed.
class Locked {
 public:
  explicit Locked(EmfPlayer *p) : p_(p) { pthread_mutex_lock(&p_->lock); }
  ~Locked() { emf_unlock(p_); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

 private:
  EmfPlayer *p_;
};

bool settings_made(const EmfPlayer *p) {
  return (p->complete & EMF_SETTING_ALL) == EMF_SETTING_ALL;
}

// Settings check: rebuilds the pipeline when a setting changed.
bool emf_check_settings(EmfPlayer *p) {
  // Completing a setting does not clear its dirty bit, so a newly set file or area still gets past
  // this line and causes the rebuild.
  if (p->dirty == 0) return settings_made(p);
  // The dirty bits are kept here, so the build happens at the first check after the missing
  // setting is made.
  if (!settings_made(p)) return false;
  if (!emf_clean_gst_obj(p, &p->gst)) return false;
  if (!emf_make_gst_obj(p, &p->gst)) {
    // A file that does not preroll is no setting to play again: both must be sent
    // anew, as after an error notice.
    GST_CAT_INFO(emf_debug, "the pipeline for %s did not build; file and area are unmade", p->path);
    emf_set_eplay_dirty(p, EMF_SETTING_FILE_PATH);
    emf_set_eplay_dirty(p, EMF_SETTING_DISPLAY_AREA);
    return false;
  }
  // Reached only after a successful build; clearing earlier would let the next operation run on a
  // pipeline that does not match the settings.
  p->dirty = 0;
  return true;
}

// Turns a pending end notice into the stopped status; the caller holds the lock. After the end of
// the stream the file and area stay made, so a plain EMF_Play can start the clip again. After an
// error both are unmade and must be set anew.
void emf_autostop(EmfPlayer *p) {
  if (p->end_notice != EMF_END_NONE) emf_drop_next(p);
  if (p->end_notice == EMF_END_ERROR) {
    emf_set_playback_rate(p, 0);
    emf_set_eplay_dirty(p, EMF_SETTING_FILE_PATH);
    emf_set_eplay_dirty(p, EMF_SETTING_DISPLAY_AREA);
    p->status = EMF_STATUS_STOPPED;
  } else if (p->end_notice == EMF_END_EOS) {
    emf_set_playback_rate(p, 0);
    emf_request_stop(p);
    p->status = EMF_STATUS_STOPPED;
  }
  p->end_notice = EMF_END_NONE;
}

}  // namespace

// The setting is unmade first and completed only on the last line, so any refusal on the way
// leaves the player without a file, not with the previous one.
int emf_change_eplay_video_file(EmfPlayer *p, const char *path) {
  emf_set_eplay_dirty(p, EMF_SETTING_FILE_PATH);
  if (!path) return 0;
  // The last dot decides and case counts: "clip.v2.mp4" gives ".mp4" and passes, "clip.MP4" is
  // refused. A dot in a directory name only, as in "/a.b/clip", gives ".b/clip" and is refused
  // too.
  const char *dot = strrchr(path, '.');
  if (!dot) return 0;
  uint8_t type = EMF_MEDIA_NONE;
  if (strcmp(dot, ".mp4") == 0)
    type = EMF_MEDIA_MP4;
  else if (strcmp(dot, ".m4a") == 0)
    type = EMF_MEDIA_M4A;
  p->media_type = type;
  if (type == EMF_MEDIA_NONE) return 0;
  // A path as long as the buffer leaves no room for the terminator; snprintf would cut it and
  // another file could be opened.
  if (strlen(path) >= sizeof p->path) return 0;
  snprintf(p->path, sizeof p->path, "%s", path);
  // Never blocks (a FIFO would wait for a writer for ever, under the lock), and
  // only a regular file plays: a device, socket or directory is refused.
  int fd = open(p->path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // A file that is not regular gets -1 and shares the refusal below with a failed seek. An empty
  // file gives 0 and is accepted.
  off_t end = regular ? lseek(fd, 0, SEEK_END) : -1;
  close(fd);
  if (end < 0) return 0;
  // The size fields are shared under the display lock. Until the clip's real size is known, the
  // resized rectangle is the whole display area.
  if (type == EMF_MEDIA_MP4) {
    EmfDisplayLocked display;
    p->video_width = 0;
    p->video_height = 0;
    p->video_display_width = 0;
    p->video_orientation = 0;
    p->resized = {p->area.x, p->area.y, p->area.width, p->area.height};
  }
  // With a duration of 0, EMF_PlayAt refuses even second 0, since 0 >= 0.
  p->duration = 0;
  emf_set_eplay_complete(p, EMF_SETTING_FILE_PATH);
  return 1;
}

// The unsigned copies fold the negative checks into the upper bounds: an x of -1 becomes
// 4294967295 and fails against the screen width. A width of 63 is refused, 64 is the least.
int emf_display_area_ok(const EmfDisplayArea *a) {
  const uint32_t x = uint32_t(a->x), y = uint32_t(a->y), width = uint32_t(a->width),
                 height = uint32_t(a->height);
  if (width < 64 || width > EMF_SCREEN_WIDTH || height < 8 || height > EMF_SCREEN_HEIGHT) return 0;
  if (x > EMF_SCREEN_WIDTH || y > EMF_SCREEN_HEIGHT) return 0;
  // Both terms are bounded above, so the sums cannot overflow.
  if (x + width > EMF_SCREEN_WIDTH || y + height > EMF_SCREEN_HEIGHT) return 0;
  if (a->auto_fit != 0 && a->auto_fit != 1) return 0;
  const int r = a->rotation;
  return r == 0 || r == 90 || r == 180 || r == 270;
}

namespace {

// The operation frame around an operation's own work. `work` returns the result
// code and may look at the current and next status.
template <class Work>
int emf_run_operation(EmfOperation op, Work work) {
  // The order matters: the end notice is consumed before the status is looked up, so a pause after
  // the clip has ended sees a stopped player and gets EMF_ERR_STATE. The lookup may itself build
  // the pipeline. The status advances only when the work returns EMF_OK; otherwise it stays as it
  // was.
  EmfPlayer *p = &g_emf_player;
  pthread_mutex_lock(&p->lock);
  emf_wait_loop_idle(p);
  emf_autostop(p);
  int result;
  const uint8_t from = p->status;
  uint8_t next = emf_get_next_eplay_status(p, op);
  if (next == 0) {
    result = EMF_ERR_STATE;
  } else {
    result = work(p, next);
    if (result == EMF_OK) p->status = next;
  }
  GST_CAT_DEBUG(emf_debug, "operation %d in status %d: result %d, now %d", int(op), from, result,
                p->status);
  emf_unlock(p);
  return result;
}

// Play-type operations stop the player after any failure.
int emf_stop_on_failure(int result) {
  // EMF_Stop takes the lock itself, so this runs after emf_run_operation has released it. A
  // refusal by status counts as a failure too: EMF_PlayAt during plain playing returns
  // EMF_ERR_STATE and stops the clip. The caller gets the first error, not the result of the stop.
  if (result != EMF_OK) EMF_Stop();
  return result;
}

}  // namespace

EmfPlayer &g_emf_player = *new (player_storage) EmfPlayer;
GST_DEBUG_CATEGORY(emf_debug);
EmfGlibObj g_emf_glib_obj;

// Publishes the record to the snapshot, then releases the player lock. A path that unlocked the
// mutex directly would leave EMF_GetPlayerStatus and EMF_PeekPlayer with old values. The variable
// old is declared outside the inner block so that its reference drops after the mutex is released.
void emf_unlock(EmfPlayer *p) {
  GRef<GstElement> old;  // a torn-down pipeline is released outside both locks
  // While loop play builds or switches a pass the record is half the next one's:
  // the queries go on seeing the pass that plays.
  if (!p->loop_busy) {
    EmfSnapshot &s = p->snapshot;
    std::lock_guard<std::mutex> hold(s.lock);
    // Callers see stopped as soon as an end notice is pending, although the record changes only at
    // the next operation; internal_status carries the unchanged value.
    s.status = p->end_notice != EMF_END_NONE ? uint8_t(EMF_STATUS_STOPPED) : p->status;
    s.internal_status = p->status;
    s.incomplete = int(EMF_SETTING_ALL & ~p->complete);
    // The same condition under which emf_check_settings succeeds without building anything.
    s.built = p->dirty == 0 && settings_made(p);
    s.resized = p->resized;
    s.duration = p->duration;
    // The snapshot owns a reference of its own, so a pipeline dropped from the record lives on
    // until an unlock replaces it here.
    if (s.pipeline.get() != p->gst.pipeline.get()) {
      old = std::move(s.pipeline);
      s.pipeline = GRef<GstElement>::ref(p->gst.pipeline.get());
    }
  }
  pthread_mutex_unlock(&p->lock);
}

void emf_sleep_ms(int ms) { g_usleep(gulong(ms) * 1000); }

// The setting is a bit index, not a mask; a shift by 32 or more would be undefined. The dirty bit
// asks for a rebuild, and clearing the complete bit blocks checked operations until the setting is
// made again.
void emf_set_eplay_dirty(EmfPlayer *p, unsigned setting) {
  if (setting >= 32) return;
  p->dirty |= 1u << setting;
  p->complete &= ~(1u << setting);
}

void emf_set_eplay_complete(EmfPlayer *p, unsigned setting) {
  if (setting >= 32) return;
  p->complete |= 1u << setting;
}

// Gives the status the operation leads to, or 0 when it is not allowed. It is more than a lookup:
// for operations with check set it tears down and rebuilds the pipeline if a setting changed, so
// it can take long and must run under the lock.
uint8_t emf_get_next_eplay_status(EmfPlayer *p, EmfOperation op) {
  const uint8_t s = p->status;
  uint8_t next = 0;
  bool check = false;
  switch (op) {
    case EMF_OP_INIT:
      next = s == EMF_STATUS_NOT_READY ? EMF_STATUS_STOPPED : 0;
      break;
    case EMF_OP_SET_VIDEO_FILE:
    case EMF_OP_SET_DISPLAY_AREA:
      next = s == EMF_STATUS_STOPPED ? EMF_STATUS_STOPPED : 0;
      break;
    case EMF_OP_PLAY:
      next = (s == EMF_STATUS_STOPPED || s == EMF_STATUS_PAUSED || s == EMF_STATUS_TRICK_PLAY)
                 ? EMF_STATUS_PLAYING
                 : 0;
      check = true;
      break;
    case EMF_OP_PLAY_AT:
      next = (s == EMF_STATUS_STOPPED || s == EMF_STATUS_PAUSED) ? EMF_STATUS_PLAYING : 0;
      check = true;
      break;
    case EMF_OP_STOP:
      // No settings check: stopping has to work with a file or area unmade.
      next = s != EMF_STATUS_NOT_READY ? EMF_STATUS_STOPPED : 0;
      break;
    case EMF_OP_PAUSE:
      next = (s == EMF_STATUS_PLAYING || s == EMF_STATUS_PAUSED || s == EMF_STATUS_TRICK_PLAY)
                 ? EMF_STATUS_PAUSED
                 : 0;
      check = true;
      break;
    case EMF_OP_TRICK:
      next = (s == EMF_STATUS_PLAYING || s == EMF_STATUS_PAUSED || s == EMF_STATUS_TRICK_PLAY)
                 ? EMF_STATUS_TRICK_PLAY
                 : 0;
      check = true;
      break;
    case EMF_OP_GET_RESIZED_AREA:
    case EMF_OP_GET_TOTAL_PLAY_TIME:
      // A query keeps the current status, so the frame's assignment changes nothing. With check
      // set, asking for the area or the total time after a new file builds the pipeline first.
      next = s != EMF_STATUS_NOT_READY ? s : 0;
      check = true;
      break;
    case EMF_OP_GET_CURRENT_PLAY_TIME:
      next =
          (s == EMF_STATUS_PLAYING || s == EMF_STATUS_PAUSED || s == EMF_STATUS_TRICK_PLAY) ? s : 0;
      check = true;
      break;
  }
  // Tested before the settings, so an operation the status forbids never triggers a build.
  if (next == 0) return 0;
  if (check && !emf_check_settings(p)) return 0;
  return next;
}

namespace {

// Posted on the pipeline's bus, so that the player thread reports it as the error
// notice of this pipeline.
void emf_post_no_progress(GstElement *element, GstState target) {
  GError *err = g_error_new(GST_CORE_ERROR, GST_CORE_ERROR_STATE_CHANGE,
                            "no data moved for %d s on the way to %s; given up",
                            int(kNoProgressLimitUs / 1000000), gst_element_state_get_name(target));
  // The message takes a copy of the error, which is why the original is freed here; posting hands
  // the message over to the bus.
  gst_element_post_message(element, gst_message_new_error(GST_OBJECT(element), err, nullptr));
  g_error_free(err);
}

}  // namespace

// Requests a state and polls until it is reached, returning 1, or until it is refused or given up,
// returning 0. It is entered and left with the lock held but releases it between polls, so a
// caller must not rely on record values read before the call.
int emf_wait_request_complete(EmfPlayer *p, GstState target, GstElement *element) {
  if (!element) return 0;
  if (gst_element_set_state(element, target) == GST_STATE_CHANGE_FAILURE) return 0;
  const gint64 start = now_us();
  gint64 last_progress = start;
  uint64_t flow = p->flow.load();
  GstState seen = GST_STATE_VOID_PENDING;
  for (;;) {
    GstState current = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
    // Waits up to one second with the lock held. With the 200 ms sleep below, a round on a stuck
    // pipeline takes about 1.2 s, so both limits are noticed only at the next round.
    GstStateChangeReturn r = gst_element_get_state(element, &current, &pending, kStateQueryWaitNs);
    // States are ordered, so a change that has settled below the target will not climb further:
    // settled in PAUSED with PLAYING wanted is a refusal. On the way down to READY, a current
    // PAUSED is higher and polling goes on.
    if (r == GST_STATE_CHANGE_FAILURE || (r == GST_STATE_CHANGE_SUCCESS && current < target)) {
      GST_CAT_INFO(emf_debug, "%s refused: the pipeline is in %s",
                   gst_element_state_get_name(target), gst_element_state_get_name(current));
      return 0;
    }
    if (current == target) return 1;
    const gint64 now = now_us();
    if (now - start > kHandshakeLimitUs) {
      GST_CAT_INFO(emf_debug, "%s not reached within 30 s", gst_element_state_get_name(target));
      return 0;
    }
    // Either a state step or a changed flow count restarts the six-second window, so a slow but
    // moving preroll may use the full 30 s.
    if (current != seen || p->flow.load() != flow) {
      seen = current;
      flow = p->flow.load();
      // Only targets that need data are given up early; a stop to READY moves no buffers and is
      // bounded by the 30 s limit alone.
      last_progress = now;
    } else if (target >= GST_STATE_PAUSED && now - last_progress > kNoProgressLimitUs) {
      GST_CAT_INFO(emf_debug, "%s given up: no data moved for %d s",
                   gst_element_state_get_name(target), int(kNoProgressLimitUs / 1000000));
      emf_post_no_progress(element, target);
      return 0;
    }
    // Others get the lock during the sleep, and each pass through emf_unlock also refreshes the
    // snapshot, so status queries stay current through a long wait.
    emf_unlock(p);
    emf_sleep_ms(kHandshakeSleepMs);
    pthread_mutex_lock(&p->lock);
  }
}

int emf_request_stop(EmfPlayer *p) {
  return emf_wait_request_complete(p, GST_STATE_READY, p->gst.pipeline.get());
}

int emf_request_pause(EmfPlayer *p) {
  return emf_wait_request_complete(p, GST_STATE_PAUSED, p->gst.pipeline.get());
}

// A negative number of seconds means play on from where the pipeline stands; zero or more means
// seek there first.
int emf_request_play(EmfPlayer *p, int seconds) {
  GstElement *pipeline = p->gst.pipeline.get();
  if (!pipeline) return 0;
  if (seconds < 0) {
    // From READY the pass starts at 0, in a segment of its own (loop play).
    GstState current = GST_STATE_VOID_PENDING;
    // A timeout of 0 only reads the present state. A paused pipeline skips the seek below and
    // resumes at its position.
    gst_element_get_state(pipeline, &current, nullptr, 0);
    if (current < GST_STATE_PAUSED && !(emf_request_pause(p) && emf_seek_segment(p, 0))) return 0;
    return emf_wait_request_complete(p, GST_STATE_PLAYING, pipeline);
  }
  // The pipeline has to be prerolled before it can carry out the seek.
  if (!emf_request_pause(p)) return 0;
  // Widened before the multiplication: 3 seconds are already 3000000000 ns, more than a 32-bit int
  // holds.
  if (!emf_seek_segment(p, gint64(seconds) * kNsPerSecond)) return 0;
  return emf_wait_request_complete(p, GST_STATE_PLAYING, pipeline);
}

int emf_get_current_playtime(EmfPlayer *p, gint64 *position) {
  if (!p->gst.pipeline) return 0;
  gint64 pos = 0;
  if (!gst_element_query_position(p->gst.pipeline.get(), GST_FORMAT_TIME, &pos)) return 0;
  *position = pos;
  return 1;
}

extern "C" {

// Claims is_init, starts the framework once, starts the loop thread and only then fills in the
// record under the lock. The status is written last, and until then it is not-ready, which makes
// the other operations refuse.
int _EMF_Init(EmfEventCallback callback) {
  int expected = 0;
  if (!is_init.compare_exchange_strong(expected, 1)) return EMF_ERR_STATE;
  EmfPlayer *p = &g_emf_player;
  uint8_t next = emf_get_next_eplay_status(p, EMF_OP_INIT);
  if (next == 0) {
    is_init = 0;
    return EMF_ERR_STATE;
  }
  if (!gst_initialised) {
    if (!emf_startup_framework()) {
      is_init = 0;
      return EMF_ERR_FAIL;
    }
    gst_initialised = true;
    GST_DEBUG_CATEGORY_INIT(emf_debug, "emfplayer", 0, "EMF player engine");
  }
  // Device memory that killed players of this run directory never freed.
  devsim_devmem_reclaim();
  g_emf_glib_obj.loop = g_main_loop_new(nullptr, FALSE);
  if (!g_emf_glib_obj.loop) {
    is_init = 0;
    return EMF_ERR_FAIL;
  }
  g_emf_glib_obj.thread =
      g_thread_try_new("emf-player", emf_g_main_loop_func_entry, &g_emf_glib_obj, nullptr);
  if (!g_emf_glib_obj.thread) {
    // The loop is undone together with is_init, so a later call starts again from nothing.
    g_main_loop_quit(g_emf_glib_obj.loop);
    g_main_loop_unref(g_emf_glib_obj.loop);
    g_emf_glib_obj.loop = nullptr;
    is_init = 0;
    return EMF_ERR_FAIL;
  }
  // The lock is statically initialised (it cannot fail, and callers before
  // initialisation already use it); nothing to set up here.
  Locked lock(p);
  emf_gst_obj_unref_elements(&p->gst);
  p->gst.bus_watch_id = 0;
  memset(p->path, 0, sizeof p->path);
  // The area begins complete with the full screen and the file unmade, so a play before
  // EMF_SetVideoFile is refused with EMF_ERR_STATE.
  emf_set_eplay_dirty(p, EMF_SETTING_FILE_PATH);
  emf_set_eplay_complete(p, EMF_SETTING_DISPLAY_AREA);
  {
    EmfDisplayLocked display;
    p->area = {0, 0, EMF_SCREEN_WIDTH, EMF_SCREEN_HEIGHT, 0, 0};
  }
  p->end_notice = EMF_END_NONE;
  p->rate = 0;
  p->event_cb = callback;
  p->media_type = EMF_MEDIA_NONE;
  p->status = next;
  return EMF_OK;
}

int EMF_Init(void) { return _EMF_Init(msg_cb); }

// Needs no particular status and returns EMF_OK in each case. The main loop, its thread and
// is_init are left as they are; an initialised player ends up stopped, not not-ready.
int EMF_Terminate(void) {
  EmfPlayer *p = &g_emf_player;
  {
    Locked lock(p);
    emf_wait_loop_idle(p);
    // Without its pipeline no status but stopped can be left: a setting is made
    // only while stopped, so a player left playing could never be set up again.
    emf_drop_next(p);
    emf_set_playback_rate(p, 0);
    emf_gst_notify_set_display_mode(&p->gst, 0);
    emf_clean_gst_obj(p, &p->gst);
    if (p->status != EMF_STATUS_NOT_READY) p->status = EMF_STATUS_STOPPED;
    p->end_notice = EMF_END_NONE;
  }
  // Done after the block above has released the lock and taken down the pipeline. A device that
  // does not open is passed over.
  int fd = dev_open("/dev/mxc_ipu", DEV_O_RDWR);
  if (fd >= 0) {
    dev_ioctl(fd, kIpuTerminate, nullptr);
    dev_close(fd);
  }
  return EMF_OK;
}

int EMF_SetVideoFile(const char *path) {
  return emf_run_operation(EMF_OP_SET_VIDEO_FILE, [&](EmfPlayer *p, uint8_t) {
    return emf_change_eplay_video_file(p, path) ? EMF_OK : EMF_ERR_PARAM;
  });
}

int EMF_Play(void) {
  int r = emf_run_operation(EMF_OP_PLAY, [](EmfPlayer *p, uint8_t) {
    // Normal speed must be back before playing on; the -1 below then continues without a seek.
    if (p->status == EMF_STATUS_TRICK_PLAY && !emf_set_playback_rate(p, 1)) return EMF_ERR_FAIL;
    emf_gst_notify_audio_mute(&p->gst, 0);
    emf_gst_notify_set_display_mode(&p->gst, 1);
    return emf_request_play(p, -1) ? EMF_OK : EMF_ERR_FAIL;
  });
  return emf_stop_on_failure(r);
}

int EMF_PlayAt(int seconds) {
  int r = emf_run_operation(EMF_OP_PLAY_AT, [&](EmfPlayer *p, uint8_t) {
    // The settings check has already run, so the duration belongs to the current file. For a clip
    // of 10.5 s, second 10 is accepted and second 11 refused; the refusal also stops the player.
    if (seconds < 0 || gint64(seconds) * kNsPerSecond >= p->duration) return EMF_ERR_PARAM;
    emf_gst_notify_audio_mute(&p->gst, 0);
    emf_gst_notify_set_display_mode(&p->gst, 1);
    return emf_request_play(p, seconds) ? EMF_OK : EMF_ERR_FAIL;
  });
  return emf_stop_on_failure(r);
}

int EMF_Pause(void) {
  int r = emf_run_operation(EMF_OP_PAUSE, [](EmfPlayer *p, uint8_t next) {
    // Pausing a paused player succeeds without touching the pipeline.
    if (p->status == next) return EMF_OK;
    emf_gst_notify_audio_mute(&p->gst, 1);
    if (p->status == EMF_STATUS_TRICK_PLAY && !emf_set_playback_rate(p, 1)) return EMF_ERR_FAIL;
    return emf_request_pause(p) ? EMF_OK : EMF_ERR_FAIL;
  });
  return emf_stop_on_failure(r);
}

// The sign must match the direction: EMF_FastRewind takes -2, -4 or -8, and a 2 is refused. A
// wrong speed stops the player as any other failure does.
static int emf_trick(int speed, bool forward) {
  const bool ok = forward ? (speed == 2 || speed == 4 || speed == 8)
                          : (speed == -2 || speed == -4 || speed == -8);
  if (!ok) return emf_stop_on_failure(EMF_ERR_PARAM);
  int r = emf_run_operation(EMF_OP_TRICK, [&](EmfPlayer *p, uint8_t next) {
    // Only the same speed is a no-op; going from 2 to 4 stays in trick play but sets the new rate.
    if (p->status == next && p->rate == speed) return EMF_OK;
    emf_gst_notify_audio_mute(&p->gst, 1);
    if (!emf_set_playback_rate(p, speed)) return EMF_ERR_FAIL;
    return emf_request_play(p, -1) ? EMF_OK : EMF_ERR_FAIL;
  });
  return emf_stop_on_failure(r);
}

int EMF_FastFoward(int speed) { return emf_trick(speed, true); }

int EMF_FastRewind(int speed) { return emf_trick(speed, false); }

// Does not use the operation frame, as it settles the end notice itself. If the pipeline does not
// reach READY, the status stays as it was and EMF_ERR_FAIL is returned.
int EMF_Stop(void) {
  EmfPlayer *p = &g_emf_player;
  Locked lock(p);
  emf_wait_loop_idle(p);
  uint8_t next = emf_get_next_eplay_status(p, EMF_OP_STOP);
  if (next == 0) return EMF_ERR_STATE;
  if (p->status == next) {
    p->end_notice = EMF_END_NONE;
    return EMF_OK;
  }
  int result = EMF_ERR_FAIL;
  emf_drop_next(p);
  emf_set_playback_rate(p, 0);
  if (emf_request_stop(p)) {
    emf_gst_notify_set_display_mode(&p->gst, 0);
    p->status = next;
    result = EMF_OK;
  }
  // Looked at after the stop request, because that releases the lock between polls and an error
  // notice can arrive meanwhile.
  if (p->end_notice == EMF_END_ERROR) {
    emf_set_eplay_dirty(p, EMF_SETTING_FILE_PATH);
    emf_set_eplay_dirty(p, EMF_SETTING_DISPLAY_AREA);
  }
  p->end_notice = EMF_END_NONE;
  return result;
}

int EMF_SetDisplayArea(uint32_t x, uint32_t y, uint32_t width, uint32_t height, int rotation,
                       uint32_t auto_fit) {
  return emf_run_operation(EMF_OP_SET_DISPLAY_AREA, [&](EmfPlayer *p, uint8_t) {
    // Values above INT32_MAX read back negative and fail the checks all the same.
    if (auto_fit > 1) return EMF_ERR_PARAM;
    const EmfDisplayArea area = {int32_t(x),      int32_t(y), int32_t(width),
                                 int32_t(height), rotation,   int32_t(auto_fit)};
    if (!emf_display_area_ok(&area)) return EMF_ERR_PARAM;
    // Comes after the checks, so a refused area leaves the previous one in force, unlike a refused
    // file. The dirty bit outlasts the completion below and makes the next checked operation
    // rebuild.
    emf_set_eplay_dirty(p, EMF_SETTING_DISPLAY_AREA);
    {
      EmfDisplayLocked display;
      p->area = area;
    }
    emf_set_eplay_complete(p, EMF_SETTING_DISPLAY_AREA);
    return EMF_OK;
  });
}

int EMF_GetResizedArea(EmfRect *out) {
  return emf_run_operation(EMF_OP_GET_RESIZED_AREA, [&](EmfPlayer *p, uint8_t) {
    EmfDisplayLocked display;
    if (out) *out = p->resized;
    return EMF_OK;
  });
}

int EMF_GetCurrentPlayTime(int *out) {
  return emf_run_operation(EMF_OP_GET_CURRENT_PLAY_TIME, [&](EmfPlayer *p, uint8_t) {
    gint64 pos = 0;
    for (int i = 0; i < kPositionTries; i++) {
      if (emf_get_current_playtime(p, &pos)) {
        // Whole seconds, cut off: 2.9 s reads as 2.
        if (out) *out = int(pos / kNsPerSecond);
        return EMF_OK;
      }
      emf_sleep_ms(kPositionRetryMs);
    }
    return EMF_ERR_FAIL;
  });
}

int EMF_GetTotalPlayTime(int *out) {
  return emf_run_operation(EMF_OP_GET_TOTAL_PLAY_TIME, [&](EmfPlayer *p, uint8_t) {
    if (out) *out = int(p->duration / kNsPerSecond);
    return EMF_OK;
  });
}

// Read from the snapshot: the status is answered at once, also while another
// operation holds the lock through a long preroll.
void EMF_GetPlayerStatus(uint8_t *status, int *incomplete) {
  EmfSnapshot &s = g_emf_player.snapshot;
  std::lock_guard<std::mutex> hold(s.lock);
  if (incomplete) *incomplete = s.incomplete;
  if (status) *status = s.status;
}

// Takes only the snapshot's lock and never builds a pipeline, so it can answer during a long
// operation. Values that are not available come back as -1.
void EMF_PeekPlayer(EmfPeek *out) {
  if (!out) return;
  EmfSnapshot &s = g_emf_player.snapshot;
  GRef<GstElement> pipeline;
  bool playing;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    out->status = s.status;
    out->incomplete = s.incomplete;
    // Uses the internal status, so after the clip's end the total and the position stay readable
    // until an operation consumes the notice, while out->status already says stopped.
    const bool ready = s.internal_status != EMF_STATUS_NOT_READY && s.built;
    out->resized_valid = ready;
    out->resized = ready ? s.resized : EmfRect{-1, -1, -1, -1};
    out->total = ready ? int(s.duration / kNsPerSecond) : -1;
    playing = ready &&
              (s.internal_status == EMF_STATUS_PLAYING || s.internal_status == EMF_STATUS_PAUSED ||
               s.internal_status == EMF_STATUS_TRICK_PLAY);
    // The reference is taken under the snapshot lock, and the query runs after that lock is
    // released, so a slow answer does not hold up emf_unlock.
    if (playing) pipeline = GRef<GstElement>::ref(s.pipeline.get());
  }
  out->current = -1;
  gint64 pos = 0;
  // The framework's queries are safe from any thread; our reference keeps the
  // pipeline alive should it be torn down meanwhile.
  if (pipeline && gst_element_query_position(pipeline.get(), GST_FORMAT_TIME, &pos))
    out->current = int(pos / kNsPerSecond);
}

// Tests one bit index of the mask from EMF_GetPlayerStatus. The result is the bit itself, not 1:
// setting 3 gives 8.
int EMF_IsSettingIncomplete(int incomplete, unsigned int setting) {
  if (setting >= 32) return 0;
  return int(unsigned(incomplete) & (1u << setting));
}

// A number the registry has no device for would fail every frame's display.
int EMF_SetFrameBuffer(int index) {
  if (!vss_has_framebuffer(index)) return EMF_ERR_PARAM;
  g_fb_num = index;
  return EMF_OK;
}

int EMF_SetIPU(int index) {
  if (!vss_has_ipu(index)) return EMF_ERR_PARAM;
  g_ipu_num = index;
  return EMF_OK;
}

void EMF_NotifyAsyncEvent(void) {}

void EMF_SetLoopCallback(EmfLoopCallback callback) {
  EmfPlayer *p = &g_emf_player;
  Locked lock(p);
  p->loop_cb = callback;
}

// Only bumps a counter and takes no lock, so the caller does not wait for an operation in
// progress.
void EMF_LoopSettingsChanged(void) { g_emf_player.loop_changes.fetch_add(1); }

}  // extern "C"
