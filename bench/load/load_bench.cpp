// Mixed commands from N client processes to a real mediaplayer: the latency of
// each command (send to completion, results read) and the commands that never
// completed, first alone, then the same beside a flooder that sends status
// queries as fast as the queue takes them and never reads a reply. The reference
// is the first run, measured in the same process.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_service.h"
#include "emf_client.h"
#include "tkse.h"

namespace {

using Clock = std::chrono::steady_clock;

double now_us() {
  return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

struct Result {
  double p50_us = 0, p99_us = 0, max_us = 0, per_second = 0;
  long lost = 0;
};

// The mix: queries and plain commands that a stopped player answers at once
// (without a file, times, position and the area are refused: answered all the same).
struct Command {
  int32_t code;
  int32_t params[6];
};
const Command kMix[] = {
    {emf_c_GetPlayerStatus, {}},
    {emf_c_GetPlayTimes, {}},
    {emf_c_GetResizedArea, {}},
    {emf_c_GetCurrentPlayTime, {}},
    {emf_c_SetLoop, {0}},
    {emf_c_SetDisplayArea, {0, 0, 1280, 800, 0, 0}},
    {emf_c_Stop, {}},
    {emf_c_IsSettingIncomplete, {}},
    {emf_c_GetTotalPlayTime, {}},
    {0, {}},
};

// One client process: `commands` commands of the mix; writes its failures and
// latencies to `file`.
void client(const std::string &file, int commands) {
  EmfClient *c = nullptr;
  if (emf_client_open(&c, nullptr) != EMF_CLIENT_OK) _exit(5);
  emf_client_set_timeout(c, 5000);
  std::vector<float> lat;
  lat.reserve(commands);
  long lost = 0;
  for (int i = 0; i < commands; i++) {
    const Command &m = kMix[i % (sizeof kMix / sizeof kMix[0])];
    int32_t res[6];
    double t0 = now_us();
    // A refusal (positive) is an answer like any other; only a negative code means
    // the command never came back.
    if (emf_client_command(c, m.code, m.params, nullptr, res) >= EMF_CLIENT_OK)
      lat.push_back(float(now_us() - t0));
    else
      lost++;
  }
  FILE *f = fopen(file.c_str(), "wb");
  if (!f) _exit(6);
  fwrite(&lost, sizeof lost, 1, f);
  fwrite(lat.data(), sizeof(float), lat.size(), f);
  fclose(f);
  _exit(0);
}

Result run_clients(const std::string &dir, int clients, int commands) {
  std::vector<pid_t> kids;
  double start = now_us();
  for (int c = 0; c < clients; c++) {
    pid_t pid = fork();
    if (pid == 0) client(dir + "/lat." + std::to_string(c), commands);
    kids.push_back(pid);
  }
  Result r;
  std::vector<float> all;
  for (int c = 0; c < clients; c++) {
    int st = 0;
    waitpid(kids[c], &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      fprintf(stderr, "load: client %d failed\n", c);
      exit(1);
    }
    FILE *f = fopen((dir + "/lat." + std::to_string(c)).c_str(), "rb");
    long lost = 0;
    if (!f || fread(&lost, sizeof lost, 1, f) != 1) exit(1);
    r.lost += lost;
    float buf[4096];
    size_t n;
    while ((n = fread(buf, sizeof(float), 4096, f)) > 0) all.insert(all.end(), buf, buf + n);
    fclose(f);
  }
  double elapsed = now_us() - start;
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    r.p50_us = all[all.size() / 2];
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    r.max_us = all.back();
  }
  r.per_second = all.size() / (elapsed / 1e6);
  return r;
}

// Sends status queries with a completion flag, never waits and never reads: its
// queue fills with replies, and the service must drop them rather than wait.
// spinning: sends again at once when the service's queue is full (the harshest
// flooder); otherwise each send waits for room, as an ordinary careless client's.
pid_t start_flooder(const std::string &count_file, bool spinning) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  TC name[TKSE_NAME_MAX + 1];
  eucstotcs_n(name, "mediaplayer", TKSE_NAME_MAX);
  W service = 0;
  if (tkse_get_nam(name, &service) != E_OK) _exit(7);
  EmfMessage m;
  memset(&m, 0, sizeof m);
  m.msg_type = MS_TYPE1;
  m.msg_size = EMF_MSG_BODY_SIZE;
  m.command = emf_c_GetPlayerStatus;
  m.flag_id = tkse_cre_flg(0, 0);
  m.flag_pattern = 1;
  static volatile sig_atomic_t stop = 0;
  signal(SIGTERM, [](int) { stop = 1; });
  long sent = 0, refused = 0;
  while (!stop) {
    if (tkse_snd_msg(service, reinterpret_cast<const MESSAGE *>(&m), spinning ? MS_NOWAIT : 0) ==
        E_OK)
      sent++;
    else
      refused++;
  }
  FILE *f = fopen(count_file.c_str(), "w");
  if (f) {
    fprintf(f, "%ld %ld\n", sent, refused);
    fclose(f);
  }
  _exit(0);
}

void print(const char *name, const Result &r) {
  printf("  %-28s p50 %7.1f us   p99 %7.1f us   max %8.1f us   %8.0f commands/s   lost %ld\n", name,
         r.p50_us, r.p99_us, r.max_us, r.per_second, r.lost);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: load_bench MEDIAPLAYER [CLIENTS] [COMMANDS]\n");
    return 2;
  }
  const int clients = argc > 2 ? atoi(argv[2]) : 8;
  const int commands = argc > 3 ? atoi(argv[3]) : 10000;
  char tmpl[] = "/tmp/load-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  setenv("MEDIAPLAYER_RUNDIR", (dir + "/run").c_str(), 1);

  const std::string log = dir + "/service.out";
  const pid_t service = bench::start_service(argv[1], log.c_str(), "load");
  if (service < 0) return 1;

  printf("%d clients x %d mixed commands (status, times, area, position, loop, stop, ...)\n",
         clients, commands);
  Result alone = run_clients(dir, clients, commands);
  print("alone (reference)", alone);
  printf("    (the flooders send status queries and never read a reply)\n");

  bool none_lost = alone.lost == 0;
  for (bool spinning : {false, true}) {
    const std::string counts = dir + "/flooder";
    pid_t flooder = start_flooder(counts, spinning);
    usleep(500000);  // its queue is full of unread replies by now
    Result beside = run_clients(dir, clients, commands);
    kill(flooder, SIGTERM);
    waitpid(flooder, nullptr, 0);
    print(spinning ? "beside a spinning flooder" : "beside a blocking flooder", beside);
    long sent = 0, refused = 0;
    if (FILE *f = fopen(counts.c_str(), "r")) {
      if (fscanf(f, "%ld %ld", &sent, &refused) != 2) sent = refused = 0;
      fclose(f);
    }
    printf(
        "    flooder: %ld queries queued, %ld sends refused (E_LIMIT); p50 %.2f x alone, p99 %.2f "
        "x alone\n",
        sent, refused, beside.p50_us / alone.p50_us, beside.p99_us / alone.p99_us);
    none_lost = none_lost && beside.lost == 0;
  }

  kill(service, SIGKILL);
  waitpid(service, nullptr, 0);
  std::string rm = "rm -rf '" + dir + "'";
  if (system(rm.c_str()) != 0) return 1;
  return none_lost ? 0 : 1;
}
