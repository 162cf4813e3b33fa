#include "test_elements.h"

#include <gst/base/gstbasesink.h>
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

#include <map>
#include <set>
#include <mutex>

namespace {

// A decoder that passes the stream on untouched and has "seek_mode".
struct TestDec {
  // The parent must stay the first member, in the class struct as well: GObject uses one pointer
  // for both types.
  GstBaseTransform parent;
  int seek_mode;
};
struct TestDecClass {
  GstBaseTransformClass parent_class;
};
G_DEFINE_TYPE(TestDec, test_dec, GST_TYPE_BASE_TRANSFORM)

GstStaticPadTemplate dec_sink =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-h264"));
GstStaticPadTemplate any_src =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

void test_dec_set_property(GObject *obj, guint id, const GValue *value, GParamSpec *spec) {
  if (id != 1) return;
  reinterpret_cast<TestDec *>(obj)->seek_mode = g_value_get_int(value);
}
void test_dec_get_property(GObject *obj, guint id, GValue *value, GParamSpec *spec) {
  if (id == 1) g_value_set_int(value, reinterpret_cast<TestDec *>(obj)->seek_mode);
}
void test_dec_class_init(TestDecClass *klass) {
  GObjectClass *g = G_OBJECT_CLASS(klass);
  g->set_property = test_dec_set_property;
  g->get_property = test_dec_get_property;
  // Instances start zero-filled, which agrees with the default of 0 declared here.
  g_object_class_install_property(
      g, 1, g_param_spec_int("seek_mode", "seek mode", "", 0, 1, 0, G_PARAM_READWRITE));
  GstElementClass *e = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(e, &dec_sink);
  gst_element_class_add_static_pad_template(e, &any_src);
  gst_element_class_set_static_metadata(e, "test decoder", "Codec/Decoder/Video",
                                        "passes buffers on", "tests");
}
void test_dec_init(TestDec *self) {
  // In passthrough the base class pushes each buffer on itself, so no transform function is
  // needed.
  gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
}

// A video sink with the display properties, recording every setting.
struct TestISink {
  GstBaseSink parent;
  // Slot i belongs to property id i + 1, because GObject reserves id 0: "rotation", fifth in
  // isink_props, has id 5 and lives in values[4].
  int values[6];
};
struct TestISinkClass {
  GstBaseSinkClass parent_class;
};
G_DEFINE_TYPE(TestISink, test_isink, GST_TYPE_BASE_SINK)

const char *const isink_props[] = {"axis-left",   "axis-top", "disp-width",
                                   "disp-height", "rotation", "disp_mode"};
GstStaticPadTemplate any_sink =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

void test_isink_set_property(GObject *obj, guint id, const GValue *value, GParamSpec *spec) {
  if (id < 1 || id > 6) return;
  reinterpret_cast<TestISink *>(obj)->values[id - 1] = g_value_get_int(value);
}
void test_isink_get_property(GObject *obj, guint id, GValue *value, GParamSpec *spec) {
  if (id >= 1 && id <= 6)
    g_value_set_int(value, reinterpret_cast<TestISink *>(obj)->values[id - 1]);
}
void test_isink_class_init(TestISinkClass *klass) {
  GObjectClass *g = G_OBJECT_CLASS(klass);
  g->set_property = test_isink_set_property;
  g->get_property = test_isink_get_property;
  // The bound must agree with isink_props, the values array and the id checks in the setter and
  // getter.
  for (guint i = 0; i < 6; i++)
    g_object_class_install_property(g, i + 1,
                                    g_param_spec_int(isink_props[i], isink_props[i], "", G_MININT,
                                                     G_MAXINT, 0, G_PARAM_READWRITE));
  GstElementClass *e = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(e, &any_sink);
  gst_element_class_set_static_metadata(e, "test video sink", "Sink/Video", "records its settings",
                                        "tests");
}
// With sync on, the sink holds each buffer until its time on the clock, so a clip takes its real
// length to play.
void test_isink_init(TestISink *self) { gst_base_sink_set_sync(GST_BASE_SINK(self), TRUE); }

// An audio sink that plays in real time into nothing.
struct TestASink {
  GstBaseSink parent;
};
struct TestASinkClass {
  GstBaseSinkClass parent_class;
};
G_DEFINE_TYPE(TestASink, test_asink, GST_TYPE_BASE_SINK)
GstStaticPadTemplate audio_sink =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-raw"));
// No render function is set, so the base class just drops a buffer once its time has come.
void test_asink_class_init(TestASinkClass *klass) {
  GstElementClass *e = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(e, &audio_sink);
  gst_element_class_set_static_metadata(e, "test audio sink", "Sink/Audio", "plays into nothing",
                                        "tests");
}
void test_asink_init(TestASink *self) { gst_base_sink_set_sync(GST_BASE_SINK(self), TRUE); }

// Only the factories this build does not have yet stand in.
bool force_all = false;

gboolean register_missing(GstPlugin *plugin, const char *name, GType type) {
  GstElementFactory *f = force_all ? nullptr : gst_element_factory_find(name);
  if (f) {
    gst_object_unref(f);
    return TRUE;
  }
  return gst_element_register(plugin, name, GST_RANK_NONE, type);
}

gboolean plugin_init(GstPlugin *plugin) {
  return register_missing(plugin, "vpudec", test_dec_get_type()) &&
         register_missing(plugin, "mfw_isink", test_isink_get_type()) &&
         register_missing(plugin, "esndsink", test_asink_get_type());
}

}  // namespace

namespace testelements {

void register_missing(bool all) {
  // Must be set before the registration, which runs plugin_init within the call. GStreamer has to
  // be initialized by then.
  force_all = all;
  gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "emftestelements",
                             "test stand-ins", plugin_init, "1.0", "LGPL", "tests", "tests",
                             "tests");
}

void on_notify(GObject *obj, GParamSpec *spec, gpointer data) {
  static_cast<NotifyLog *>(data)->note(obj, spec);
}

NotifyLog::~NotifyLog() {
  // The reference taken in attach keeps each element alive up to here, so disconnecting is valid
  // even if its pipeline is gone.
  for (auto &c : connections_) {
    g_signal_handler_disconnect(c.first, c.second);
    gst_object_unref(c.first);
  }
}

void NotifyLog::attach(GstElement *element, std::vector<std::string> names) {
  if (!element) return;
  {
    // Elements attached earlier may already be notifying from other threads. Names add up over
    // calls and apply to every attached element, not just the one they came with.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &n : names) names_.push_back(n);
  }
  // The hook goes in before the signal is connected, since note drops a notification that has no
  // recorded value.
  record_set_properties(element);
  gulong id = g_signal_connect(element, "notify", G_CALLBACK(on_notify), this);
  connections_.push_back({GST_ELEMENT(gst_object_ref(element)), id});
}

// GLib keeps property names with '-' for '_'.
static std::string canonical(std::string name) {
  // "disp_mode" becomes "disp-mode", so either spelling finds the same entry.
  for (char &c : name)
    if (c == '_') c = '-';
  return name;
}

namespace {

// The hooks stay in the classes for good, and the player's threads may still set a
// property while the process exits: what they use is never destroyed.
struct Recording {
  std::mutex mutex;
  // The setter each hooked class had before, by class type.
  std::map<GType, GObjectSetPropertyFunc> original_set;
  // Latest value as text, by object and canonical property name.
  std::map<std::pair<GObject *, std::string>, std::string> set_values;
  std::set<GObject *> watched;  // objects with a weak reference that forgets their values
};
Recording &recording = *new Recording;
std::mutex &set_mutex = recording.mutex;
auto &original_set = recording.original_set;
auto &set_values = recording.set_values;
auto &watched = recording.watched;

void forget_object(gpointer, GObject *gone) {
  std::lock_guard<std::mutex> lock(set_mutex);
  // Runs when the object is disposed of. Without it, a new object at the same address would
  // inherit the old one's values.
  watched.erase(gone);
  for (auto it = set_values.begin(); it != set_values.end();)
    it = it->first.first == gone ? set_values.erase(it) : std::next(it);
}

void recording_set_property(GObject *obj, guint id, const GValue *value, GParamSpec *spec) {
  GObjectSetPropertyFunc original = nullptr;
  {
    std::lock_guard<std::mutex> lock(set_mutex);
    // GObject calls the setter of the class that installed the property, so the original is looked
    // up by the owner type, not by the object's own type.
    original = original_set[spec->owner_type];
    // Choices by their numbers, as the engine sets them.
    gchar *text = G_VALUE_HOLDS_ENUM(value) ? g_strdup_printf("%d", g_value_get_enum(value))
                                            : g_strdup_value_contents(value);
    // insert reports true only the first time, so an object gets a single weak reference however
    // many properties are set.
    if (watched.insert(obj).second) g_object_weak_ref(obj, forget_object, nullptr);
    // Stored before the original setter runs, so a notification sent from inside it already finds
    // the new value.
    set_values[{obj, canonical(spec->name)}] = text;
    g_free(text);
  }
  // Called with the lock released: the setter may set further properties or let go of an object,
  // and both paths take this non-recursive mutex again.
  if (original) original(obj, id, value, spec);
}

}  // namespace

void record_set_properties(GstElement *element) {
  if (!element) return;
  std::lock_guard<std::mutex> lock(set_mutex);
  // Each class below GstElement may own properties, so each is hooked: for the test video sink,
  // its own class and GstBaseSink. Properties of GstElement and its parents, such as "name", are
  // not recorded.
  for (GType t = G_OBJECT_TYPE(element); t != GST_TYPE_ELEMENT; t = g_type_parent(t)) {
    auto *klass = static_cast<GObjectClass *>(g_type_class_ref(t));  // kept: the hook stays
    // A class initialized after its parent was hooked inherits the hook. Saving that as its
    // original would make the hook call itself without end.
    if (!klass || original_set.count(t) || klass->set_property == recording_set_property) continue;
    original_set[t] = klass->set_property;
    klass->set_property = recording_set_property;
  }
}

std::string last_set(GObject *obj, const char *name) {
  std::lock_guard<std::mutex> lock(set_mutex);
  auto it = set_values.find({obj, canonical(name)});
  // An empty string means that no set has been recorded for this object and name.
  return it == set_values.end() ? std::string() : it->second;
}

void NotifyLog::note(GObject *obj, GParamSpec *spec) {
  // Read before mutex_ is taken, so the two locks are never held together. This is the latest
  // value set: two sets before one notification show only the second.
  std::string value = last_set(obj, spec->name);
  std::lock_guard<std::mutex> lock(mutex_);
  std::string name;
  for (auto &n : names_)
    if (canonical(n) == canonical(spec->name)) name = n;
  if (name.empty() || value.empty()) return;
  lines_.push_back(name + "=" + value);
}

std::vector<std::string> NotifyLog::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The caller gets a copy, so notifications may go on adding lines meanwhile.
  return lines_;
}

void NotifyLog::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the lines go; names, connections and recorded values stay, so logging continues.
  lines_.clear();
}

}  // namespace testelements
