// The player thread, the bus watch and the end-of-stream and error notices.
#include "emf_player.h"

namespace {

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
  pthread_mutex_unlock(&p->lock);
  if (is_new) emf_notify_async_event(p, kind == EMF_END_EOS ? EMF_EVENT_EOS : EMF_EVENT_ERROR);
  if (video_sink) g_object_set(video_sink.get(), "disp_mode", 0, nullptr);
}

}  // namespace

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
