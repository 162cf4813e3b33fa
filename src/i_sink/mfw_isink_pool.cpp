/*
 * The buffer pool mfw_isink proposes to the decoder: its buffers are the sink's frame
 * buffers (device memory with a GstBufMeta), so the decoder writes straight into
 * memory the IPU reads. In external mode the decoder's configuration of the pool
 * (its min-buffers and the padding of its frames) says what the application lends.
 */
#include <gst/video/video.h>

#include "mfw_isink_private.h"

#define GST_CAT_DEFAULT mfw_gst_isink_debug

/* The pool keeps only metas marked pooled when a buffer comes back to it. */
static void mark_pooled(GstMeta *meta) {
  if (meta) meta->flags = (GstMetaFlags)(meta->flags | GST_META_FLAG_POOLED);
}

typedef struct {
  GstBufferPool parent;
  MfwGstISink *sink;
  GstCaps *caps;
  guint size;
  guint min;
  gboolean video_meta;
  gboolean aligned; /* align holds the producer's padding */
  GstVideoAlignment align;
} MfwGstISinkPool;

typedef struct {
  GstBufferPoolClass parent_class;
} MfwGstISinkPoolClass;

GType mfw_gst_isink_pool_get_type(void);
G_DEFINE_TYPE(MfwGstISinkPool, mfw_gst_isink_pool, GST_TYPE_BUFFER_POOL)

/* Padding is taken only while it can still shape the application's frames (external
 * mode before their count is known): the panel path's buffers, and frames sized by
 * the caps, keep the packed layout the IPU reads. */
static gboolean takes_padding(MfwGstISinkPool *pool) {
  return pool->sink->use_external_buffer && pool->sink->frames_pending;
}

static const gchar **mfw_gst_isink_pool_get_options(GstBufferPool *bpool) {
  static const gchar *options[] = {GST_BUFFER_POOL_OPTION_VIDEO_META, NULL};
  static const gchar *padded_options[] = {GST_BUFFER_POOL_OPTION_VIDEO_META,
                                          GST_BUFFER_POOL_OPTION_VIDEO_ALIGNMENT, NULL};
  return takes_padding((MfwGstISinkPool *)bpool) ? padded_options : options;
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
  pool->min = min;
  pool->video_meta = gst_buffer_pool_config_has_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
  gst_video_alignment_reset(&pool->align);
  pool->aligned =
      takes_padding(pool) &&
      gst_buffer_pool_config_has_option(config, GST_BUFFER_POOL_OPTION_VIDEO_ALIGNMENT) &&
      gst_buffer_pool_config_get_video_alignment(config, &pool->align);
  return GST_BUFFER_POOL_CLASS(mfw_gst_isink_pool_parent_class)->set_config(bpool, config);
}

/* The frame as the IPU reads it: planes packed one after the other; a producer's
 * padding makes the frame larger, and a crop meta gives the picture inside it. */
static void add_packed_video_meta(GstBuffer *buffer, GstCaps *caps,
                                  const GstVideoAlignment *align) {
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, caps)) return;
  const gint w = GST_VIDEO_INFO_WIDTH(&info) + (gint)(align->padding_left + align->padding_right);
  const gint h = GST_VIDEO_INFO_HEIGHT(&info) + (gint)(align->padding_top + align->padding_bottom);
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
  if (w == GST_VIDEO_INFO_WIDTH(&info) && h == GST_VIDEO_INFO_HEIGHT(&info)) return;
  GstVideoCropMeta *crop = gst_buffer_add_video_crop_meta(buffer);
  crop->x = align->padding_left;
  crop->y = align->padding_top;
  crop->width = GST_VIDEO_INFO_WIDTH(&info);
  crop->height = GST_VIDEO_INFO_HEIGHT(&info);
  mark_pooled(&crop->meta);
}

static GstFlowReturn mfw_gst_isink_pool_alloc_buffer(GstBufferPool *bpool, GstBuffer **buffer,
                                                     GstBufferPoolAcquireParams *params) {
  MfwGstISinkPool *pool = (MfwGstISinkPool *)bpool;
  GstFlowReturn ret =
      mfw_gst_isink_buffer_alloc(GST_BASE_SINK(pool->sink), 0, pool->size, pool->caps, buffer);
  if (ret != GST_FLOW_OK) return ret;
  mark_pooled(gst_buffer_get_meta(*buffer, gst_buf_meta_api_get_type()));
  if (pool->video_meta) add_packed_video_meta(*buffer, pool->caps, &pool->align);
  return GST_FLOW_OK;
}

/* The producer has configured the pool for good: in external mode its min-buffers is
 * the count of frames it needs. Buffers are made when first asked for, so a large
 * count takes no device memory before it is used. */
static gboolean mfw_gst_isink_pool_start(GstBufferPool *bpool) {
  MfwGstISinkPool *pool = (MfwGstISinkPool *)bpool;
  mfw_gst_isink_frames_wanted(pool->sink, pool->min, pool->aligned ? &pool->align : NULL);
  return TRUE;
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
  pool_class->start = mfw_gst_isink_pool_start;
}

static void mfw_gst_isink_pool_init(MfwGstISinkPool *pool) {
  gst_video_alignment_reset(&pool->align);
}

GstBufferPool *mfw_gst_isink_pool_new(MfwGstISink *sink) {
  MfwGstISinkPool *pool = (MfwGstISinkPool *)g_object_new(mfw_gst_isink_pool_get_type(), NULL);
  gst_object_ref_sink(pool);
  pool->sink = (MfwGstISink *)gst_object_ref(sink);
  return GST_BUFFER_POOL(pool);
}
