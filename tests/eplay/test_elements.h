// Stand-ins registered in the test binary only, under the factory names the engine
// uses for elements that are not built yet. They record what the engine tells them.
#pragma once

#include <gst/gst.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testelements {

// Registers stand-ins for whichever of "vpudec", "mfw_isink" and "esndsink" the
// registry lacks (all of them, replacing the real ones, when `all`); after gst_init
// and the program's own plugins.
void register_missing(bool all = false);

// The real video sink reads every property back as zero, so what the engine set is
// taken where it is set: the set_property of the element types that own the
// properties is wrapped (once per type) to keep the last value given to each object.
void record_set_properties(GstElement *element);
// The value last set on `obj`'s property `name` as GLib prints it, "" if never set.
std::string last_set(GObject *obj, const char *name);

// "name=value" for each change of the named properties of the attached elements,
// in order; works on the stand-ins and on the real elements alike.
class NotifyLog {
 public:
  NotifyLog() = default;
  ~NotifyLog();
  NotifyLog(const NotifyLog &) = delete;
  NotifyLog &operator=(const NotifyLog &) = delete;
  void attach(GstElement *element, std::vector<std::string> names);
  std::vector<std::string> lines();
  void clear();
  void note(GObject *obj, GParamSpec *spec);

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
  std::vector<std::string> lines_;
  std::vector<std::pair<GstElement *, gulong>> connections_;
};

}  // namespace testelements
