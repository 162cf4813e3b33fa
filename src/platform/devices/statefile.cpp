#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "driver.h"
#include "rundir.h"

namespace devices {
namespace {

bool read_all(int fd, void *data, unsigned size) {
  unsigned done = 0;
  while (done < size) {
    ssize_t n = read(fd, static_cast<char *>(data) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

bool write_all(int fd, const void *data, unsigned size) {
  unsigned done = 0;
  while (done < size) {
    ssize_t n = write(fd, static_cast<const char *>(data) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

}  // namespace

bool read_state_file(const char *name, void *data, unsigned size) {
  std::string path = platform::run_path(name);
  if (path.empty()) return false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = read_all(fd, data, size);
  close(fd);
  return ok;
}

bool update_state_file(const char *name, void *data, unsigned size,
                       void (*update)(void *data, void *ctx), void *ctx) {
  std::string path = platform::run_path(name);
  if (path.empty()) return false;
  std::string lock_path = path + ".lock";
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return false;
  while (flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(lock);
      return false;
    }
  }
  if (!read_state_file(name, data, size)) memset(data, 0, size);
  update(data, ctx);
  std::string tmp = path + ".tmp";
  bool ok = false;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ok = write_all(fd, data, size);
    close(fd);
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
  }
  flock(lock, LOCK_UN);
  close(lock);
  return ok;
}

}  // namespace devices
