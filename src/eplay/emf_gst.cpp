// Pipeline construction and teardown.
#include <cstring>
#include <string>

#include "emf_player.h"
#include "emf_shared.h"

namespace {

GRef<GstElement> make(const char *factory, const char *name) {
  return GRef<GstElement>::adopt(gst_element_factory_make(factory, name));
}

// A stream that does not link to its branch stops the demuxer with a bare
// "not-linked"; the log says instead what the branch's sink takes.
void explain_link_failure(EmfPlayer *p, GstCaps *stream, GstPad *branch) {
  const bool audio = p->gst.audio_queue && GST_OBJECT_PARENT(branch) == GST_OBJECT(p->gst.audio_queue.get());
  GstElement *sink = audio ? p->gst.audio_sink.get() : p->gst.video_sink.get();
  std::string text = audio ? "audio-output: the sound device takes none of the stream's formats"
                           : "video-output: the video branch takes none of the stream's formats";
  if (stream && gst_caps_get_size(stream) > 0) {
    const GstStructure *s = gst_caps_get_structure(stream, 0);
    gint rate = 0, channels = 0;
    if (gst_structure_get_int(s, "rate", &rate)) text += ", stream " + std::to_string(rate) + " Hz";
    if (gst_structure_get_int(s, "channels", &channels)) text += " " + std::to_string(channels) + " channels";
  }
  if (sink) {
    GRef<GstPad> pad = GRef<GstPad>::adopt(gst_element_get_static_pad(sink, "sink"));
    CapsRef takes(pad ? gst_pad_query_caps(pad.get(), nullptr) : nullptr);
    // The first of its structures says enough: format, rate, channels.
    if (takes && gst_caps_get_size(takes.get()) > 0) {
      const GstStructure *s = gst_caps_get_structure(takes.get(), 0);
      text += "; it takes";
      for (const char *field : {"format", "rate", "channels"}) {
        const GValue *v = gst_structure_get_value(s, field);
        if (!v) continue;
        gchar *t = gst_value_serialize(v);
        text += std::string(" ") + field + " " + (t ? t : "?");
        g_free(t);
      }
    }
  }
  GST_CAT_WARNING(emf_debug, "%s", text.c_str());
  emf_record_error_text(text.c_str());
}

// The demuxer's pads appear during the preroll; link each to its branch.
void on_pad_added(GstElement *demuxer, GstPad *pad, gpointer data) {
  auto *p = static_cast<EmfPlayer *>(data);
  GstCaps *current = gst_pad_get_current_caps(pad);
  CapsRef caps(current ? current : gst_pad_query_caps(pad, nullptr));
  if (!caps) return;
  GRef<GstPad> target;
  const guint n = gst_caps_get_size(caps.get());
  for (guint i = 0; i < n; i++) {
    const GstStructure *s = gst_caps_get_structure(caps.get(), i);
    const char *name = gst_structure_get_name(s);
    if (g_str_has_prefix(name, "video/x-h264")) {
      gint w = 0, h = 0;
      const bool have_w = gst_structure_get_int(s, "width", &w);
      const bool have_h = gst_structure_get_int(s, "height", &h);
      // A streaming thread: the control calls that read these may run meanwhile.
      EmfRect resized;
      int rotation;
      {
        EmfDisplayLocked display;
        if (have_w) p->video_width = w;
        if (have_h) p->video_height = h;
        if (have_w && have_h)
          emf_calc_resized_area(&p->area, &p->resized, p->video_width, p->video_height);
        resized = p->resized;
        rotation = p->area.rotation;
      }
      if (have_w && have_h) emf_gst_notify_display_area(&p->gst, &resized, rotation);
      if (p->gst.video_queue) target = GRef<GstPad>::adopt(gst_element_get_static_pad(p->gst.video_queue.get(), "sink"));
    } else if (g_str_has_prefix(name, "audio/mpeg")) {
      if (p->gst.audio_queue) target = GRef<GstPad>::adopt(gst_element_get_static_pad(p->gst.audio_queue.get(), "sink"));
    }
  }
  if (target && GST_PAD_LINK_FAILED(gst_pad_link(pad, target.get()))) explain_link_failure(p, caps.get(), target.get());
}

int fail(EmfPlayer *p, EmfGstObj *gst) {
  if (gst->bus_watch_id != 0) {
    GRef<GstBus> bus = GRef<GstBus>::adopt(gst_pipeline_get_bus(GST_PIPELINE(gst->pipeline.get())));
    if (bus) emf_event_drain(p, bus.get());
    g_source_remove(gst->bus_watch_id);
    gst->bus_watch_id = 0;
  }
  emf_gst_obj_unref_elements(gst);
  return 0;
}

}  // namespace

int emf_make_gst_obj(EmfPlayer *p, EmfGstObj *gst) {
  if (gst->pipeline) return 0;
  emf_clear_error();
  GST_CAT_DEBUG(emf_debug, "building the pipeline for %s", p->path);
  const bool mp4 = p->media_type == EMF_MEDIA_MP4;
  gst->pipeline = GRef<GstElement>::adopt(gst_pipeline_new("eplayer"));
  gst->file_src = make("filesrc", "file-source");
  gst->demuxer = make("qtdemux", "qt-demuxer");
  gst->audio_queue = make("queue", "audio_queue");
  gst->audio_decoder = make("faad", "aac-decoder");
  gst->audio_convert = make("audioconvert", "audioconvert");
  gst->audio_sink = make("esndsink", "audio-output");
  gst->volume = make("volume", "audio-volume");
  if (!gst->pipeline || !gst->file_src || !gst->demuxer || !gst->audio_queue || !gst->audio_decoder ||
      !gst->audio_convert || !gst->audio_sink || !gst->volume)
    return fail(p, gst);
  if (mp4) {
    gst->video_queue = make("queue", "video_queue");
    gst->video_decoder = make("vpudec", "vpu-decoder");
    gst->video_sink = make("mfw_isink", "video-output");
    if (!gst->video_queue || !gst->video_decoder || !gst->video_sink) return fail(p, gst);
  }

  GstBin *bin = GST_BIN(gst->pipeline.get());
  gst_bin_add_many(bin, gst->file_src.get(), gst->demuxer.get(), gst->audio_queue.get(), gst->audio_decoder.get(),
                   gst->audio_convert.get(), gst->volume.get(), gst->audio_sink.get(), nullptr);
  if (mp4) gst_bin_add_many(bin, gst->video_queue.get(), gst->video_decoder.get(), gst->video_sink.get(), nullptr);

  if (!gst_element_link(gst->file_src.get(), gst->demuxer.get())) return fail(p, gst);
  if (!gst_element_link_many(gst->audio_queue.get(), gst->audio_decoder.get(), gst->audio_convert.get(),
                             gst->volume.get(), gst->audio_sink.get(), nullptr))
    return fail(p, gst);
  if (mp4 && !gst_element_link_many(gst->video_queue.get(), gst->video_decoder.get(), gst->video_sink.get(), nullptr))
    return fail(p, gst);

  {
    GRef<GstBus> bus = GRef<GstBus>::adopt(gst_pipeline_get_bus(GST_PIPELINE(gst->pipeline.get())));
    if (!bus) return fail(p, gst);
    gst->bus_watch_id = gst_bus_add_watch(bus.get(), bus_call, p);
  }

  g_object_set(gst->file_src.get(), "location", p->path, nullptr);
  // The demuxer runs ahead of a decoder that is still opening, and a queue full at
  // its usual second of data would leak the first key frame; with the audio
  // queue holding the demuxer to about a second, no time limit here keeps it.
  if (mp4) g_object_set(gst->video_queue.get(), "leaky", 2, "max-size-time", guint64(0), nullptr);
  g_signal_connect_data(gst->demuxer.get(), "pad-added", G_CALLBACK(on_pad_added), p, nullptr, GConnectFlags(0));
  emf_gst_notify_audio_mute(gst, 1);

  const char *why = "pipeline: the prerolled file did not go back to READY";
  if (!emf_request_pause(p)) {
    why = "pipeline: the file did not preroll (no element said why)";
  } else {
    gint64 duration = 0;
    if (!gst_element_query_duration(gst->pipeline.get(), GST_FORMAT_TIME, &duration)) {
      why = "pipeline: the file has no duration";
    } else {
      p->duration = duration;
      if (emf_request_stop(p)) return 1;
    }
  }
  emf_wait_request_complete(p, GST_STATE_NULL, gst->pipeline.get());
  fail(p, gst);
  // After the drain, so that an element's own error is the one kept.
  emf_record_error_text(why);
  return 0;
}

int emf_clean_gst_obj(EmfPlayer *p, EmfGstObj *gst) {
  if (gst->pipeline) {
    if (!emf_wait_request_complete(p, GST_STATE_NULL, gst->pipeline.get())) return 0;
  }
  if (gst->bus_watch_id != 0) {
    g_source_remove(gst->bus_watch_id);
    gst->bus_watch_id = 0;
  }
  emf_gst_obj_unref_elements(gst);
  return 1;
}

void emf_gst_obj_unref_elements(EmfGstObj *gst) {
  gst->video_sink.reset();
  gst->video_decoder.reset();
  gst->video_queue.reset();
  gst->volume.reset();
  gst->audio_sink.reset();
  gst->audio_convert.reset();
  gst->audio_decoder.reset();
  gst->audio_queue.reset();
  gst->demuxer.reset();
  gst->file_src.reset();
  gst->pipeline.reset();
}
