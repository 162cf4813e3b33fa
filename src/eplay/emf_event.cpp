// The player thread, the bus watch and the end-of-stream and error notices.
#include <cstring>
#include <mutex>
#include <string>

#include "emf_player.h"

namespace {

std::mutex error_mutex;
std::string error_line;
unsigned error_serial = 0;
bool error_kept = false;

// Records a notice under the lock and reports it, if new, after releasing it.
// `bus`, when given, is the bus the message came from: a message of a pipeline
// already torn down must not touch the one built after it.
void emf_event_notice(EmfPlayer *p, int kind, GstBus *bus) {
  bool is_new = false;
  GRef<GstElement> video_sink;
  pthread_mutex_lock(&p->lock);
  bool current = true;
  if (bus) {
    GRef<GstBus> own;
    if (p->gst.pipeline) own = GRef<GstBus>::adopt(gst_element_get_bus(p->gst.pipeline.get()));
    current = own.get() == bus;
    // The failed build already settled the player: report its first notice only.
    if (!current && bus == p->failed_bus.get() && !p->failed_bus_noticed) {
      p->failed_bus_noticed = true;
      is_new = true;
    }
  }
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
  if (GstMessage *m = gst_bus_pop_filtered(bus, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR))) {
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
    default:
      break;
  }
  return TRUE;
}

void emf_event_eos(EmfPlayer *p) { emf_event_notice(p, EMF_END_EOS, nullptr); }

void emf_event_error(EmfPlayer *p) { emf_event_notice(p, EMF_END_ERROR, nullptr); }

void emf_notify_async_event(EmfPlayer *p, int event) {
  if (p->event_cb) p->event_cb(event);
}
