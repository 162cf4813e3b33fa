/*
 * Plugin "rodi": the audio sink on the sound driver. Built into the program
 * (gst_plugin_rodi_register) and as a loadable plugin file from the same source.
 */
#include <gst/gst.h>

#include "gstesnd.h"
#include "gstesndsink.h"

#ifndef PACKAGE
#define PACKAGE "mediaplayer"
#endif

static gboolean plugin_init(GstPlugin *plugin) {
  if (!gst_element_register(plugin, "esndsink", GST_RANK_PRIMARY, GST_TYPE_RODI_SINK)) return FALSE;
  gst_rodi_debug_init();
  return TRUE;
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, rodi, "RODI plugin library", plugin_init, "1.0", "LGPL",
                  "mediaplayer", "mediaplayer")
