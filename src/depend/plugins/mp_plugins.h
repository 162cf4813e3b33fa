/*
 * The program's plugin set: its own three plugins are part of the executable and
 * registered from their descriptors; the five framework plugins of the pipeline
 * come from the system's plugin packages. Start-up checks that every factory the
 * pipeline makes exists, so a missing package is named at start instead of a
 * failed pipeline build later.
 */
#ifndef MP_PLUGINS_H
#define MP_PLUGINS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A factory the pipeline creates and where it comes from. */
typedef struct {
  const char *factory; /* e.g. "qtdemux" */
  const char *plugin;  /* plugin that provides it, e.g. "isomp4" */
  const char *package; /* Debian package, or NULL for the program's own plugins */
} MpFactoryNeed;

/* The nine factories of the pipeline. */
extern const MpFactoryNeed mp_pipeline_factories[];
extern const size_t mp_pipeline_factory_count;

/* Framework start-up for the engine's EMF_Init: keeps the registry scan in this
 * process, runs gst_init_check, registers the program's own plugins (once per
 * process) and checks the nine factories. Returns 0 when all is there; 1 when the
 * framework does not initialise or a factory is missing, with *message (when
 * message is not NULL) set to a newly allocated text, one line per problem,
 * naming the factory and what provides it; free it with g_free. */
int mp_plugins_startup(char **message);

/* The same steps one at a time. mp_plugins_prepare before gst_init_check: no
 * plugin-scanner child, no registry cache and no directory scan, whatever
 * GST_PLUGIN_PATH and GST_REGISTRY say; GST_PLUGIN_SYSTEM_PATH (or the packages'
 * plugin directory) only says where the framework's plugin files are. */
void mp_plugins_prepare(void);
/* After gst_init_check: registers the program's own plugins and loads the
 * framework plugin files the pipeline needs, nothing else; later calls do
 * nothing. */
void mp_plugins_register(void);
/* Checks that every factory of needs[0..count) exists in the registry. Returns 0
 * when all do, 1 otherwise with *message as in mp_plugins_startup. */
int mp_plugins_check(const MpFactoryNeed *needs, size_t count, char **message);

/* Whether the named plugin is one of the program's own ("rodi", "vpuhw",
 * "isinkhw"). */
int mp_plugins_built_in(const char *plugin);

#ifdef __cplusplus
}
#endif

#endif
