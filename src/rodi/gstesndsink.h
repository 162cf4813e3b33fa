/*
 * esndsink: plays PCM on the sound driver. The base audio sink owns the ring
 * buffer, its thread and the clock; this element supplies the device operations.
 */
#ifndef MEDIAPLAYER_GSTESNDSINK_H
#define MEDIAPLAYER_GSTESNDSINK_H

#include <gst/audio/gstaudiosink.h>
#include <gst/gst.h>

#include "tkse.h"

G_BEGIN_DECLS

#define GST_TYPE_RODI_SINK (gst_esndsink_get_type())
#define GST_RODI_SINK(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_RODI_SINK, GstRodiSink))

typedef struct _GstRodiSink GstRodiSink;
typedef struct _GstRodiSinkClass GstRodiSinkClass;

struct _GstRodiSink {
  GstAudioSink parent;

  gchar *device; /* never NULL */
  UW handle;     /* 0 while closed */
  W format;      /* driver format code */
  guint32 rate;
  guint32 channels;
  gint32 bytes_per_frame;
  guint32 buffer_time;  /* requested, µs */
  guint32 period_time;  /* requested, µs */
  guint32 buffer_size;  /* granted, frames */
  guint32 period_size;  /* granted, frames */
  GstCaps *probed_caps; /* filled by the first caps query after open */
  GMutex write_lock;    /* held by write and by reset */
};

struct _GstRodiSinkClass {
  GstAudioSinkClass parent_class;
};

GType gst_esndsink_get_type(void);

GST_ELEMENT_REGISTER_DECLARE(esndsink);

G_END_DECLS

#endif
