// Time from play to the first picture on the panel and from a seek to the new
// picture, for the service and for the same elements without it.
//
//   latency_bench service CLIP   the running mediaplayer: play, then jump to 6 s
//   latency_bench ref CLIP       the same elements from gst_parse_launch in this
//                                process: PLAYING, then a flushing seek to 6 s
//   latency_bench launch CLIP    gst-launch-1.0 with that description: to the first
//                                picture (it cannot seek)
// CLIP shows red for its first 6 s and blue after, with a key frame each second.
// Prints the milliseconds as "first N" and, where there is one, "seek N" lines.
#include <gst/gst.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "devsim.h"
#include "emf_client.h"
#include "emf_message.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Bgr {
  int b, g, r;
};

// The overlay's pixel at the centre of the panel, once the overlay is shown.
bool centre(Bgr *out) {
  devsim_plane p{};
  if (devsim_plane_read(1, &p) != 0 || !p.shown || !p.addr) return false;
  const uint32_t bytes = DEVSIM_PANEL_WIDTH * DEVSIM_PANEL_HEIGHT * 3;
  const auto *px = static_cast<const uint8_t *>(devsim_devmem_view(p.addr, bytes));
  if (!px) return false;
  px += (size_t(DEVSIM_PANEL_HEIGHT / 2) * DEVSIM_PANEL_WIDTH + DEVSIM_PANEL_WIDTH / 2) * 3;
  *out = {px[0], px[1], px[2]};
  return true;
}

bool is_red(Bgr c) { return c.r > 180 && c.g < 80 && c.b < 80; }
bool is_blue(Bgr c) { return c.b > 180 && c.g < 80 && c.r < 80; }

// Milliseconds from t0 until the panel's centre passes the test; -1 after 20 s.
double until(Clock::time_point t0, bool (*test)(Bgr)) {
  for (;;) {
    Bgr c;
    if (centre(&c) && test(c))
      return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (Clock::now() - t0 > std::chrono::seconds(20)) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::string description(const char *clip) {
  return std::string("filesrc location=") + clip +
         " ! qtdemux name=d d.video_0 ! queue ! vpudec ! mfw_isink disp_mode=1 axis-left=0 "
         "axis-top=40 "
         "disp-width=1280 disp-height=720 d.audio_0 ! queue ! faad ! audioconvert ! volume ! "
         "esndsink";
}

int service(const char *clip) {
  EmfClient *c = nullptr;
  if (emf_client_open(&c, nullptr) != EMF_CLIENT_OK) {
    fprintf(stderr, "latency_bench: the service is not running\n");
    return 1;
  }
  emf_client_command(c, emf_c_Stop, nullptr, nullptr, nullptr);
  const int32_t area[6] = {0, 0, 1280, 800, 0, 0};
  emf_client_command(c, emf_c_SetDisplayArea, area, nullptr, nullptr);
  emf_client_command(c, emf_c_SetVideoFile, nullptr, clip, nullptr);
  const auto t0 = Clock::now();
  emf_client_command(c, emf_c_Play, nullptr, nullptr, nullptr);
  const double first = until(t0, is_red);
  const int32_t at[6] = {6, 0, 0, 0, 0, 0};
  const auto t1 = Clock::now();
  emf_client_command(c, emf_c_SeekTo, at, nullptr, nullptr);
  const double seek = until(t1, is_blue);
  emf_client_command(c, emf_c_Stop, nullptr, nullptr, nullptr);
  emf_client_close(c);
  printf("first %.1f\nseek %.1f\n", first, seek);
  return first < 0 || seek < 0;
}

int ref(const char *clip) {
  gst_init(nullptr, nullptr);
  GError *err = nullptr;
  GstElement *p = gst_parse_launch(description(clip).c_str(), &err);
  if (!p) {
    fprintf(stderr, "latency_bench: %s\n", err ? err->message : "no pipeline");
    return 1;
  }
  const auto t0 = Clock::now();
  gst_element_set_state(p, GST_STATE_PLAYING);
  const double first = until(t0, is_red);
  const auto t1 = Clock::now();
  gst_element_seek_simple(p, GST_FORMAT_TIME,
                          GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                          6 * GST_SECOND);
  const double seek = until(t1, is_blue);
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  printf("first %.1f\nseek %.1f\n", first, seek);
  return first < 0 || seek < 0;
}

int launch(const char *clip) {
  std::vector<std::string> words = {"gst-launch-1.0", "-q"};
  const std::string d = description(clip);
  for (size_t i = 0; i < d.size();) {
    size_t e = d.find(' ', i);
    if (e == std::string::npos) e = d.size();
    if (e > i) words.push_back(d.substr(i, e - i));
    i = e + 1;
  }
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid;
  const auto t0 = Clock::now();
  if (posix_spawnp(&pid, "gst-launch-1.0", nullptr, nullptr, argv.data(), environ) != 0) return 1;
  const double first = until(t0, is_red);
  kill(pid, SIGINT);
  int status;
  waitpid(pid, &status, 0);
  printf("first %.1f\n", first);
  return first < 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: latency_bench service|ref|launch CLIP\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "service") return service(argv[2]);
  if (mode == "ref") return ref(argv[2]);
  if (mode == "launch") return launch(argv[2]);
  fprintf(stderr, "latency_bench: unknown mode %s\n", argv[1]);
  return 2;
}
