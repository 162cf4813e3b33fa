// Gaps of loop play as a viewer sees and hears them: the real service loops a
// clip (or a two-entry playlist) while this program samples the panel every
// millisecond; afterwards the recorded WAV gives the silence at each restart.
//   loop_bench SERVICE one  PASSES SECONDS CLIP
//   loop_bench SERVICE two  PASSES SECONDS CLIP_A CLIP_B
//   (one-relay, two-relay: the same with the service's --loop-relay, the
//   restart by the relay's commands alone, as the reference)
//   loop_bench SERVICE leak PASSES SECONDS CLIP [CLIP_B]  (memory after 10 and
//                                                         PASSES; a playlist with CLIP_B)
// SECONDS is the length of one pass (of each entry).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devsim.h"
#include "emf_client.h"
#include "emf_message.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string g_dir;

std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int command(EmfClient *c, int32_t code, std::vector<int32_t> p = {}, const char *path = nullptr,
            int32_t *out = nullptr) {
  int32_t params[6] = {};
  for (size_t i = 0; i < p.size() && i < 6; i++) params[i] = p[i];
  return emf_client_command(c, code, params, path, out);
}

int status(EmfClient *c) {
  int32_t r[6] = {};
  if (command(c, emf_c_GetPlayerStatus, {}, nullptr, r) != EMF_CLIENT_OK) return -1;
  return r[0];
}

// PCM frames of the recording (16-bit, first channel), and its rate.
std::vector<int16_t> wav_samples(int *rate) {
  const std::string f = read_all(g_dir + "/audio.wav");
  *rate = 0;
  int channels = 0;
  for (size_t at = 12; at + 8 <= f.size();) {
    uint32_t size;
    memcpy(&size, f.data() + at + 4, 4);
    if (f.compare(at, 4, "fmt ") == 0) {
      uint16_t ch;
      memcpy(&ch, f.data() + at + 10, 2);
      memcpy(rate, f.data() + at + 12, 4);
      channels = ch;
    } else if (f.compare(at, 4, "data") == 0) {
      size_t n = std::min<size_t>(size, f.size() - at - 8) / (2 * std::max(channels, 1));
      std::vector<int16_t> s(n);
      for (size_t i = 0; i < n; i++) memcpy(&s[i], f.data() + at + 8 + i * 2 * channels, 2);
      return s;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

double wav_seconds() {
  struct stat st;
  if (stat((g_dir + "/audio.wav").c_str(), &st) != 0 || st.st_size < 44) return 0;
  return double(st.st_size - 44) / (44100 * 4);
}

// What the panel shows inside the area: the overlay shown and not black.
bool picture_visible() {
  devsim_plane p{};
  if (devsim_plane_read(1, &p) != 0 || !p.addr || !p.shown) return false;
  const auto *px = static_cast<const uint8_t *>(devsim_devmem_view(p.addr, 1280 * 800 * 3));
  if (!px) return false;
  for (int y = 200; y < 800; y += 200)
    for (int x = 320; x < 1280; x += 320) {
      const uint8_t *q = px + (size_t(y) * 1280 + x) * 3;
      if (q[0] > 40 || q[1] > 40 || q[2] > 40) return true;
    }
  return false;
}

long status_kb(pid_t pid, const char *key) {
  std::istringstream in(read_all("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, strlen(key), key) == 0) return atol(line.c_str() + strlen(key) + 1);
  return -1;
}

uint32_t pages_used() {
  devsim_devmem_stats s{};
  return devsim_devmem_read_stats(&s) == 0 ? s.pages_used : 0;
}

void report(const char *what, std::vector<double> v) {
  if (v.empty()) {
    printf("%-34s none\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  printf("%-34s median %6.1f ms  worst %6.1f ms  (%zu)\n", what, v[v.size() / 2], v.back(),
         v.size());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: loop_bench SERVICE one|two|leak PASSES SECONDS CLIP [CLIP_B]\n");
    return 2;
  }
  const std::string service = argv[1];
  std::string mode = argv[2];
  const bool relay = mode.size() > 6 && mode.compare(mode.size() - 6, 6, "-relay") == 0;
  if (relay) mode.resize(mode.size() - 6);
  const int passes = atoi(argv[3]);
  const double seconds = atof(argv[4]);
  char tmpl[] = "/tmp/loop-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  setenv("MEDIAPLAYER_RUNDIR", g_dir.c_str(), 1);
  setenv("MEDIAPLAYER_AUDIO_WAV", (g_dir + "/audio.wav").c_str(), 1);
  std::string target = argv[5];
  if (mode == "two" || (mode == "leak" && argc >= 7)) {
    if (argc < 7) return 2;
    // Relative entries: the playlist's directory holds links to the clips.
    symlink(argv[5], (g_dir + "/a" + strrchr(argv[5], '.')).c_str());
    symlink(argv[6], (g_dir + "/b" + strrchr(argv[6], '.')).c_str());
    std::ofstream(g_dir + "/list.m3u", std::ios::trunc)
        << "a" << strrchr(argv[5], '.') << "\nb" << strrchr(argv[6], '.') << "\n";
    target = g_dir + "/list.m3u";
  }

  pid_t pid = fork();
  if (pid == 0) {
    freopen((g_dir + "/service.out").c_str(), "w", stdout);
    execl(service.c_str(), "mediaplayer", relay ? "--loop-relay" : nullptr, nullptr);
    _exit(127);
  }
  EmfClient *c = nullptr;
  for (int i = 0; i < 300 && !(c && status(c) >= 0); i++) {
    if (c) emf_client_close(c), c = nullptr;
    emf_client_open(&c, "mediaplayer");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!c) {
    fprintf(stderr, "service did not start\n");
    kill(pid, SIGKILL);
    return 1;
  }
  emf_client_set_timeout(c, 60000);

  std::atomic<bool> sampling{true};
  std::vector<double> hidden;  // each stretch the picture was not visible, after the first frame
  std::thread sampler([&] {
    bool seen = false, visible = false;
    Clock::time_point since;
    while (sampling) {
      const bool v = picture_visible();
      const auto now = Clock::now();
      if (v && !seen) seen = true;
      if (seen && v != visible) {
        if (v && visible == false && since != Clock::time_point())
          hidden.push_back(std::chrono::duration<double, std::milli>(now - since).count());
        since = now;
      }
      visible = v;
      std::this_thread::sleep_for(std::chrono::microseconds(1000));
    }
  });

  command(c, emf_c_SetDisplayArea, {0, 0, 1280, 800, 0, 0});
  command(c, emf_c_SetVideoFile, {}, target.c_str());
  command(c, emf_c_Play, {1});
  long rss10 = -1;
  int next_report = std::max(passes / 10, 1);
  uint32_t pages10 = 0;
  const double per = seconds;
  int stopped = 0;
  for (;;) {
    const double done = wav_seconds() / per;
    if (mode == "leak" && rss10 < 0 && done >= 10)
      rss10 = status_kb(pid, "VmRSS:"), pages10 = pages_used();
    // The trend in between: a leak grows with the passes, settling allocators do not.
    if (mode == "leak" && done >= next_report) {
      printf("  after %4d passes: VmRSS %ld kB, device pages %u\n", next_report,
             status_kb(pid, "VmRSS:"), pages_used());
      fflush(stdout);
      next_report += std::max(passes / 10, 1);
    }
    if (done >= passes) break;
    // The relay stops the player for a moment between passes.
    if (status(c) != 2) {
      if (!relay || ++stopped > 100) {
        fprintf(stderr, "status left 2 after %.1f passes\n", done);
        break;
      }
    } else {
      stopped = 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(mode == "leak" ? 200 : 20));
  }
  const long rss_end = status_kb(pid, "VmRSS:");
  const uint32_t pages_end = pages_used();
  command(c, emf_c_SetLoop, {0});
  for (int i = 0; i < 1000 && status(c) == 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  sampling = false;
  sampler.join();
  emf_client_close(c);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);

  printf("mode %s%s%s, %d passes of %.2f s\n", mode.c_str(),
         mode == "leak" && argc >= 7 ? " (playlist)" : "", relay ? " (relay only)" : "", passes,
         seconds);
  if (mode == "leak") {
    printf("after 10 passes:   VmRSS %ld kB, device pages %u\n", rss10, pages10);
    printf("after %d passes: VmRSS %ld kB, device pages %u\n", passes, rss_end, pages_end);
  } else {
    // Every restart counts, a restart without a hidden stretch as 0 ms.
    std::vector<double> h = hidden;
    while (h.size() < size_t(passes - 1)) h.push_back(0);
    report("panel hidden or black per restart", h);
    int rate = 0;
    std::vector<int16_t> s = wav_samples(&rate);
    // Silent stretches longer than 1 ms, past the first tone.
    std::vector<double> gaps;
    size_t i = 0;
    while (i < s.size() && std::abs(s[i]) < 500) i++;
    const double lead_in = rate ? i * 1000.0 / rate : 0;
    for (size_t run = 0, start = i; i < s.size(); i++) {
      if (std::abs(s[i]) < 500) {
        if (run++ == 0) start = i;
      } else {
        if (run > size_t(rate / 1000)) gaps.push_back(run * 1000.0 / rate);
        run = 0;
      }
      (void)start;
    }
    report("audio silence per restart", gaps);
    printf("%-34s %6.1f ms\n", "silence at the first start", lead_in);
  }
  std::string cleanup = "rm -rf '" + g_dir + "'";
  if (system(cleanup.c_str()) != 0) return 1;
  return 0;
}
