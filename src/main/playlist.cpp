#include "playlist.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kLen = 256;

// One playlist position for the process: reading another playlist restarts it.
char oldlist[kLen];
int listreadp;
char listbuff[kLen];

// The text from the last '.' of s, or null when s has none.
const char *suffix(const char *s) { return strrchr(s, '.'); }

bool is_media_name(const char *name) {
  const char *dot = suffix(name);
  return dot && (strcmp(dot, ".mp4") == 0 || strcmp(dot, ".m4a") == 0);
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Opens a client-named file without ever blocking (a FIFO would wait for a writer
// for ever) and keeps it only when it is a regular file; -1 otherwise, with a line
// when it exists as something else (a FIFO, device, socket or directory).
int open_regular(const char *path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    printf("gst_playlist: not a regular file; refused.\n");
    return -1;
  }
  return fd;
}

bool is_regular(const char *path) { return Fd{open_regular(path)}.fd >= 0; }

}  // namespace

int get_playlist_data(const char *src, char *dst) {
  dst[0] = '\0';
  // A path that fills its whole field without a terminator names nothing we can open.
  if (strnlen(src, kLen) >= kLen || access(src, F_OK) != 0) {
    printf("gst_playlist: can not access playlist.\n");
    return GST_PLAYLIST_NO_ACCESS;
  }
  const char *dot = suffix(src);
  if (!dot || strcmp(dot, ".m3u") != 0) {
    if (!is_regular(src)) return GST_PLAYLIST_NO_ACCESS;
    snprintf(dst, kLen, "%s", src);
    return GST_PLAYLIST_OK;
  }
  if (strncmp(src, oldlist, kLen) != 0) {
    listreadp = 0;
    snprintf(oldlist, kLen, "%s", src);
  }
  Fd list{open_regular(src)};
  if (list.fd < 0) {
    printf("gst_playlist: can not open playlist.\n");
    return GST_PLAYLIST_NO_OPEN;
  }
  // n: the directory prefix of the playlist, without its final '/'. A playlist
  // named without a '/' lives in the current directory: its prefix is empty, so
  // relative entries stay relative to the current directory and absolute entries
  // pass the (empty) prefix test.
  const char *slash = strrchr(src, '/');
  const int n = slash ? int(slash - src) : 0;
  const int dir_len = slash ? n + 1 : 0;
  bool wrapped = false;

  for (;;) {
    off_t size = lseek(list.fd, 0, SEEK_END);
    if (size <= listreadp) {
      if (!wrapped) {
        wrapped = true;
        listreadp = 0;
      } else {
        printf("gst_playlist: playlist format error.\n");
        return GST_PLAYLIST_FORMAT;
      }
    }
    lseek(list.fd, listreadp, SEEK_SET);
    ssize_t got = read(list.fd, listbuff, kLen);
    if (got < 0) {
      printf("gst_playlist: can not read playlist.\n");
      return GST_PLAYLIST_NO_READ;
    }
    if (got == 0) continue;  // the file shrank under us: the size check wraps or ends
    const char *lf = static_cast<const char *>(memchr(listbuff, '\n', size_t(got)));
    const int len = lf ? int(lf - listbuff) : int(got);
    listreadp += len + 1;

    if (listbuff[0] == '.') continue;
    // The entry is the line without its LF, and without the CR of a CR LF end.
    int entry_len = len;
    if (entry_len > 0 && listbuff[entry_len - 1] == '\r') entry_len--;
    if (listbuff[0] == '/') {
      if (memcmp(listbuff, src, size_t(n)) != 0) continue;
      if (entry_len + 1 > kLen) continue;
      memcpy(dst, listbuff, size_t(entry_len));
      dst[entry_len] = '\0';
    } else {
      if (dir_len + entry_len + 1 > kLen) continue;
      memset(dst, 0, kLen);
      memcpy(dst, src, size_t(dir_len));
      memcpy(dst + dir_len, listbuff, size_t(entry_len));
    }
    if (access(dst, F_OK) != 0) continue;
    if (is_media_name(dst) && is_regular(dst)) return GST_PLAYLIST_OK;
  }
}
