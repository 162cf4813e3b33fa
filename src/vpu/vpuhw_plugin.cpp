// Plugin "vpuhw": the VPU decoder element. Built twice: statically into the program
// (gst_plugin_vpuhw_register) and as a loadable plugin file for gst-launch-1.0.
#include "gstvpudec.h"

#define PACKAGE "mediaplayer"
#define VERSION "1.0"
#define GST_PACKAGE_ORIGIN "mediaplayer"

static gboolean plugin_init(GstPlugin *plugin) { return gst_vpu_dec_register(plugin); }

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, vpuhw,
                  "VPU video decoder (H.264 on libavcodec)", plugin_init, VERSION, "LGPL",
                  PACKAGE, GST_PACKAGE_ORIGIN)
