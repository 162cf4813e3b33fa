// The engine in this process, with the stand-in elements, a private run directory
// and a record of the events it reports.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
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

// Keeps the player thread (the default main context) busy from construction until
// destruction, so that nothing it dispatches runs meanwhile.
class PlayerThreadHeld {
 public:
  PlayerThreadHeld() : state_(std::make_shared<State>()) {
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, hold, new std::shared_ptr<State>(state_),
                    [](gpointer data) { delete static_cast<std::shared_ptr<State> *>(data); });
    std::unique_lock<std::mutex> lock(state_->m);
    held_ = state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state_->held; });
  }
  ~PlayerThreadHeld() {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->released = true;
    state_->cv.notify_all();
  }
  bool held() const { return held_; }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool held = false, released = false;
  };
  static gboolean hold(gpointer data) {
    State &s = **static_cast<std::shared_ptr<State> *>(data);
    std::unique_lock<std::mutex> lock(s.m);
    s.held = true;
    s.cv.notify_all();
    s.cv.wait(lock, [&] { return s.released; });
    return G_SOURCE_REMOVE;
  }
  std::shared_ptr<State> state_;
  bool held_ = false;
};

// Returns once the player thread has dispatched every bus message and notice
// queued before the call: they outrank the idle source it waits on.
inline bool settle_player() { return PlayerThreadHeld().held(); }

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
