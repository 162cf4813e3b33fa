/* Plugin "isinkhw": the IPU video sink. Built twice: as a loadable plugin file and,
 * with GST_PLUGIN_BUILD_STATIC, as gst_plugin_isinkhw_register() for the program. */
#include "mfw_gst_isink.h"

#define PACKAGE "mediaplayer"

static gboolean plugin_init(GstPlugin *plugin) { return mfw_gst_isink_plugin_init(plugin); }

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, isinkhw,
                  "IPU-based video sink", plugin_init, "1.0", "LGPL", "mediaplayer",
                  "https://localhost/mediaplayer")
