// The player thread, the bus watch and the end-of-stream and error notices.
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "devices.h"
#include "emf_player.h"
#include "emf_shared.h"

namespace {

std::mutex error_mutex;
std::string error_line;
unsigned error_serial = 0;
bool error_kept = false;

constexpr unsigned long kFbBlank = 0x490048;
// Entries tried for one switch before the pass ends as usual.
constexpr int kSwitchTries = 8;

bool bus_is_current(EmfPlayer *p, GstBus *bus) {
  if (!p->gst.pipeline) return false;
  GRef<GstBus> own = GRef<GstBus>::adopt(gst_element_get_bus(p->gst.pipeline.get()));
  return own.get() == bus;
}

bool same_area(const EmfDisplayArea &a, const EmfDisplayArea &b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
         a.rotation == b.rotation && a.auto_fit == b.auto_fit;
}

// Playing at normal speed, with nothing pending: a pass that loop play may follow.
bool at_normal_speed(const EmfPlayer *p) {
  return (p->status == EMF_STATUS_PLAYING || p->status == EMF_STATUS_PAUSED) &&
         (p->rate == 0 || p->rate == 1) && p->end_notice == EMF_END_NONE;
}

// No sink is left to hide the picture kept for a switch that failed.
void hide_kept_picture() {
  if (g_fb_num != 1) return;
  int fd = dev_open("/dev/fbb", DEV_O_RDWR);
  if (fd < 0) return;
  dev_ioctl(fd, kFbBlank, reinterpret_cast<void *>(intptr_t(1)));
  dev_close(fd);
}

EmfPassInfo pass_of(const EmfPlayer *p) {
  EmfDisplayLocked display;
  EmfPassInfo i;
  memcpy(i.path, p->path, sizeof i.path);
  i.media_type = p->media_type;
  i.video_width = p->video_width;
  i.video_height = p->video_height;
  i.video_display_width = p->video_display_width;
  i.video_orientation = p->video_orientation;
  i.resized = p->resized;
  i.duration = p->duration;
  i.area = p->area;
  i.dirty = p->dirty;
  i.complete = p->complete;
  return i;
}

void set_pass(EmfPlayer *p, const EmfPassInfo &i) {
  memcpy(p->path, i.path, sizeof p->path);
  p->media_type = i.media_type;
  p->duration = i.duration;
  {
    // The sink's and the demuxer's threads read these under the display lock.
    EmfDisplayLocked display;
    p->video_width = i.video_width;
    p->video_height = i.video_height;
    p->video_display_width = i.video_display_width;
    p->video_orientation = i.video_orientation;
    p->resized = i.resized;
    p->area = i.area;
  }
  p->dirty = i.dirty;
  p->complete = i.complete;
}

// Marks loop play busy for a scope (lock held), and wakes the operations that
// waited for it at its end.
class LoopBusy {
 public:
  explicit LoopBusy(EmfPlayer *p) : p_(p) { p_->loop_busy = true; }
  ~LoopBusy() {
    p_->loop_busy = false;
    pthread_cond_broadcast(&p_->loop_idle);
  }
  LoopBusy(const LoopBusy &) = delete;
  LoopBusy &operator=(const LoopBusy &) = delete;

 private:
  EmfPlayer *p_;
};

// Closes a pipeline without touching the panel.
void clean_keeping_picture(EmfPlayer *p, EmfGstObj *gst) {
  g_fb_keep_shown = 1;
  emf_clean_gst_obj(p, gst);
  g_fb_keep_shown = 0;
}

// Lock held: builds the next pass (next_path, next_area) into `gst`, `ahead` while
// the current one plays; asks the loop callback for the next entry while one
// cannot be played. The record describes the next pass afterwards.
bool build_next(EmfPlayer *p, EmfGstObj *gst, bool ahead) {
  for (int tries = 0; tries < kSwitchTries; tries++) {
    if (emf_display_area_ok(&p->next_area)) {
      EmfDisplayLocked display;
      p->area = p->next_area;
    }
    if (emf_change_eplay_video_file(p, p->next_path) && emf_make_gst_obj_paused(p, gst, ahead)) {
      p->dirty = 0;
      return true;
    }
    if (!p->loop_cb) return false;
    EmfDisplayArea area = {};
    if (!p->loop_cb(EMF_LOOP_FAILED, p->next_path, &area)) return false;
    p->next_path[sizeof p->next_path - 1] = '\0';
    p->next_area = area.width == 0 || area.height == 0 ? p->area : area;
  }
  return false;
}

// Lock held, once the demuxer has read the current pass: the next entry prerolls
// beside it. Its builds write the player record (and the demuxer's pads read
// it), so the current pass's record is put aside meanwhile.
void prepare_next(EmfPlayer *p) {
  LoopBusy busy(p);
  const EmfPassInfo current = pass_of(p);
  EmfGstObj playing = std::move(p->gst);
  g_fb_keep_shown = 1;  // a failed build closes its sink: the panel is the current pass's
  const bool ok = build_next(p, &p->gst, true);
  g_fb_keep_shown = 0;
  p->next_read_out = false;
  if (ok) {
    p->next_info = pass_of(p);
    p->next_gst = std::move(p->gst);
  }
  p->gst = std::move(playing);
  set_pass(p, current);
  if (!ok) p->next_pending = false;
}

// Lock held, the current pass played out: the next entry (or area) of loop play
// takes over. The old pipeline goes first, as the sound device has one owner;
// its picture stays on the panel until the new one's first frame.
bool emf_switch_entry(EmfPlayer *p, bool *read_out) {
  LoopBusy busy(p);
  p->next_pending = false;
  if (p->next_gst.pipeline) {
    // The old pipeline goes first, as a whole: the sound device has one owner, and
    // the old video sink may still wait on the old audio sink's clock.
    clean_keeping_picture(p, &p->gst);
    if (p->gst.pipeline) return false;
    *read_out = p->next_read_out;
    p->next_read_out = false;
    p->gst = std::move(p->next_gst);
    set_pass(p, p->next_info);
    emf_release_audio(&p->gst);
    // Prerolled before the clock is chosen, so the pipeline plays on the audio clock.
    gst_element_get_state(p->gst.audio_sink.get(), nullptr, nullptr, GST_SECOND);
    emf_gst_notify_set_display_mode(&p->gst, 1);
    if (emf_wait_request_complete(p, GST_STATE_PLAYING, p->gst.pipeline.get())) return true;
    clean_keeping_picture(p, &p->gst);
  } else {
    clean_keeping_picture(p, &p->gst);
    if (p->gst.pipeline) return false;
    if (build_next(p, &p->gst, false)) {
      if (p->status == EMF_STATUS_PLAYING) {
        emf_gst_notify_set_display_mode(&p->gst, 1);
        if (emf_wait_request_complete(p, GST_STATE_PLAYING, p->gst.pipeline.get())) return true;
      }
      clean_keeping_picture(p, &p->gst);
    }
  }
  emf_set_eplay_dirty(p, EMF_SETTING_FILE_PATH);
  hide_kept_picture();
  return false;
}

// Lock held, at the end of a pass whose next one was decided before the loop
// settings changed (or was cut for that): asks for that pass again. The pass
// prepared for it stays when the answer is the same; false when loop play ends.
bool decide_again(EmfPlayer *p) {
  char path[sizeof p->next_path];
  memcpy(path, p->next_pending ? p->next_path : p->path, sizeof path);
  EmfDisplayArea area = {};
  const unsigned serial = p->loop_changes.load();
  if (!p->loop_cb || !p->loop_cb(EMF_LOOP_AGAIN, path, &area)) {
    emf_drop_next(p);
    return false;
  }
  path[sizeof path - 1] = '\0';
  if (area.width == 0 || area.height == 0) area = p->area;
  if (p->next_gst.pipeline && (strcmp(path, p->next_path) != 0 || !same_area(area, p->next_area)))
    emf_drop_next(p);
  p->next_pending = true;
  p->next_serial = serial;
  memcpy(p->next_path, path, sizeof p->next_path);
  p->next_area = area;
  return true;
}

// Lock held, the current pass played out: with a next pass of loop play pending
// it takes over, the lock is released and the result is true; otherwise false,
// the lock still held.
bool switch_and_unlock(EmfPlayer *p) {
  bool read_out = false;
  if (p->status != EMF_STATUS_PLAYING || p->end_notice != EMF_END_NONE) return false;
  const bool stale = p->next_pending ? p->loop_changes.load() != p->next_serial
                                     : p->gst.marks && p->gst.marks->cut();
  if (!p->next_pending && !stale) return false;
  if (stale && !decide_again(p)) return false;
  if (!emf_switch_entry(p, &read_out)) return false;
  // Loop play goes on without a notice: the status stays playing.
  GRef<GstBus> now;
  if (read_out) now = GRef<GstBus>::adopt(gst_element_get_bus(p->gst.pipeline.get()));
  emf_unlock(p);
  // The new pass was read to its end before it played: decide for it now.
  if (now) emf_event_segment_done(p, now.get());
  return true;
}

// Every picture has reached the video sink (or there is none).
bool pictures_all_in(EmfGstObj *gst) {
  return !gst->video_sink ||
         g_object_get_data(G_OBJECT(gst->video_sink.get()), kPicturesIn) != nullptr;
}

// The audio sink has played the pass out. The pipeline's own end waits for the
// video sink's last frame to run its time as well; once every picture is in,
// the next pass need not (the last one stays on the panel until the next).
void emf_event_audio_played(EmfPlayer *p, GstBus *bus, GstObject *src) {
  pthread_mutex_lock(&p->lock);
  if (bus_is_current(p, bus) && src == GST_OBJECT_CAST(p->gst.audio_sink.get()) &&
      pictures_all_in(&p->gst) && switch_and_unlock(p))
    return;
  emf_unlock(p);
}

// Records a notice under the lock and reports it, if new, after releasing it.
// `bus`, when given, is the bus the message came from: a message of a pipeline
// already torn down must not touch the one built after it.
void emf_event_notice(EmfPlayer *p, int kind, GstBus *bus) {
  bool is_new = false;
  GRef<GstElement> video_sink;
  pthread_mutex_lock(&p->lock);
  bool current = true;
  if (bus) {
    current = bus_is_current(p, bus);
    // The failed build already settled the player: report its first notice only.
    if (!current && bus == p->failed_bus.get() && !p->failed_bus_noticed) {
      p->failed_bus_noticed = true;
      is_new = true;
    }
  }
  if (current && kind == EMF_END_EOS && switch_and_unlock(p)) return;
  if (kind == EMF_END_ERROR && current) emf_drop_next(p);
  if (current) {
    if (kind == EMF_END_EOS && p->end_notice == EMF_END_NONE) {
      p->end_notice = EMF_END_EOS;
      if (p->gst.pipeline) gst_element_set_state(p->gst.pipeline.get(), GST_STATE_READY);
      is_new = true;
    } else if (kind == EMF_END_ERROR && p->end_notice < EMF_END_ERROR) {
      p->end_notice = EMF_END_ERROR;
      if (p->gst.pipeline) gst_element_set_state(p->gst.pipeline.get(), GST_STATE_NULL);
      is_new = true;
    }
    // Our own reference: the pipeline may be torn down once the lock is free.
    video_sink = GRef<GstElement>::ref(p->gst.video_sink.get());
  }
  emf_unlock(p);
  if (is_new) emf_notify_async_event(p, kind == EMF_END_EOS ? EMF_EVENT_EOS : EMF_EVENT_ERROR);
  if (video_sink) g_object_set(video_sink.get(), "disp_mode", 0, nullptr);
}

gboolean emf_report_idle(gpointer data) {
  emf_notify_async_event(&g_emf_player, GPOINTER_TO_INT(data));
  return G_SOURCE_REMOVE;
}

}  // namespace

void emf_record_error(GstMessage *error) {
  GError *err = nullptr;
  gchar *debug = nullptr;
  gst_message_parse_error(error, &err, &debug);
  std::string line = GST_MESSAGE_SRC_NAME(error) ? GST_MESSAGE_SRC_NAME(error) : "pipeline";
  line += ": ";
  line += err && err->message ? err->message : "error";
  // The detail an element gives (a rate the device refused, why streaming
  // stopped) is the debug text's last line; the lines before only say where.
  if (const char *nl = debug ? strrchr(debug, '\n') : nullptr; nl && nl[1]) {
    line += " (";
    line += nl + 1;
    line += ")";
  }
  GST_CAT_WARNING(emf_debug, "%s (%s)", line.c_str(), debug ? debug : "");
  g_clear_error(&err);
  g_free(debug);
  emf_record_error_text(line.c_str());
}

void emf_record_error_text(const char *line) {
  std::lock_guard<std::mutex> lock(error_mutex);
  // The first error is the cause; the ones after it are elements giving up.
  if (error_kept) return;
  error_kept = true;
  error_line = line;
  error_serial++;
}

void emf_clear_error() {
  std::lock_guard<std::mutex> lock(error_mutex);
  error_kept = false;
}

unsigned emf_error_text(char *buf, size_t size) {
  std::lock_guard<std::mutex> lock(error_mutex);
  if (buf && size > 0) snprintf(buf, size, "%s", error_line.c_str());
  return error_serial;
}

void emf_event_drain(EmfPlayer *p, GstBus *bus) {
  p->failed_bus = GRef<GstBus>::ref(bus);
  p->failed_bus_noticed = false;
  // Only the first notice counts; the build's failure is what the caller sees.
  if (GstMessage *m =
          gst_bus_pop_filtered(bus, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR))) {
    const bool error = GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR;
    if (error) emf_record_error(m);
    gst_message_unref(m);
    p->failed_bus_noticed = true;
    // Reported from the player thread, once the caller has released the lock.
    g_idle_add(emf_report_idle, GINT_TO_POINTER(error ? EMF_EVENT_ERROR : EMF_EVENT_EOS));
  }
  gst_bus_set_flushing(bus, TRUE);
}

gpointer emf_g_main_loop_func_entry(gpointer data) {
  auto *glib = static_cast<EmfGlibObj *>(data);
  if (glib && glib->loop) g_main_loop_run(glib->loop);
  return nullptr;
}

gboolean bus_call(GstBus *bus, GstMessage *message, gpointer data) {
  auto *p = static_cast<EmfPlayer *>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
      emf_event_notice(p, EMF_END_EOS, bus);
      break;
    case GST_MESSAGE_ERROR:
      emf_record_error(message);
      emf_event_notice(p, EMF_END_ERROR, bus);
      break;
    case GST_MESSAGE_SEGMENT_DONE:
      emf_event_segment_done(p, bus);
      break;
    case GST_MESSAGE_ELEMENT: {
      // A child's end of stream, forwarded by the pipeline.
      const GstStructure *st = gst_message_get_structure(message);
      if (!st || !gst_structure_has_name(st, "GstBinForwarded")) break;
      GstMessage *inner = nullptr;
      gst_structure_get(st, "message", GST_TYPE_MESSAGE, &inner, nullptr);
      if (inner && GST_MESSAGE_TYPE(inner) == GST_MESSAGE_EOS)
        emf_event_audio_played(p, bus, GST_MESSAGE_SRC(inner));
      if (inner) gst_message_unref(inner);
      break;
    }
    default:
      break;
  }
  return TRUE;
}

void emf_event_segment_done(EmfPlayer *p, GstBus *bus) {
  pthread_mutex_lock(&p->lock);
  // A cut pass is decided again at its end of stream.
  if (!bus_is_current(p, bus) || !at_normal_speed(p) || (p->gst.marks && p->gst.marks->cut())) {
    if (p->next_gst.pipeline) {
      GRef<GstBus> next = GRef<GstBus>::adopt(gst_element_get_bus(p->next_gst.pipeline.get()));
      if (next.get() == bus) p->next_read_out = true;
    }
    emf_unlock(p);
    return;
  }
  // An answer kept from a pass that a seek restarted is not asked for again, so
  // that a playlist does not move on twice.
  if (!p->next_pending && p->loop_cb) {
    GRef<GstElement> pipeline = GRef<GstElement>::ref(p->gst.pipeline.get());
    EmfLoopCallback cb = p->loop_cb;
    emf_unlock(p);
    char path[sizeof p->next_path] = {};
    EmfDisplayArea area = {};
    // Counted before asking: a change while the answer is made counts as after it.
    const unsigned serial = p->loop_changes.load();
    const int more = cb(EMF_LOOP_NEXT, path, &area);
    path[sizeof path - 1] = '\0';
    pthread_mutex_lock(&p->lock);
    // A command got in meanwhile (a stop, trick play, a seek): it decides.
    if (p->gst.pipeline.get() != pipeline.get() || !at_normal_speed(p)) {
      emf_unlock(p);
      return;
    }
    if (more) {
      if (area.width == 0 || area.height == 0) area = p->area;
      // The same file on the same area: the next pass queues behind this one.
      if (strcmp(path, p->path) == 0 && same_area(area, p->area) && emf_queue_pass(p, serial)) {
        emf_unlock(p);
        return;
      }
      p->next_pending = true;
      p->next_serial = serial;
      memcpy(p->next_path, path, sizeof p->next_path);
      p->next_area = area;
      prepare_next(p);
    }
  }
  emf_end_pass(&p->gst);
  emf_unlock(p);
}

void emf_event_eos(EmfPlayer *p) { emf_event_notice(p, EMF_END_EOS, nullptr); }

void emf_drop_next(EmfPlayer *p) {
  p->next_pending = false;
  p->next_read_out = false;
  if (p->next_gst.pipeline) clean_keeping_picture(p, &p->next_gst);
}

void emf_event_error(EmfPlayer *p) { emf_event_notice(p, EMF_END_ERROR, nullptr); }

void emf_notify_async_event(EmfPlayer *p, int event) {
  if (p->event_cb) p->event_cb(event);
}
