/*
 * Runs one engine for the whole test process and lets the tests look into it. init_engine sets up
 * directory, plugins and engine, and Engine::SetUp stops the player, restores the full-screen area
 * and drops old events before a test. Events arrive through record_event and are read or awaited
 * under one mutex, while SegmentLog collects segment starts from a sink pad under its own.
 */
#include "engine_fixture.h"

#include <chrono>

#include "mp_plugins.h"
#include "test_support.h"

namespace enginetest {
namespace {

std::mutex event_mutex;
std::condition_variable event_cv;
std::vector<int> event_list;
bool initialised = false;

void record_event(int event) {
  std::lock_guard<std::mutex> lock(event_mutex);
  event_list.push_back(event);
  event_cv.notify_all();
}

}  // namespace

// EMF_Init installs the control service's callback; here it records like ours.
extern "C" void msg_cb(int event) { record_event(event); }

bool engine_initialised() { return initialised; }

bool init_engine() {
  if (initialised) return true;
  // The engine's simulated devices live in it until the process ends.
  testsupport::TempDir *dir = &testsupport::process_dir("eplay");
  dir->make_current();
  setenv("MEDIAPLAYER_AUDIO_WAV", dir->file("audio.wav").c_str(), 1);
  // The working directory and the WAV path are set before GStreamer or the engine starts; elements
  // can be registered only after gst_init.
  mp_plugins_prepare();
  gst_init(nullptr, nullptr);
  mp_plugins_register();
  testelements::register_missing();
  initialised = _EMF_Init(record_event) == EMF_OK;
  // EPLAY_STANDINS=1 runs the video branch on the stand-ins even when this build
  // has the real elements, to tell the engine's faults from theirs.
  if (initialised && getenv("EPLAY_STANDINS")) testelements::register_missing(true);
  for (const char *factory : {"mfw_isink", "vpudec"}) {
    // Null if the factory is missing, hence the test before the unref.
    GstElement *e = gst_element_factory_make(factory, nullptr);
    testelements::record_set_properties(e);
    if (e) gst_object_unref(e);
  }
  return initialised;
}

std::vector<int> events() {
  std::lock_guard<std::mutex> lock(event_mutex);
  return event_list;
}

void clear_events() {
  std::lock_guard<std::mutex> lock(event_mutex);
  event_list.clear();
}

// Counts everything since the last clear_events, so clear before the action to be watched. False
// means the time ran out first.
bool wait_events(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(event_mutex);
  return event_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return event_list.size() >= n; });
}

Status status() {
  uint8_t s = 0xff;
  int inc = -1;
  EMF_GetPlayerStatus(&s, &inc);
  return {s, inc};
}

// gst_bin_get_by_name hands over a reference, so adopt takes it without adding another. The result
// is empty without a pipeline or a match.
GRef<GstElement> element(const char *name) {
  pthread_mutex_lock(&g_emf_player.lock);
  GRef<GstElement> e;
  if (g_emf_player.gst.pipeline)
    e = GRef<GstElement>::adopt(
        gst_bin_get_by_name(GST_BIN(g_emf_player.gst.pipeline.get()), name));
  pthread_mutex_unlock(&g_emf_player.lock);
  return e;
}

void Engine::SetUp() {
  ASSERT_TRUE(init_engine());
  // Stopping comes first because the area is refused while playing; the events are cleared last so
  // that none from this reset reach the test.
  EMF_Stop();
  ASSERT_EQ(EMF_SetDisplayArea(0, 0, 1280, 800, 0, 0), EMF_OK);
  clear_events();
}

void Engine::play_file(const std::string &name) {
  ASSERT_EQ(EMF_SetVideoFile(clip(name).c_str()), EMF_OK) << name;
  ASSERT_EQ(EMF_Play(), EMF_OK) << name;
  ASSERT_EQ(status().status, EMF_STATUS_PLAYING);
}

SegmentLog::SegmentLog(GstElement *sink) {
  pad_ = GRef<GstPad>::adopt(gst_element_get_static_pad(sink, "sink"));
  // The probe holds a bare pointer to this object, which must therefore stay in place until the
  // destructor removes the probe.
  id_ = gst_pad_add_probe(pad_.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, probe, this, nullptr);
}

SegmentLog::~SegmentLog() {
  if (pad_ && id_) gst_pad_remove_probe(pad_.get(), id_);
}

std::vector<gint64> SegmentLog::starts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return starts_;
}

GstPadProbeReturn SegmentLog::probe(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *self = static_cast<SegmentLog *>(data);
  GstEvent *ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(ev) == GST_EVENT_SEGMENT) {
    const GstSegment *seg = nullptr;
    // The parsed segment still belongs to the event, so its start is copied out.
    gst_event_parse_segment(ev, &seg);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->starts_.push_back(gint64(seg->start));
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace enginetest
