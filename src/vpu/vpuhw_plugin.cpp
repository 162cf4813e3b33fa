// Plugin "vpuhw": the VPU decoder element. Built twice: statically into the program
// (gst_plugin_vpuhw_register) and as a loadable plugin file for gst-launch-1.0.
#include "gstvpudec.h"
#include "mp_plugin_config.h"

static gboolean plugin_init(GstPlugin *plugin) { return GST_ELEMENT_REGISTER(vpudec, plugin); }

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, vpuhw,
                  "VPU video decoder (H.264 on libavcodec)", plugin_init, MP_PLUGIN_VERSION,
                  MP_PLUGIN_LICENSE, MP_PLUGIN_PACKAGE, MP_PLUGIN_ORIGIN)
