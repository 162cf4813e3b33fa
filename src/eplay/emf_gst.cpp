// Pipeline construction and teardown.
#include <gst/pbutils/pbutils.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>

#include "display_area.h"
#include "emf_player.h"
#include "emf_shared.h"
#include "mp4_duration.h"

namespace {

GRef<GstElement> make(const char *factory, const char *name) {
  return GRef<GstElement>::adopt(gst_element_factory_make(factory, name));
}

// A stream that does not link to its branch stops the demuxer with a bare
// "not-linked"; the log says instead what the branch's sink takes.
void explain_link_failure(EmfPlayer *p, GstCaps *stream, GstPad *branch) {
  const bool audio =
      p->gst.audio_queue && GST_OBJECT_PARENT(branch) == GST_OBJECT(p->gst.audio_queue.get());
  GstElement *sink = audio ? p->gst.audio_sink.get() : p->gst.video_sink.get();
  std::string text = audio ? "audio-output: the sound device takes none of the stream's formats"
                           : "video-output: the video branch takes none of the stream's formats";
  if (stream && gst_caps_get_size(stream) > 0) {
    const GstStructure *s = gst_caps_get_structure(stream, 0);
    gint rate = 0, channels = 0;
    if (gst_structure_get_int(s, "rate", &rate)) text += ", stream " + std::to_string(rate) + " Hz";
    if (gst_structure_get_int(s, "channels", &channels))
      text += " " + std::to_string(channels) + " channels";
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

// The fit and the sink's display properties for the picture as it is meant to be
// seen: its display width and its own orientation composed with the area's.
// On a streaming thread: the control calls that read these may run meanwhile.
void emf_fit_video(EmfPlayer *p) {
  EmfRect resized;
  int code;
  {
    EmfDisplayLocked display;
    code = emf_compose_rotation(p->video_orientation, p->area.rotation);
    if (code < 0) return;
    emf_calc_resized_area_code(&p->area, &p->resized, p->video_display_width, p->video_height,
                               code);
    resized = p->resized;
  }
  emf_gst_notify_display_code(&p->gst, &resized, code);
}

// The container's orientation comes as a tag just before the first picture, after
// the pad: the fit is made again when it turns the picture.
GstPadProbeReturn on_video_event(GstPad *, GstPadProbeInfo *info, gpointer data) {
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_TAG) return GST_PAD_PROBE_OK;
  GstTagList *tags = nullptr;
  gst_event_parse_tag(event, &tags);
  gchar *value = nullptr;
  if (!tags || !gst_tag_list_get_string(tags, GST_TAG_IMAGE_ORIENTATION, &value))
    return GST_PAD_PROBE_OK;
  auto *p = static_cast<EmfPlayer *>(data);
  const int code = emf_orientation_code(value);
  if (code < 0) {
    printf("eplay: orientation \"%s\" of the video is not known; shown as stored\n", value);
    fflush(stdout);
  } else {
    bool turned, sized;
    {
      EmfDisplayLocked display;
      turned = code != p->video_orientation;
      p->video_orientation = code;
      sized = p->video_width > 0 && p->video_height > 0;
    }
    if (turned && sized) emf_fit_video(p);
  }
  g_free(value);
  return GST_PAD_PROBE_OK;
}

// What a stream is, for the printed lines: the framework's codec name.
std::string codec_name(const GstCaps *caps) {
  gchar *d = gst_pb_utils_get_codec_description(caps);
  std::string name = d ? d : gst_structure_get_name(gst_caps_get_structure(caps, 0));
  g_free(d);
  return name;
}

// Whether the branch's decoder takes the stream at all.
bool decoder_takes(GstElement *decoder, GstCaps *caps) {
  if (!decoder) return false;
  GRef<GstPad> sink = GRef<GstPad>::adopt(gst_element_get_static_pad(decoder, "sink"));
  CapsRef templ(gst_pad_get_pad_template_caps(sink.get()));
  return templ && gst_caps_can_intersect(caps, templ.get());
}

// The demuxer's pads appear during the preroll; link each to its branch. A stream
// whose branch is missing or taken, or whose decoder does not take it, stays
// unlinked and is said once.
void on_pad_added(GstElement *, GstPad *pad, gpointer data) {
  auto *p = static_cast<EmfPlayer *>(data);
  GstCaps *current = gst_pad_get_current_caps(pad);
  CapsRef caps(current ? current : gst_pad_query_caps(pad, nullptr));
  if (!caps || gst_caps_is_empty(caps.get())) return;
  GRef<GstPad> target;
  bool video = false;
  const char *kind = nullptr;
  GstElement *queue = nullptr, *decoder = nullptr;
  const guint n = gst_caps_get_size(caps.get());
  for (guint i = 0; i < n; i++) {
    const GstStructure *s = gst_caps_get_structure(caps.get(), i);
    const char *name = gst_structure_get_name(s);
    if (g_str_has_prefix(name, "video/")) {
      kind = "video";
      queue = p->gst.video_queue.get(), decoder = p->gst.video_decoder.get();
      video = g_str_has_prefix(name, "video/x-h264");
      if (video) {
        gint w = 0, h = 0, par_n = 1, par_d = 1;
        const bool have_w = gst_structure_get_int(s, "width", &w);
        const bool have_h = gst_structure_get_int(s, "height", &h);
        if (!gst_structure_get_fraction(s, "pixel-aspect-ratio", &par_n, &par_d)) par_n = par_d = 1;
        {
          EmfDisplayLocked display;
          if (have_w)
            p->video_width = w, p->video_display_width = emf_display_width(w, par_n, par_d);
          if (have_h) p->video_height = h;
        }
        if (have_w && have_h && queue) emf_fit_video(p);
      }
    } else if (g_str_has_prefix(name, "audio/")) {
      kind = "audio";
      queue = p->gst.audio_queue.get(), decoder = p->gst.audio_decoder.get();
      video = false;
    }
  }
  if (!kind) return;
  const std::string codec = codec_name(caps.get());
  if (!queue) return;  // an ".m4a" shows no video: nothing to say
  GRef<GstPad> sink = GRef<GstPad>::adopt(gst_element_get_static_pad(queue, "sink"));
  if (!decoder_takes(decoder, caps.get())) {
    printf("eplay: the %s stream (%s) has no decoder here; it is left out\n", kind, codec.c_str());
  } else if (gst_pad_is_linked(sink.get())) {
    printf("eplay: a second %s stream (%s) is left out\n", kind, codec.c_str());
  } else if (GST_PAD_LINK_FAILED(gst_pad_link(pad, sink.get()))) {
    explain_link_failure(p, caps.get(), sink.get());
  } else if (video) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_video_event, p, nullptr);
  }
  fflush(stdout);
}

// Takes a branch that no stream feeds out of the pipeline, so the preroll does not
// wait for its sink. Its handles stay until the build is done (lock held).
void drop_branch(GstElement *pipeline, GstElement *const *elements, size_t count) {
  for (size_t i = 0; i < count; i++) {
    gst_element_set_locked_state(elements[i], TRUE);
    gst_element_set_state(elements[i], GST_STATE_NULL);
    gst_bin_remove(GST_BIN(pipeline), elements[i]);
  }
}

bool branch_fed(GstElement *queue) {
  GRef<GstPad> sink = GRef<GstPad>::adopt(gst_element_get_static_pad(queue, "sink"));
  return gst_pad_is_linked(sink.get());
}

// Every stream has been offered: the branches nothing feeds go, and a file with
// nothing to play fails at once instead of waiting for a preroll that cannot end.
void on_no_more_pads(GstElement *demuxer, gpointer data) {
  auto *p = static_cast<EmfPlayer *>(data);
  // Once per build: the handles of a dropped branch go when the preroll is done.
  g_signal_handlers_disconnect_by_func(demuxer, gpointer(on_no_more_pads), data);
  EmfGstObj &g = p->gst;
  GstElement *pipeline = g.pipeline.get();
  const bool video = g.video_queue && branch_fed(g.video_queue.get());
  const bool audio = g.audio_queue && branch_fed(g.audio_queue.get());
  if (!video && !audio) {
    printf(
        "eplay: nothing in %s can be played: no stream has a decoder here (H.264 video, AAC "
        "audio)\n",
        p->path);
    fflush(stdout);
    GError *err =
        g_error_new(GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND,
                    "no stream of the file has a decoder here (the player takes H.264 video "
                    "and AAC audio)");
    gst_element_post_message(demuxer, gst_message_new_error(GST_OBJECT(demuxer), err, p->path));
    g_error_free(err);
    return;
  }
  if (g.video_queue && !video) {
    GstElement *branch[] = {g.video_queue.get(), g.video_decoder.get(), g.video_sink.get()};
    drop_branch(pipeline, branch, G_N_ELEMENTS(branch));
  }
  if (!audio) {
    GstElement *branch[] = {g.audio_queue.get(), g.audio_decoder.get(), g.audio_convert.get(),
                            g.volume.get(), g.audio_sink.get()};
    drop_branch(pipeline, branch, G_N_ELEMENTS(branch));
    // Alone, the video queue is all that paces the demuxer: one that leaks would
    // throw pictures away as fast as the file reads.
    if (video)
      g_object_set(g.video_queue.get(), "leaky", 0, "max-size-time", guint64(GST_SECOND), nullptr);
  }
}

// FAAD2 keeps back the first frame it decodes after a start or a seek (the frame
// that only primes its overlap) and then stamps each frame with the time of the one
// before: the sound ran a frame ahead of the picture and the recording lacked the
// first frame's worth of samples. Each decoded frame goes back to its own time, one
// frame later; the sink plays the first frame's span as the silence it was.
GstPadProbeReturn on_decoded_audio(GstPad *, GstPadProbeInfo *info, gpointer) {
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer) || !GST_BUFFER_DURATION_IS_VALID(buffer))
    return GST_PAD_PROBE_OK;
  buffer = gst_buffer_make_writable(buffer);
  GST_BUFFER_PTS(buffer) += GST_BUFFER_DURATION(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

// After the preroll (lock held): the handles of a branch that was taken out go.
void forget_dropped_branches(EmfGstObj *g) {
  auto dropped = [](const GRef<GstElement> &e) { return e && !GST_OBJECT_PARENT(e.get()); };
  if (dropped(g->video_sink)) {
    g->video_sink.reset();
    g->video_decoder.reset();
    g->video_queue.reset();
  }
  if (dropped(g->audio_sink)) {
    g->volume.reset();
    g->audio_sink.reset();
    g->audio_convert.reset();
    g->audio_decoder.reset();
    g->audio_queue.reset();
  }
}

GstPadProbeReturn count_flow(GstPad *, GstPadProbeInfo *, gpointer data) {
  static_cast<EmfPlayer *>(data)->flow.fetch_add(1, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

// Data read from the file and data leaving the queues is what a state change
// waits for; the handshake gives up when none of it moves.
void watch_flow(EmfPlayer *p, GstElement *element) {
  if (!element) return;
  GRef<GstPad> pad = GRef<GstPad>::adopt(gst_element_get_static_pad(element, "src"));
  if (pad)
    gst_pad_add_probe(pad.get(),
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                      GST_PAD_PROBE_TYPE_PUSH | GST_PAD_PROBE_TYPE_PULL),
                      count_flow, p, nullptr);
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

GstPadProbeReturn hold_back(GstPad *, GstPadProbeInfo *, gpointer) { return GST_PAD_PROBE_OK; }

// One sink's probe: the pass marks it settles, and the video sink to mark when
// every picture is in.
struct SinkWatch {
  std::shared_ptr<EmfPassMarks> marks;
  GstElement *pictures = nullptr;
  bool dropping = false;  // since a cut, until a flush (streaming thread only)
};

// At a queued pass that the loop settings changed since, the stream ends at the
// sink before it: the pass is decided again at that end of stream. A video
// sink is marked when the end of stream reaches it, before it waits out the
// last frame's time; a new segment or a flush clears the mark.
GstPadProbeReturn watch_sink(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
  auto *w = static_cast<SinkWatch *>(data);
  if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_BOTH))
    return w->dropping ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
  const GstEventType type = GST_EVENT_TYPE(event);
  if (type == GST_EVENT_FLUSH_STOP) w->dropping = false;
  if (type != GST_EVENT_FLUSH_START && type != GST_EVENT_FLUSH_STOP && w->dropping)
    return GST_PAD_PROBE_DROP;
  if (type == GST_EVENT_SEGMENT && w->marks->cut_before(gst_event_get_seqnum(event))) {
    // Through this probe again, on the pad's own (recursive) stream lock.
    gst_pad_send_event(pad, gst_event_new_eos());
    w->dropping = true;
    return GST_PAD_PROBE_DROP;
  }
  if (w->pictures) {
    if (type == GST_EVENT_EOS)
      g_object_set_data(G_OBJECT(w->pictures), kPicturesIn, GINT_TO_POINTER(1));
    else if (type == GST_EVENT_SEGMENT || type == GST_EVENT_FLUSH_STOP)
      g_object_set_data(G_OBJECT(w->pictures), kPicturesIn, nullptr);
  }
  return GST_PAD_PROBE_OK;
}

void watch_sink_pad(EmfGstObj *gst, GstElement *sink, bool pictures) {
  GRef<GstPad> pad = GRef<GstPad>::adopt(gst_element_get_static_pad(sink, "sink"));
  if (!pad) return;
  auto *w = new SinkWatch{gst->marks, pictures ? sink : nullptr};
  gst_pad_add_probe(
      pad.get(),
      GstPadProbeType(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH |
                      GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      watch_sink, w, [](gpointer d) { delete static_cast<SinkWatch *>(d); });
}

// `paused`: the next pass of loop play, which starts unmuted from its preroll.
int build(EmfPlayer *p, EmfGstObj *gst, bool paused, bool ahead) {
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
  if (!gst->pipeline || !gst->file_src || !gst->demuxer || !gst->audio_queue ||
      !gst->audio_decoder || !gst->audio_convert || !gst->audio_sink || !gst->volume)
    return fail(p, gst);
  if (mp4) {
    gst->video_queue = make("queue", "video_queue");
    gst->video_decoder = make("vpudec", "vpu-decoder");
    gst->video_sink = make("mfw_isink", "video-output");
    if (!gst->video_queue || !gst->video_decoder || !gst->video_sink) return fail(p, gst);
  }

  GstBin *bin = GST_BIN(gst->pipeline.get());
  gst_bin_add_many(bin, gst->file_src.get(), gst->demuxer.get(), gst->audio_queue.get(),
                   gst->audio_decoder.get(), gst->audio_convert.get(), gst->volume.get(),
                   gst->audio_sink.get(), nullptr);
  if (mp4)
    gst_bin_add_many(bin, gst->video_queue.get(), gst->video_decoder.get(), gst->video_sink.get(),
                     nullptr);

  if (!gst_element_link(gst->file_src.get(), gst->demuxer.get())) return fail(p, gst);
  if (!gst_element_link_many(gst->audio_queue.get(), gst->audio_decoder.get(),
                             gst->audio_convert.get(), gst->volume.get(), gst->audio_sink.get(),
                             nullptr))
    return fail(p, gst);
  if (mp4 && !gst_element_link_many(gst->video_queue.get(), gst->video_decoder.get(),
                                    gst->video_sink.get(), nullptr))
    return fail(p, gst);

  {
    GRef<GstBus> bus = GRef<GstBus>::adopt(gst_pipeline_get_bus(GST_PIPELINE(gst->pipeline.get())));
    if (!bus) return fail(p, gst);
    gst->bus_watch_id = gst_bus_add_watch(bus.get(), bus_call, p);
  }

  // filesrc opens its location with a blocking open: a path swapped for a FIFO
  // since the file was accepted would hang the build under the player lock. It
  // gets this process's own descriptor of the file, checked here without
  // blocking as a regular file.
  gst->file_fd = open(p->path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (gst->file_fd < 0 || fstat(gst->file_fd, &st) != 0 || !S_ISREG(st.st_mode))
    return fail(p, gst);
  const std::string location = "/proc/self/fd/" + std::to_string(gst->file_fd);
  g_object_set(gst->file_src.get(), "location", location.c_str(), nullptr);
  // The audio sink's own end of stream, for loop play to go on as soon as the
  // sound is out.
  g_object_set(gst->pipeline.get(), "message-forward", TRUE, nullptr);
  // The demuxer runs ahead of a decoder that is still opening, and a queue full at
  // its usual second of data would leak the first key frame; with the audio
  // queue holding the demuxer to about a second, no time limit here keeps it.
  if (mp4) g_object_set(gst->video_queue.get(), "leaky", 2, "max-size-time", guint64(0), nullptr);
  {
    GRef<GstPad> decoded =
        GRef<GstPad>::adopt(gst_element_get_static_pad(gst->audio_decoder.get(), "src"));
    gst_pad_add_probe(decoded.get(), GST_PAD_PROBE_TYPE_BUFFER, on_decoded_audio, nullptr, nullptr);
  }
  watch_flow(p, gst->file_src.get());
  watch_flow(p, gst->audio_queue.get());
  watch_flow(p, gst->video_queue.get());
  g_signal_connect_data(gst->demuxer.get(), "pad-added", G_CALLBACK(on_pad_added), p, nullptr,
                        GConnectFlags(0));
  g_signal_connect_data(gst->demuxer.get(), "no-more-pads", G_CALLBACK(on_no_more_pads), p, nullptr,
                        GConnectFlags(0));
  gst->marks = std::make_shared<EmfPassMarks>(&p->loop_changes);
  watch_sink_pad(gst, gst->audio_sink.get(), false);
  if (mp4) watch_sink_pad(gst, gst->video_sink.get(), true);
  if (!paused) emf_gst_notify_audio_mute(gst, 1);
  if (ahead) {
    gst_element_set_locked_state(gst->audio_sink.get(), TRUE);
    GRef<GstPad> pad =
        GRef<GstPad>::adopt(gst_element_get_static_pad(gst->audio_queue.get(), "src"));
    gst->audio_block = gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, hold_back,
                                         nullptr, nullptr);
  }
  {
    EmfDisplayLocked display;
    p->video_orientation = 0;
  }

  const char *why = "pipeline: the prerolled file did not go back to READY";
  if (!emf_wait_request_complete(p, GST_STATE_PAUSED, gst->pipeline.get())) {
    why = "pipeline: the file did not preroll (no element said why)";
  } else {
    forget_dropped_branches(gst);
    gint64 duration = 0;
    bool known = gst_element_query_duration(gst->pipeline.get(), GST_FORMAT_TIME, &duration);
    // Without a video sink nothing waits for the demuxer to read the file.
    for (int i = 0; ahead && !known && i < 400; i++) {
      emf_sleep_ms(5);
      known = gst_element_query_duration(gst->pipeline.get(), GST_FORMAT_TIME, &duration);
    }
    if (!known) {
      why = "pipeline: the file has no duration";
    } else {
      // A fragmented file without an index at its end: the demuxer has read only the
      // first fragments yet, and would clamp seeks past them.
      const int64_t whole = emf_mp4_fragmented_duration(location.c_str());
      if (whole > duration) duration = whole;
      p->duration = duration;
      if (!paused) {
        if (emf_request_stop(p)) return 1;
      } else if (emf_seek_segment(p, 0) &&
                 emf_wait_request_complete(p, GST_STATE_PAUSED, gst->pipeline.get())) {
        return 1;
      } else {
        why = "pipeline: the next pass did not preroll from its start";
      }
    }
  }
  // The preroll fails as soon as an element posts its error, often before the
  // player thread has taken it from the bus, and the pipeline empties its bus on
  // the way to NULL. Kept, the bus holds for the drain every message of the build:
  // by NULL its streaming threads have stopped.
  gst_pipeline_set_auto_flush_bus(GST_PIPELINE(gst->pipeline.get()), FALSE);
  emf_wait_request_complete(p, GST_STATE_NULL, gst->pipeline.get());
  fail(p, gst);
  // After the drain, so that an element's own error is the one kept.
  emf_record_error_text(why);
  return 0;
}

}  // namespace

int emf_make_gst_obj(EmfPlayer *p, EmfGstObj *gst) { return build(p, gst, false, false); }

int emf_make_gst_obj_paused(EmfPlayer *p, EmfGstObj *gst, bool ahead) {
  return build(p, gst, true, ahead);
}

void emf_release_audio(EmfGstObj *gst) {
  if (!gst->audio_sink) return;
  gst_element_set_locked_state(gst->audio_sink.get(), FALSE);
  gst_element_sync_state_with_parent(gst->audio_sink.get());
  if (gst->audio_block) {
    GRef<GstPad> pad =
        GRef<GstPad>::adopt(gst_element_get_static_pad(gst->audio_queue.get(), "src"));
    gst_pad_remove_probe(pad.get(), gst->audio_block);
    gst->audio_block = 0;
  }
}

int emf_seek_segment(EmfPlayer *p, gint64 position) {
  EmfGstObj *gst = &p->gst;
  if (!gst->pipeline) return 0;
  GstEvent *seek = gst_event_new_seek(
      1.0, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_SEGMENT | GST_SEEK_FLAG_FLUSH),
      GST_SEEK_TYPE_SET, position, GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE);
  // The pipeline hands a seek to each sink; one held out of the state changes
  // refuses it, so a pipeline holding back its audio gets it at the demuxer.
  if (!gst->audio_block) return gst_element_send_event(gst->pipeline.get(), seek);
  if (!gst->demuxer) {
    gst_event_unref(seek);
    return 0;
  }
  return gst_element_send_event(gst->demuxer.get(), seek);
}

int emf_queue_pass(EmfPlayer *p, unsigned serial) {
  EmfGstObj *gst = &p->gst;
  if (!gst->demuxer || !gst->marks) return 0;
  GstEvent *seek =
      gst_event_new_seek(1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_SEGMENT, GST_SEEK_TYPE_SET, 0,
                         GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE);
  // The demuxer gives the pass's segment the seek's seqnum.
  gst->marks->queued(gst_event_get_seqnum(seek), serial);
  return gst_element_send_event(gst->demuxer.get(), seek);
}

void EmfPassMarks::queued(guint32 seqnum, unsigned serial) {
  std::lock_guard<std::mutex> hold(lock_);
  // Passes a flush threw away are never reached; a few suffice for any queue.
  if (marks_.size() >= 16) marks_.erase(marks_.begin());
  marks_.push_back({seqnum, serial, 0});
}

bool EmfPassMarks::cut_before(guint32 seqnum) {
  std::lock_guard<std::mutex> hold(lock_);
  for (Mark &m : marks_) {
    if (m.seqnum != seqnum) continue;
    // The first sink there decides for both.
    if (m.verdict == 0) m.verdict = changes_->load() != m.serial ? 2 : 1;
    if (m.verdict == 2) cut_ = true;
    return m.verdict == 2;
  }
  return false;
}

void emf_end_pass(EmfGstObj *gst) {
  for (GstElement *queue : {gst->audio_queue.get(), gst->video_queue.get()}) {
    if (!queue) continue;
    GRef<GstPad> pad = GRef<GstPad>::adopt(gst_element_get_static_pad(queue, "sink"));
    // Serialised with the demuxer's own pushes by the pad's stream lock.
    if (pad && gst_pad_is_linked(pad.get())) gst_pad_send_event(pad.get(), gst_event_new_eos());
  }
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
  gst->audio_block = 0;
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
  gst->marks.reset();
  if (gst->file_fd >= 0) close(gst->file_fd);
  gst->file_fd = -1;
}
