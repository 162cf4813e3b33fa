/*
 * mfw_isink: shows each frame through the IPU, which converts, scales and rotates
 * the frame from its device address straight into the framebuffer; the CPU does not
 * touch the pixels on that path. The sink also lends the decoder device-memory frame
 * buffers through the buffer pool it proposes.
 */
#include "mfw_gst_isink.h"

#include <gst/video/video.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "devices.h"
#include "hwbuffer_allocator.h"

GST_DEBUG_CATEGORY_STATIC(mfw_gst_isink_debug);
#define GST_CAT_DEFAULT mfw_gst_isink_debug

/* Module state: one display, shared by whichever sink is showing. */
extern "C" {
int mfw_gst_isink_disp_enable = 0;
int g_fb_num = 1;
int g_ipu_num = 0;
int g_fb_unblank = 0;
uint32_t framebuf_adr = 0;
struct fb_var_screeninfo fb_var;
/* The engine owns the area; this definition stands when the sink runs without it
 * (a loadable plugin under gst-launch). */
__attribute__((weak)) EmfDisplayArea *g_rect = NULL;
}
/* Static, so it never needs initialising and outlives every sink. */
static GMutex mfw_gst_isink_disp_mutex;

namespace {

/* The pool keeps only metas marked pooled when a buffer comes back to it. */
void mark_pooled(GstMeta *meta) {
  if (meta) meta->flags = (GstMetaFlags)(meta->flags | GST_META_FLAG_POOLED);
}

/* Small owning holders, so an early return never leaks a reference. */
template <typename T>
class MiniRef {
 public:
  explicit MiniRef(T *p = nullptr) : p_(p) {}
  ~MiniRef() { reset(); }
  MiniRef(const MiniRef &) = delete;
  MiniRef &operator=(const MiniRef &) = delete;
  T *get() const { return p_; }
  T *release() {
    T *p = p_;
    p_ = nullptr;
    return p;
  }
  void reset(T *p = nullptr) {
    if (p_) gst_mini_object_unref(GST_MINI_OBJECT_CAST(p_));
    p_ = p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T *p_;
};

template <typename T>
class ObjectRef {
 public:
  explicit ObjectRef(T *p = nullptr) : p_(p) {}
  ~ObjectRef() {
    if (p_) gst_object_unref(p_);
  }
  ObjectRef(const ObjectRef &) = delete;
  ObjectRef &operator=(const ObjectRef &) = delete;
  T *get() const { return p_; }
  T *release() {
    T *p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  T *p_;
};

using BufferRef = MiniRef<GstBuffer>;
using CapsRef = MiniRef<GstCaps>;

/* The formats the IPU reads, searched in this order. Rows that repeat a format keep
 * the order of the formats they stand for. */
struct IsinkFmtMapper {
  const char *caps;
  guint32 ipu_format;
  gint bits;
  gint fill;
  gint fill_value;
};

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
    {"video/x-raw, format=(string){ RGB, BGR }", IPU_PIX_FMT_RGB24, 24, 0, 0},
    {"video/x-raw, format=(string){ RGBx, BGRx, xRGB, xBGR }", IPU_PIX_FMT_RGB32, 32, 0, 0},
};
constexpr int n_mappers = G_N_ELEMENTS(g_isink_fmt_mappers);

/* Parsed once at class set-up and kept, as is the template made of them. */
GstCaps *g_mapper_caps[n_mappers];
GstCaps *templ = NULL;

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
  PROP_DISPLAY, /* 11: nine properties per display, displays 0..3 */
  PROP_MODE,
  PROP_ROTATION,
  PROP_AXIS_LEFT,
  PROP_AXIS_TOP,
  PROP_DISP_WIDTH,
  PROP_DISP_HEIGHT,
  PROP_DISP_CONFIG,
  PROP_DISP_DEINTERLACE,
  PROP_DISPLAY_LAST = PROP_DISPLAY + 9 * MFW_ISINK_MAX_DISPLAYS - 1, /* 46 */
};
constexpr int kinds_per_display = 9;

enum { SIGNAL_SHOW_VIDEO_FRAME, SIGNAL_ALLOCATE_VIDEO_FRAMES, LAST_SIGNAL };
guint mfw_gst_isink_signals[LAST_SIGNAL];

constexpr guint32 output_format = IPU_PIX_FMT_BGR24;
constexpr int copy_mode_frames = 6;

GstBufMeta *buf_meta_of(GstBuffer *buffer) {
  GstBufMeta *meta = gst_buffer_get_buf_meta(buffer);
  return meta && meta->type == gst_buffer_meta_get_type() ? meta : NULL;
}

}  // namespace

/* ------------------------------------------------------------------------------ */
/* Buffer pool proposed to the decoder: its buffers come from buffer allocation.   */

typedef struct {
  GstBufferPool parent;
  MfwGstISink *sink;
  GstCaps *caps;
  guint size;
  gboolean video_meta;
} MfwGstISinkPool;

typedef struct {
  GstBufferPoolClass parent_class;
} MfwGstISinkPoolClass;

GType mfw_gst_isink_pool_get_type(void);
G_DEFINE_TYPE(MfwGstISinkPool, mfw_gst_isink_pool, GST_TYPE_BUFFER_POOL)

static const gchar **mfw_gst_isink_pool_get_options(GstBufferPool *pool) {
  static const gchar *options[] = {GST_BUFFER_POOL_OPTION_VIDEO_META, NULL};
  return options;
}

static gboolean mfw_gst_isink_pool_set_config(GstBufferPool *bpool, GstStructure *config) {
  MfwGstISinkPool *pool = (MfwGstISinkPool *)bpool;
  GstCaps *caps = NULL;
  guint size = 0, min = 0, max = 0;
  if (!gst_buffer_pool_config_get_params(config, &caps, &size, &min, &max) || !caps) {
    GST_WARNING_OBJECT(pool, "pool configuration without caps");
    return FALSE;
  }
  gst_caps_replace(&pool->caps, caps);
  pool->size = size;
  pool->video_meta = gst_buffer_pool_config_has_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
  return GST_BUFFER_POOL_CLASS(mfw_gst_isink_pool_parent_class)->set_config(bpool, config);
}

/* The frame as the IPU reads it: planes packed without padding. */
static void add_packed_video_meta(GstBuffer *buffer, GstCaps *caps) {
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, caps)) return;
  const gint w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
  const gint cw = (w + 1) / 2, ch = (h + 1) / 2;
  gsize offset[GST_VIDEO_MAX_PLANES] = {0};
  gint stride[GST_VIDEO_MAX_PLANES] = {0};
  switch (GST_VIDEO_INFO_FORMAT(&info)) {
    case GST_VIDEO_FORMAT_NV12:
      stride[0] = w;
      stride[1] = 2 * cw;
      offset[1] = (gsize)w * h;
      break;
    case GST_VIDEO_FORMAT_I420:
      stride[0] = w;
      stride[1] = stride[2] = cw;
      offset[1] = (gsize)w * h;
      offset[2] = offset[1] + (gsize)cw * ch;
      break;
    case GST_VIDEO_FORMAT_Y42B:
      stride[0] = w;
      stride[1] = stride[2] = cw;
      offset[1] = (gsize)w * h;
      offset[2] = offset[1] + (gsize)cw * h;
      break;
    case GST_VIDEO_FORMAT_Y444:
      stride[0] = stride[1] = stride[2] = w;
      offset[1] = (gsize)w * h;
      offset[2] = 2 * offset[1];
      break;
    case GST_VIDEO_FORMAT_YUY2:
    case GST_VIDEO_FORMAT_UYVY:
      stride[0] = 4 * cw;
      break;
    case GST_VIDEO_FORMAT_GRAY8:
      stride[0] = w;
      break;
    case GST_VIDEO_FORMAT_RGB16:
      stride[0] = 2 * w;
      break;
    case GST_VIDEO_FORMAT_RGB:
    case GST_VIDEO_FORMAT_BGR:
      stride[0] = 3 * w;
      break;
    default:
      stride[0] = 4 * w;
      break;
  }
  GstVideoMeta *vmeta = gst_buffer_add_video_meta_full(
      buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_INFO_FORMAT(&info), w, h,
      GST_VIDEO_INFO_N_PLANES(&info), offset, stride);
  if (vmeta) mark_pooled(&vmeta->meta);
}

static GstFlowReturn mfw_gst_isink_pool_alloc_buffer(GstBufferPool *bpool, GstBuffer **buffer,
                                                     GstBufferPoolAcquireParams *params) {
  MfwGstISinkPool *pool = (MfwGstISinkPool *)bpool;
  GstFlowReturn ret =
      mfw_gst_isink_buffer_alloc(GST_BASE_SINK(pool->sink), 0, pool->size, pool->caps, buffer);
  if (ret != GST_FLOW_OK) return ret;
  mark_pooled(gst_buffer_get_meta(*buffer, gst_buf_meta_api_get_type()));
  if (pool->video_meta) add_packed_video_meta(*buffer, pool->caps);
  return GST_FLOW_OK;
}

static void mfw_gst_isink_pool_finalize(GObject *object) {
  MfwGstISinkPool *pool = (MfwGstISinkPool *)object;
  gst_caps_replace(&pool->caps, NULL);
  if (pool->sink) gst_object_unref(pool->sink);
  G_OBJECT_CLASS(mfw_gst_isink_pool_parent_class)->finalize(object);
}

static void mfw_gst_isink_pool_class_init(MfwGstISinkPoolClass *klass) {
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstBufferPoolClass *pool_class = GST_BUFFER_POOL_CLASS(klass);
  gobject_class->finalize = mfw_gst_isink_pool_finalize;
  pool_class->get_options = mfw_gst_isink_pool_get_options;
  pool_class->set_config = mfw_gst_isink_pool_set_config;
  pool_class->alloc_buffer = mfw_gst_isink_pool_alloc_buffer;
}

static void mfw_gst_isink_pool_init(MfwGstISinkPool *pool) {}

static GstBufferPool *mfw_gst_isink_pool_new(MfwGstISink *sink) {
  MfwGstISinkPool *pool = (MfwGstISinkPool *)g_object_new(mfw_gst_isink_pool_get_type(), NULL);
  gst_object_ref_sink(pool);
  pool->sink = (MfwGstISink *)gst_object_ref(sink);
  return GST_BUFFER_POOL(pool);
}

/* ------------------------------------------------------------------------------ */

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
  return GST_FLOW_OK;
}

gint mfw_gst_isink_copy_count(MfwGstISink *sink) {
  g_return_val_if_fail(MFW_GST_IS_ISINK(sink), 0);
  return g_atomic_int_get(&sink->copies);
}

static gint mfw_gst_isink_find_devid_by_name(MfwGstISink *sink, const gchar *name) {
  if (!name) return -1;
  for (int i = 0; i < MFW_ISINK_MAX_DEVICES && sink->klass->vd_desc[i].devid != -1; i++) {
    const VideoDeviceDesc &d = sink->klass->vd_desc[i];
    if (strncmp(d.name, name, sizeof d.name) == 0 && strlen(name) < sizeof d.name) return d.devid;
  }
  return -1;
}

/* ------------------------------------------------------------------------------ */
/* External frame mode                                                             */

/* The first free frame of the current geometry. Frames of an earlier set (a previous
 * pipeline's size) would be written past their memory, so they are dropped. */
static ExternalFrame *take_free_frame(MfwGstISink *sink) {
  g_mutex_lock(&sink->frames_lock);
  ExternalFrame *frame;
  while ((frame = (ExternalFrame *)g_queue_pop_head(&sink->free_frames)) &&
         (frame->width != sink->geom.width || frame->height != sink->geom.height)) {
    GST_DEBUG_OBJECT(sink, "dropping a %dx%d frame of an earlier set", frame->width,
                     frame->height);
    g_free(frame);
  }
  g_mutex_unlock(&sink->frames_lock);
  return frame;
}

void mfw_gst_isink_free_external_frame(GstBufMeta *meta) {
  if (!meta) return;
  ExternalFrame *frame = (ExternalFrame *)meta->priv;
  if (frame) {
    MfwGstISink *sink = (MfwGstISink *)frame->owner;
    frame->owner = NULL;
    if (sink) {
      g_mutex_lock(&sink->frames_lock);
      g_queue_push_tail(&sink->free_frames, frame);
      g_mutex_unlock(&sink->frames_lock);
      gst_object_unref(sink);
    }
  }
  gst_buffer_meta_free(meta);
}

/* A buffer over an external frame; the frame comes back to the sink with the
 * buffer's memory. */
static GstBuffer *wrap_external_frame(MfwGstISink *sink, ExternalFrame *frame, gsize size) {
  frame->owner = gst_object_ref(sink);
  GstBufMeta *meta = gst_buffer_meta_new();
  meta->paddr = frame->paddr;
  meta->priv = frame;
  return gst_buffer_new_with_buf_meta(frame->vaddr_y, size, meta,
                                      mfw_gst_isink_free_external_frame);
}

static gint round_up(gint v, gint to) { return (v + to - 1) / to * to; }

static void mfw_gst_isink_init_external(MfwGstISink *sink) {
  VideoGeometry &g = sink->geom;
  if (sink->num_buffers == 0) {
    sink->copy_mode = TRUE;
    sink->num_buffers = copy_mode_frames;
    sink->copy_src = g;
    const gint w = g.right - g.left, h = g.bottom - g.top;
    g.width = round_up(w, 64);
    g.right = w;
    g.left = 0;
    g.height = round_up(h, 16);
    g.bottom = h;
    g.top = 0;
  }
  if (sink->num_buffers < 0) return;

  const gint count = sink->num_buffers;
  FrameAllocRequest *request =
      (FrameAllocRequest *)g_malloc0(sizeof(FrameAllocRequest) + count * sizeof(ExternalFrame *));
  request->count = count;
  request->format = (guint32)g.format;
  for (gint i = 0; i < count; i++) {
    ExternalFrame *f = g_new0(ExternalFrame, 1);
    f->width = g.width;
    f->height = g.height;
    f->crop_left = g.left;
    f->crop_right = g.width - g.right;
    f->crop_top = g.top;
    f->crop_bottom = g.height - g.bottom;
    request->frames[i] = f;
  }
  FrameNotify notify = {0, 1, request};
  g_signal_emit(sink, mfw_gst_isink_signals[SIGNAL_ALLOCATE_VIDEO_FRAMES], 0, &notify);
  if (notify.status == 1) {
    g_mutex_lock(&sink->frames_lock);
    for (gint i = 0; i < count; i++) g_queue_push_tail(&sink->free_frames, request->frames[i]);
    g_mutex_unlock(&sink->frames_lock);
  } else {
    GST_WARNING_OBJECT(sink, "no handler accepted the external frames");
    for (gint i = 0; i < count; i++) g_free(request->frames[i]);
  }
  g_free(request);
}

/* One chroma plane of an I420 picture. */
extern "C" void mfw_gst_isink_copy_frame_i420_uv(guint8 *dst, const VideoGeometry *d,
                                                 const guint8 *src, const VideoGeometry *s) {
  dst += d->left / 2 + d->top * d->width / 4;
  src += s->left / 2 + s->top * s->width / 4;
  const gint rows = (d->bottom - d->top) / 2, cols = (d->right - d->left) / 2;
  for (gint r = 0; r < rows; r++) {
    memcpy(dst, src, cols);
    src += s->width / 2;
    dst += d->width / 2;
  }
}

/* Copy mode: the visible picture of an incoming I420 frame into a free external
 * frame. NULL when there is no free frame or the frame cannot be read, so the
 * caller shows the incoming frame as it is. */
static GstBuffer *copy_into_external_frame(MfwGstISink *sink, GstBuffer *in) {
  const VideoGeometry &s = sink->copy_src, &d = sink->geom;
  /* The copy reads the whole visible picture of an I420 frame of copy_src's size. */
  if (s.left < 0 || s.top < 0 || s.right <= s.left || s.bottom <= s.top || s.right > s.width ||
      s.bottom > s.height) {
    GST_WARNING_OBJECT(sink, "visible picture outside the frame, not copied");
    return NULL;
  }
  GstMapInfo map;
  if (!gst_buffer_map(in, &map, GST_MAP_READ)) return NULL;
  const gsize luma = (gsize)s.width * s.height;
  if (map.size < luma + 2 * (luma / 4)) {
    GST_WARNING_OBJECT(sink, "frame of %" G_GSIZE_FORMAT " bytes is too small to copy",
                       map.size);
    gst_buffer_unmap(in, &map);
    return NULL;
  }
  ExternalFrame *frame = take_free_frame(sink);
  if (!frame) {
    gst_buffer_unmap(in, &map);
    return NULL;
  }
  const guint8 *src = map.data + (gsize)s.top * s.width + s.left;
  guint8 *dst = frame->vaddr_y + (gsize)d.top * d.width + d.left;
  const gint rows = d.bottom - d.top, cols = d.right - d.left;
  for (gint r = 0; r < rows; r++) {
    memcpy(dst, src, cols);
    src += s.width;
    dst += d.width;
  }
  const guint8 *src_u = map.data + luma;
  mfw_gst_isink_copy_frame_i420_uv(frame->vaddr_u, &d, src_u, &s);
  mfw_gst_isink_copy_frame_i420_uv(frame->vaddr_v, &d, src_u + luma / 4, &s);
  gst_buffer_unmap(in, &map);
  g_atomic_int_inc(&sink->copies);
  return wrap_external_frame(sink, frame, (gsize)d.width * d.height * 3 / 2);
}

/* ------------------------------------------------------------------------------ */
/* Geometry set-up and buffer allocation                                           */

static gboolean mfw_gst_isink_init_setting(MfwGstISink *sink, GstCaps *caps) {
  sink->copy_mode = FALSE;
  memset(&sink->geom, 0, sizeof sink->geom);
  memset(&sink->copy_src, 0, sizeof sink->copy_src);
  sink->num_buffers = 0;
  sink->frame_size = 0;
  sink->fill = sink->fill_value = 0;

  if (!caps || gst_caps_is_empty(caps) || gst_caps_is_any(caps)) {
    GST_ELEMENT_ERROR(sink, CORE, NEGOTIATION, ("No video format given."), (NULL));
    return FALSE;
  }
  GstStructure *s = gst_caps_get_structure(caps, 0);
  gint width = 0, height = 0, crop_left = 0, crop_top = 0, crop_right = 0, crop_bottom = 0;
  gst_structure_get_int(s, "width", &width);
  gst_structure_get_int(s, "height", &height);
  gst_structure_get_int(s, "crop-left", &crop_left);
  gst_structure_get_int(s, "crop-top", &crop_top);
  gst_structure_get_int(s, "crop-right", &crop_right);
  gst_structure_get_int(s, "crop-bottom", &crop_bottom);
  gst_structure_get_int(s, "num-buffers-required", &sink->num_buffers);

  VideoGeometry &g = sink->geom;
  g.left = crop_left + sink->prop_crop_left;
  g.top = crop_top + sink->prop_crop_top;
  g.right = width - (crop_right + sink->prop_crop_right);
  g.bottom = height - (crop_bottom + sink->prop_crop_bottom);
  g.width = width;
  g.height = height;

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
  sink->fill = row->fill;
  sink->fill_value = row->fill_value;
  sink->frame_size = (gint)((gint64)width * height * row->bits / 8);

  if (sink->use_external_buffer) mfw_gst_isink_init_external(sink);
  sink->setting_done = TRUE;
  GST_DEBUG_OBJECT(sink, "geometry %dx%d visible [%d,%d)x[%d,%d) format 0x%08x frame %d bytes",
                   g.width, g.height, g.left, g.right, g.top, g.bottom, g.format,
                   sink->frame_size);
  return TRUE;
}

static void mfw_gst_isink_free_hwbuffer(GstBufMeta *meta) {
  if (!meta) return;
  mfw_free_hw_buffer((HwBuffer *)meta->priv);
  gst_buffer_meta_free(meta);
}

GstFlowReturn mfw_gst_isink_buffer_alloc(GstBaseSink *bsink, guint64 offset, guint size,
                                         GstCaps *caps, GstBuffer **buffer) {
  g_return_val_if_fail(MFW_GST_IS_ISINK(bsink) && buffer, GST_FLOW_ERROR);
  MfwGstISink *sink = MFW_GST_ISINK(bsink);
  *buffer = NULL;
  if (!sink->setting_done && !mfw_gst_isink_init_setting(sink, caps)) return GST_FLOW_ERROR;

  if (sink->use_external_buffer) {
    if (sink->copy_mode) {
      /* Plain memory: the decoder takes it for no device buffer and uses its own. */
      *buffer = gst_buffer_new_allocate(NULL, size, NULL);
      if (!*buffer) {
        GST_ERROR_OBJECT(sink, ">>I_SINK: Could not allocate buffer");
        return GST_FLOW_ERROR;
      }
      return GST_FLOW_OK;
    }
    ExternalFrame *frame = take_free_frame(sink);
    if (!frame) {
      GST_ERROR_OBJECT(sink, ">>I_SINK: Could not allocate buffer");
      return GST_FLOW_ERROR;
    }
    *buffer = wrap_external_frame(sink, frame, size);
    return GST_FLOW_OK;
  }

  /* The buffer never claims more memory than the hardware buffer holds. */
  const guint bytes = std::max<guint>(size, (guint)std::max(sink->frame_size, 0));
  uint32_t paddr = 0;
  void *vaddr = NULL;
  HwBuffer *hw = bytes > 0 && bytes <= G_MAXINT ? mfw_new_hw_buffer((int)bytes, &paddr, &vaddr, 0)
                                                : NULL;
  if (!hw) {
    GST_ERROR_OBJECT(sink, ">>I_SINK: Could not allocate hardware buffer");
    return GST_FLOW_ERROR;
  }
  if (sink->fill) memset(vaddr, sink->fill_value, sink->frame_size);
  GstBufMeta *meta = gst_buffer_meta_new();
  meta->paddr = paddr;
  meta->priv = hw;
  *buffer = gst_buffer_new_with_buf_meta(vaddr, size ? size : bytes, meta,
                                         mfw_gst_isink_free_hwbuffer);
  GST_BUFFER_OFFSET(*buffer) = offset;
  return GST_FLOW_OK;
}

static gboolean mfw_gst_isink_setcaps(GstBaseSink *bsink, GstCaps *caps) {
  MfwGstISink *sink = MFW_GST_ISINK(bsink);
  if (!sink->setting_done && !mfw_gst_isink_init_setting(sink, caps)) return FALSE;
  gint sfd = 0;
  if (gst_structure_get_int(gst_caps_get_structure(caps, 0), "sfd", &sfd)) {
    GST_INFO_OBJECT(sink, "sfd = %d.", sfd);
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
  if (!caps) return FALSE;
  if (!sink->setting_done && !mfw_gst_isink_init_setting(sink, caps)) return FALSE;

  GstVideoInfo info;
  guint size = (guint)std::max(sink->frame_size, 0);
  if (gst_video_info_from_caps(&info, caps)) size = std::max<guint>(size, (guint)info.size);
  /* Lent external frames are all there is; the sink holds one frame shown. */
  const guint min = sink->use_external_buffer ? 0 : 2;
  const guint max = sink->use_external_buffer && !sink->copy_mode ? sink->num_buffers : 0;

  ObjectRef<GstBufferPool> pool(need_pool ? mfw_gst_isink_pool_new(sink) : NULL);
  if (pool.get()) {
    GstStructure *config = gst_buffer_pool_get_config(pool.get());
    gst_buffer_pool_config_set_params(config, caps, size, min, max);
    if (!gst_buffer_pool_set_config(pool.get(), config)) {
      GST_WARNING_OBJECT(sink, "could not configure the frame buffer pool");
      return FALSE;
    }
  }
  gst_query_add_allocation_pool(query, pool.get(), size, min, max);
  gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, NULL);
  return TRUE;
}

/* ------------------------------------------------------------------------------ */
/* Render                                                                          */

static void print_failure(const char *msg) {
  fputs(msg, stdout);
  fflush(stdout);
}

/* Opaque over the requested area, transparent elsewhere; opaque everywhere before
 * an area is published. */
static void fill_alpha_plane(guint8 *plane, guint32 xres, guint32 yres) {
  if (!g_rect) {
    memset(plane, 0xFF, (gsize)xres * yres);
    return;
  }
  const gint64 x0 = std::clamp<gint64>(g_rect->x, 0, xres);
  const gint64 x1 = std::clamp<gint64>((gint64)g_rect->x + g_rect->width, x0, xres);
  const gint64 y0 = std::clamp<gint64>(g_rect->y, 0, yres);
  const gint64 y1 = std::clamp<gint64>((gint64)g_rect->y + g_rect->height, y0, yres);
  for (guint32 row = 0; row < yres; row++) {
    guint8 *line = plane + (gsize)row * xres;
    memset(line, 0, xres);
    if (row >= y0 && row < y1) memset(line + x0, 0xFF, x1 - x0);
  }
}

static void show_plane_with_alpha(int fb_fd) {
  if (g_fb_num != 1) return;
  dev_ioctl(fb_fd, MXCFB_BLANK, (void *)(intptr_t)0);
  struct mxcfb_loc_alpha la = {1, 0, 0, 0};
  if (dev_ioctl(fb_fd, MXCFB_SET_LOC_ALPHA, &la) < 0) {
    print_failure("Set local alpha failed\n");
    return;
  }
  const guint32 xres = fb_var.xres, yres = fb_var.yres;
  guint8 *plane0 = (guint8 *)dev_phys_to_cpu(la.alpha_phy_addr0);
  guint8 *plane1 = (guint8 *)dev_phys_to_cpu(la.alpha_phy_addr1);
  if (plane0) fill_alpha_plane(plane0, xres, yres);
  if (plane1) fill_alpha_plane(plane1, xres, yres);
  uint32_t addr = la.alpha_phy_addr1;
  if (dev_ioctl(fb_fd, MXCFB_SET_LOC_ALP_BUF, &addr) < 0) print_failure("Set local alpha buf failed\n");
  addr = la.alpha_phy_addr0;
  if (dev_ioctl(fb_fd, MXCFB_SET_LOC_ALP_BUF, &addr) < 0) print_failure("Set local alpha buf failed\n");
}

/* Steps run under the display mutex. */
static void mfw_gst_isink_display(MfwGstISink *sink, guint32 paddr) {
  if (mfw_gst_isink_disp_enable == 0) {
    int fb = _get_framebuf_fd(g_fb_num);
    if (fb > 0) dev_ioctl(fb, MXCFB_BLANK, (void *)(intptr_t)1);
    return;
  }
  const VideoGeometry &g = sink->geom;
  const DisplayRect &d = sink->displays[0];
  struct ipu_task task;
  memset(&task, 0, sizeof task);
  task.input.width = g.width;
  task.input.height = g.height;
  task.input.format = g.format;
  /* The visible picture starts at its first visible column and row. */
  task.input.crop.x = g.left;
  task.input.crop.y = g.top;
  task.input.crop.w = g.right - g.left;
  task.input.crop.h = g.bottom - g.top;
  task.input.paddr = paddr;
  task.output.rotate = (uint8_t)d.rotation;
  task.output.crop.x = d.left;
  task.output.crop.y = d.top;
  task.output.crop.w = d.right - d.left;
  task.output.crop.h = d.bottom - d.top;
  if (task.output.crop.w < 64 || task.output.crop.h < 8) return;

  /* Opens the framebuffer on first use; its address is then cached. */
  const int fb = _get_framebuf_fd(g_fb_num);
  framebuf_adr = _get_framebuf_adr(g_fb_num);
  if (framebuf_adr == 0 || fb <= 0) return;
  /* Read once; whoever opened the framebuffer first, the sink needs its size. */
  if (fb_var.xres == 0 && dev_ioctl(fb, MXCFB_GET_VSCREENINFO, &fb_var) < 0) return;

  if (!g_fb_unblank) {
    show_plane_with_alpha(fb);
    g_fb_unblank = 1;
  }
  task.output.width = fb_var.xres;
  task.output.height = fb_var.yres;
  task.output.format = output_format;
  task.output.paddr = framebuf_adr;
  task.priority = 1;
  task.task_id = 0;
  task.timeout = 100;
  const int ipu = _getIPUid(g_ipu_num);
  if (ipu <= 0 || dev_ioctl(ipu, IPU_ROT_IC_TASK, &task) < 0)
    print_failure("mfw_gst_isink_show_frame IPU_ROT_IC_TASK display error\n");
}

static GstFlowReturn mfw_gst_isink_show_frame(GstVideoSink *vsink, GstBuffer *buffer) {
  MfwGstISink *sink = MFW_GST_ISINK(vsink);
  BufferRef made; /* a frame this step made; the incoming one is only borrowed */
  GstBuffer *shown = buffer;

  if (sink->render_notify) {
    if (sink->copy_mode) {
      made.reset(copy_into_external_frame(sink, buffer));
      if (made) shown = made.get();
    }
    GstBufMeta *meta = buf_meta_of(shown);
    FrameNotify notify = {0, 1, meta ? meta->priv : NULL};
    g_signal_emit(sink, mfw_gst_isink_signals[SIGNAL_SHOW_VIDEO_FRAME], 0, &notify);
  }

  GstBufMeta *meta = buf_meta_of(shown);
  if (!meta) {
    /* No device memory: one copy into a hardware buffer the IPU can read. */
    CapsRef caps(gst_pad_get_current_caps(GST_BASE_SINK_PAD(sink)));
    const gsize size = gst_buffer_get_size(shown);
    GstBuffer *ibuf = NULL;
    GstFlowReturn ret = mfw_gst_isink_buffer_alloc(GST_BASE_SINK(sink), 0, (guint)size,
                                                   caps.get(), &ibuf);
    if (ret != GST_FLOW_OK) {
      GST_ERROR_OBJECT(sink, "Can not allocate ibuf for non-dma buffer, ret=%d", ret);
      return GST_FLOW_OK;
    }
    BufferRef copy(ibuf);
    meta = buf_meta_of(ibuf);
    if (!meta) return GST_FLOW_OK;
    GstMapInfo map;
    if (!gst_buffer_map(ibuf, &map, GST_MAP_WRITE)) return GST_FLOW_OK;
    gst_buffer_extract(shown, 0, map.data, std::min(size, map.size));
    gst_buffer_unmap(ibuf, &map);
    g_atomic_int_inc(&sink->copies);
    made.reset(copy.release());
    shown = made.get();
  }

  g_mutex_lock(&mfw_gst_isink_disp_mutex);
  mfw_gst_isink_display(sink, meta->paddr);
  g_mutex_unlock(&mfw_gst_isink_disp_mutex);

  /* The IPU may still read the frame until the next task: keep it until then. */
  GstBuffer *keep = made ? made.release() : gst_buffer_ref(shown);
  GstBuffer *old = sink->last_buffer;
  sink->last_buffer = keep;
  if (old) gst_buffer_unref(old);
  return GST_FLOW_OK;
}

/* ------------------------------------------------------------------------------ */
/* State changes                                                                   */

static void mfw_gst_isink_close(MfwGstISink *sink) {
  if (g_fb_area) memset(g_fb_area, 0, g_fb_size);
  if (g_fb_unblank == 1) {
    if (g_fb_num == 1) {
      int fb = _get_framebuf_fd(g_fb_num);
      if (fb > 0) dev_ioctl(fb, MXCFB_BLANK, (void *)(intptr_t)1);
    }
    g_fb_unblank = 0;
  }
  gst_buffer_replace(&sink->last_buffer, NULL);
}

static GstStateChangeReturn mfw_gst_isink_change_state(GstElement *element,
                                                       GstStateChange transition) {
  MfwGstISink *sink = MFW_GST_ISINK(element);
  if (transition == GST_STATE_CHANGE_NULL_TO_READY) sink->setting_done = FALSE;
  GstStateChangeReturn ret = GST_ELEMENT_CLASS(parent_class)->change_state(element, transition);
  if (ret == GST_STATE_CHANGE_FAILURE) return ret;
  if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
    mfw_gst_isink_close(sink);
    sink->setting_done = FALSE;
  }
  return ret;
}

/* ------------------------------------------------------------------------------ */
/* Properties                                                                      */

static void mfw_gst_isink_set_display_property(MfwGstISink *sink, guint prop_id,
                                               const GValue *value) {
  const int d = (prop_id - PROP_DISPLAY) / kinds_per_display;
  const int k = (prop_id - PROP_DISPLAY) % kinds_per_display;
  DisplayRect &r = sink->displays[d];
  switch (k) {
    case 0:
      r.devid = mfw_gst_isink_find_devid_by_name(sink, g_value_get_string(value));
      break;
    case 1:
      r.mode = g_value_get_int(value);
      break;
    case 2:
      r.rotation = g_value_get_int(value);
      break;
    case 3: {
      const gint v = g_value_get_int(value);
      r.right = (gint32)((gint64)r.right + v - r.left);
      r.left = v;
      break;
    }
    case 4: {
      const gint v = g_value_get_int(value);
      r.bottom = (gint32)((gint64)r.bottom + v - r.top);
      r.top = v;
      break;
    }
    case 5:
      r.right = (gint32)((gint64)r.left + g_value_get_int(value));
      break;
    case 6:
      r.bottom = (gint32)((gint64)r.top + g_value_get_int(value));
      break;
    case 7:
      sink->reconfig_mask |= 1 << d;
      break;
    case 8:
      r.deinterlace = g_value_get_int(value) ? 2 : 0;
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
      sink->use_external_buffer = g_value_get_boolean(value);
      break;
    case PROP_RENDER_NOTIFY:
      sink->render_notify = g_value_get_boolean(value);
      break;
    case PROP_CROP_LEFT:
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
      /* Never in the middle of a frame's task. */
      g_mutex_lock(&mfw_gst_isink_disp_mutex);
      mfw_gst_isink_disp_enable = g_value_get_int(value);
      if (mfw_gst_isink_disp_enable == 0) {
        int ipu = _getIPUid(g_ipu_num);
        if (ipu > 0) dev_ioctl(ipu, IPU_DISPLAY_OFF, (void *)(intptr_t)0);
      }
      g_mutex_unlock(&mfw_gst_isink_disp_mutex);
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
      if (prop_id >= PROP_DISPLAY && prop_id <= PROP_DISPLAY_LAST) {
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
  if (prop_id < PROP_USE_EXTERNAL_BUFFER || prop_id > PROP_DISPLAY_LAST)
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
}

/* ------------------------------------------------------------------------------ */
/* Instance and class                                                              */

static void mfw_gst_isink_finalize(GObject *object) {
  MfwGstISink *sink = MFW_GST_ISINK(object);
  gst_buffer_replace(&sink->last_buffer, NULL);
  /* Lent frames hold a reference to the sink, so every frame is back by now. */
  g_mutex_lock(&sink->frames_lock);
  while (ExternalFrame *f = (ExternalFrame *)g_queue_pop_head(&sink->free_frames)) g_free(f);
  g_mutex_unlock(&sink->frames_lock);
  g_mutex_clear(&sink->frames_lock);
  printf("\033[1;32m[--->FINALIZE %s\n\033[0m", "isink");
  fflush(stdout);
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

static void mfw_gst_isink_init(MfwGstISink *sink) {
  sink->klass = MFW_GST_ISINK_CLASS(G_OBJECT_GET_CLASS(sink));
  sink->setting_done = FALSE;
  memset(&sink->geom, 0, sizeof sink->geom);
  memset(&sink->copy_src, 0, sizeof sink->copy_src);
  memset(sink->displays, 0, sizeof sink->displays);
  for (DisplayRect &d : sink->displays) {
    d.devid = -1;
    d.deinterlace = 0;
  }
  sink->displays[0].devid = sink->klass->vd_desc[0].devid;
  sink->last_buffer = NULL;
  g_queue_init(&sink->free_frames);
  g_mutex_init(&sink->frames_lock);
  sink->reconfig_mask = 0;
  sink->render_notify = FALSE;
  sink->use_external_buffer = FALSE;
  sink->colorkey_red = 1;
  sink->colorkey_green = 2;
  sink->colorkey_blue = 3;
  sink->copies = 0;
  /* Frames more than 20 ms late are dropped unless the caps ask otherwise ("sfd"). */
  gst_base_sink_set_max_lateness(GST_BASE_SINK(sink), 20 * GST_MSECOND);
}

static GParamSpec *int_param(const char *name, const char *nick, const char *blurb, gint min,
                             gint max, gint def) {
  return g_param_spec_int(name, nick, blurb, min, max, def,
                          (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
}

static void install_display_properties(GObjectClass *gobject_class, int n,
                                       const char *first_device) {
  const guint base = PROP_DISPLAY + n * kinds_per_display;
  const GParamFlags rw = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_NICK |
                                       G_PARAM_STATIC_BLURB);
  gchar nm[32];
  /* Display 0 has the plain names; displays 1..3 carry their number. The names are
   * interned by the param spec, so the buffer can be reused. */
  auto name = [&](const char *stem) -> const gchar * {
    if (n == 0)
      g_strlcpy(nm, stem, sizeof nm);
    else
      g_snprintf(nm, sizeof nm, "%s-%d", stem, n);
    return g_intern_string(nm);
  };
  auto install = [&](guint id, GParamSpec *pspec) {
    g_object_class_install_property(gobject_class, id, pspec);
  };
  const gchar *s;
  s = name("display");
  install(base + 0, g_param_spec_string(s, s, "get/set the device of the output",
                                        n == 0 ? first_device : "NULL", rw));
  s = name("mode");
  install(base + 1, g_param_spec_int(s, s, "get/set the device mode of the output", 0, 3, 0, rw));
  s = name("rotation");
  install(base + 2, g_param_spec_int(s, s, "get/set the rotation of the output", 0, 7, 0, rw));
  const gint axis_min = n == 0 ? G_MININT : 0;
  s = name("axis-left");
  install(base + 3,
          g_param_spec_int(s, s, "get/set the left of the output", axis_min, G_MAXINT, 0, rw));
  s = name("axis-top");
  install(base + 4,
          g_param_spec_int(s, s, "get/set the right of the output", axis_min, G_MAXINT, 0, rw));
  s = name("disp-width");
  install(base + 5, g_param_spec_int(s, s, "get/set the width of the device", 0, G_MAXINT, 0, rw));
  s = name("disp-height");
  install(base + 6, g_param_spec_int(s, s, "get/set the height of the device", 0, G_MAXINT, 0, rw));
  s = name("disp-config");
  install(base + 7, g_param_spec_int(s, s,
                                     n == 0 ? "trigger reconfig for display0"
                                            : "trigger reconfig for display",
                                     0, 1, 0, rw));
  s = name("disp-deinterlace");
  install(base + 8, g_param_spec_int(s, s, "deinterlace mode", 0, 1, 0, rw));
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
  const char *crop_blurb = "get/set the height of the image to be displayed";
  g_object_class_install_property(gobject_class, PROP_CROP_LEFT,
                                  int_param("crop-left", "crop-left", crop_blurb, 0, G_MAXINT, 0));
  g_object_class_install_property(gobject_class, PROP_CROP_RIGHT,
                                  int_param("crop-right", "crop-right", crop_blurb, 0, G_MAXINT, 0));
  g_object_class_install_property(gobject_class, PROP_CROP_TOP,
                                  int_param("crop-top", "crop-top", crop_blurb, 0, G_MAXINT, 0));
  g_object_class_install_property(gobject_class, PROP_CROP_BOTTOM,
                                  int_param("crop-bottom", "crop-bottom", crop_blurb, 0, G_MAXINT, 0));
  /* GObject keeps the name as "disp-mode"; "disp_mode" finds it all the same. */
  g_object_class_install_property(
      gobject_class, PROP_DISP_MODE,
      g_param_spec_int("disp_mode", "disp_mode", "", 0, G_MAXINT, 0,
                       (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_NICK |
                                     G_PARAM_STATIC_BLURB)));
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
  for (i = 0; i < MFW_ISINK_MAX_DEVICES; i++)
    if (queryVideoDevice(i, &klass->vd_desc[i]) != 0) break;
  if (i < MFW_ISINK_MAX_DEVICES) klass->vd_desc[i].devid = -1;
  static gchar first_device[VSS_NAME_LEN + 1];
  if (klass->vd_desc[0].devid != -1) memcpy(first_device, klass->vd_desc[0].name, VSS_NAME_LEN);
  for (int n = 0; n < MFW_ISINK_MAX_DISPLAYS; n++)
    install_display_properties(gobject_class, n, first_device);

  mfw_gst_isink_signals[SIGNAL_SHOW_VIDEO_FRAME] = g_signal_new(
      "show-video-frame", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST,
      G_STRUCT_OFFSET(MfwGstISinkClass, show_video_frame), NULL, NULL, NULL, G_TYPE_NONE, 1,
      G_TYPE_POINTER);
  mfw_gst_isink_signals[SIGNAL_ALLOCATE_VIDEO_FRAMES] = g_signal_new(
      "allocate-video-frames", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST,
      G_STRUCT_OFFSET(MfwGstISinkClass, allocate_video_frames), NULL, NULL, NULL, G_TYPE_NONE, 1,
      G_TYPE_POINTER);

  gst_element_class_set_static_metadata(element_class, "IPU-based video sink", "Sink/Video",
                                        "Display video on different displays by using IPU",
                                        "mediaplayer developers");

  /* The union of the table's formats, in table order. */
  if (!templ) {
    templ = gst_caps_new_empty();
    for (int r = 0; r < n_mappers; r++) {
      g_mapper_caps[r] = gst_caps_from_string(g_isink_fmt_mappers[r].caps);
      GST_MINI_OBJECT_FLAG_SET(g_mapper_caps[r], GST_MINI_OBJECT_FLAG_MAY_BE_LEAKED);
      if (!gst_caps_is_subset(g_mapper_caps[r], templ))
        gst_caps_append(templ, gst_caps_ref(g_mapper_caps[r]));
    }
    GST_MINI_OBJECT_FLAG_SET(templ, GST_MINI_OBJECT_FLAG_MAY_BE_LEAKED);
  }
  gst_element_class_add_pad_template(element_class,
                                     gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, templ));
}

gboolean mfw_gst_isink_plugin_init(GstPlugin *plugin) {
  return gst_element_register(plugin, "mfw_isink", GST_RANK_PRIMARY + 1, MFW_GST_TYPE_ISINK);
}
