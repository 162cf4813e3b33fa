/*
 * mfw_isink, the element: caps and geometry, frame buffer allocation, properties and
 * state. Its buffer pool, external frame mode and display render are in files of
 * their own (mfw_isink_pool.cpp, mfw_isink_external.cpp, mfw_isink_render.cpp).
 */
#include "mfw_gst_isink.h"

#include <gst/video/video.h>
#include <string.h>

#include <algorithm>

#include "hwbuffer_allocator.h"
#include "mfw_isink_private.h"
#include "mp_ref.h"

GST_DEBUG_CATEGORY(mfw_gst_isink_debug);
#define GST_CAT_DEFAULT mfw_gst_isink_debug

using mp::BufferRef;
using mp::CapsRef;

namespace {

/* The formats the IPU reads, searched in this order. Rows that repeat a format keep
 * the order of the formats they stand for. */
struct IsinkFmtMapper {
  const char *caps;
  guint32 ipu_format;
  // Bits per pixel over all planes: 1920x1088 in NV12 is 1920 * 1088 * 12 / 8 = 3133440 bytes.
  gint bits;
  // Nonzero makes the allocator preset a new hardware buffer with fill_value before the producer
  // writes to it.
  gint fill;
  gint fill_value;
};

// The first row that contains the caps wins, so a repeated row is never reached by the search and
// adds nothing to the pad template.
const IsinkFmtMapper g_isink_fmt_mappers[] = {
    {"video/x-raw, format=(string)NV12", IPU_PIX_FMT_NV12, 12, 0, 0},
    {"video/x-raw, format=(string)I420", IPU_PIX_FMT_YUV420P, 12, 0, 0},
    {"video/x-raw, format=(string)YUY2", IPU_PIX_FMT_YUYV, 16, 0, 0},
    {"video/x-raw, format=(string)Y444", IPU_PIX_FMT_YUV444P, 24, 0, 0},
    {"video/x-raw, format=(string)Y42B", IPU_PIX_FMT_YUV422P, 16, 0, 0},
    {"video/x-raw, format=(string)Y42B", IPU_PIX_FMT_YUV422P, 16, 0, 0}, /* 422P */
    {"video/x-raw, format=(string)UYVY", IPU_PIX_FMT_UYVY, 16, 0, 0},
    {"video/x-raw, format=(string)YUY2", IPU_PIX_FMT_YUYV, 16, 0, 0}, /* YUYV */
    {"video/x-raw, format=(string)YUY2", IPU_PIX_FMT_YUYV, 16, 0, 0},
    /* Grey is shown as NV12 whose chroma, never written by the producer, is neutral. */
    {"video/x-raw, format=(string)GRAY8", IPU_PIX_FMT_NV12, 12, 1, 0x80}, /* Y800 */
    {"video/x-raw, format=(string)GRAY8", IPU_PIX_FMT_NV12, 12, 1, 0x80},
    {"video/x-raw, format=(string)RGB16", IPU_PIX_FMT_RGB565, 16, 0, 0},
    /* Each byte order has its own code: the IPU reads them as they are. */
    {"video/x-raw, format=(string)RGB", IPU_PIX_FMT_RGB24, 24, 0, 0},
    {"video/x-raw, format=(string)BGR", IPU_PIX_FMT_BGR24, 24, 0, 0},
    {"video/x-raw, format=(string)RGBx", IPU_PIX_FMT_RGB32, 32, 0, 0},
    {"video/x-raw, format=(string)BGRx", IPU_PIX_FMT_BGR32, 32, 0, 0},
    {"video/x-raw, format=(string)xRGB", IPU_PIX_FMT_XRGB32, 32, 0, 0},
    {"video/x-raw, format=(string)xBGR", IPU_PIX_FMT_XBGR32, 32, 0, 0},
};
constexpr int n_mappers = G_N_ELEMENTS(g_isink_fmt_mappers);

/* Parsed once at class set-up and kept, as is the template made of them. */
GstCaps *g_mapper_caps[n_mappers];
// Built by the first class set-up and never freed.
GstCaps *templ = NULL;

}  // namespace

guint mfw_gst_isink_signals[LAST_SIGNAL];

namespace {

enum {
  PROP_0,
  PROP_USE_EXTERNAL_BUFFER,
  PROP_RENDER_NOTIFY,
  PROP_CROP_LEFT,
  PROP_CROP_RIGHT,
  PROP_CROP_TOP,
  PROP_CROP_BOTTOM,
  PROP_DISP_MODE,
  PROP_COLORKEY_RED,
  PROP_COLORKEY_GREEN,
  PROP_COLORKEY_BLUE,
  PROP_DISPLAY_FIRST, /* 11: the DisplayProp properties of displays 0..3 */
};

/* The properties every display has, in the order of their ids. */
enum DisplayProp {
  DISPLAY_PROP_DEVICE, /* "display" */
  DISPLAY_PROP_MODE,
  DISPLAY_PROP_ROTATION,
  DISPLAY_PROP_AXIS_LEFT,
  DISPLAY_PROP_AXIS_TOP,
  DISPLAY_PROP_WIDTH,
  DISPLAY_PROP_HEIGHT,
  DISPLAY_PROP_CONFIG,
  DISPLAY_PROP_DEINTERLACE,
  // The stride between the ids of two displays. A new kind goes before it and needs an entry in
  // install_display_properties and a case in mfw_gst_isink_set_display_property.
  DISPLAY_PROP_COUNT
};
constexpr guint PROP_DISPLAY_LAST =
    PROP_DISPLAY_FIRST + DISPLAY_PROP_COUNT * MFW_ISINK_MAX_DISPLAYS - 1; /* 46 */

// The ids are laid out display by display: rotation of display 2 is 11 + 2 * 9 + 2 = 31. The
// setter undoes this with a division and a remainder by 9.
constexpr guint display_prop_id(int display, DisplayProp kind) {
  return PROP_DISPLAY_FIRST + display * DISPLAY_PROP_COUNT + kind;
}

// The record counts just when its type field matches. NULL tells the callers that the buffer has
// no device address the IPU could read, which sends show_frame to its copy path.
GstBufMeta *buf_meta_of(GstBuffer *buffer) {
  GstBufMeta *meta = gst_buffer_get_buf_meta(buffer);
  return meta && meta->type == gst_buffer_meta_get_type() ? meta : NULL;
}

}  // namespace

/* ------------------------------------------------------------------------------ */

GType mfw_gst_isink_rotation_get_type(void) {
  static gsize type = 0;
  // GLib keeps a pointer to this table instead of a copy, so it has to be static; the all-zero row
  // ends it.
  static const GEnumValue values[] = {
      {IPU_ROTATE_NONE, "No rotation", "none"},
      {IPU_ROTATE_VERT_FLIP, "Flipped vertically", "vertical-flip"},
      {IPU_ROTATE_HORIZ_FLIP, "Flipped horizontally", "horizontal-flip"},
      {IPU_ROTATE_180, "Turned 180 degrees", "rotate-180"},
      {IPU_ROTATE_90_RIGHT, "Turned 90 degrees clockwise", "rotate-90-right"},
      {IPU_ROTATE_90_RIGHT_VFLIP, "Flipped vertically, then turned 90 degrees clockwise",
       "rotate-90-right-vertical-flip"},
      {IPU_ROTATE_90_RIGHT_HFLIP, "Flipped horizontally, then turned 90 degrees clockwise",
       "rotate-90-right-horizontal-flip"},
      {IPU_ROTATE_90_LEFT, "Turned 90 degrees counter-clockwise", "rotate-90-left"},
      {0, NULL, NULL}};
  if (g_once_init_enter(&type))
    g_once_init_leave(&type, g_enum_register_static("MfwGstISinkRotation", values));
  return (GType)type;
}

GType mfw_gst_isink_mode_get_type(void) {
  static gsize type = 0;
  // Kept by GLib like the rotation table, hence static as well.
  static const GEnumValue values[] = {{0, "The device's own mode", "default"},
                                      {1, "The device's first video mode", "video-mode-1"},
                                      {2, "The device's second video mode", "video-mode-2"},
                                      {3, "The device's third video mode", "video-mode-3"},
                                      {0, NULL, NULL}};
  if (g_once_init_enter(&type))
    g_once_init_leave(&type, g_enum_register_static("MfwGstISinkMode", values));
  return (GType)type;
}

// G_DEFINE_TYPE creates a variable named mfw_gst_isink_parent_class; this alias lets the chain-up
// calls below use the shorter name.
#define mfw_gst_isink_parent_class parent_class
G_DEFINE_TYPE(MfwGstISink, mfw_gst_isink, GST_TYPE_VIDEO_SINK)

static void mfw_gst_isink_set_property(GObject *object, guint prop_id, const GValue *value,
                                       GParamSpec *pspec);
static void mfw_gst_isink_get_property(GObject *object, guint prop_id, GValue *value,
                                       GParamSpec *pspec);
static void mfw_gst_isink_finalize(GObject *object);
static GstStateChangeReturn mfw_gst_isink_change_state(GstElement *element,
                                                       GstStateChange transition);
static gboolean mfw_gst_isink_setcaps(GstBaseSink *bsink, GstCaps *caps);
static gboolean mfw_gst_isink_propose_allocation(GstBaseSink *bsink, GstQuery *query);
static GstFlowReturn mfw_gst_isink_show_frame(GstVideoSink *vsink, GstBuffer *buffer);

/* Only due frames are shown; the one held at preroll is not. */
static GstFlowReturn mfw_gst_isink_preroll(GstBaseSink *bsink, GstBuffer *buffer) {
  // GstVideoSink's own preroll would pass the frame to show_frame; this override accepts it so
  // that the pipeline can reach PAUSED, and draws nothing.
  return GST_FLOW_OK;
}

gint mfw_gst_isink_copy_count(MfwGstISink *sink) {
  g_return_val_if_fail(MFW_GST_IS_ISINK(sink), 0);
  // Atomic because the streaming thread raises the count in show_frame while another thread may
  // ask for it.
  return g_atomic_int_get(&sink->copies);
}

static gint mfw_gst_isink_find_devid_by_name(MfwGstISink *sink, const gchar *name) {
  if (!name) return -1;
  // The list ends at a devid of -1 or, when each slot holds a device, at the end of the array.
  for (int i = 0; i < MFW_ISINK_MAX_DEVICES && sink->klass->vd_desc[i].devid != -1; i++) {
    const VideoDeviceDesc &d = sink->klass->vd_desc[i];
    // The comparison is bounded because a stored name may fill its field without a terminator. The
    // length test then refuses a longer name that agrees merely in its first bytes.
    if (strncmp(d.name, name, sizeof d.name) == 0 && strlen(name) < sizeof d.name) return d.devid;
  }
  // The same -1 that instance set-up gives a display without a device.
  return -1;
}

/* The IPU's YUV-to-RGB conversion for the frames' colorimetry. Caps without one
 * get GStreamer's defaults for the size of the visible picture (BT.601 up to 576
 * rows, BT.709 above), in limited range: the frames' rows include the decoder's
 * padding. */
static gint mfw_gst_isink_csc_of(GstCaps *caps, gint visible_height) {
  GstVideoColorimetry c = {};
  const gchar *text = gst_structure_get_string(gst_caps_get_structure(caps, 0), "colorimetry");
  if (!text || !gst_video_colorimetry_from_string(&c, text)) {
    c.range = GST_VIDEO_COLOR_RANGE_16_235;
    // The visible height decides, not the frame's: a 576-row picture in a frame padded to 592 rows
    // is still BT.601, while 1080 rows give BT.709.
    c.matrix = visible_height > 576 ? GST_VIDEO_COLOR_MATRIX_BT709 : GST_VIDEO_COLOR_MATRIX_BT601;
  }
  // A range other than 0..255, an unknown one included, is handled as limited.
  const bool full = c.range == GST_VIDEO_COLOR_RANGE_0_255;
  switch (c.matrix) {
    case GST_VIDEO_COLOR_MATRIX_BT709:
      return full ? IPU_CSC_BT709_FULL : IPU_CSC_BT709;
    case GST_VIDEO_COLOR_MATRIX_BT2020:
      return full ? IPU_CSC_BT2020_FULL : IPU_CSC_BT2020;
    // Matrices without an IPU code of their own, and unknown ones, are converted as BT.601.
    default:
      return full ? IPU_CSC_BT601_FULL : IPU_CSC_BT601;
  }
}

/* ------------------------------------------------------------------------------ */
/* Geometry set-up and buffer allocation                                           */

static gboolean mfw_gst_isink_init_setting(MfwGstISink *sink, GstCaps *caps) {
  // What earlier caps left behind is cleared first, so that a set-up that fails below leaves no
  // geometry, frame count or fill from the last stream.
  sink->copy_mode = FALSE;
  sink->frames_pending = FALSE;
  mfw_gst_isink_forget_frame_set(sink);
  memset(&sink->geom, 0, sizeof sink->geom);
  memset(&sink->copy_src, 0, sizeof sink->copy_src);
  sink->num_buffers = 0;
  sink->frame_size = 0;
  sink->fill = sink->fill_value = 0;

  // Empty and ANY caps have no first structure to read, so they are refused before the lookup
  // below.
  if (!caps || gst_caps_is_empty(caps) || gst_caps_is_any(caps)) {
    GST_ELEMENT_ERROR(sink, CORE, NEGOTIATION, ("No video format given."), (NULL));
    return FALSE;
  }
  GstStructure *s = gst_caps_get_structure(caps, 0);
  // A field the caps lack leaves its variable untouched, so a missing crop stays 0.
  gint width = 0, height = 0, crop_left = 0, crop_top = 0, crop_right = 0, crop_bottom = 0;
  gst_structure_get_int(s, "width", &width);
  gst_structure_get_int(s, "height", &height);
  gst_structure_get_int(s, "crop-left", &crop_left);
  gst_structure_get_int(s, "crop-top", &crop_top);
  gst_structure_get_int(s, "crop-right", &crop_right);
  gst_structure_get_int(s, "crop-bottom", &crop_bottom);
  // Stays at the 0 set above when the caps give no count; the external frame mode below depends on
  // that.
  gst_structure_get_int(s, "num-buffers-required", &sink->num_buffers);

  VideoGeometry &g = sink->geom;
  // The crops from the caps and from the properties add up, and right and bottom are exclusive. A
  // height of 1088 with a crop-bottom of 8 in the caps and none in the property gives rows [0,
  // 1080).
  g.left = crop_left + sink->prop_crop_left;
  g.top = crop_top + sink->prop_crop_top;
  g.right = width - (crop_right + sink->prop_crop_right);
  g.bottom = height - (crop_bottom + sink->prop_crop_bottom);
  g.width = width;
  g.height = height;

  // The fields above were read from the first structure, so it alone is matched against the table.
  CapsRef first(gst_caps_copy_nth(caps, 0));
  const IsinkFmtMapper *row = NULL;
  for (int i = 0; i < n_mappers && !row; i++)
    if (gst_caps_is_subset(first.get(), g_mapper_caps[i])) row = &g_isink_fmt_mappers[i];
  if (!row) {
    gchar *str = gst_caps_to_string(caps);
    GST_ELEMENT_ERROR(sink, CORE, NEGOTIATION, ("Video format not supported by the display."),
                      ("caps %s match no format the IPU reads", str));
    g_free(str);
    return FALSE;
  }
  g.format = (gint32)row->ipu_format;
  // Needs the edges computed above, since the default matrix depends on the visible rows.
  sink->csc = mfw_gst_isink_csc_of(caps, g.bottom - g.top);
  sink->fill = row->fill;
  sink->fill_value = row->fill_value;
  // Multiplied in 64 bits: 8192x8192 at 32 bits is 2147483648 bits, one more than a gint holds,
  // though the result of 268435456 bytes fits.
  sink->frame_size = (gint)((gint64)width * height * row->bits / 8);

  /* Without a count in the caps, the producer may still say how many frames it needs
   * when it configures the pool we propose. */
  if (sink->use_external_buffer) {
    if (sink->num_buffers == 0)
      sink->frames_pending = TRUE;
    else
      mfw_gst_isink_init_external(sink);
  }
  // Caps, allocation query and direct allocation can each be the first to arrive. That one does
  // the set-up and the others find it done, until change_state clears the flag.
  sink->setting_done = TRUE;
  GST_DEBUG_OBJECT(sink, "geometry %dx%d visible [%d,%d)x[%d,%d) format 0x%08x frame %d bytes",
                   g.width, g.height, g.left, g.right, g.top, g.bottom, g.format, sink->frame_size);
  return TRUE;
}

// The release callback of the sink's hardware buffers. It runs when the buffer's memory is freed;
// the hardware buffer goes back first because its handle is read from the record.
static void mfw_gst_isink_free_hwbuffer(GstBufMeta *meta) {
  if (!meta) return;
  mfw_free_hw_buffer((HwBuffer *)meta->priv);
  gst_buffer_meta_free(meta);
}

// Makes one frame buffer: plain memory in copy mode, a lent frame in external mode, otherwise a
// hardware buffer. On failure *buffer stays NULL. show_frame also uses it for the target of its
// own copy.
GstFlowReturn mfw_gst_isink_buffer_alloc(GstBaseSink *bsink, guint64 offset, guint size,
                                         GstCaps *caps, GstBuffer **buffer) {
  g_return_val_if_fail(MFW_GST_IS_ISINK(bsink) && buffer, GST_FLOW_ERROR);
  MfwGstISink *sink = MFW_GST_ISINK(bsink);
  *buffer = NULL;
  // The caps matter just here; once the set-up is done they are not looked at.
  if (!sink->setting_done && !mfw_gst_isink_init_setting(sink, caps)) return GST_FLOW_ERROR;

  if (sink->use_external_buffer) {
    // No pool configuration has settled the frame count by now, so this is done before copy_mode
    // is read and a free frame is taken.
    if (sink->frames_pending) mfw_gst_isink_frames_wanted(sink, 0, NULL);
    if (sink->copy_mode) {
      /* Plain memory: the decoder takes it for no device buffer and uses its own. */
      *buffer = gst_buffer_new_allocate(NULL, size, NULL);
      if (!*buffer) {
        GST_ERROR_OBJECT(sink, ">>I_SINK: Could not allocate buffer");
        return GST_FLOW_ERROR;
      }
      return GST_FLOW_OK;
    }
    ExternalFrame *frame = mfw_gst_isink_take_free_frame(sink);
    if (!frame) {
      GST_ERROR_OBJECT(sink, ">>I_SINK: Could not allocate buffer");
      return GST_FLOW_ERROR;
    }
    *buffer = mfw_gst_isink_wrap_external_frame(sink, frame, size);
    return GST_FLOW_OK;
  }

  /* The buffer never claims more memory than the hardware buffer holds. */
  const guint bytes = std::max<guint>(size, (guint)std::max(sink->frame_size, 0));
  uint32_t paddr = 0;
  void *vaddr = NULL;
  HwBuffer *hw =
      bytes > 0 && bytes <= G_MAXINT ? mfw_new_hw_buffer((int)bytes, &paddr, &vaddr, 0) : NULL;
  if (!hw) {
    GST_ERROR_OBJECT(sink, ">>I_SINK: Could not allocate hardware buffer");
    return GST_FLOW_ERROR;
  }
  // The allocation is at least frame_size bytes, so the fill stays inside it. It covers the whole
  // frame; the producer's luma then overwrites its part and the chroma keeps the value.
  if (sink->fill) memset(vaddr, sink->fill_value, sink->frame_size);
  GstBufMeta *meta = gst_buffer_meta_new();
  meta->paddr = paddr;
  // The handle mfw_gst_isink_free_hwbuffer gives back; from the next call on, the buffer's memory
  // owns the record and through it hw.
  meta->priv = hw;
  *buffer =
      gst_buffer_new_with_buf_meta(vaddr, size ? size : bytes, meta, mfw_gst_isink_free_hwbuffer);
  GST_BUFFER_OFFSET(*buffer) = offset;
  return GST_FLOW_OK;
}

static gboolean mfw_gst_isink_setcaps(GstBaseSink *bsink, GstCaps *caps) {
  MfwGstISink *sink = MFW_GST_ISINK(bsink);
  if (!sink->setting_done && !mfw_gst_isink_init_setting(sink, caps)) return FALSE;
  gint sfd = 0;
  if (gst_structure_get_int(gst_caps_get_structure(caps, 0), "sfd", &sfd)) {
    GST_INFO_OBJECT(sink, "sfd = %d.", sfd);
    // -1 switches off the dropping of late frames, in place of the 20 ms limit set at instance
    // set-up.
    if (sfd == 1) gst_base_sink_set_max_lateness(bsink, -1);
  } else {
    GST_INFO_OBJECT(sink, ">>I_SINK: no sfd field found in caps.");
  }
  return TRUE;
}

static gboolean mfw_gst_isink_propose_allocation(GstBaseSink *bsink, GstQuery *query) {
  MfwGstISink *sink = MFW_GST_ISINK(bsink);
  GstCaps *caps = NULL;
  gboolean need_pool = FALSE;
  gst_query_parse_allocation(query, &caps, &need_pool);
  // Without caps neither a frame size nor a geometry can be worked out.
  if (!caps) return FALSE;
  if (!sink->setting_done && !mfw_gst_isink_init_setting(sink, caps)) return FALSE;

  GstVideoInfo info;
  guint size = (guint)std::max(sink->frame_size, 0);
  // The larger of the two sizes is proposed, as the layout GStreamer computes from the caps may
  // need more bytes than the table's bits per pixel give.
  if (gst_video_info_from_caps(&info, caps)) size = std::max<guint>(size, (guint)info.size);
  /* Lent external frames are all there is; the sink holds one frame shown. */
  const guint min = sink->use_external_buffer ? 0 : 2;
  // A maximum of 0 means no limit. That also holds while the count of external frames is still
  // pending, since num_buffers is 0 then.
  const guint max = sink->use_external_buffer && !sink->copy_mode ? sink->num_buffers : 0;

  // A producer that wants no pool still gets the size and the counts, with a NULL pool in the
  // query.
  mp::GRef<GstBufferPool> pool(need_pool ? mfw_gst_isink_pool_new(sink) : NULL);
  if (pool.get()) {
    GstStructure *config = gst_buffer_pool_get_config(pool.get());
    gst_buffer_pool_config_set_params(config, caps, size, min, max);
    // gst_buffer_pool_set_config takes over config whatever it returns, so it is not freed here.
    if (!gst_buffer_pool_set_config(pool.get(), config)) {
      GST_WARNING_OBJECT(sink, "could not configure the frame buffer pool");
      return FALSE;
    }
  }
  gst_query_add_allocation_pool(query, pool.get(), size, min, max);
  /* The frame's layout and its visible area come with each buffer. */
  gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, NULL);
  // With this the producer can pass on a padded frame and name its visible part, instead of
  // copying the picture out.
  gst_query_add_allocation_meta(query, GST_VIDEO_CROP_META_API_TYPE, NULL);
  return TRUE;
}

/* Bytes of one pixel in the first plane: the IPU counts its rows in pixels. */
static gint first_plane_pixel_bytes(GstVideoFormat format) {
  switch (format) {
    case GST_VIDEO_FORMAT_YUY2:
    case GST_VIDEO_FORMAT_UYVY:
    case GST_VIDEO_FORMAT_RGB16:
      return 2;
    case GST_VIDEO_FORMAT_RGB:
    case GST_VIDEO_FORMAT_BGR:
      return 3;
    case GST_VIDEO_FORMAT_RGBx:
    case GST_VIDEO_FORMAT_BGRx:
    case GST_VIDEO_FORMAT_xRGB:
    case GST_VIDEO_FORMAT_xBGR:
      return 4;
    // Planar formats, NV12 and grey have one byte per pixel in their first plane.
    default:
      return 1;
  }
}

/* The geometry of a frame as the IPU reads it, from the buffer's video meta (stride
 * and plane offsets) and crop meta (visible area), with the crop properties applied.
 * The IPU reads the planes one after the other from the frame's address, rows of
 * "width" pixels: FALSE, and g untouched, when the buffer has no video meta or one
 * of another layout. */
static gboolean mfw_gst_isink_geometry_from_metas(MfwGstISink *sink, GstBuffer *buffer,
                                                  VideoGeometry *out) {
  GstVideoMeta *vm = gst_buffer_get_video_meta(buffer);
  // The IPU starts at the frame's address, so the first plane has to start there too. A stride of
  // 0 or below describes no downward rows and would also break the divisions below.
  if (!vm || vm->offset[0] != 0 || vm->stride[0] <= 0) return FALSE;
  const gint px = first_plane_pixel_bytes(vm->format);
  // The row length has to be a whole number of pixels: an RGB stride of 5764 bytes leaves a
  // remainder of 1 and cannot be expressed.
  if (vm->stride[0] % px) return FALSE;
  // The padding at the end of a row becomes part of the width: a YUY2 stride of 3840 bytes is 1920
  // pixels, and an I420 stride of 1984 is 1984 pixels of which fewer may be visible.
  const gint width = vm->stride[0] / px;
  gint rows = (gint)vm->height;
  const gsize luma_row = (gsize)vm->stride[0];
  gboolean packed = TRUE;
  switch (vm->format) {
    case GST_VIDEO_FORMAT_I420:
    case GST_VIDEO_FORMAT_Y42B:
    case GST_VIDEO_FORMAT_Y444:
    case GST_VIDEO_FORMAT_NV12: {
      // The number of rows, padding included, follows from where the second plane starts: with a
      // stride of 1920 and an offset of 2088960 there are 1088 rows, even if the meta's height is
      // 1080.
      if (vm->offset[1] % luma_row) return FALSE;
      rows = (gint)(vm->offset[1] / luma_row);
      // Bytes of the second plane, which tell where a third one has to start. For I420 with stride
      // 1920 and 1088 rows that is 960 * 544 = 522240, so offset[2] must be 2088960 + 522240 =
      // 2611200.
      const gsize chroma = vm->format == GST_VIDEO_FORMAT_I420   ? luma_row / 2 * (rows / 2)
                           : vm->format == GST_VIDEO_FORMAT_Y42B ? luma_row / 2 * rows
                                                                 : luma_row * rows;
      const gint chroma_stride =
          vm->format == GST_VIDEO_FORMAT_NV12 || vm->format == GST_VIDEO_FORMAT_Y444
              ? vm->stride[0]
              : vm->stride[0] / 2;
      // The strides are compared as well as the offsets, because the IPU gets just one width and
      // derives the chroma rows from it. The two planes of NV12 need no check of a third.
      packed = vm->stride[1] == chroma_stride &&
               (vm->n_planes < 3 ||
                (vm->stride[2] == chroma_stride && vm->offset[2] == vm->offset[1] + chroma));
      break;
    }
    default:
      break;
  }
  // Fewer rows than the height would mean that the second plane starts inside the picture.
  if (!packed || rows < (gint)vm->height) {
    GST_DEBUG_OBJECT(sink, "frame layout the IPU cannot read; geometry from the caps");
    return FALSE;
  }
  // Without a crop meta the visible area is the meta's width and height, not the padded size found
  // above.
  gint left = 0, top = 0, right = (gint)vm->width, bottom = (gint)vm->height;
  if (GstVideoCropMeta *crop = gst_buffer_get_video_crop_meta(buffer)) {
    left = (gint)crop->x;
    top = (gint)crop->y;
    right = left + (gint)crop->width;
    bottom = top + (gint)crop->height;
  }
  // The first write to the caller's geometry comes after the last check. The format is not set: it
  // stays as the caller filled it in from the caps.
  VideoGeometry &g = *out;
  g.width = width;
  g.height = rows;
  g.left = left + sink->prop_crop_left;
  g.top = top + sink->prop_crop_top;
  g.right = right - sink->prop_crop_right;
  g.bottom = bottom - sink->prop_crop_bottom;
  return TRUE;
}

// Shows one frame: works out its geometry, tells the application when render-notify is set, copies
// the frame if it has no device address, renders it and keeps it until the next one. The copies
// made on the way are owned by made, so an early return frees them.
static GstFlowReturn mfw_gst_isink_show_frame(GstVideoSink *vsink, GstBuffer *buffer) {
  MfwGstISink *sink = MFW_GST_ISINK(vsink);
  BufferRef made; /* a frame this step made; the incoming one is only borrowed */
  GstBuffer *shown = buffer;
  // Covers a producer that never configured the proposed pool; the question has to be settled
  // before copy_mode is read below.
  if (sink->frames_pending) mfw_gst_isink_frames_wanted(sink, 0, NULL);
  // The caps' geometry is the starting point; usable metas replace its size and edges, and
  // otherwise it stays as it is.
  VideoGeometry geom = sink->geom;
  const gboolean described = mfw_gst_isink_geometry_from_metas(sink, buffer, &geom);

  if (sink->render_notify) {
    if (sink->copy_mode) {
      // The source geometry goes in so that the copy can find the picture: the one from the metas,
      // or copy_src when the buffer describes none.
      made.reset(mfw_gst_isink_copy_into_external_frame(sink, buffer,
                                                        described ? &geom : &sink->copy_src));
      // If no copy was made, the incoming buffer goes on with its own geometry.
      if (made) {
        shown = made.get();
        geom = sink->geom; /* the copy has the external frames' geometry */
      }
    }
    // Read from shown, which is the external copy if one was made, so the handler learns the frame
    // that is really displayed.
    GstBufMeta *meta = buf_meta_of(shown);
    void *data = meta ? meta->priv : NULL;
    /* A decoder shows a lent frame in a buffer of its own: named by its address. */
    if (meta && sink->use_external_buffer && !sink->copy_mode)
      if (ExternalFrame *lent = mfw_gst_isink_frame_at(sink, meta->paddr)) data = lent;
    // Lives on this stack: handlers run inside g_signal_emit and may use the pointer until they
    // return. They run before the frame is rendered.
    FrameNotify notify = {0, 1, data};
    g_signal_emit(sink, mfw_gst_isink_signals[SIGNAL_SHOW_VIDEO_FRAME], 0, &notify);
  }

  // Looked up again outside the notify branch, as the render needs the address whether or not the
  // application is told.
  GstBufMeta *meta = buf_meta_of(shown);
  if (!meta) {
    /* No device memory: one copy into a hardware buffer the IPU can read; the bytes
     * keep their layout, and so the frame its geometry. */
    CapsRef caps(gst_pad_get_current_caps(GST_BASE_SINK_PAD(sink)));
    const gsize size = gst_buffer_get_size(shown);
    GstBuffer *ibuf = NULL;
    GstFlowReturn ret =
        mfw_gst_isink_buffer_alloc(GST_BASE_SINK(sink), 0, (guint)size, caps.get(), &ibuf);
    if (ret != GST_FLOW_OK) {
      GST_ERROR_OBJECT(sink, "Can not allocate ibuf for non-dma buffer, ret=%d", ret);
      // Reporting success drops this one frame; an error would stop the stream.
      return GST_FLOW_OK;
    }
    BufferRef copy(ibuf);
    meta = buf_meta_of(ibuf);
    // In copy mode the allocation returns plain memory without a record, so there is no address to
    // render from and the frame is skipped.
    if (!meta) return GST_FLOW_OK;
    GstMapInfo map;
    if (!gst_buffer_map(ibuf, &map, GST_MAP_WRITE)) return GST_FLOW_OK;
    // Limited to what the target maps, so a larger source is cut off instead of written past the
    // end.
    gst_buffer_extract(shown, 0, map.data, std::min(size, map.size));
    gst_buffer_unmap(ibuf, &map);
    // Read by mfw_gst_isink_copy_count.
    g_atomic_int_inc(&sink->copies);
    // Ownership moves to made, so that the copy outlives this block and can be kept after the
    // render.
    made.reset(copy.release());
    shown = made.get();
  }

  mfw_gst_isink_render(sink, &geom, meta->paddr);

  /* The IPU may still read the frame until the next task: keep it until then. */
  GstBuffer *keep = made ? made.release() : gst_buffer_ref(shown);
  // The new frame is referenced and stored before the old one is let go, so showing the same
  // buffer twice never drops its last reference. This held frame is why the pool is proposed with
  // at least 2 buffers.
  GstBuffer *old = sink->last_buffer;
  sink->last_buffer = keep;
  if (old) gst_buffer_unref(old);
  return GST_FLOW_OK;
}

/* ------------------------------------------------------------------------------ */
/* State changes                                                                   */

static void mfw_gst_isink_close(MfwGstISink *sink) {
  // The display is closed first, as the IPU may read the last frame until then.
  mfw_gst_isink_display_close(sink);
  gst_buffer_replace(&sink->last_buffer, NULL);
}

static GstStateChangeReturn mfw_gst_isink_change_state(GstElement *element,
                                                       GstStateChange transition) {
  MfwGstISink *sink = MFW_GST_ISINK(element);
  // Cleared before the parent starts the element, so the caps of the new run are set up afresh.
  if (transition == GST_STATE_CHANGE_NULL_TO_READY) sink->setting_done = FALSE;
  GstStateChangeReturn ret = GST_ELEMENT_CLASS(parent_class)->change_state(element, transition);
  if (ret == GST_STATE_CHANGE_FAILURE) return ret;
  // After the parent's step the pads are inactive and the streaming thread is out of show_frame,
  // so no more failures from it can arrive.
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) mfw_gst_isink_sum_up_failures(sink);
  if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
    // Done after the parent's part, when frames can no longer reach the display.
    mfw_gst_isink_close(sink);
    sink->setting_done = FALSE;
  }
  return ret;
}

/* ------------------------------------------------------------------------------ */
/* Properties                                                                      */

static void mfw_gst_isink_set_display_property(MfwGstISink *sink, guint prop_id,
                                               const GValue *value) {
  // Undoes display_prop_id: id 31 gives 31 - 11 = 20, so display 20 / 9 = 2 and kind 20 % 9 = 2,
  // the rotation.
  const int d = (prop_id - PROP_DISPLAY_FIRST) / DISPLAY_PROP_COUNT;
  const DisplayProp k = (DisplayProp)((prop_id - PROP_DISPLAY_FIRST) % DISPLAY_PROP_COUNT);
  DisplayRect &r = sink->displays[d];
  switch (k) {
    case DISPLAY_PROP_DEVICE:
      // An unknown or NULL name gives -1 and so leaves the display without a device.
      r.devid = mfw_gst_isink_find_devid_by_name(sink, g_value_get_string(value));
      break;
    case DISPLAY_PROP_MODE:
      r.mode = g_value_get_enum(value);
      break;
    case DISPLAY_PROP_ROTATION:
      r.rotation = g_value_get_enum(value);
      break;
    case DISPLAY_PROP_AXIS_LEFT: {
      const gint v = g_value_get_int(value);
      // Moving the left edge keeps the width: [0, 800) with v = 100 becomes [100, 900). right
      // comes first because it needs the old left; 64 bits keep the intermediate sum from
      // overflowing.
      r.right = (gint32)((gint64)r.right + v - r.left);
      r.left = v;
      break;
    }
    case DISPLAY_PROP_AXIS_TOP: {
      const gint v = g_value_get_int(value);
      // The same move for the rows: bottom is shifted before top is replaced.
      r.bottom = (gint32)((gint64)r.bottom + v - r.top);
      r.top = v;
      break;
    }
    case DISPLAY_PROP_WIDTH:
      // Measured from the current left, so position and width can be set in either order: left 100
      // and width 800 end as [100, 900) both ways.
      r.right = (gint32)((gint64)r.left + g_value_get_int(value));
      break;
    case DISPLAY_PROP_HEIGHT:
      r.bottom = (gint32)((gint64)r.top + g_value_get_int(value));
      break;
    case DISPLAY_PROP_CONFIG:
      // Setting the property marks the display whatever the value, 0 included; the marks of
      // several displays add up in the mask.
      sink->reconfig_mask |= 1 << d;
      break;
    case DISPLAY_PROP_DEINTERLACE:
      r.deinterlace = g_value_get_int(value) ? 2 : 0;
      break;
    // The remainder above is always below the count; the case is there because the switch lists
    // the whole enum.
    case DISPLAY_PROP_COUNT:
      break;
  }
  GST_DEBUG_OBJECT(sink, "display %d: [%d,%d)x[%d,%d) rotation %d", d, r.left, r.right, r.top,
                   r.bottom, r.rotation);
}

static void mfw_gst_isink_set_property(GObject *object, guint prop_id, const GValue *value,
                                       GParamSpec *pspec) {
  MfwGstISink *sink = MFW_GST_ISINK(object);
  switch (prop_id) {
    case PROP_USE_EXTERNAL_BUFFER:
      // To be set before the caps arrive, since the set-up decides then whether external frames
      // are prepared.
      sink->use_external_buffer = g_value_get_boolean(value);
      break;
    case PROP_RENDER_NOTIFY:
      sink->render_notify = g_value_get_boolean(value);
      break;
    case PROP_CROP_LEFT:
      // The crops are read twice: once by the set-up for the geometry from the caps, and again for
      // each frame whose metas give the geometry. A later change therefore reaches the second kind
      // without a new set-up.
      sink->prop_crop_left = g_value_get_int(value);
      break;
    case PROP_CROP_RIGHT:
      sink->prop_crop_right = g_value_get_int(value);
      break;
    case PROP_CROP_TOP:
      sink->prop_crop_top = g_value_get_int(value);
      break;
    case PROP_CROP_BOTTOM:
      sink->prop_crop_bottom = g_value_get_int(value);
      break;
    case PROP_DISP_MODE:
      // No sink is passed on, so this is not kept as a setting of the instance.
      mfw_gst_isink_set_disp_enable(g_value_get_int(value));
      break;
    case PROP_COLORKEY_RED:
      sink->colorkey_red = g_value_get_int(value);
      break;
    case PROP_COLORKEY_GREEN:
      sink->colorkey_green = g_value_get_int(value);
      break;
    case PROP_COLORKEY_BLUE:
      sink->colorkey_blue = g_value_get_int(value);
      break;
    default:
      // The display ids form one block, 11 to 46, and are split up in a function of their own
      // instead of 36 cases.
      if (prop_id >= PROP_DISPLAY_FIRST && prop_id <= PROP_DISPLAY_LAST) {
        mfw_gst_isink_set_display_property(sink, prop_id, value);
        break;
      }
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
}

/* The element reports none of its settings: every property reads as its type's
 * zero value. */
static void mfw_gst_isink_get_property(GObject *object, guint prop_id, GValue *value,
                                       GParamSpec *pspec) {
  // A known id needs no action, as GObject hands over value already initialised to the property's
  // type.
  if (prop_id < PROP_USE_EXTERNAL_BUFFER || prop_id > PROP_DISPLAY_LAST)
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
}

/* ------------------------------------------------------------------------------ */
/* Instance and class                                                              */

static void mfw_gst_isink_finalize(GObject *object) {
  MfwGstISink *sink = MFW_GST_ISINK(object);
  gst_buffer_replace(&sink->last_buffer, NULL);
  /* Lent frames hold a reference to the sink, so every frame is back by now. */
  mfw_gst_isink_drop_free_frames(sink);
  mfw_gst_isink_forget_frame_set(sink);
  // The lock goes after the frame calls above and before the parent's finalize, which has to come
  // last.
  g_mutex_clear(&sink->frames_lock);
  mfw_gst_isink_failures_ended();
  /* A normal end, for the debug log only. */
  GST_INFO_OBJECT(sink, "[--->FINALIZE %s", "isink");
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

static void mfw_gst_isink_init(MfwGstISink *sink) {
  sink->klass = MFW_GST_ISINK_CLASS(G_OBJECT_GET_CLASS(sink));
  sink->setting_done = FALSE;
  memset(&sink->geom, 0, sizeof sink->geom);
  memset(&sink->copy_src, 0, sizeof sink->copy_src);
  memset(sink->displays, 0, sizeof sink->displays);
  // 0 could be a real device id, so the displays are marked as unused with -1 after the memset.
  for (DisplayRect &d : sink->displays) {
    d.devid = -1;
    d.deinterlace = 0;
  }
  // Output starts on the first device of the registry; without one the list's end mark makes this
  // -1 as well.
  sink->displays[0].devid = sink->klass->vd_desc[0].devid;
  sink->last_buffer = NULL;
  g_queue_init(&sink->free_frames);
  g_mutex_init(&sink->frames_lock);
  sink->reconfig_mask = 0;
  sink->render_notify = FALSE;
  sink->use_external_buffer = FALSE;
  // The same values as the defaults in class_init. GObject does not apply those to an instance by
  // itself, so the two places have to be changed together.
  sink->colorkey_red = 1;
  sink->colorkey_green = 2;
  sink->colorkey_blue = 3;
  sink->copies = 0;
  memset(sink->failures, 0, sizeof sink->failures);
  /* Frames more than 20 ms late are dropped unless the caps ask otherwise ("sfd"). */
  gst_base_sink_set_max_lateness(GST_BASE_SINK(sink), 20 * GST_MSECOND);
}

static GParamSpec *int_param(const char *name, const char *nick, const char *blurb, gint min,
                             gint max, gint def) {
  // The static flag makes GObject keep the pointers without copying, so name, nick and blurb must
  // be literals or live as long.
  return g_param_spec_int(name, nick, blurb, min, max, def,
                          (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
}

static void install_display_properties(GObjectClass *gobject_class, int n,
                                       const char *first_device) {
  const GParamFlags rw =
      (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_NICK | G_PARAM_STATIC_BLURB);
  // Large enough for the longest name, "disp-deinterlace-3", which takes 19 bytes with its
  // terminator.
  gchar nm[32];
  /* Display 0 has the plain names; displays 1..3 carry their number. The names are
   * interned by the param spec, so the buffer can be reused. */
  auto name = [&](const char *stem) -> const gchar * {
    if (n == 0)
      g_strlcpy(nm, stem, sizeof nm);
    else
      g_snprintf(nm, sizeof nm, "%s-%d", stem, n);
    // The interned string is permanent, which the static nick needs: s serves as both name and
    // nick.
    return g_intern_string(nm);
  };
  auto install = [&](DisplayProp kind, GParamSpec *pspec) {
    g_object_class_install_property(gobject_class, display_prop_id(n, kind), pspec);
  };
  const gchar *s;
  s = name("display");
  install(DISPLAY_PROP_DEVICE, g_param_spec_string(s, s, "get/set the device of the output",
                                                   n == 0 ? first_device : "NULL", rw));
  s = name("mode");
  install(DISPLAY_PROP_MODE, g_param_spec_enum(s, s, "get/set the device mode of the output",
                                               MFW_GST_TYPE_ISINK_MODE, 0, rw));
  s = name("rotation");
  install(DISPLAY_PROP_ROTATION, g_param_spec_enum(s, s, "get/set the rotation of the output",
                                                   MFW_GST_TYPE_ISINK_ROTATION, 0, rw));
  // Display 0 may be placed left of or above the origin, the others may not.
  const gint axis_min = n == 0 ? G_MININT : 0;
  s = name("axis-left");
  install(DISPLAY_PROP_AXIS_LEFT,
          g_param_spec_int(s, s, "get/set the left of the output", axis_min, G_MAXINT, 0, rw));
  s = name("axis-top");
  install(DISPLAY_PROP_AXIS_TOP,
          g_param_spec_int(s, s, "get/set the top of the output", axis_min, G_MAXINT, 0, rw));
  s = name("disp-width");
  install(DISPLAY_PROP_WIDTH,
          g_param_spec_int(s, s, "get/set the width of the device", 0, G_MAXINT, 0, rw));
  s = name("disp-height");
  install(DISPLAY_PROP_HEIGHT,
          g_param_spec_int(s, s, "get/set the height of the device", 0, G_MAXINT, 0, rw));
  s = name("disp-config");
  const char *config_blurb =
      n == 0 ? "trigger reconfig for display0" : "trigger reconfig for display";
  install(DISPLAY_PROP_CONFIG, g_param_spec_int(s, s, config_blurb, 0, 1, 0, rw));
  s = name("disp-deinterlace");
  install(DISPLAY_PROP_DEINTERLACE, g_param_spec_int(s, s, "deinterlace mode", 0, 1, 0, rw));
}

static void mfw_gst_isink_class_init(MfwGstISinkClass *klass) {
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstBaseSinkClass *basesink_class = GST_BASE_SINK_CLASS(klass);
  GstVideoSinkClass *videosink_class = GST_VIDEO_SINK_CLASS(klass);

  GST_DEBUG_CATEGORY_INIT(mfw_gst_isink_debug, "mfw_isink", 0, "Isink");

  gobject_class->set_property = mfw_gst_isink_set_property;
  gobject_class->get_property = mfw_gst_isink_get_property;
  gobject_class->finalize = mfw_gst_isink_finalize;
  element_class->change_state = mfw_gst_isink_change_state;
  basesink_class->set_caps = mfw_gst_isink_setcaps;
  basesink_class->propose_allocation = mfw_gst_isink_propose_allocation;
  basesink_class->preroll = mfw_gst_isink_preroll;
  videosink_class->show_frame = mfw_gst_isink_show_frame;

  const GParamFlags wo = (GParamFlags)(G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      gobject_class, PROP_USE_EXTERNAL_BUFFER,
      g_param_spec_boolean("use-external-buffer", "use-external-buffer",
                           "set to make isink use external buffer", FALSE, wo));
  g_object_class_install_property(
      gobject_class, PROP_RENDER_NOTIFY,
      g_param_spec_boolean("render-notify", "render-notify",
                           "set to make isink callback when render", FALSE, wo));
  g_object_class_install_property(
      gobject_class, PROP_CROP_LEFT,
      int_param("crop-left", "crop-left", "get/set the columns cut at the left of the image", 0,
                G_MAXINT, 0));
  g_object_class_install_property(
      gobject_class, PROP_CROP_RIGHT,
      int_param("crop-right", "crop-right", "get/set the columns cut at the right of the image", 0,
                G_MAXINT, 0));
  g_object_class_install_property(
      gobject_class, PROP_CROP_TOP,
      int_param("crop-top", "crop-top", "get/set the rows cut at the top of the image", 0, G_MAXINT,
                0));
  g_object_class_install_property(
      gobject_class, PROP_CROP_BOTTOM,
      int_param("crop-bottom", "crop-bottom", "get/set the rows cut at the bottom of the image", 0,
                G_MAXINT, 0));
  /* GObject keeps the name as "disp-mode"; "disp_mode" finds it all the same. */
  g_object_class_install_property(
      gobject_class, PROP_DISP_MODE,
      g_param_spec_int(
          "disp_mode", "disp_mode", "", 0, G_MAXINT, 0,
          (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_NICK | G_PARAM_STATIC_BLURB)));
  g_object_class_install_property(
      gobject_class, PROP_COLORKEY_RED,
      int_param("colorkey-red", "colorkey red", "set red for colorkey", 0, 255, 1));
  g_object_class_install_property(
      gobject_class, PROP_COLORKEY_GREEN,
      int_param("colorkey-green", "colorkey green", "set green for colorkey", 0, 255, 2));
  g_object_class_install_property(
      gobject_class, PROP_COLORKEY_BLUE,
      int_param("colorkey-blue", "colorkey blue", "set blue for colorkey", 0, 255, 3));

  /* The registry's devices name what "display" accepts. */
  int i;
  // Fills the list until a query fails or the array is full.
  for (i = 0; i < MFW_ISINK_MAX_DEVICES; i++)
    if (queryVideoDevice(i, &klass->vd_desc[i]) != 0) break;
  // The end mark is written just when there is room; a full array is bounded by its size in the
  // lookup.
  if (i < MFW_ISINK_MAX_DEVICES) klass->vd_desc[i].devid = -1;
  // One byte longer than a name and zeroed, because a device name may fill all its bytes without a
  // terminator. Without any device it stays empty.
  static gchar first_device[VSS_NAME_LEN + 1];
  if (klass->vd_desc[0].devid != -1) memcpy(first_device, klass->vd_desc[0].name, VSS_NAME_LEN);
  // Has to follow the device query, since display 0 takes the first device's name as the default
  // of "display".
  for (int n = 0; n < MFW_ISINK_MAX_DISPLAYS; n++)
    install_display_properties(gobject_class, n, first_device);

  // The argument is a pointer to the FrameNotify that show_frame fills in.
  mfw_gst_isink_signals[SIGNAL_SHOW_VIDEO_FRAME] =
      g_signal_new("show-video-frame", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST,
                   G_STRUCT_OFFSET(MfwGstISinkClass, show_video_frame), NULL, NULL, NULL,
                   G_TYPE_NONE, 1, G_TYPE_POINTER);
  mfw_gst_isink_signals[SIGNAL_ALLOCATE_VIDEO_FRAMES] =
      g_signal_new("allocate-video-frames", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST,
                   G_STRUCT_OFFSET(MfwGstISinkClass, allocate_video_frames), NULL, NULL, NULL,
                   G_TYPE_NONE, 1, G_TYPE_POINTER);

  gst_element_class_set_static_metadata(element_class, "IPU-based video sink", "Sink/Video",
                                        "Display video on different displays by using IPU",
                                        "mediaplayer developers");

  /* The union of the table's formats, in table order. */
  if (!templ) {
    templ = gst_caps_new_empty();
    for (int r = 0; r < n_mappers; r++) {
      g_mapper_caps[r] = gst_caps_from_string(g_isink_fmt_mappers[r].caps);
      // Tells GStreamer's leak tracer that these caps are meant to live until the process ends.
      GST_MINI_OBJECT_FLAG_SET(g_mapper_caps[r], GST_MINI_OBJECT_FLAG_MAY_BE_LEAKED);
      // Repeated formats are left out, so the 18 rows give 14 structures. gst_caps_append takes
      // over the caps it is given, hence the extra reference that keeps the row's own entry alive.
      if (!gst_caps_is_subset(g_mapper_caps[r], templ))
        gst_caps_append(templ, gst_caps_ref(g_mapper_caps[r]));
    }
    GST_MINI_OBJECT_FLAG_SET(templ, GST_MINI_OBJECT_FLAG_MAY_BE_LEAKED);
  }
  // The pad template takes its own reference to the caps, so templ remains valid for a later class
  // set-up.
  gst_element_class_add_pad_template(
      element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, templ));
}

// One above primary, so that automatic selection by rank prefers this sink to those at the primary
// rank.
GST_ELEMENT_REGISTER_DEFINE(mfw_isink, "mfw_isink", GST_RANK_PRIMARY + 1, MFW_GST_TYPE_ISINK);
