// Registration of the program's own plugins and the check of the pipeline's
// factories.
#include "mp_plugins.h"

#include <gst/gst.h>

#include <cstring>
#include <string>

#include "mp_ref.h"

extern "C" void gst_plugin_rodi_register(void);
extern "C" void gst_plugin_vpuhw_register(void);
extern "C" void gst_plugin_isinkhw_register(void);

namespace {

using FactoryRef = mp::GRef<GstElementFactory>;

struct OwnPlugin {
  const char *name;
  void (*register_fn)(void);
};

const OwnPlugin kOwnPlugins[] = {
    {"vpuhw", gst_plugin_vpuhw_register},
    {"isinkhw", gst_plugin_isinkhw_register},
    {"rodi", gst_plugin_rodi_register},
};

std::string &system_plugin_path() {
  static std::string path = MP_GST_PLUGIN_DIR;
  return path;
}

// Loads libgst<plugin>.so from the first system directory that has it; one that
// is missing is left to the factory check, which names its package.
void load_system_plugin(const char *plugin) {
  const std::string file = std::string("libgst") + plugin + ".so";
  gchar **dirs = g_strsplit(system_plugin_path().c_str(), G_SEARCHPATH_SEPARATOR_S, -1);
  for (gchar **d = dirs; *d; d++) {
    if (!**d) continue;
    gchar *path = g_build_filename(*d, file.c_str(), nullptr);
    const bool there = g_file_test(path, G_FILE_TEST_IS_REGULAR);
    if (there) {
      GError *raw = nullptr;
      mp::GRef<GstPlugin> loaded(gst_plugin_load_file(path, &raw));
      mp::Ref<GError, g_error_free> error(raw);
      if (!loaded)
        g_printerr("mediaplayer: cannot load %s: %s\n", path,
                   error ? error->message : "unknown error");
    }
    g_free(path);
    if (there) break;
  }
  g_strfreev(dirs);
}

}  // namespace

extern "C" {

const MpFactoryNeed mp_pipeline_factories[] = {
    {"filesrc", "coreelements", "libgstreamer1.0-0"},
    {"queue", "coreelements", "libgstreamer1.0-0"},
    {"qtdemux", "isomp4", "gstreamer1.0-plugins-good"},
    {"vpudec", "vpuhw", nullptr},
    {"mfw_isink", "isinkhw", nullptr},
    {"faad", "faad", "gstreamer1.0-plugins-bad"},
    {"audioconvert", "audioconvert", "gstreamer1.0-plugins-base"},
    {"esndsink", "rodi", nullptr},
    {"volume", "volume", "gstreamer1.0-plugins-base"},
};
const size_t mp_pipeline_factory_count = G_N_ELEMENTS(mp_pipeline_factories);

void mp_plugins_prepare(void) {
  // Our plugins live only in this process; a scanner child would also hide a
  // broken system plugin's crash from us. The environment wins over the call,
  // so a contrary GST_REGISTRY_FORK is overridden too.
  gst_registry_fork_set_enabled(FALSE);
  const char *fork_env = g_getenv("GST_REGISTRY_FORK");
  if (fork_env && std::strcmp(fork_env, "no") != 0) g_setenv("GST_REGISTRY_FORK", "no", TRUE);
  // Where the framework's plugin files are: its own variable for the system
  // directories, else where the packages put them.
  const char *system = g_getenv("GST_PLUGIN_SYSTEM_PATH_1_0");
  if (!system) system = g_getenv("GST_PLUGIN_SYSTEM_PATH");
  system_plugin_path() = system ? system : MP_GST_PLUGIN_DIR;
  // No registry and no scan: a scan loads every plugin file it finds into this
  // process, and a GST_PLUGIN_PATH holding our own plugins' files would register
  // their types a second time. The five files the pipeline needs are loaded by
  // name in mp_plugins_register.
  g_setenv("GST_REGISTRY_DISABLE", "yes", TRUE);
}

void mp_plugins_register(void) {
  // Registering a static plugin twice would add a second copy to the registry.
  static gsize once = 0;
  if (g_once_init_enter(&once)) {
    for (const OwnPlugin &p : kOwnPlugins) p.register_fn();
    for (size_t i = 0; i < mp_pipeline_factory_count; i++)
      if (mp_pipeline_factories[i].package) load_system_plugin(mp_pipeline_factories[i].plugin);
    g_once_init_leave(&once, 1);
  }
}

int mp_plugins_check(const MpFactoryNeed *needs, size_t count, char **message) {
  std::string text;
  for (size_t i = 0; i < count; i++) {
    FactoryRef factory(gst_element_factory_find(needs[i].factory));
    if (factory) continue;
    text += "factory \"";
    text += needs[i].factory;
    text += "\" (plugin \"";
    text += needs[i].plugin;
    text += "\") is missing: ";
    if (needs[i].package) {
      text += "install the Debian package ";
      text += needs[i].package;
    } else if (mp_plugins_built_in(needs[i].plugin)) {
      text += "it is built with this program, but its plugin did not register";
    } else {
      text += "it is built with this program, and this build lacks it";
    }
    text += "\n";
  }
  if (message) *message = text.empty() ? nullptr : g_strdup(text.c_str());
  return text.empty() ? 0 : 1;
}

int mp_plugins_startup(char **message) {
  if (message) *message = nullptr;
  mp_plugins_prepare();
  GError *error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    if (message)
      *message = g_strdup_printf("the media framework does not initialise: %s\n",
                                 error ? error->message : "unknown error");
    g_clear_error(&error);
    return 1;
  }
  mp_plugins_register();
  return mp_plugins_check(mp_pipeline_factories, mp_pipeline_factory_count, message);
}

int mp_plugins_built_in(const char *plugin) {
  for (const OwnPlugin &p : kOwnPlugins)
    if (plugin && std::strcmp(p.name, plugin) == 0) return 1;
  return 0;
}

}  // extern "C"
