// Round trips of the status query (command 13) from 1 and 8 client processes to a
// real mediaplayer, beside the floor of the same exchange over bare Unix datagram
// sockets (520 bytes each way, one server socket), measured in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_service.h"
#include "emf_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Latencies are in microseconds; per_second is the combined rate of all clients in a run, not the
// rate of one.
struct Result {
  double p50_us, p99_us, per_second;
};

double now_us() {
  return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

// Runs `clients` processes, each doing `rounds` round trips with `one`, and
// gathers every latency through a pipe.
template <typename Setup, typename One>
Result run_clients(int clients, int rounds, Setup setup, One one) {
  // All children share this one pipe, and each writes its samples only after its last round trip,
  // so handing them over is not part of its own timings.
  int fds[2];
  if (pipe(fds) != 0) exit(1);
  double start = now_us();
  std::vector<pid_t> kids;
  for (int c = 0; c < clients; ++c) {
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      auto state = setup(c);
      std::vector<float> lat(rounds);
      for (int i = 0; i < rounds; ++i) {
        double t0 = now_us();
        if (!one(state)) _exit(2);
        lat[i] = (float)(now_us() - t0);
      }
      size_t n = lat.size() * sizeof(float);
      const char *p = (const char *)lat.data();
      while (n > 0) {
        ssize_t w = write(fds[1], p, n);
        if (w <= 0) _exit(3);
        p += w, n -= (size_t)w;
      }
      // _exit leaves out the exit handlers and the stdio flush. With exit, output still buffered
      // in the parent at the fork would be printed again by each child.
      _exit(0);
    }
    kids.push_back(pid);
  }
  // The parent has to drop its own write end, or the read loop below would never see end of file.
  close(fds[1]);
  std::vector<float> all;
  float buf[1024];
  ssize_t r;
  // A read can end in the middle of a float, so the leftover bytes move to the front and the next
  // read appends to them. With 4094 bytes read, 1023 floats (4092 bytes) are stored and 2 bytes
  // are kept.
  size_t rest = 0;
  char *raw = (char *)buf;
  while ((r = read(fds[0], raw + rest, sizeof buf - rest)) > 0) {
    rest += (size_t)r;
    size_t whole = rest / sizeof(float);
    all.insert(all.end(), buf, buf + whole);
    memmove(raw, raw + whole * sizeof(float), rest - whole * sizeof(float));
    rest -= whole * sizeof(float);
  }
  close(fds[0]);
  // Children are reaped only after the pipe is drained. Waiting first could hang, because a child
  // with more samples than the pipe holds blocks in write until someone reads. waitpid runs for
  // each child even after one has failed.
  bool ok = true;
  for (pid_t k : kids) {
    int st = 0;
    waitpid(k, &st, 0);
    ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  // The elapsed time also covers forking, setup and collecting the samples, so a small round count
  // lowers the rate without changing the percentiles.
  double elapsed = now_us() - start;
  if (!ok || all.size() != (size_t)clients * rounds) {
    fprintf(stderr, "msg: a client failed\n");
    exit(1);
  }
  std::sort(all.begin(), all.end());
  // With 5000 sorted samples the median is element 2500 and p99 is element 4950.
  return {all[all.size() / 2], all[std::min(all.size() - 1, all.size() * 99 / 100)],
          all.size() / (elapsed / 1e6)};
}

// The floor: an echo server on one datagram socket.
struct Floor {
  std::string dir, server_path;
  pid_t server = 0;
};

sockaddr_un address(const std::string &path) {
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return a;
}

Floor start_floor(const std::string &dir) {
  Floor f;
  f.dir = dir;
  f.server_path = dir + "/echo";
  int s = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a = address(f.server_path);
  // The socket is bound before the fork, so its path exists by the time a client sends; early
  // datagrams wait in the socket's queue.
  if (s < 0 || bind(s, (sockaddr *)&a, sizeof a) != 0) exit(1);
  f.server = fork();
  if (f.server == 0) {
    char msg[520];
    // The child never leaves this loop; main ends it with SIGKILL.
    for (;;) {
      sockaddr_un from = {};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(s, msg, sizeof msg, 0, (sockaddr *)&from, &len);
      if (n > 0) sendto(s, msg, (size_t)n, 0, (sockaddr *)&from, len);
    }
  }
  close(s);
  return f;
}

void print(const char *name, const Result &r) {
  printf("  %-34s p50 %7.1f us   p99 %7.1f us   %9.0f round trips/s\n", name, r.p50_us, r.p99_us,
         r.per_second);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: msg_bench MEDIAPLAYER [ROUNDS]\n");
    return 2;
  }
  int rounds = argc > 2 ? atoi(argv[2]) : 5000;
  char tmpl[] = "/tmp/msg-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  // Set before the service and the clients are started, because child processes take their
  // environment from this one.
  setenv("MEDIAPLAYER_RUNDIR", (dir + "/run").c_str(), 1);

  const pid_t service = bench::start_service(argv[1], "/dev/null", "msg");
  if (service < 0) return 1;

  Floor floor = start_floor(dir);
  // Runs in the forked client. Each client binds a path of its own, since the echo server replies
  // to the sender's address.
  auto floor_setup = [&](int c) {
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un mine = address(dir + "/c" + std::to_string(c));
    // Socket files outlive their process: the run with 8 clients finds c0 left by the run with 1,
    // and bind would fail on it.
    unlink(mine.sun_path);
    if (s < 0 || bind(s, (sockaddr *)&mine, sizeof mine) != 0) _exit(4);
    return s;
  };
  sockaddr_un server = address(floor.server_path);
  auto floor_one = [&](int s) {
    char msg[520] = {13};
    if (sendto(s, msg, sizeof msg, 0, (sockaddr *)&server, sizeof server) != (ssize_t)sizeof msg)
      return false;
    return recv(s, msg, sizeof msg, 0) == (ssize_t)sizeof msg;
  };
  // The client is opened after the fork, so each process creates its own event flag.
  auto svc_setup = [](int) {
    EmfClient *c = nullptr;
    if (emf_client_open(&c, nullptr) != EMF_CLIENT_OK) _exit(5);
    return c;
  };
  auto svc_one = [](EmfClient *c) {
    int32_t res[6];
    // A refusal by the player is a positive code, so it fails the run just as a missing answer
    // does.
    return emf_client_command(c, emf_c_GetPlayerStatus, nullptr, nullptr, res) == EMF_CLIENT_OK;
  };

  printf("status query round trips, %d per client\n", rounds);
  for (int clients : {1, 8}) {
    Result f = run_clients(clients, rounds, floor_setup, floor_one);
    Result s = run_clients(clients, rounds, svc_setup, svc_one);
    printf(" %d client%s\n", clients, clients > 1 ? "s" : "");
    print("bare datagram ping-pong (floor)", f);
    print("mediaplayer command 13", s);
    printf("  p99 / floor p99: %.2f\n", s.p99_us / f.p99_us);
  }
  kill(floor.server, SIGKILL);
  kill(service, SIGTERM);
  // Both processes are reaped before their directory is removed.
  waitpid(floor.server, nullptr, 0);
  waitpid(service, nullptr, 0);
  std::string rm = "rm -rf '" + dir + "'";
  if (system(rm.c_str()) != 0) return 1;
  return 0;
}
