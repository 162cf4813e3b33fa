// The engine in this process, with the stand-in elements, a private run directory
// and a record of the events it reports.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "clips.h"
#include "emf_eplay.h"
#include "emf_player.h"
#include "test_elements.h"

namespace enginetest {

// Initialises the engine once per process; false when that failed.
bool init_engine();
bool engine_initialised();

// Events reported through the callback, in order.
std::vector<int> events();
void clear_events();
// Waits until at least n events have been reported.
bool wait_events(size_t n, int timeout_ms);

inline std::string clip(const std::string &name) { return testclips::path(name); }

struct Status {
  int status;
  int incomplete;
};
Status status();

// The engine's current pipeline element by name (a new reference), or null.
GRef<GstElement> element(const char *name);

class Engine : public testing::Test {
 protected:
  void SetUp() override;
  // Sets the file and the full-screen area and plays it.
  void play_file(const std::string &name);
};

// Records the start of every segment the audio sink receives (flushing seeks show
// up as new segments).
class SegmentLog {
 public:
  explicit SegmentLog(GstElement *sink);
  ~SegmentLog();
  std::vector<gint64> starts();

 private:
  static GstPadProbeReturn probe(GstPad *pad, GstPadProbeInfo *info, gpointer self);
  GRef<GstPad> pad_;
  gulong id_ = 0;
  std::mutex mutex_;
  std::vector<gint64> starts_;
};

}  // namespace enginetest
