/*
 * Keeps small fixed-size records in files of the run directory, shared between processes. An
 * update takes an exclusive lock on "<name>.lock", reads the current record, lets the callback
 * change it in memory, writes the result to "<name>.tmp" and renames that over the record. Reading
 * takes no lock, because the rename puts a complete new file in place in one step. Both entry
 * points return false on failure.
 */
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "driver.h"
#include "rundir.h"

namespace devices {
namespace {

// Exactly `size` bytes or false: a file that ends early counts as unreadable, and `data` may then
// be partly filled.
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

// Our files in the run directory are regular files of this user; a symlink, FIFO
// or directory planted under one of their names is refused, never followed.
int open_own(const std::string &path, int flags) {
  // O_NONBLOCK keeps the open from hanging on a FIFO; the type and owner are then checked on the
  // descriptor.
  int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP)
      fprintf(stderr, "mediaplayer: %s is a symbolic link; refused\n", path.c_str());
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
    fprintf(stderr, "mediaplayer: %s is not a regular file of this user; refused\n", path.c_str());
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool read_state_file(const char *name, void *data, unsigned size) {
  std::string path = platform::run_path(name);
  if (path.empty()) return false;
  int fd = open_own(path, O_RDONLY);
  if (fd < 0) return false;
  bool ok = read_all(fd, data, size);
  close(fd);
  return ok;
}

bool update_state_file(const char *name, void *data, unsigned size,
                       void (*update)(void *data, void *ctx), void *ctx) {
  std::string path = platform::run_path(name);
  if (path.empty()) return false;
  // The lock has its own file because the rename replaces the record's file, and a lock on that
  // would stay with the old one.
  std::string lock_path = path + ".lock";
  int lock = open_own(lock_path, O_RDWR | O_CREAT);
  if (lock < 0) return false;
  while (flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(lock);
      return false;
    }
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    fprintf(stderr, "mediaplayer: %s exists and is not a regular file; refused\n", path.c_str());
    flock(lock, LOCK_UN);
    close(lock);
    return false;
  }
  // A missing or short record starts from zeros; the memset also clears what a partial read left.
  if (!read_state_file(name, data, size)) memset(data, 0, size);
  update(data, ctx);
  // A new file each time, renamed over the old: whatever was planted as the
  // temporary is removed, not written through.
  std::string tmp = path + ".tmp";
  bool ok = false;
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
