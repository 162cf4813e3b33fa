/*
 * Both lookups ignore their arguments and return NULL, so nothing needs freeing.
 */
#include "gstesnddeviceprobe.h"

gchar *gst_rodi_find_device_name(GstObject *obj, const gchar *device, UW handle, gint stream) {
  return nullptr;
}

gchar *gst_rodi_find_card_name(GstObject *obj, const gchar *device, gint stream) { return nullptr; }
