// Inside of the EMF engine: the player record and the helpers its parts share.
#pragma once

#include <glib.h>
#include <gst/gst.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "emf_eplay.h"
#include "mp_ref.h"

using mp::CapsRef;
using mp::GRef;

// The passes of loop play queued behind the current one in one pipeline, each by
// the seqnum of the seek that queued it and the count of loop-setting changes
// when it was decided. The first sink to reach a pass's segment settles it: when
// the settings changed meanwhile, the stream ends there instead (the cut), and
// the pass is decided again.
class EmfPassMarks {
 public:
  explicit EmfPassMarks(const std::atomic<unsigned> *changes) : changes_(changes) {}
  void queued(guint32 seqnum, unsigned serial);
  // For a segment reaching a sink: true when the stream is cut before it.
  bool cut_before(guint32 seqnum);
  bool cut() const { return cut_.load(); }

 private:
  struct Mark {
    guint32 seqnum;
    unsigned serial;
    int verdict;  // 0 not reached yet, 1 plays, 2 cut
  };
  const std::atomic<unsigned> *changes_;
  std::mutex lock_;
  std::vector<Mark> marks_;
  std::atomic<bool> cut_{false};
};

// Element handles of one pipeline. Each handle owns a reference; the pipeline owns
// the elements added to it as well, so dropping every handle releases the lot.
struct EmfGstObj {
  GRef<GstElement> pipeline;
  GRef<GstElement> file_src;
  GRef<GstElement> demuxer;
  GRef<GstElement> video_queue;
  GRef<GstElement> video_decoder;
  GRef<GstElement> video_sink;
  GRef<GstElement> audio_queue;
  GRef<GstElement> audio_decoder;
  GRef<GstElement> audio_convert;
  GRef<GstElement> audio_sink;
  GRef<GstElement> volume;
  guint bus_watch_id = 0;
  // The media file, held open while the pipeline lives: filesrc reads it through
  // this descriptor (see emf_make_gst_obj).
  int file_fd = -1;
  // A pipeline prepared for the next pass of loop play holds its audio here (the
  // sound device has one owner) and its sink out of the state changes.
  gulong audio_block = 0;
  // Shared with the sinks' probes, which may outlive the handles.
  std::shared_ptr<EmfPassMarks> marks;

  EmfGstObj() = default;
  // Moving leaves an empty record behind, ids too.
  EmfGstObj(EmfGstObj &&o) noexcept { *this = std::move(o); }
  EmfGstObj &operator=(EmfGstObj &&o) noexcept {
    if (this == &o) return *this;
    pipeline = std::move(o.pipeline);
    file_src = std::move(o.file_src);
    demuxer = std::move(o.demuxer);
    video_queue = std::move(o.video_queue);
    video_decoder = std::move(o.video_decoder);
    video_sink = std::move(o.video_sink);
    audio_queue = std::move(o.audio_queue);
    audio_decoder = std::move(o.audio_decoder);
    audio_convert = std::move(o.audio_convert);
    audio_sink = std::move(o.audio_sink);
    volume = std::move(o.volume);
    bus_watch_id = std::exchange(o.bus_watch_id, 0);
    audio_block = std::exchange(o.audio_block, 0);
    file_fd = std::exchange(o.file_fd, -1);
    marks = std::move(o.marks);
    return *this;
  }
};

// What the player shows to queries that must not wait for the player lock: taken
// each time the lock is released, so it is what a caller taking the lock would see.
struct EmfSnapshot {
  std::mutex lock;  // held only to copy these fields, never across anything slow
  uint8_t status = EMF_STATUS_NOT_READY;  // as EMF_GetPlayerStatus reports it
  uint8_t internal_status = EMF_STATUS_NOT_READY;
  int incomplete = EMF_SETTING_ALL;
  bool built = false;  // all settings made and the pipeline built for them
  EmfRect resized = {};
  int64_t duration = 0;
  GRef<GstElement> pipeline;
};

// What the player record keeps of the file it plays.
struct EmfPassInfo {
  char path[256];
  uint8_t media_type;
  int32_t video_width, video_height, video_display_width, video_orientation;
  EmfRect resized;
  int64_t duration;
  EmfDisplayArea area;
  uint32_t dirty, complete;
};

enum { EMF_END_NONE = 0, EMF_END_EOS = 1, EMF_END_ERROR = 2 };

struct EmfPlayer {
  uint8_t status = EMF_STATUS_NOT_READY;
  uint8_t end_notice = EMF_END_NONE;
  int32_t rate = 0;
  EmfEventCallback event_cb = nullptr;
  uint32_t dirty = EMF_SETTING_ALL;
  uint32_t complete = 0;
  char path[256] = {};
  EmfDisplayArea area = {};
  uint8_t media_type = EMF_MEDIA_NONE;
  int32_t video_width = 0;
  int32_t video_height = 0;
  // Width the picture is shown at (its pixel aspect applied) and the IPU rotation
  // mode that stands it upright (the container's orientation): what the fit uses.
  int32_t video_display_width = 0;
  int32_t video_orientation = 0;
  EmfRect resized = {};
  int64_t duration = 0;
  EmfGstObj gst;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  // Loop play is building or switching a pass on the player thread. The record
  // is half the next pass's then, and the handshakes release the lock: the
  // operations wait for the end (emf_wait_loop_idle).
  bool loop_busy = false;
  pthread_cond_t loop_idle = PTHREAD_COND_INITIALIZER;
  // The bus of the last build that failed, and whether a notice of it was taken:
  // its error is reported once even though the pipeline is gone.
  GRef<GstBus> failed_bus;
  bool failed_bus_noticed = false;
  // Buffers that moved through the pipeline: a state change that waits while this
  // stays still for long is given up.
  std::atomic<uint64_t> flow{0};
  EmfSnapshot snapshot;
  // Loop play: asked what follows each pass; when it is another file or area, the
  // answer waits here until this pass has played out.
  EmfLoopCallback loop_cb = nullptr;
  bool next_pending = false;
  char next_path[256] = {};
  EmfDisplayArea next_area = {};
  // That pass, prerolled while this one plays out (empty when it could not be).
  EmfGstObj next_gst;
  EmfPassInfo next_info = {};
  // Its demuxer read it to the end while it waited (a short entry).
  bool next_read_out = false;
  // Changes of what the loop callback answers (EMF_LoopSettingsChanged), and their
  // count when the pending next pass was decided.
  std::atomic<unsigned> loop_changes{0};
  unsigned next_serial = 0;
};

// The first error of the current pipeline (or of the build that failed), kept
// for the service's log; guarded by its own lock, never the player's.
void emf_record_error(GstMessage *error);
// The same for a failure no element reported; ignored when an error is kept.
void emf_record_error_text(const char *line);
// Forgets the text when a new pipeline is built.
void emf_clear_error();

struct EmfGlibObj {
  GMainLoop *loop = nullptr;
  GThread *thread = nullptr;
};

GST_DEBUG_CATEGORY_EXTERN(emf_debug);

// Never destroyed: streaming threads may still run when the process exits.
extern EmfPlayer &g_emf_player;
extern EmfGlibObj g_emf_glib_obj;

// Operations the status machine knows.
enum EmfOperation {
  EMF_OP_INIT,
  EMF_OP_SET_VIDEO_FILE,
  EMF_OP_PLAY,
  EMF_OP_PLAY_AT,
  EMF_OP_STOP,
  EMF_OP_PAUSE,
  EMF_OP_TRICK,
  EMF_OP_SET_DISPLAY_AREA,
  EMF_OP_GET_RESIZED_AREA,
  EMF_OP_GET_CURRENT_PLAY_TIME,
  EMF_OP_GET_TOTAL_PLAY_TIME,
};

// Releases the player lock, first publishing the snapshot.
void emf_unlock(EmfPlayer *player);

// Status machine: the next status, or 0 when refused. May rebuild the pipeline.
uint8_t emf_get_next_eplay_status(EmfPlayer *player, EmfOperation op);
void emf_set_eplay_dirty(EmfPlayer *player, unsigned setting);
void emf_set_eplay_complete(EmfPlayer *player, unsigned setting);

// Request handshake (lock held): 1 when `element` reached `target`.
int emf_wait_request_complete(EmfPlayer *player, GstState target, GstElement *element);
int emf_request_stop(EmfPlayer *player);
int emf_request_pause(EmfPlayer *player);
int emf_request_play(EmfPlayer *player, int seconds);
int emf_get_current_playtime(EmfPlayer *player, gint64 *position);

// Pipeline (lock held). The builds take the player's own gst record.
int emf_make_gst_obj(EmfPlayer *player, EmfGstObj *gst);
// The build for the next pass of loop play, unmuted and left prerolled in PAUSED
// at the start of its segment; `ahead`: while the current pass still plays, with
// the audio held back until emf_release_audio.
int emf_make_gst_obj_paused(EmfPlayer *player, EmfGstObj *gst, bool ahead);
void emf_release_audio(EmfGstObj *gst);
// Passes end with a segment of their own, so that loop play can queue the next
// pass behind this one: a flushing seek to start from `position`.
int emf_seek_segment(EmfPlayer *player, gint64 position);
// The next pass of the same file, queued behind this one (a non-flushing segment
// seek to 0) as decided at `serial` changes of the loop settings.
int emf_queue_pass(EmfPlayer *player, unsigned serial);
// Lets the pass that was read to its end finish: end of stream behind its data.
void emf_end_pass(EmfGstObj *gst);
// Data key on the video sink, set while the end of stream has reached it.
inline constexpr const char *kPicturesIn = "emf-pictures-in";
int emf_clean_gst_obj(EmfPlayer *player, EmfGstObj *gst);
void emf_gst_obj_unref_elements(EmfGstObj *gst);

// Player thread and notices.
gpointer emf_g_main_loop_func_entry(gpointer glib_obj);
gboolean bus_call(GstBus *bus, GstMessage *message, gpointer player);
void emf_event_eos(EmfPlayer *player);
void emf_event_error(EmfPlayer *player);
// The demuxer has read the pass to its end: loop play decides what follows.
void emf_event_segment_done(EmfPlayer *player, GstBus *bus);
// Lock held: forgets the next pass of loop play (a stop, an error, an end).
void emf_drop_next(EmfPlayer *player);
// Lock held: returns once loop play is not building or switching a pass.
inline void emf_wait_loop_idle(EmfPlayer *p) {
  while (p->loop_busy) pthread_cond_wait(&p->loop_idle, &p->lock);
}
void emf_notify_async_event(EmfPlayer *player, int event);
// Lock held, before a failed build drops its bus watch: the framework fails the
// preroll as soon as an element posts an error, often before the player thread has
// seen the message. Its first notice is still reported once, from the player
// thread; no end notice is left pending, as the build's failure settled the player.
void emf_event_drain(EmfPlayer *player, GstBus *bus);

// File acceptance (lock held): 1 when accepted.
int emf_change_eplay_video_file(EmfPlayer *player, const char *path);
// The display-area checks of EMF_SetDisplayArea: 1 when the area is accepted.
int emf_display_area_ok(const EmfDisplayArea *area);

// Seeking and trick play (lock held).
int emf_set_playback_rate(EmfPlayer *player, int rate);
// The trick-play thread's tick to sleep until, given the last one and the time
// since it started: the next 500 ms boundary strictly ahead.
int64_t emf_seek_next_tick(int64_t n, int64_t elapsed_ns);

// Display area and sink notifications; emf_calc_resized_area with the display lock
// held (emf_shared.h).
void emf_calc_resized_area(const EmfDisplayArea *area, EmfRect *resized, int video_width,
                           int video_height);
// The same for a picture shown with the IPU rotation mode `code` (the clip's own
// orientation composed with the area's rotation); a code outside 0..7 sets nothing.
void emf_calc_resized_area_code(const EmfDisplayArea *area, EmfRect *resized, int video_width,
                                int video_height, int code);
int emf_gst_notify_display_area(EmfGstObj *gst, const EmfRect *resized, int rotation);
int emf_gst_notify_display_code(EmfGstObj *gst, const EmfRect *resized, int code);
void emf_gst_notify_set_display_mode(EmfGstObj *gst, int mode);
void emf_gst_notify_audio_mute(EmfGstObj *gst, int mute);

// Sleeps for ms milliseconds.
void emf_sleep_ms(int ms);
