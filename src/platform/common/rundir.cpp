#include "rundir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {
namespace {

std::string choose_dir() {
  if (const char *d = getenv("MEDIAPLAYER_RUNDIR"); d && *d) return d;
  if (const char *x = getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x) + "/mediaplayer";
  return "/tmp/mediaplayer-" + std::to_string(getuid());
}

std::string make_safe_dir() {
  std::string dir = choose_dir();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    fprintf(stderr, "mediaplayer: cannot create run directory %s: %s\n", dir.c_str(),
            strerror(errno));
    return {};
  }
  struct stat st;
  // lstat: a symlink planted in /tmp must not redirect our sockets and shared files.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "mediaplayer: run directory %s is not a directory\n", dir.c_str());
    return {};
  }
  if (st.st_uid != getuid()) {
    fprintf(stderr, "mediaplayer: run directory %s belongs to another user; refusing it\n",
            dir.c_str());
    return {};
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    fprintf(stderr, "mediaplayer: run directory %s is writable by others; refusing it\n",
            dir.c_str());
    return {};
  }
  return dir;
}

}  // namespace

const std::string &run_dir() {
  static const std::string dir = make_safe_dir();
  return dir;
}

std::string run_path(const char *name) {
  const std::string &d = run_dir();
  if (d.empty()) return {};
  return d + "/" + name;
}

std::string socket_path(const char *name) {
  std::string path = run_path(name);
  if (path.empty() || path.size() < sizeof(sockaddr_un::sun_path)) return path;
  // Too long for sun_path: reach the same file through a descriptor of the run
  // directory, kept open for the process, so any run directory works.
  static const int dir_fd = open(run_dir().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return {};
  path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
  return path.size() < sizeof(sockaddr_un::sun_path) ? path : std::string();
}

unsigned long long process_start_time(int pid) {
  if (pid <= 0) return 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  char *p = strrchr(buf, ')');
  if (!p) return 0;
  p++;
  // A zombie has ended as far as its names, flags and queue are concerned.
  if (p[0] == ' ' && (p[1] == 'Z' || p[1] == 'X')) return 0;
  // p is at the space before field 3 (the state); start time is field 22.
  for (int field = 3; field < 22 && p; field++) p = strchr(p + 1, ' ');
  if (!p) return 0;
  return strtoull(p + 1, nullptr, 10);
}

bool process_alive(int pid, unsigned long long start_time) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  unsigned long long now = process_start_time(pid);
  if (now == 0) return false;
  return start_time == 0 || now == start_time;
}

}  // namespace platform
