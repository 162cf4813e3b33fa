// Start-up of the plugin set: the program's own plugins from its descriptors, the
// system's from their packages, and the report of what is missing.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "mp_plugins.h"
#include "test_support.h"

namespace {

// Start-up runs in this process through mp_plugins_startup, and its return code and message are
// compared with the tables the program exports. What should be present is worked out for each
// entry, so the same checks hold whichever of the program's own plugins are built in. The case
// without system plugins needs a process in which the framework is not yet initialised, so it runs
// this binary again with --startup-report, and main then writes the code and message to a file
// that the parent reads.
struct GFreeDeleter {
  void operator()(char *p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;
struct GstObjectUnref {
  void operator()(gpointer p) const { gst_object_unref(p); }
};

// A null message becomes an empty string, so callers test success with empty() and have nothing to
// free.
std::string startup(int *rc) {
  char *msg = nullptr;
  *rc = mp_plugins_startup(&msg);
  // Takes over the buffer before the copy is made, so it is released after the return value has
  // been built.
  GText owned(msg);
  return msg ? msg : "";
}

// A null package marks one of the program's own plugins, expected only when built in. An entry
// with a package is always expected, so these tests need the system packages installed.
bool expected_present(const MpFactoryNeed &n) {
  return n.package != nullptr || mp_plugins_built_in(n.plugin);
}

// How many plugins of this name the registry holds that came from no file.
int static_plugins_named(const char *name) {
  int count = 0;
  GList *plugins = gst_registry_get_plugin_list(gst_registry_get());
  for (GList *l = plugins; l; l = l->next) {
    GstPlugin *p = GST_PLUGIN(l->data);
    if (std::strcmp(gst_plugin_get_name(p), name) == 0 && !gst_plugin_get_filename(p)) count++;
  }
  // Frees the list and the plugin references it holds; the loop only borrows them.
  gst_plugin_list_free(plugins);
  return count;
}

TEST(PluginStartup, PipelineFactoriesFromTheirPlugins) {
  int rc = -1;
  const std::string msg = startup(&rc);
  EXPECT_FALSE(gst_registry_fork_is_enabled());

  bool all = true;
  for (size_t i = 0; i < mp_pipeline_factory_count; i++) {
    const MpFactoryNeed &n = mp_pipeline_factories[i];
    SCOPED_TRACE(n.factory);
    const bool want = expected_present(n);
    all = all && want;
    std::unique_ptr<GstElementFactory, GstObjectUnref> f(gst_element_factory_find(n.factory));
    // Fatal on a mismatch, because the code below uses the factory whenever it is wanted.
    ASSERT_EQ(f != nullptr, want);
    // The quotes keep a name from matching inside a longer one.
    const std::string named = "\"" + std::string(n.factory) + "\"";
    if (!want) {
      // Not yet part of this build: reported, as the program's own.
      EXPECT_NE(msg.find(named), std::string::npos) << msg;
      continue;
    }
    EXPECT_EQ(msg.find(named), std::string::npos) << msg;
    // Creating an element loads the plugin behind the factory, so a registry entry that cannot be
    // loaded fails here.
    std::unique_ptr<GstElement, GstObjectUnref> e(gst_element_factory_create(f.get(), nullptr));
    ASSERT_TRUE(e);
    std::unique_ptr<GstPlugin, GstObjectUnref> plugin(
        gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(f.get())));
    ASSERT_TRUE(plugin);
    EXPECT_STREQ(gst_plugin_get_name(plugin.get()), n.plugin);
    // Ours come from the program's descriptors, never from a plugin file.
    if (!n.package) {
      EXPECT_EQ(gst_plugin_get_filename(plugin.get()), nullptr);
    }
  }
  EXPECT_EQ(rc, all ? 0 : 1) << msg;
  EXPECT_EQ(msg.empty(), all) << msg;
  // With the system packages present only the program's own factories can be missing, and for
  // those there is nothing to install.
  EXPECT_EQ(msg.find("install"), std::string::npos) << msg;
}

TEST(PluginStartup, SecondStartupRegistersNothingTwice) {
  int rc1 = -1, rc2 = -1;
  const std::string first = startup(&rc1);
  const std::string second = startup(&rc2);
  EXPECT_EQ(rc1, rc2);
  EXPECT_EQ(first, second);
  for (const char *name : {"rodi", "vpuhw", "isinkhw"})
    EXPECT_EQ(static_plugins_named(name), mp_plugins_built_in(name) ? 1 : 0) << name;
}

TEST(PluginCheck, NamesEachMissingFactoryAndItsProvider) {
  int rc = -1;
  // main does not call gst_init on the way to the tests, so start-up must run before the check can
  // look up factories, even when this test runs alone.
  startup(&rc);
  // The order matters: entries 0 and 2 exist, 1 and 3 do not, and the calls at the end pass only
  // the first one or two.
  const MpFactoryNeed needs[] = {
      {"filesrc", "coreelements", "libgstreamer1.0-0"},
      {"mp_no_such_factory", "mp_no_such_plugin", "gstreamer1.0-plugins-nothing"},
      {"volume", "volume", "gstreamer1.0-plugins-base"},
      {"mp_no_such_own", "mp_own", nullptr},
  };
  char *raw = nullptr;
  EXPECT_EQ(mp_plugins_check(needs, G_N_ELEMENTS(needs), &raw), 1);
  GText owned(raw);
  ASSERT_TRUE(raw);
  const std::string msg = raw;
  EXPECT_NE(msg.find("\"mp_no_such_factory\""), std::string::npos) << msg;
  EXPECT_NE(msg.find("gstreamer1.0-plugins-nothing"), std::string::npos) << msg;
  EXPECT_NE(msg.find("\"mp_no_such_own\""), std::string::npos) << msg;
  EXPECT_NE(msg.find("built with this program"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("filesrc"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("\"volume\""), std::string::npos) << msg;
  // One line for each missing factory.
  EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 2) << msg;

  // Starts as a non-null value, so the test proves that the check itself writes null when nothing
  // is missing.
  char *none = reinterpret_cast<char *>(1);
  EXPECT_EQ(mp_plugins_check(needs, 1, &none), 0);
  EXPECT_EQ(none, nullptr);
  // The second entry is missing, so the result is still 1 when no message is asked for.
  EXPECT_EQ(mp_plugins_check(needs, 2, nullptr), 1);
}

// Without the system's plugin directory and with no registry cache, start-up
// fails and names the packages of the framework's factories. Runs in a child:
// the framework initialises once per process.
TEST(PluginStartup, MissingSystemPluginsNamePackages) {
  testsupport::TempDir dir("mp-plugins");
  const std::string report = dir.file("report.txt");
  testsupport::Child child("/proc/self/exe", {"--startup-report", report}, dir.file("out.txt"),
                           {"GST_PLUGIN_SYSTEM_PATH=" + dir.path(),
                            "GST_PLUGIN_PATH=", "GST_REGISTRY=" + dir.file("registry.bin")});
  ASSERT_EQ(child.wait(60000), 0) << testsupport::read_file(dir.file("out.txt"));
  const std::string msg = testsupport::read_file(report);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(msg.rfind("rc=1\n", 0), 0u) << msg;
  for (size_t i = 0; i < mp_pipeline_factory_count; i++) {
    const MpFactoryNeed &n = mp_pipeline_factories[i];
    const std::string line = std::string("factory \"") + n.factory + "\"";
    if (n.package) {
      EXPECT_NE(msg.find(line), std::string::npos) << msg;
      EXPECT_NE(msg.find(n.package), std::string::npos) << msg;
    } else {
      // The program's own plugins do not depend on the emptied directory, so they are reported
      // only if they are not built in.
      EXPECT_EQ(msg.find(line) != std::string::npos, !mp_plugins_built_in(n.plugin)) << msg;
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Handled before the test framework starts, so the child runs no tests. It exits with 0 even
  // when start-up fails, since that result belongs in the report; 2 means that the report could
  // not be written.
  if (argc == 3 && std::strcmp(argv[1], "--startup-report") == 0) {
    char *msg = nullptr;
    const int rc = mp_plugins_startup(&msg);
    FILE *f = std::fopen(argv[2], "w");
    if (!f) return 2;
    std::fprintf(f, "rc=%d\n%s", rc, msg ? msg : "");
    std::fclose(f);
    g_free(msg);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
