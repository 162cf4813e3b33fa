/*
 * Narrows raw audio caps to what one sound device accepts. The probe reads a hardware record from
 * the driver once and passes a copy of the template through three steps in turn: formats, rates,
 * channels. Each step takes over the caps it is given and returns the caps for the next, and a
 * NULL ends the chain. Channels come last because that step can split one structure into several,
 * each with its own layout.
 */
#include "gstesnd.h"

#include <gst/audio/audio.h>

#include "mp_ref.h"
#include "snddrv_svc.h"

#define GST_CAT_DEFAULT rodi_debug

using mp::CapsRef;

GST_DEBUG_CATEGORY(rodi_debug);

// The plugin entry and the sink's class set-up both call this; the first caller creates the
// category while others wait in g_once_init_enter.
void gst_rodi_debug_init(void) {
  // The framework hands back the category when one of that name exists already.
  static gsize done = 0;
  if (g_once_init_enter(&done)) {
    GST_DEBUG_CATEGORY_INIT(rodi_debug, "rodi", 0, "rodi plugins");
    g_once_init_leave(&done, 1);
  }
}

namespace {

// Driver codes by sample width and depth; 0: the device has no such variant.
struct PcmFormat {
  // Width is the bits a sample occupies, depth the bits that carry sound: 24-bit samples in 32-bit
  // words are {32, 24}, packed ones {24, 24}.
  gint width, depth;
  W signed_code, unsigned_code;
};
const PcmFormat pcmformats[] = {
    {8, 8, 0x1, 0}, {16, 16, 0x4, 0}, {32, 24, 0x40, 0}, {24, 24, 0x4000, 0}, {32, 32, 0x400, 0},
};

// Used by prefix: 4 channels take the front and rear pairs, 6 add centre and LFE, 8 add the sides.
// Reordering entries changes the layouts of the smaller counts.
const GstAudioChannelPosition pos_make_8[8] = {
    GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT,   GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT,
    GST_AUDIO_CHANNEL_POSITION_REAR_LEFT,    GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT,
    GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER, GST_AUDIO_CHANNEL_POSITION_LFE1,
    GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT,    GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT,
};
const GstAudioChannelPosition pos_make_3[3] = {
    GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT,
    GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT,
    GST_AUDIO_CHANNEL_POSITION_LFE1,
};

const PcmFormat *find_pcm_format(gint width, gint depth) {
  for (const auto &f : pcmformats)
    if (f.width == width && f.depth == depth) return &f;
  return nullptr;
}

// The first format of a "format" field (string or list), GST_AUDIO_FORMAT_UNKNOWN if none.
GstAudioFormat first_format(const GstStructure *s) {
  // One format stands for its whole structure, so a list must not mix widths or depths.
  const GValue *v = gst_structure_get_value(s, "format");
  if (v && GST_VALUE_HOLDS_LIST(v) && gst_value_list_get_size(v) > 0)
    v = gst_value_list_get_value(v, 0);
  if (!v || !G_VALUE_HOLDS_STRING(v)) return GST_AUDIO_FORMAT_UNKNOWN;
  return gst_audio_format_from_string(g_value_get_string(v));
}

// Keeps the formats of s whose variant the device has, little-endian only above 8 bits.
bool narrow_formats(GstStructure *s, gboolean want_signed, gboolean want_unsigned, gint width) {
  const GValue *v = gst_structure_get_value(s, "format");
  GValue kept = G_VALUE_INIT;
  gst_value_list_init(&kept, 4);
  guint n = GST_VALUE_HOLDS_LIST(v) ? gst_value_list_get_size(v) : 1;
  for (guint i = 0; i < n; i++) {
    const GValue *f = GST_VALUE_HOLDS_LIST(v) ? gst_value_list_get_value(v, i) : v;
    if (!G_VALUE_HOLDS_STRING(f)) continue;
    const GstAudioFormatInfo *info =
        gst_audio_format_get_info(gst_audio_format_from_string(g_value_get_string(f)));
    if (!info || GST_AUDIO_FORMAT_INFO_FORMAT(info) == GST_AUDIO_FORMAT_UNKNOWN) continue;
    if (!GST_AUDIO_FORMAT_INFO_IS_INTEGER(info)) continue;
    gboolean is_signed = GST_AUDIO_FORMAT_INFO_IS_SIGNED(info);
    if (!(is_signed ? want_signed : want_unsigned)) continue;
    // 8-bit formats have no byte order, so testing it for them would drop S8 and U8.
    if (width > 8 && GST_AUDIO_FORMAT_INFO_ENDIANNESS(info) != G_LITTLE_ENDIAN) continue;
    gst_value_list_append_value(&kept, f);
  }
  // One survivor is stored as a plain string, several as a list; with none, s stays unchanged and
  // the caller frees it. With only signed samples wanted, { S16LE, S16BE, U16LE, U16BE } becomes
  // S16LE. This waits until the loop is over because it replaces the value v points to.
  guint kept_n = gst_value_list_get_size(&kept);
  if (kept_n == 1)
    gst_structure_set_value(s, "format", gst_value_list_get_value(&kept, 0));
  else if (kept_n > 1)
    gst_structure_set_value(s, "format", &kept);
  g_value_unset(&kept);
  return kept_n > 0;
}

GstStructure *get_channel_free_structure(const GstStructure *in_structure) {
  GstStructure *s = gst_structure_copy(in_structure);
  gst_structure_remove_field(s, "channels");
  return s;
}

void set_channel_mask(GstStructure *s, const GstAudioChannelPosition *pos, gint n) {
  guint64 mask = 0;
  // FALSE accepts positions in table order: pos_make_8 puts the rear pair before the centre, which
  // a strict check refuses. Without positions the mask stays 0, meaning unpositioned channels.
  if (pos) gst_audio_channel_positions_to_mask(pos, n, FALSE, &mask);
  gst_structure_set(s, "channel-mask", GST_TYPE_BITMASK, mask, NULL);
}

// Splits a channel range into structures, because each count above 2 needs its own mask. The range
// 1 to 8 gives [ 1, 2 ], 3, 4, 6 and 8.
void caps_add_channel_configuration(GstCaps *caps, const GstStructure *in_structure, gint min_chans,
                                    gint max_chans) {
  if (min_chans == max_chans && max_chans <= 2) {
    GstStructure *s = get_channel_free_structure(in_structure);
    gst_structure_set(s, "channels", G_TYPE_INT, max_chans, NULL);
    gst_caps_append_structure(caps, s);
    return;
  }

  g_return_if_fail(min_chans >= 1);

  if (min_chans == 2) {
    GstStructure *s = get_channel_free_structure(in_structure);
    gst_structure_set(s, "channels", G_TYPE_INT, 2, NULL);
    gst_caps_append_structure(caps, s);
  } else if (min_chans == 1 && max_chans >= 2) {
    GstStructure *s = get_channel_free_structure(in_structure);
    gst_structure_set(s, "channels", GST_TYPE_INT_RANGE, 1, 2, NULL);
    gst_caps_append_structure(caps, s);
  }

  // Three channels need their own table, since the third entry of pos_make_8 is a rear speaker.
  if (max_chans >= 3 && min_chans <= 3) {
    GstStructure *s = get_channel_free_structure(in_structure);
    gst_structure_set(s, "channels", G_TYPE_INT, 3, NULL);
    set_channel_mask(s, pos_make_3, 3);
    gst_caps_append_structure(caps, s);
  }

  for (gint c = MAX(4, min_chans); c <= 8; c += 2) {
    if (c <= max_chans) {
      GstStructure *s = get_channel_free_structure(in_structure);
      gst_structure_set(s, "channels", G_TYPE_INT, c, NULL);
      set_channel_mask(s, pos_make_8, c);
      gst_caps_append_structure(caps, s);
    }
  }

  // Nine or more channels have no positions.
  for (gint c = MAX(9, min_chans); c <= max_chans; c++) {
    GstStructure *s = get_channel_free_structure(in_structure);
    gst_structure_set(s, "channels", G_TYPE_INT, c, NULL);
    set_channel_mask(s, nullptr, c);
    gst_caps_append_structure(caps, s);
  }
}

}  // namespace

GstCaps *gst_rodi_detect_formats(GstObject *obj, const void *hw, GstCaps *in_caps) {
  CapsRef in(in_caps);
  UW *mask = g_try_new0(UW, 1);
  if (!mask) return nullptr;
  snddrv_pcm_hw_params_get_format_mask(hw, mask);

  GstCaps *caps = gst_caps_new_empty();
  // A structure that does not fit is skipped. If none fits, the result is empty caps, not NULL,
  // and the later steps still run on it.
  for (guint i = 0; i < gst_caps_get_size(in.get()); i++) {
    const GstStructure *s = gst_caps_get_structure(in.get(), i);
    if (!gst_structure_has_name(s, "audio/x-raw")) {
      GST_WARNING_OBJECT(obj, "skipping non-int format");
      continue;
    }
    const GstAudioFormatInfo *info = gst_audio_format_get_info(first_format(s));
    if (!info || GST_AUDIO_FORMAT_INFO_FORMAT(info) == GST_AUDIO_FORMAT_UNKNOWN) continue;
    if (!GST_AUDIO_FORMAT_INFO_IS_INTEGER(info)) {
      GST_WARNING_OBJECT(obj, "skipping non-int format");
      continue;
    }
    gint width = GST_AUDIO_FORMAT_INFO_WIDTH(info), depth = GST_AUDIO_FORMAT_INFO_DEPTH(info);
    if (width == 0 || width % 8 != 0) continue;
    const PcmFormat *f = find_pcm_format(width, depth);
    if (!f) continue;

    gboolean has_signed = snddrv_pcm_hw_params_test_format_mask(mask, f->signed_code) > 0;
    gboolean has_unsigned = snddrv_pcm_hw_params_test_format_mask(mask, f->unsigned_code) > 0;
    if (!has_signed && !has_unsigned) continue;

    // Appending hands the copy to caps; a copy left without formats is freed instead, for example
    // when it lists only big-endian ones.
    GstStructure *copy = gst_structure_copy(s);
    if (!narrow_formats(copy, has_signed, has_unsigned, width)) {
      gst_structure_free(copy);
      continue;
    }
    gst_caps_append_structure(caps, copy);
  }
  g_free(mask);
  return caps;
}

GstCaps *gst_rodi_detect_rates(GstObject *obj, const void *hw, GstCaps *in_caps) {
  CapsRef in(in_caps);
  GST_LOG_OBJECT(obj, "probing sample rates ...");

  UW min_rate = 0, max_rate = 0;
  W dir = 0;
  if (snddrv_pcm_hw_params_get_rate_min(hw, &min_rate, &dir) < 0) {
    GST_ERROR_OBJECT(obj, "failed to query minimum sample rate");
    return nullptr;
  }
  if (snddrv_pcm_hw_params_get_rate_max(hw, &max_rate, &dir) < 0) {
    GST_ERROR_OBJECT(obj, "failed to query maximum sample rate");
    return nullptr;
  }

  // A rate above G_MAXINT32 turns negative here: as a minimum it rises to 4000, as a maximum it
  // means no upper limit. A maximum from 1 to 3999 is replaced by the minimum, so a device
  // reporting 2000 to 3000 ends up at exactly 4000.
  gint32 min = (gint32)min_rate, max = (gint32)max_rate;
  if (min < 4000) min = 4000;  // no device plays usefully below this
  if (max <= 0)
    max = G_MAXINT32;
  else if (max < 4000)
    max = min;
  // An inverted range would make an empty caps range (criticals, then a failed
  // preroll); taken the right way round, as the channel step does.
  if (min > max) {
    GST_WARNING_OBJECT(
        obj, "minimum rate > maximum rate (%d > %d), please fix your soundcard drivers", min, max);
    std::swap(min, max);
  }

  GST_DEBUG_OBJECT(obj, "Min. rate = %u (%d)", (guint)min, (gint)min_rate);
  GST_DEBUG_OBJECT(obj, "Max. rate = %u (%d)", (guint)max, (gint)max_rate);

  // Structures may be changed only in writable caps; the reference given up here is consumed, and
  // the caps are copied if others share them.
  GstCaps *caps = gst_caps_make_writable(in.release());
  for (guint i = 0; i < gst_caps_get_size(caps); i++) {
    GstStructure *s = gst_caps_get_structure(caps, i);
    // An int range needs a minimum below its maximum, so equal limits are stored as a plain int.
    if (min == max)
      gst_structure_set(s, "rate", G_TYPE_INT, min, NULL);
    else
      gst_structure_set(s, "rate", GST_TYPE_INT_RANGE, min, max, NULL);
  }
  return caps;
}

GstCaps *gst_rodi_detect_channels(GstObject *obj, const void *hw, GstCaps *in_caps) {
  CapsRef in(in_caps);
  GST_LOG_OBJECT(obj, "probing channels ...");

  UW umin = 0, umax = 0;
  if (snddrv_pcm_hw_params_get_channels_min(hw, &umin) < 0) {
    GST_ERROR_OBJECT(obj, "failed to query minimum channel count");
    return nullptr;
  }
  if (snddrv_pcm_hw_params_get_channels_max(hw, &umax) < 0) {
    GST_ERROR_OBJECT(obj, "failed to query maximum channel count");
    return nullptr;
  }

  gint min_chans = (gint)umin, max_chans = (gint)umax;
  // Counts above G_MAXINT32 turn negative in the cast. A negative minimum discards both limits in
  // favour of 1 to 8.
  if (min_chans < 0) {
    min_chans = 1;
    max_chans = 8;
  } else {
    if (max_chans < 0) max_chans = 8;
    if (min_chans > max_chans) {
      GST_WARNING_OBJECT(
          obj, "minimum channels > maximum channels (%d > %d), please fix your soundcard drivers",
          min_chans, max_chans);
      std::swap(min_chans, max_chans);
    }
    // A device starting above 8 channels, say 10 to 32, is reduced to 32 alone; otherwise 2 to 32
    // is cut to 2 to 8.
    if (min_chans > 8) {
      GST_DEBUG_OBJECT(obj, "min_chans = %u, looks like a pro card", (guint)min_chans);
      min_chans = max_chans;  // offered its maximum count only
    } else {
      min_chans = MAX(min_chans, 1);
      max_chans = MIN(max_chans, 8);
    }
  }

  GST_DEBUG_OBJECT(obj, "Min. channels = %d (%d)", min_chans, (gint)umin);
  GST_DEBUG_OBJECT(obj, "Max. channels = %d (%d)", max_chans, (gint)umax);

  GstCaps *caps = gst_caps_new_empty();
  for (guint i = 0; i < gst_caps_get_size(in.get()); i++) {
    const GstStructure *s = gst_caps_get_structure(in.get(), i);
    const GValue *val = gst_structure_get_value(s, "channels");
    // Without an int or int range in the structure, the device range applies. A single count is
    // taken as it stands. A range has both ends pulled into the device range: [ 1, MAX ] on a
    // device with 2 to 6 channels becomes 2 to 6.
    gint lo = min_chans, hi = max_chans;
    if (val && G_VALUE_HOLDS_INT(val)) {
      lo = hi = g_value_get_int(val);
    } else if (val && GST_VALUE_HOLDS_INT_RANGE(val)) {
      lo = gst_value_get_int_range_min(val);
      hi = gst_value_get_int_range_max(val);
      lo = lo > max_chans ? max_chans : lo < min_chans ? min_chans : lo;
      hi = hi > max_chans ? max_chans : hi < min_chans ? min_chans : hi;
    }
    caps_add_channel_configuration(caps, s, lo, hi);
  }
  return caps;
}

GstCaps *gst_rodi_probe_supported_formats(GstObject *obj, UW handle, const GstCaps *template_caps) {
  void *hw = g_try_malloc0(SNDDRV_HW_PARAMS_SIZE);
  if (!hw) {
    GST_ERROR_OBJECT(obj, "failed to allocate memory");
    return nullptr;
  }
  if (snddrv_pcm_get_hw_params(handle, hw) < 0) {
    GST_INFO_OBJECT(obj, "failed to query formats");
    g_free(hw);
    return nullptr;
  }

  // The steps consume their input, so the first gets a copy and the caller keeps its template. A
  // failing step has already released its caps, so overwriting the pointer with NULL loses
  // nothing.
  GstCaps *caps = gst_rodi_detect_formats(obj, hw, gst_caps_copy(template_caps));
  if (caps) caps = gst_rodi_detect_rates(obj, hw, caps);
  if (caps) caps = gst_rodi_detect_channels(obj, hw, caps);
  if (!caps) GST_INFO_OBJECT(obj, "failed to query formats (subroutine error)");
  g_free(hw);
  return caps;
}
