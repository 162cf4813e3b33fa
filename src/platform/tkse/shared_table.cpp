#include "shared_table.h"

#include "rundir.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tkse_host {
namespace {

bool init_robust_mutex(pthread_mutex_t *m) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutex_init(m, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

// Closes a descriptor at the end of a scope.
struct FdHolder {
  int fd;
  ~FdHolder() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

void *map_shared_table(const char *name, size_t size, uint32_t magic, uint32_t version,
                       void (*init)(void *table)) {
  std::string path = platform::run_path(name);
  if (path.empty()) return nullptr;
  FdHolder file{open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (file.fd < 0) {
    fprintf(stderr, "mediaplayer: cannot open %s: %s\n", path.c_str(), strerror(errno));
    return nullptr;
  }
  // Only one process lays the table out; the others wait here until it is ready.
  while (flock(file.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return nullptr;
  }
  struct stat st;
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
    fprintf(stderr, "mediaplayer: %s is not a private regular file\n", path.c_str());
    return nullptr;
  }
  if ((size_t)st.st_size < size && ftruncate(file.fd, (off_t)size) != 0) {
    fprintf(stderr, "mediaplayer: cannot size %s: %s\n", path.c_str(), strerror(errno));
    return nullptr;
  }
  void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
  if (map == MAP_FAILED) {
    fprintf(stderr, "mediaplayer: cannot map %s: %s\n", path.c_str(), strerror(errno));
    return nullptr;
  }
  auto *header = static_cast<TableHeader *>(map);
  uint32_t seen = __atomic_load_n(&header->magic, __ATOMIC_ACQUIRE);
  if (seen == 0) {
    memset(map, 0, size);
    if (!init_robust_mutex(&header->lock)) {
      munmap(map, size);
      return nullptr;
    }
    header->version = version;
    header->size = (uint32_t)size;
    if (init) init(map);
    __atomic_store_n(&header->magic, magic, __ATOMIC_RELEASE);
  } else if (seen != magic || header->version != version || header->size != size) {
    fprintf(stderr, "mediaplayer: %s has another layout; remove it when no process uses it\n",
            path.c_str());
    munmap(map, size);
    return nullptr;
  }
  flock(file.fd, LOCK_UN);
  return map;
}

TableLock::TableLock(TableHeader *header) : mutex_(&header->lock), held_(false) {
  int r = pthread_mutex_lock(mutex_);
  if (r == EOWNERDEAD) {
    // The holder died mid-update; its slot changes are single-word stores, so the
    // table is still usable.
    pthread_mutex_consistent(mutex_);
    r = 0;
  }
  held_ = r == 0;
}

TableLock::~TableLock() {
  if (held_) pthread_mutex_unlock(mutex_);
}

ProcessId self_process() {
  static std::mutex lock;
  static ProcessId cached{0, 0};
  std::lock_guard<std::mutex> hold(lock);
  int pid = getpid();
  if (cached.pid != pid) cached = {pid, platform::process_start_time(pid)};  // also after fork
  return cached;
}

bool futex_wait_until(uint32_t *word, uint32_t expected, const struct timespec *deadline) {
  long r = syscall(SYS_futex, word, FUTEX_WAIT_BITSET, expected, deadline, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
  return !(r != 0 && errno == ETIMEDOUT);
}

void futex_wake_all(uint32_t *word) {
  syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

struct timespec deadline_after_ms(long ms) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += (ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec++;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

bool deadline_passed(const struct timespec &deadline) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

}  // namespace tkse_host
