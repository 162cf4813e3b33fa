/*
 * mfw_isink's external frame mode ("use-external-buffer"): the application lends the
 * frames the decoder writes into, and gets each one back when its buffer is freed.
 * The count of frames to lend is the decoder's: "num-buffers-required" in the caps
 * when a caller sets it, else the min-buffers the decoder puts into its configuration
 * of the pool we propose, with the padding of its frames in the video alignment.
 * Without a count, or when the application backs fewer frames than that, the sink
 * copies each picture into frames of its own size (copy mode).
 */
#include <string.h>

#include "mfw_isink_private.h"

#define GST_CAT_DEFAULT mfw_gst_isink_debug

static constexpr int copy_mode_frames = 6;

/* Frames of an earlier set (a previous pipeline's size) would be written past their
 * memory, so they are dropped. */
ExternalFrame *mfw_gst_isink_take_free_frame(MfwGstISink *sink) {
  g_mutex_lock(&sink->frames_lock);
  ExternalFrame *frame;
  while ((frame = (ExternalFrame *)g_queue_pop_head(&sink->free_frames)) &&
         (frame->width != sink->geom.width || frame->height != sink->geom.height)) {
    GST_DEBUG_OBJECT(sink, "dropping a %dx%d frame of an earlier set", frame->width, frame->height);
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

GstBuffer *mfw_gst_isink_wrap_external_frame(MfwGstISink *sink, ExternalFrame *frame, gsize size) {
  frame->owner = gst_object_ref(sink);
  GstBufMeta *meta = gst_buffer_meta_new();
  meta->paddr = frame->paddr;
  meta->priv = frame;
  return gst_buffer_new_with_buf_meta(frame->vaddr_y, size, meta,
                                      mfw_gst_isink_free_external_frame);
}

static gint round_up(gint v, gint to) { return (v + to - 1) / to * to; }

static void enter_copy_mode(MfwGstISink *sink) {
  VideoGeometry &g = sink->geom;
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

/* Asks the application for count frames of the current geometry. NULL when no
 * handler accepts; otherwise the frames it backed with memory, in request order (a
 * frame left without its addresses cannot be lent or shown, and is freed). */
static GPtrArray *request_frames(MfwGstISink *sink, gint count) {
  const VideoGeometry &g = sink->geom;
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
  GPtrArray *backed = notify.status == 1 ? g_ptr_array_new() : NULL;
  if (!backed) GST_WARNING_OBJECT(sink, "no handler accepted the external frames");
  for (gint i = 0; i < count; i++) {
    ExternalFrame *f = request->frames[i];
    if (backed && f->paddr && f->vaddr_y && f->vaddr_u && f->vaddr_v)
      g_ptr_array_add(backed, f);
    else
      g_free(f);
  }
  g_free(request);
  return backed;
}

void mfw_gst_isink_init_external(MfwGstISink *sink) {
  if (sink->num_buffers == 0) enter_copy_mode(sink);
  if (sink->num_buffers < 0) return;

  const gint count = sink->num_buffers;
  GPtrArray *frames = request_frames(sink, count);
  /* Lending fewer frames than the decoder holds at once would starve it: the
   * pictures are copied into what the application has instead. */
  if (frames && !sink->copy_mode && (gint)frames->len < count) {
    GST_INFO_OBJECT(sink, "%u of the %d frames the decoder needs: copy mode", frames->len, count);
    for (guint i = 0; i < frames->len; i++) g_free(frames->pdata[i]);
    g_ptr_array_free(frames, TRUE);
    enter_copy_mode(sink);
    frames = request_frames(sink, sink->num_buffers);
  }
  if (!frames) return;
  g_mutex_lock(&sink->frames_lock);
  for (guint i = 0; i < frames->len; i++) g_queue_push_tail(&sink->free_frames, frames->pdata[i]);
  g_mutex_unlock(&sink->frames_lock);
  mfw_gst_isink_forget_frame_set(sink);
  sink->frame_set = frames;
}

/* Frames of an earlier set may be freed on their way back: they are not named. */
void mfw_gst_isink_forget_frame_set(MfwGstISink *sink) {
  if (sink->frame_set) g_ptr_array_free(sink->frame_set, TRUE);
  sink->frame_set = NULL;
}

ExternalFrame *mfw_gst_isink_frame_at(MfwGstISink *sink, guint32 paddr) {
  for (guint i = 0; sink->frame_set && i < sink->frame_set->len; i++) {
    ExternalFrame *f = (ExternalFrame *)sink->frame_set->pdata[i];
    if (f->paddr == paddr) return f;
  }
  return NULL;
}

void mfw_gst_isink_frames_wanted(MfwGstISink *sink, guint count, const GstVideoAlignment *align) {
  if (!sink->frames_pending) return;
  sink->frames_pending = FALSE;
  /* A count past what a decoder could hold is no count (and no request's size). */
  sink->num_buffers = count <= 1024 ? (gint)count : 0;
  if (sink->num_buffers > 0 && align) {
    /* The frames the decoder writes are padded around the picture the caps give. */
    VideoGeometry &g = sink->geom;
    g.width += (gint)(align->padding_left + align->padding_right);
    g.left += (gint)align->padding_left;
    g.right += (gint)align->padding_left;
    g.height += (gint)(align->padding_top + align->padding_bottom);
    g.top += (gint)align->padding_top;
    g.bottom += (gint)align->padding_top;
  }
  GST_DEBUG_OBJECT(sink, "producer needs %u frames: %s", count,
                   sink->num_buffers > 0 ? "lending" : "copy mode");
  mfw_gst_isink_init_external(sink);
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

/* NULL lets the caller show the incoming frame as it is. */
GstBuffer *mfw_gst_isink_copy_into_external_frame(MfwGstISink *sink, GstBuffer *in,
                                                  const VideoGeometry *from) {
  const VideoGeometry &s = *from, &d = sink->geom;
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
    GST_WARNING_OBJECT(sink, "frame of %" G_GSIZE_FORMAT " bytes is too small to copy", map.size);
    gst_buffer_unmap(in, &map);
    return NULL;
  }
  ExternalFrame *frame = mfw_gst_isink_take_free_frame(sink);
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
  return mfw_gst_isink_wrap_external_frame(sink, frame, (gsize)d.width * d.height * 3 / 2);
}

void mfw_gst_isink_drop_free_frames(MfwGstISink *sink) {
  g_mutex_lock(&sink->frames_lock);
  while (ExternalFrame *f = (ExternalFrame *)g_queue_pop_head(&sink->free_frames)) g_free(f);
  g_mutex_unlock(&sink->frames_lock);
}
