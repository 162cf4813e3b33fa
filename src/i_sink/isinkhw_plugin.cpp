/* Plugin "isinkhw": the IPU video sink. Built twice: as a loadable plugin file and,
 * with GST_PLUGIN_BUILD_STATIC, as gst_plugin_isinkhw_register() for the program. */
#include "mfw_gst_isink.h"
#include "mp_plugin_config.h"

gboolean mfw_gst_isink_plugin_init(GstPlugin *plugin) {
  return GST_ELEMENT_REGISTER(mfw_isink, plugin);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, isinkhw, "IPU-based video sink",
                  mfw_gst_isink_plugin_init, MP_PLUGIN_VERSION, MP_PLUGIN_LICENSE,
                  MP_PLUGIN_PACKAGE, MP_PLUGIN_ORIGIN)
