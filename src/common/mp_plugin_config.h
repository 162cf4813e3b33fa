/*
 * What every plugin of this program declares in its descriptor, as the framework's
 * own plugins take it from their build's configuration:
 *   GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, name, description,
 *                     plugin_init, MP_PLUGIN_VERSION, MP_PLUGIN_LICENSE,
 *                     MP_PLUGIN_PACKAGE, MP_PLUGIN_ORIGIN)
 */
#ifndef MP_PLUGIN_CONFIG_H
#define MP_PLUGIN_CONFIG_H

#define MP_PLUGIN_VERSION "1.0"
#define MP_PLUGIN_LICENSE "LGPL"
#define MP_PLUGIN_PACKAGE "mediaplayer"
#define MP_PLUGIN_ORIGIN "https://localhost/mediaplayer"

/* GST_PLUGIN_DEFINE records PACKAGE as the plugin's source module. */
#ifndef PACKAGE
#define PACKAGE MP_PLUGIN_PACKAGE
#endif

#endif
