/*
 * Device capability probe: narrows the sink's template caps to what the sound
 * device can play (formats in its mask, its rates, its channel counts, each with a
 * channel layout). Logs to the "rodi" category; posts nothing.
 */
#ifndef MEDIAPLAYER_GSTESND_H
#define MEDIAPLAYER_GSTESND_H

#include <gst/gst.h>

#include "tkse.h"

G_BEGIN_DECLS

GST_DEBUG_CATEGORY_EXTERN(rodi_debug);

/* Creates the "rodi" category unless it exists already. */
void gst_rodi_debug_init(void);

/* New caps for the device behind handle, or NULL when the driver cannot be read.
 * template_caps is not consumed. */
GstCaps *gst_rodi_probe_supported_formats(GstObject *obj, UW handle, const GstCaps *template_caps);

/* The steps of the probe; each takes over its input caps and releases them on
 * every path. hw is a filled hardware record. */
GstCaps *gst_rodi_detect_formats(GstObject *obj, const void *hw, GstCaps *in_caps);
GstCaps *gst_rodi_detect_rates(GstObject *obj, const void *hw, GstCaps *in_caps);
GstCaps *gst_rodi_detect_channels(GstObject *obj, const void *hw, GstCaps *in_caps);

G_END_DECLS

#endif
