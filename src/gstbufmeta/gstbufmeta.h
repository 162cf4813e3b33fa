/*
 * GstBufMeta: the record that travels with a media buffer to say where its device
 * memory is. The boxed type "GstBufMeta" identifies the record; on a GstBuffer it
 * rides as a registered GstMeta, and the owner's release runs when the buffer's
 * memory is freed.
 */
#ifndef GST_BUF_META_H
#define GST_BUF_META_H

#include <gst/gst.h>

G_BEGIN_DECLS

typedef struct _GstBufMeta {
  GType type;    /* gst_buffer_meta_get_type(): lets a reader check the record */
  guint32 paddr; /* device address of the buffer's first byte */
  gpointer priv; /* the owner's handle (hardware buffer, external frame, ...) */
} GstBufMeta;

#define GST_TYPE_BUFFER_META (gst_buffer_meta_get_type())
GType gst_buffer_meta_get_type(void);
GstBufMeta *gst_buffer_meta_new(void);
void gst_buffer_meta_free(GstBufMeta *meta);
GstBufMeta *gst_buffer_meta_copy(const GstBufMeta *meta);

/* The GstMeta that carries a GstBufMeta on a buffer. */
typedef struct _GstBufMetaMeta {
  GstMeta meta;
  GstBufMeta *record;
} GstBufMetaMeta;

GType gst_buf_meta_api_get_type(void);
const GstMetaInfo *gst_buf_meta_get_info(void);

/* The record on a buffer, or NULL. */
GstBufMeta *gst_buffer_get_buf_meta(GstBuffer *buffer);

/* Called with the record when the buffer's memory is freed; gives the device memory
 * back and frees the record. */
typedef void (*GstBufMetaRelease)(GstBufMeta *meta);

/* A buffer over size bytes of device memory at vaddr (CPU) described by meta: the
 * record is attached and release(meta) runs when the memory is freed. Takes meta. */
GstBuffer *gst_buffer_new_with_buf_meta(gpointer vaddr, gsize size, GstBufMeta *meta,
                                        GstBufMetaRelease release);

G_END_DECLS

#endif
