/*
 * Plugin "rodi": the audio sink on the sound driver. Built into the program
 * (gst_plugin_rodi_register) and as a loadable plugin file from the same source.
 */
#include <gst/gst.h>

#include "gstesnd.h"
#include "gstesndsink.h"
#include "mp_plugin_config.h"

static gboolean plugin_init(GstPlugin *plugin) {
  if (!GST_ELEMENT_REGISTER(esndsink, plugin)) return FALSE;
  gst_rodi_debug_init();
  return TRUE;
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, rodi, "RODI plugin library", plugin_init,
                  MP_PLUGIN_VERSION, MP_PLUGIN_LICENSE, MP_PLUGIN_PACKAGE, MP_PLUGIN_ORIGIN)
