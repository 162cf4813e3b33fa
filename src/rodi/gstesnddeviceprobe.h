/*
 * Name lookups for the sink's read-only "device-name" and "card-name". The sound
 * driver has no way to ask for names, so both yield NULL.
 */
#ifndef MEDIAPLAYER_GSTESNDDEVICEPROBE_H
#define MEDIAPLAYER_GSTESNDDEVICEPROBE_H

#include <gst/gst.h>

#include "tkse.h"

G_BEGIN_DECLS

gchar *gst_rodi_find_device_name(GstObject *obj, const gchar *device, UW handle, gint stream);
gchar *gst_rodi_find_card_name(GstObject *obj, const gchar *device, gint stream);

G_END_DECLS

#endif
