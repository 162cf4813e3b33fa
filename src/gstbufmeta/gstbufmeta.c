/*
 * Ties a record of device memory to a GstBuffer and to the life of the memory it describes. A new
 * buffer wraps the CPU address as a GstMemory whose destroy callback releases the record, while a
 * registered GstMeta on the buffer points to the same record for readers. The types are looked up
 * by name before they are registered, since another plugin file in the process may have done it
 * already.
 */
#include "gstbufmeta.h"

#include <string.h>

GType gst_buffer_meta_get_type(void) {
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    /* The decoder and sink plugin files each carry this code; the one loaded
     * second takes the types the first registered, so both speak of one meta. */
    GType t = g_type_from_name("GstBufMeta");
    if (!t)
      t = g_boxed_type_register_static("GstBufMeta", (GBoxedCopyFunc)gst_buffer_meta_copy,
                                       (GBoxedFreeFunc)gst_buffer_meta_free);
    g_once_init_leave(&type, t);
  }
  return type;
}

GstBufMeta *gst_buffer_meta_new(void) {
  GstBufMeta *meta = g_slice_new0(GstBufMeta);
  meta->type = gst_buffer_meta_get_type();
  return meta;
}

void gst_buffer_meta_free(GstBufMeta *meta) {
  if (meta) g_slice_free(GstBufMeta, meta);
}

GstBufMeta *gst_buffer_meta_copy(const GstBufMeta *meta) {
  if (!meta) return NULL;
  /* The copy is shallow: both records name the same priv handle. */
  GstBufMeta *copy = g_slice_new(GstBufMeta);
  memcpy(copy, meta, sizeof *copy);
  return copy;
}

GType gst_buf_meta_api_get_type(void) {
  static gsize type = 0;
  static const gchar *tags[] = {GST_META_TAG_MEMORY_STR, NULL};
  if (g_once_init_enter(&type)) {
    /* As with the boxed type, a name can be registered only once per process, so an existing type
       is taken over. */
    GType t = g_type_from_name("GstBufMetaAPI");
    if (!t) t = gst_meta_api_type_register("GstBufMetaAPI", tags);
    g_once_init_leave(&type, t);
  }
  return type;
}

static gboolean buf_meta_init(GstMeta *meta, gpointer params, GstBuffer *buffer) {
  ((GstBufMetaMeta *)meta)->record = NULL;
  /* FALSE here would make gst_buffer_add_meta return no meta. */
  return TRUE;
}

/* The record belongs to the memory's release, not to the meta: a buffer copy made
 * by the framework carries no device address (the meta has no transform). */
const GstMetaInfo *gst_buf_meta_get_info(void) {
  static gsize info = 0;
  if (g_once_init_enter(&info)) {
    const GstMetaInfo *i = gst_meta_get_info("GstBufMetaMeta");
    if (!i)
      i = gst_meta_register(gst_buf_meta_api_get_type(), "GstBufMetaMeta", sizeof(GstBufMetaMeta),
                            buf_meta_init, NULL, NULL);
    g_once_init_leave(&info, (gsize)i);
  }
  return (const GstMetaInfo *)info;
}

GstBufMeta *gst_buffer_get_buf_meta(GstBuffer *buffer) {
  GstBufMetaMeta *m = (GstBufMetaMeta *)gst_buffer_get_meta(buffer, gst_buf_meta_api_get_type());
  return m ? m->record : NULL;
}

typedef struct {
  GstBufMeta *meta;
  GstBufMetaRelease release;
} ReleaseData;

static void release_memory(gpointer data) {
  ReleaseData *r = data;
  /* Without a release callback just the record is freed; the device memory stays with its owner. */
  if (r->release)
    r->release(r->meta);
  else
    gst_buffer_meta_free(r->meta);
  g_slice_free(ReleaseData, r);
}

GstBuffer *gst_buffer_new_with_buf_meta(gpointer vaddr, gsize size, GstBufMeta *meta,
                                        GstBufMetaRelease release) {
  /* A NULL meta is refused before anything is allocated or taken over. */
  g_return_val_if_fail(meta != NULL, NULL);
  ReleaseData *r = g_slice_new(ReleaseData);
  /* The memory carries r as its user data, so r lives until release_memory frees it. */
  r->meta = meta;
  r->release = release;
  GstBuffer *buffer = gst_buffer_new();
  gst_buffer_append_memory(buffer,
                           gst_memory_new_wrapped(0, vaddr, size, 0, size, r, release_memory));
  GstBufMetaMeta *m = (GstBufMetaMeta *)gst_buffer_add_meta(buffer, gst_buf_meta_get_info(), NULL);
  /* The meta just borrows the record, which release_memory hands to its release. */
  m->record = meta;
  return buffer;
}
