/*
 * esndsink: plays PCM on the sound driver. The base audio sink owns the ring
 * buffer, its thread and the clock; this element supplies the seven device
 * operations and the caps query. One ring-buffer segment is one driver period.
 */
#include "gstesndsink.h"

#include <gst/audio/audio.h>

#include "gstesnd.h"
#include "gstesnddeviceprobe.h"
#include "mp_ref.h"
#include "snddrv_svc.h"

#define GST_CAT_DEFAULT rodi_debug

// Setting the device property to NULL also falls back to this name.
#define DEFAULT_DEVICE "default"

enum {
  // GObject reserves property id 0, so the real ids start at 1.
  PROP_0,
  PROP_DEVICE,
  PROP_DEVICE_NAME,
  PROP_CARD_NAME,
};

/* Widest first, as the device's format table is searched. */
#define ESNDSINK_FORMAT(fmts)                                  \
  "audio/x-raw, format = (string) " fmts                       \
  ", layout = (string) interleaved, rate = (int) [ 1, MAX ], " \
  "channels = (int) [ 1, MAX ]; "

// Each structure holds formats of one width and depth, because the probe judges a structure by its
// first format. Adding a format of another size to a list would have it accepted or refused on the
// wrong entry.
static GstStaticPadTemplate esndsink_sink_factory = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS(ESNDSINK_FORMAT("{ S32LE, S32BE, U32LE, U32BE }")
                        ESNDSINK_FORMAT("{ S24LE, S24BE, U24LE, U24BE }")
                            ESNDSINK_FORMAT("{ S24_32LE, S24_32BE, U24_32LE, U24_32BE }")
                                ESNDSINK_FORMAT("{ S16LE, S16BE, U16LE, U16BE }")
                                    ESNDSINK_FORMAT("{ S8, U8 }")));

// G_DEFINE_TYPE declares its parent pointer under the long name; this makes it parent_class, which
// finalise uses to chain up.
#define gst_esndsink_parent_class parent_class
G_DEFINE_TYPE(GstRodiSink, gst_esndsink, GST_TYPE_AUDIO_SINK);
// Provides the registration that plugin_init calls. The primary rank lets automatic sink selection
// consider this element.
GST_ELEMENT_REGISTER_DEFINE(esndsink, "esndsink", GST_RANK_PRIMARY, GST_TYPE_RODI_SINK);

static void gst_esndsink_finalise(GObject *object);
static void gst_esndsink_set_property(GObject *object, guint prop_id, const GValue *value,
                                      GParamSpec *pspec);
static void gst_esndsink_get_property(GObject *object, guint prop_id, GValue *value,
                                      GParamSpec *pspec);
static GstCaps *gst_esndsink_getcaps(GstBaseSink *bsink, GstCaps *filter);
static gboolean gst_esndsink_open(GstAudioSink *asink);
static gboolean gst_esndsink_prepare(GstAudioSink *asink, GstAudioRingBufferSpec *spec);
static gboolean gst_esndsink_unprepare(GstAudioSink *asink);
static gboolean gst_esndsink_close(GstAudioSink *asink);
static gint gst_esndsink_write(GstAudioSink *asink, gpointer data, guint length);
static guint gst_esndsink_delay(GstAudioSink *asink);
static void gst_esndsink_reset(GstAudioSink *asink);

static void gst_esndsink_class_init(GstRodiSinkClass *klass) {
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstBaseSinkClass *basesink_class = GST_BASE_SINK_CLASS(klass);
  GstAudioSinkClass *audiosink_class = GST_AUDIO_SINK_CLASS(klass);

  // Runs before any instance exists, so the log calls below have their category even though
  // plugin_init creates it only after registering the element.
  gst_rodi_debug_init();

  gobject_class->finalize = gst_esndsink_finalise;
  gobject_class->get_property = gst_esndsink_get_property;
  gobject_class->set_property = gst_esndsink_set_property;

  g_object_class_install_property(
      gobject_class, PROP_DEVICE,
      g_param_spec_string("device", "Device",
                          "RODI device, as defined in an asound configuration file", DEFAULT_DEVICE,
                          (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      gobject_class, PROP_DEVICE_NAME,
      g_param_spec_string("device-name", "Device name", "Human-readable name of the sound device",
                          "", (GParamFlags)(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      gobject_class, PROP_CARD_NAME,
      g_param_spec_string("card-name", "Card name", "Human-readable name of the sound card", "",
                          (GParamFlags)(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

  // The framework refuses an empty author.
  gst_element_class_set_static_metadata(element_class, "Audio sink (RODI)", "Sink/Audio",
                                        "Output to a sound card via RODI", "mediaplayer");
  gst_element_class_add_static_pad_template(element_class, &esndsink_sink_factory);

  basesink_class->get_caps = GST_DEBUG_FUNCPTR(gst_esndsink_getcaps);

  // The base class calls open, then prepare once a format is fixed, and later unprepare and close
  // in that order. Its ring-buffer thread calls write, while reset can come from another thread,
  // so those two share write_lock.
  audiosink_class->open = GST_DEBUG_FUNCPTR(gst_esndsink_open);
  audiosink_class->prepare = GST_DEBUG_FUNCPTR(gst_esndsink_prepare);
  audiosink_class->unprepare = GST_DEBUG_FUNCPTR(gst_esndsink_unprepare);
  audiosink_class->close = GST_DEBUG_FUNCPTR(gst_esndsink_close);
  audiosink_class->write = GST_DEBUG_FUNCPTR(gst_esndsink_write);
  audiosink_class->delay = GST_DEBUG_FUNCPTR(gst_esndsink_delay);
  audiosink_class->reset = GST_DEBUG_FUNCPTR(gst_esndsink_reset);
}

// Handle 0 stands for "not open" throughout. The object lock guards changes to the handle and
// probed_caps; write_lock only keeps write and reset apart, so a caps query need not wait for a
// segment being written.
static void gst_esndsink_init(GstRodiSink *sink) {
  GST_DEBUG_OBJECT(sink, "initializing esndsink");
  sink->device = g_strdup(DEFAULT_DEVICE);
  sink->handle = 0;
  sink->probed_caps = nullptr;
  g_mutex_init(&sink->write_lock);
}

static void gst_esndsink_finalise(GObject *object) {
  GstRodiSink *sink = GST_RODI_SINK(object);
  g_free(sink->device);
  // Drops the cached caps if close has not done so; an empty cache is accepted.
  gst_caps_replace(&sink->probed_caps, nullptr);
  g_mutex_clear(&sink->write_lock);
  // The parent goes last, since it releases the instance itself.
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

static void gst_esndsink_set_property(GObject *object, guint prop_id, const GValue *value,
                                      GParamSpec *pspec) {
  GstRodiSink *sink = GST_RODI_SINK(object);
  switch (prop_id) {
    case PROP_DEVICE: {
      const gchar *dev = g_value_get_string(value);
      // Only open passes the name to the driver, so a change made while the device is open takes
      // effect at the next open.
      g_free(sink->device);
      sink->device = g_strdup(dev ? dev : DEFAULT_DEVICE);
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
}

static void gst_esndsink_get_property(GObject *object, guint prop_id, GValue *value,
                                      GParamSpec *pspec) {
  GstRodiSink *sink = GST_RODI_SINK(object);
  switch (prop_id) {
    case PROP_DEVICE:
      g_value_set_string(value, sink->device);
      break;
    case PROP_DEVICE_NAME:
      // Ownership of the returned string moves to the value, and NULL is a valid result that reads
      // as no name.
      g_value_take_string(
          value, gst_rodi_find_device_name(GST_OBJECT(sink), sink->device, sink->handle, 1));
      break;
    case PROP_CARD_NAME:
      g_value_take_string(value, gst_rodi_find_card_name(GST_OBJECT(sink), sink->device, 1));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
}

static GstCaps *gst_esndsink_getcaps(GstBaseSink *bsink, GstCaps *filter) {
  GstRodiSink *sink = GST_RODI_SINK(bsink);

  // Handle and cache are read under one lock, so a concurrent close is seen either wholly or not
  // at all.
  GST_OBJECT_LOCK(sink);
  if (sink->handle == 0) {
    GST_OBJECT_UNLOCK(sink);
    GST_DEBUG_OBJECT(sink, "device not open, using template caps");
    return nullptr;
  }
  mp::CapsRef caps;
  if (sink->probed_caps) {
    GST_LOG_OBJECT(sink, "Returning cached caps");
    // Takes a reference of its own, so the caps stay valid if close empties the cache meanwhile.
    caps.reset(gst_caps_ref(sink->probed_caps));
  }
  UW handle = sink->handle;
  // Released before the probe, which makes several driver calls and works on the copied handle.
  GST_OBJECT_UNLOCK(sink);

  if (!caps) {
    GstPadTemplate *pad_template =
        gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(sink), "sink");
    g_return_val_if_fail(pad_template != nullptr, nullptr);

    caps.reset(gst_rodi_probe_supported_formats(GST_OBJECT(sink), handle,
                                                GST_PAD_TEMPLATE_CAPS(pad_template)));
    if (!caps)
      return nullptr;  // the base sink answers with the template; the next query probes again

    // The handle is compared again because close may have run during the probe; caps of a closed
    // device must not enter the cache.
    GST_OBJECT_LOCK(sink);
    // Only the first of two racing probes is kept; both results are the same device.
    if (sink->handle == handle && !sink->probed_caps) sink->probed_caps = gst_caps_ref(caps.get());
    GST_OBJECT_UNLOCK(sink);
    GST_INFO_OBJECT(sink, "returning caps %" GST_PTR_FORMAT, caps.get());
  }

  // The filter comes first so that the result follows the caller's order of preference. Either
  // return gives the caller a reference to keep.
  if (filter) return gst_caps_intersect_full(filter, caps.get(), GST_CAPS_INTERSECT_FIRST);
  return caps.release();
}

static gboolean gst_esndsink_open(GstAudioSink *asink) {
  GstRodiSink *sink = GST_RODI_SINK(asink);
  UW handle = 0;
  // The handle goes to a local and is published only on success, so after a failure the sink still
  // counts as closed.
  ER err = snddrv_pcm_open(&handle, sink->device, 1, 0);
  if (err < 0) {
    // Only the main code is compared: ERCD(-41, 5) shifts down to -41 just as E_OBJ does, so a
    // sub-code does not hide a busy device.
    if (MERCD(err) == MERCD(E_OBJ)) {
      GST_ELEMENT_ERROR(sink, RESOURCE, BUSY,
                        ("Could not open audio device for playback. "
                         "Device is being used by another application."),
                        ("Device '%s' is busy", sink->device));
    } else {
      GST_ELEMENT_ERROR(sink, RESOURCE, OPEN_WRITE, ("Could not open audio device for playback."),
                        ("Playback open error on device '%s'", sink->device));
    }
    return FALSE;
  }
  GST_OBJECT_LOCK(sink);
  sink->handle = handle;
  GST_OBJECT_UNLOCK(sink);
  GST_LOG_OBJECT(sink, "Opened device %s", sink->device);
  return TRUE;
}

// Copies into the sink what set_hwparams needs, so it must run first. Types other than raw and
// unknown formats are refused before any driver call.
static gboolean esndsink_parse_spec(GstRodiSink *sink, GstAudioRingBufferSpec *spec) {
  if (spec->type != GST_AUDIO_RING_BUFFER_FORMAT_TYPE_RAW) return FALSE;
  const GstAudioFormatInfo *finfo = spec->info.finfo;
  if (!finfo || GST_AUDIO_FORMAT_INFO_FORMAT(finfo) == GST_AUDIO_FORMAT_UNKNOWN) return FALSE;

  gint depth = GST_AUDIO_FORMAT_INFO_DEPTH(finfo);
  gint width = GST_AUDIO_FORMAT_INFO_WIDTH(finfo);
  gint is_signed = GST_AUDIO_FORMAT_INFO_IS_SIGNED(finfo) ? 1 : 0;
  gint bigend = GST_AUDIO_FORMAT_INFO_IS_BIG_ENDIAN(finfo) ? 1 : 0;
  GST_DEBUG_OBJECT(sink, "Linear format : depth=%d, width=%d, sign=%d, bigend=%d", depth, width,
                   is_signed, bigend);

  // The third argument flags unsigned samples, hence the inversion.
  sink->format = snddrv_pcm_build_linear_format(depth, width, is_signed ? 0 : 1, bigend);
  sink->rate = (guint32)GST_AUDIO_INFO_RATE(&spec->info);
  sink->channels = (guint32)GST_AUDIO_INFO_CHANNELS(&spec->info);
  // Both times are in microseconds. The base class's latency time is the length of one segment, so
  // it becomes the driver period.
  sink->buffer_time = (guint32)spec->buffer_time;
  sink->period_time = (guint32)spec->latency_time;
  return TRUE;
}

// A time dropped after the driver rejected it.
#define TIME_UNSET ((guint32)-1)

// Fills a hardware record in steps (format, channels, rate, buffer time, period time), hands it to
// the driver and reads the resulting sizes back. Format, channels and rate must be met or the call
// fails; the two times are wishes that may be dropped. Returns 0 or a negative code, with an
// element error posted.
static ER set_hwparams(GstRodiSink *sink) {
  guint8 hw[SNDDRV_HW_PARAMS_SIZE] = {};
  // Local copies, so dropping a time here leaves the sink's value alone; write still derives its
  // wait from sink->period_time.
  guint32 buffer_time = sink->buffer_time;
  guint32 period_time = sink->period_time;
  ER err;

// Starts over from a fresh record after a time was refused. Each jump back unsets one of the two
// times and an unset time is skipped, so there are at most two retries.
retry:
  err = snddrv_pcm_get_hw_params(sink->handle, hw);
  if (err < 0) {
    GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL),
                      ("Broken configuration for playback: no configurations available"));
    return err;
  }

  err = snddrv_pcm_hw_params_set_format(sink->handle, hw, sink->format);
  if (err < 0) {
    GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL),
                      ("Sample format not available for playback"));
    return err;
  }

  err = snddrv_pcm_hw_params_set_channels(sink->handle, hw, sink->channels);
  if (err < 0) {
    if (sink->channels == 1)
      GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS,
                        ("Could not open device for playback in mono mode."), (NULL));
    else if (sink->channels == 2)
      GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS,
                        ("Could not open device for playback in stereo mode."), (NULL));
    else
      GST_ELEMENT_ERROR(
          sink, RESOURCE, SETTINGS,
          ("Could not open device for playback in %d-channel mode.", (gint)sink->channels), (NULL));
    return err;
  }

  {
    UW rrate = sink->rate;
    err = snddrv_pcm_hw_params_set_rate_near(sink->handle, hw, &rrate, nullptr);
    if (err < 0) {
      GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL),
                        ("Rate %iHz not available for playback", (gint)sink->rate));
      return err;
    }
    // The call replaces rrate with the rate the driver chose. Asking for 44100 and getting 48000
    // fails here, since the samples would play too fast. The caller tests only the sign of the
    // returned code.
    if (rrate != sink->rate) {
      GST_ELEMENT_ERROR(
          sink, RESOURCE, SETTINGS, (NULL),
          ("Rate doesn't match (requested %iHz, get %iHz)", (gint)sink->rate, (gint)rrate));
      return -22;  // no resampling is asked for
    }
  }

  if (buffer_time != TIME_UNSET) {
    UW t = buffer_time;
    err = snddrv_pcm_hw_params_set_buffer_time_near(sink->handle, hw, &t, nullptr);
    if (err < 0) {
      GST_ELEMENT_WARNING(sink, RESOURCE, SETTINGS, (NULL),
                          ("Unable to set buffer time %i for playback", (gint)buffer_time));
      buffer_time = TIME_UNSET;
      goto retry;
    }
    GST_DEBUG_OBJECT(sink, "buffer time %u", t);
  }

  if (period_time != TIME_UNSET) {
    // The granted time comes back in t and is only logged; the sizes read below are what counts.
    UW t = period_time;
    err = snddrv_pcm_hw_params_set_period_time_near(sink->handle, hw, &t, nullptr);
    if (err < 0) {
      GST_ELEMENT_WARNING(sink, RESOURCE, SETTINGS, (NULL),
                          ("Unable to set period time %i for playback", (gint)period_time));
      period_time = TIME_UNSET;
      goto retry;
    }
    GST_DEBUG_OBJECT(sink, "period time %u", t);
  }

  err = snddrv_pcm_set_hw_params(sink->handle, hw);
  if (err < 0) {
    GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Unable to set hw params for playback"));
    return err;
  }

  // The times were only requested as near values, so buffer and period are read back, both in
  // frames. Everything later is computed from these two.
  UW size = 0;
  err = snddrv_pcm_hw_params_get_buffer_size(hw, &size);
  if (err < 0) {
    GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Unable to get buffer size for playback"));
    return err;
  }
  sink->buffer_size = size;
  err = snddrv_pcm_hw_params_get_period_size(hw, &size, nullptr);
  if (err < 0) {
    GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Unable to get period size for playback"));
    return err;
  }
  sink->period_size = size;

  // The start threshold and the segment count divide by the period.
  if (sink->period_size == 0) {
    GST_ELEMENT_ERROR(
        sink, RESOURCE, SETTINGS, (NULL),
        ("Granted period size of 0 frames for playback (buffer size %u)", sink->buffer_size));
    return E_PAR;
  }

  GST_DEBUG_OBJECT(sink, "buffer size %lu, period size %lu", (gulong)sink->buffer_size,
                   (gulong)sink->period_size);
  return 0;
}

// Needs the sizes set_hwparams stored, with a period that is not 0. For a buffer of 4410 frames
// and a period of 1024, the start threshold is 4 * 1024 = 4096 frames.
static ER set_swparams(GstRodiSink *sink) {
  guint8 sw[SNDDRV_SW_PARAMS_SIZE] = {};
  ER err = snddrv_pcm_get_sw_params(sink->handle, sw);
  if (err < 0) {
    GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL),
                      ("Unable to determine current swparams for playback"));
    return err;
  }
  // Playback starts once the whole number of periods that fit the buffer is queued.
  err = snddrv_pcm_sw_params_set_start_threshold(
      sink->handle, sw, (sink->buffer_size / sink->period_size) * sink->period_size);
  if (err < 0) {
    GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL),
                      ("Unable to set start threshold mode for playback"));
    return err;
  }
  // One period is also one ring-buffer segment, the amount write is handed at a time.
  err = snddrv_pcm_sw_params_set_avail_min(sink->handle, sw, sink->period_size);
  if (err < 0) {
    GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Unable to set avail min for playback"));
    return err;
  }
  err = snddrv_pcm_set_sw_params(sink->handle, sw);
  if (err < 0) {
    GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Unable to set sw params for playback"));
    return err;
  }
  return 0;
}

// The order is fixed: the spec fills the sink's fields, the hardware set-up uses them and yields
// the sizes, and the software set-up uses the sizes.
static gboolean gst_esndsink_prepare(GstAudioSink *asink, GstAudioRingBufferSpec *spec) {
  GstRodiSink *sink = GST_RODI_SINK(asink);

  if (!esndsink_parse_spec(sink, spec)) {
    GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Error parsing spec"));
    return FALSE;
  }
  if (set_hwparams(sink) < 0) {
    GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Setting of hwparams failed"));
    return FALSE;
  }
  if (set_swparams(sink) < 0) {
    GST_ELEMENT_ERROR(sink, RESOURCE, SETTINGS, (NULL), ("Setting of swparams failed"));
    return FALSE;
  }

  sink->bytes_per_frame = GST_AUDIO_INFO_BPF(&spec->info);
  // The base class sizes its ring buffer from these after prepare returns. With 1024-frame periods
  // of 16-bit stereo (4 bytes a frame) a segment is 4096 bytes, and a 4410-frame buffer gives 4
  // segments.
  spec->segsize = (gint)(sink->period_size * sink->bytes_per_frame);
  spec->segtotal = (gint)(sink->buffer_size / sink->period_size);
  return TRUE;
}

static gboolean gst_esndsink_unprepare(GstAudioSink *asink) {
  GstRodiSink *sink = GST_RODI_SINK(asink);
  // Stops playback and discards what is queued before the hardware set-up is released. The handle
  // stays open, so another prepare can follow with a new format.
  snddrv_pcm_drop(sink->handle);
  snddrv_pcm_hw_free(sink->handle);
  return TRUE;
}

static gboolean gst_esndsink_close(GstAudioSink *asink) {
  GstRodiSink *sink = GST_RODI_SINK(asink);
  // Handle and cache are detached together before the driver closes, so a new caps query finds 0,
  // not a handle being closed. The cache goes too because the next open may name another device. A
  // second call finds nothing left to do.
  GST_OBJECT_LOCK(sink);
  UW handle = sink->handle;
  sink->handle = 0;
  GstCaps *caps = sink->probed_caps;
  sink->probed_caps = nullptr;
  GST_OBJECT_UNLOCK(sink);
  if (handle != 0) snddrv_pcm_close(handle);
  if (caps) gst_caps_unref(caps);
  return TRUE;
}

// Treats the busy main code as an underrun and prepares the stream again; the 0 makes write try
// the same frames once more. Any other code is passed back and ends the segment.
static ER xrun_recovery(GstRodiSink *sink, UW handle, ER err) {
  GST_DEBUG_OBJECT(sink, "xrun recovery %d", err);
  if (MERCD(err) == MERCD(E_BUSY)) {
    if (snddrv_pcm_prepare(handle) < 0)
      GST_WARNING_OBJECT(sink, "Can't recovery from underrun, prepare failed");
    return 0;
  }
  return err;
}

static gint gst_esndsink_write(GstAudioSink *asink, gpointer data, guint length) {
  GstRodiSink *sink = GST_RODI_SINK(asink);
  const guint8 *ptr = static_cast<const guint8 *>(data);
  const guint bpf = (guint)sink->bytes_per_frame;

  GST_LOG_OBJECT(sink, "received audio samples buffer of %u bytes", length);
  // Counts in frames from here on: 4096 bytes at 4 bytes a frame are 1024.
  guint cptr = length / bpf;

  // Held for the whole segment, so the drop and prepare in reset cannot fall between a wait and
  // its write.
  g_mutex_lock(&sink->write_lock);
  while (cptr > 0) {
    // Waits at most four periods, converted to milliseconds: a period of 10000 microseconds gives
    // 40. A time-out still tries the write, whose result then decides.
    ER err = snddrv_pcm_wait(sink->handle, (W)((4 * sink->period_time) / 1000));
    if (err == 0 || err == E_TMOUT)
      err = snddrv_pcm_writei(sink->handle, ptr, cptr);
    else
      GST_DEBUG_OBJECT(sink, "wait error, %d", err);

    GST_DEBUG_OBJECT(sink, "written %d frames out of %d", err, cptr);
    if (err < 0) {
      GST_DEBUG_OBJECT(sink, "Write error");
      // Tested before the recovery, so this code just repeats the loop with the same frames and
      // leaves the stream as it is.
      if (err == SNDDRV_E_IO_RETRY) continue;
      if (xrun_recovery(sink, sink->handle, err) < 0) {
        g_mutex_unlock(&sink->write_lock);
        // Reporting the full length keeps the base class from offering the same data again.
        return (gint)length;  // the rest of the segment is dropped
      }
      continue;
    }
    // The driver may take fewer frames than offered. If it takes 600 of 1024 at 4 bytes each, ptr
    // moves on 2400 bytes and 424 frames remain for the next round.
    ptr += err * bpf;
    cptr -= (guint)err;
  }
  g_mutex_unlock(&sink->write_lock);
  // The loop ends only with cptr at 0, so this reports the whole segment as consumed.
  return (gint)(length - cptr * bpf);
}

// Gives the frames still queued in the device, which the base class uses for its clock. It takes
// no write_lock, so it does not wait for a segment being written.
static guint gst_esndsink_delay(GstAudioSink *asink) {
  GstRodiSink *sink = GST_RODI_SINK(asink);
  W delay = 0;
  ER err = snddrv_pcm_get_delay(sink->handle, &delay);
  if (err < 0) {
    GST_DEBUG_OBJECT(sink, "snddrv_pcm_get_delay returned %d", err);
    delay = 0;
  }
  // The result is unsigned: without this, -1 would turn into a delay of over four billion frames.
  if (delay < 0) {
    GST_WARNING_OBJECT(sink, "snddrv_pcm_get_delay returned negative delay");
    delay = 0;
  }
  return (guint)delay;
}

static void gst_esndsink_reset(GstAudioSink *asink) {
  GstRodiSink *sink = GST_RODI_SINK(asink);
  // Waits for a segment in progress to finish, then keeps the next one out until the stream is
  // ready again.
  g_mutex_lock(&sink->write_lock);
  GST_DEBUG_OBJECT(sink, "drop");
  if (snddrv_pcm_drop(sink->handle) < 0) {
    GST_ERROR_OBJECT(sink, "rodi-reset: pcm drop error");
  } else {
    GST_DEBUG_OBJECT(sink, "prepare");
    // A dropped stream has to be prepared before it accepts frames again, so this follows each
    // successful drop.
    if (snddrv_pcm_prepare(sink->handle) < 0)
      GST_ERROR_OBJECT(sink, "rodi-reset: pcm prepare error");
    else
      GST_DEBUG_OBJECT(sink, "reset done");
  }
  g_mutex_unlock(&sink->write_lock);
}
