// Display device registry (the shared block under the named semaphore) and the
// per-process device handles.
#include "mfw_gst_vss_common.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <climits>
#include <sys/file.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devices.h"
#include "mxc_display.h"
#include "rundir.h"
#include "vss_config.h"
#include "vss_host.h"

// Several programs map this block, so its layout is a binary contract. A field added or resized
// ahead of one of these offsets stops the build instead of making programs read each other's
// records wrongly.
static_assert(offsetof(VideoDevice, fb_num) == 4, "fb_num");
static_assert(offsetof(VideoDevice, main_fb_num) == 8, "main_fb_num");
static_assert(offsetof(VideoDevice, format) == 32, "format");
static_assert(offsetof(VideoDevice, max_width) == 52, "max_width");
static_assert(offsetof(VideoDevice, dev_index) == 60, "dev_index");
static_assert(offsetof(VideoDevice, vsmax) == 244, "vsmax");
static_assert(offsetof(VideoDevice, mode_count) == 252, "mode_count");
static_assert(offsetof(VideoDevice, close) == 260, "close");
static_assert(offsetof(VideoDevice, modes) == 264, "modes");
static_assert(offsetof(VideoDevice, name) == 312, "name");
static_assert(offsetof(VideoSurfaceSlot, state) == 96, "surface state");
static_assert(offsetof(VSControl, devices) == 2528, "device records");
static_assert(offsetof(VSControl, init) == 4448, "initialised flag");

// Colour codes only for a terminal: a log file gets the plain text.
__attribute__((format(printf, 2, 3))) static void tty_printf(const char *colour, const char *fmt,
                                                             ...) {
  const bool tty = isatty(STDOUT_FILENO);
  if (tty) fputs(colour, stdout);
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  if (tty) fputs("\033[0m", stdout);
}

// The index is the framebuffer number. An fd of 0 means not opened yet; _get_framebuf_fd fills in
// the handle and address on first use.
FBDesc gFBDescs[4] = {
    {"/dev/fba", 0, 0}, {"/dev/fbb", 0, 0}, {"/dev/fbc", 0, 0}, {"/dev/fbd", 0, 0}};
IPUDesc gIPUDesc[2] = {{"/dev/mxc_ipua", 0}, {"/dev/mxc_ipub", 0}};
// Size in bytes and CPU address of the framebuffer that _fbufopen opened last, whichever that was.
unsigned int g_fb_size = 0;
void *g_fb_area = nullptr;

namespace {

const char *const lock_object = "/nsem/vss_lock";
const char *const shmem_object = "/shmem/vss_shmem";

// The lock and the block are files of the run directory (mode 0600, in a 0700
// directory of the user), so no other user can plant, hold or read them; the
// lock is an flock on its file between processes, with a mutex between threads.
int gVSlock = -1;
// Null until reach_block succeeds; the mapping is then reused by later queries.
VSControl *gVSctl = nullptr;
// An flock belongs to the open file, so threads sharing gVSlock would not hold each other back
// without this.
std::mutex thread_lock;

// "/nsem/vss_lock" -> "<rundir>/vss_lock".
int host_name(const char *object, char *buf, size_t len) {
  const std::string &dir = platform::run_dir();
  if (dir.empty() || !buf) return -1;
  const char *tail = strrchr(object, '/') + 1;
  int n = snprintf(buf, len, "%s/%s", dir.c_str(), tail);
  // snprintf returns the length it needed, so a path that did not fit fails here rather than
  // naming another file.
  return n > 0 && static_cast<size_t>(n) < len ? 0 : -1;
}

// Opens (creating) one of our files, never through a symlink, and only when it is a
// regular file of this user that nobody else may write.
int open_private(const char *object) {
  char path[PATH_MAX];
  if (host_name(object, path, sizeof path) != 0) return -1;
  // O_NONBLOCK keeps the open from hanging on a special file before fstat can refuse it. O_CLOEXEC
  // keeps the descriptor, and with it the lock, out of programs this process starts.
  int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) printf("vss: %s is a symbolic link; refused\n", path);
    return -1;
  }
  struct stat st;
  // The check is made on the open descriptor, not the path, so what was checked is what gets used.
  // Mode 0600 & 077 is 0 and passes; 0640 leaves 040 and is refused.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077)) {
    printf("vss: %s is not a private file of this user; refused\n", path);
    close(fd);
    return -1;
  }
  return fd;
}

void lock_wait(int fd) {
  // A signal can interrupt the wait, which then starts again.
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Decimal number of the whole value; anything else counts as absent.
bool decimal(const std::string *v, int *out) {
  if (!v || v->empty()) return false;
  errno = 0;
  char *end = nullptr;
  long n = strtol(v->c_str(), &end, 10);
  // errno catches what overflows long, the range test what fits long but not int, and *end text
  // after the digits, as in "12x".
  if (errno || *end || n < INT32_MIN || n > INT32_MAX) {
    printf("vssconfig: \"%s\" is not a decimal number\n", v->c_str());
    return false;
  }
  *out = static_cast<int>(n);
  return true;
}

// A malformed value gives the default too, after decimal has printed a message; a missing key
// gives it silently.
int decimal_or(const vss::ConfigSection &s, const char *key, int dflt) {
  int v;
  return decimal(s.get(key), &v) ? v : dflt;
}

// Moves p past the digits, so parse_mode goes on at the separator: "1280x800" leaves it at the x.
bool positive_number(const char *&p, int32_t *out) {
  if (*p < '0' || *p > '9') return false;
  long long n = 0;
  while (*p >= '0' && *p <= '9') {
    n = n * 10 + (*p++ - '0');
    // Testing after each digit keeps n far below the limit of long long, however many digits
    // follow.
    if (n > INT32_MAX) return false;
  }
  if (n == 0) return false;
  *out = static_cast<int32_t>(n);
  return true;
}

// "[text:]<width>x<height>{p|i}-<rate>", e.g. U:1280x800p-60. Text after the rate
// leaves the mode as plain as it is; *trailing says there was some.
bool parse_mode(const std::string &value, VideoMode *m, bool *trailing) {
  *trailing = false;
  size_t colon = value.find(':');
  const char *p = value.c_str() + (colon == std::string::npos ? 0 : colon + 1);
  // Filled in locally, so the caller's mode stays untouched when a later part does not parse.
  // "U:1280x800p-60" gives width 1280, height 800, interlaced 0 and rate 60.
  VideoMode r{};
  if (!positive_number(p, &r.width) || *p++ != 'x') return false;
  if (!positive_number(p, &r.height)) return false;
  if (*p == 'p')
    r.interlaced = 0;
  else if (*p == 'i')
    r.interlaced = 1;
  else
    return false;
  if (*++p != '-') return false;
  p++;
  if (!positive_number(p, &r.rate)) return false;
  *trailing = *p != 0;
  *m = r;
  return true;
}

void query_max_resolution(VideoDevice &d) {
  // The number comes from the configuration and indexes a table of four. On this and the other
  // early returns the size stays 0 x 0, as fill_block set it.
  if (d.main_fb_num < 0 || d.main_fb_num > 3) return;  // no such framebuffer
  int fd = dev_open(gFBDescs[d.main_fb_num].path, DEV_O_RDWR);
  if (fd < 0) return;
  fb_var_screeninfo var;
  memset(&var, 0, sizeof var);
  int r = dev_ioctl(fd, FBIOGET_VSCREENINFO, &var);
  if (r < 0) {
    tty_printf("\033[1;31m", "%s:%d ioctl error, return %d\n", __FILE__, __LINE__, r);
  } else {
    d.max_width = static_cast<int32_t>(var.xres);
    d.max_height = static_cast<int32_t>(var.yres);
    tty_printf("\033[1;34m", "MAX resolution %dx%d\n", d.max_width, d.max_height);
  }
  dev_close(fd);
}

// Runs under the lock, for a block whose init is still 0.
void fill_block(VSControl *ctl) {
  for (int i = 0; i < VSS_MAX_SURFACES; i++) {
    ctl->surfaces[i].id = i + 1;
    ctl->surfaces[i].state = 0;
  }
  for (int i = 0; i < VSS_MAX_DEVICES; i++) {
    ctl->devices[i].dev_index = i + 1;
    // -1 marks a record as empty, and queryVideoDevice fails for it. It is set before the
    // configuration is read, so records without a section stay empty.
    ctl->devices[i].fb_num = -1;
    ctl->devices[i].main_fb_num = -1;
  }
  std::vector<vss::ConfigSection> sections;
  const char *path = vss_config_path();
  // The caller still marks the block as initialised, so a file added later is not read until the
  // block is made anew.
  if (!vss::read_config(path, sections)) {
    printf("vssconfig: can not open %s: no display devices\n", path);
    return;
  }
  int j = 0;
  for (const auto &s : sections) {
    if (j >= VSS_MAX_DEVICES) break;
    int fb_num = decimal_or(s, "fb_num", -1);
    int main_fb_num = decimal_or(s, "main_fb_num", -1);
    const std::string *format = s.get("format");
    int close = decimal_or(s, "close", 1);
    // j does not advance for a skipped section, so the accepted devices fill the records without
    // gaps.
    if (fb_num == -1 || !format) continue;

    VideoDevice &d = ctl->devices[j];
    memset(d.name, 0, sizeof d.name);
    if (!s.name.empty())
      memcpy(d.name, s.name.data(), std::min(s.name.size(), sizeof d.name - 1));
    else
      snprintf(d.name, sizeof d.name, "DISP%d", j % 10);  // j < 6
    d.fb_num = fb_num;
    // Packs up to four characters, the first in the lowest byte: "I420" becomes 0x30323449. The
    // cast to unsigned char keeps a byte above 0x7f from spreading its sign over the others.
    d.format = 0;
    for (size_t k = 0; k < 4 && k < format->size(); k++)
      d.format |= static_cast<uint32_t>(static_cast<unsigned char>((*format)[k])) << (8 * k);
    d.close = close;
    // Without the key the device is its own main framebuffer. A key with a malformed value leaves
    // -1 instead, and then no size is queried.
    d.main_fb_num = s.get("main_fb_num") ? main_fb_num : fb_num;
    d.vsmax = decimal_or(s, "vsmax", 4);
    d.mode_count = 0;
    // The first missing key ends the list, so mode2 is not seen without mode1. A malformed mode
    // takes no slot: if mode0 is bad, mode1 lands in modes[0].
    for (int k = 0; d.mode_count < VSS_MAX_MODES; k++) {
      char key[24];
      snprintf(key, sizeof key, "mode%d", k);
      const std::string *v = s.get(key);
      if (!v) break;
      VideoMode m;
      bool trailing = false;
      if (parse_mode(*v, &m, &trailing))
        d.modes[d.mode_count++] = m;
      else
        printf("vssconfig: %s:%d: %s \"%s\" is not WIDTHxHEIGHT{p|i}-RATE; skipped\n", path,
               s.line_of(key), key, v->c_str());
      if (trailing)
        printf("vssconfig: %s:%d: text after the rate of %s \"%s\" ignored\n", path, s.line_of(key),
               key, v->c_str());
    }
    d.max_width = d.max_height = 0;
    // A device that is its own main framebuffer and lists modes keeps a maximum of 0 x 0; for
    // others the main framebuffer's driver is asked.
    if (!(d.main_fb_num == d.fb_num && d.mode_count > 0)) query_max_resolution(d);
    j++;
  }
}

// Opens the lock and takes it; false after printing why.
bool take_new_lock() {
  int fd = open_private(lock_object);
  if (fd < 0) {
    tty_printf("\033[1;31m", "%s: can not get lock %s!\n", __func__, lock_object);
    return false;
  }
  lock_wait(fd);
  // Stored once the lock is held and left open, so later calls lock the same descriptor again.
  gVSlock = fd;
  return true;
}

bool reach_block() {
  int fd = open_private(shmem_object);
  if (fd < 0) {
    tty_printf("\033[1;31m", "%s: can not get share memory %s!\n", __func__, shmem_object);
    return false;
  }
  struct stat st;
  // Never shrink a block another process made; a new one is zero-filled.
  if (fstat(fd, &st) != 0 || (st.st_size < VSS_SHMEM_SIZE && ftruncate(fd, VSS_SHMEM_SIZE) != 0)) {
    close(fd);
    return false;
  }
  void *p = mmap(nullptr, VSS_SHMEM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping outlives the descriptor.
  close(fd);
  if (p == MAP_FAILED) {
    tty_printf("\033[1;31m", "%s: can not mmap share memory %d!\n", __func__, fd);
    return false;
  }
  auto *ctl = static_cast<VSControl *>(p);
  // The zero fill of a new file is what makes init 0 here. The caller holds the lock, so two
  // processes cannot both fill the block.
  if (ctl->init == 0) {
    fill_block(ctl);
    // Set last: a process that dies while filling leaves 0, and the next one fills the block
    // again.
    ctl->init = 1;
  }
  gVSctl = ctl;
  return true;
}

}  // namespace

extern "C" const char *vss_config_path(void) {
  const char *p = getenv("MEDIAPLAYER_VSSCONFIG");
  // An empty variable counts as unset.
  return p && *p ? p : VSS_DEFAULT_CONFIG;
}

extern "C" int vss_lock_name(char *buf, size_t len) { return host_name(lock_object, buf, len); }
extern "C" int vss_shmem_name(char *buf, size_t len) { return host_name(shmem_object, buf, len); }

// Removes the names, not the files in use: a process that has them open keeps its old lock and
// block, while one that starts later creates new ones.
extern "C" int vss_unlink(void) {
  char name[PATH_MAX];
  int r = 0;
  for (const char *object : {lock_object, shmem_object}) {
    if (host_name(object, name, sizeof name) != 0) return -1;
    // A file that is already gone counts as removed, and a failure on the lock does not keep the
    // block from being tried.
    if (unlink(name) != 0 && errno != ENOENT) r = -1;
  }
  return r;
}

extern "C" int queryVideoDevice(int index, VideoDeviceDesc *desc) {
  if (index < 0 || index >= VSS_MAX_DEVICES || !desc) return -1;
  // The order is thread mutex, file lock, then mapping; the block is read with both locks held
  // because another process may be filling it.
  std::lock_guard<std::mutex> threads(thread_lock);
  if (gVSlock >= 0) {
    lock_wait(gVSlock);
  } else if (!take_new_lock()) {
    tty_printf("\033[1;31m", "Can not create/open ipc semphone!\n");
    return -1;
  }
  if (!gVSctl && !reach_block()) {
    // The lock file stays open, so the next call takes the lock again and retries the mapping.
    flock(gVSlock, LOCK_UN);
    tty_printf("\033[1;31m", "Can not create/open ipc sharememory!\n");
    return -1;
  }
  const VideoDevice &d = gVSctl->devices[index];
  int result = -1;
  if (d.fb_num >= 0) {
    memcpy(desc->name, d.name, sizeof desc->name);
    // The name comes from shared memory, so its terminator is not relied on.
    desc->name[sizeof desc->name - 1] = 0;
    desc->devid = d.fb_num;
    desc->max_width = d.max_width;
    desc->max_height = d.max_height;
    // The block is shared with other programs: never trust its count past the table.
    int n = d.mode_count < 0 ? 0 : d.mode_count > VSS_MAX_MODES ? VSS_MAX_MODES : d.mode_count;
    desc->mode_count = n;
    memset(desc->modes, 0, sizeof desc->modes);
    memcpy(desc->modes, d.modes, n * sizeof(VideoMode));
    result = 0;
  }
  flock(gVSlock, LOCK_UN);
  return result;
}

// On success the caller owns the returned descriptor; the failure paths close it themselves.
extern "C" int _fbufopen(const char *path, uint32_t *address) {
  int fd = dev_open(path, DEV_O_RDWR);
  if (fd < 0) {
    printf("Unable to open %s\n", path ? path : "(null)");
    return -1;
  }
  fb_var_screeninfo var;
  memset(&var, 0, sizeof var);
  if (dev_ioctl(fd, MXCFB_GET_VSCREENINFO, &var) < 0) {
    printf("fbufopen: Get FB var info failed!\n");
    dev_close(fd);
    return -1;
  }
  if (dev_ioctl(fd, MXCFB_PUT_VSCREENINFO, &var) < 0) {
    printf("fbufopen: Put FB var info failed!\n");
    dev_close(fd);
    return -1;
  }
  // The virtual height counts the off-screen lines too: 1280 x 1600 at 16 bits gives 4096000
  // bytes.
  unsigned int size = var.xres * var.yres_virtual * var.bits_per_pixel / 8;
  uint32_t addr = 0;
  if (dev_ioctl(fd, MXCFB_GET_FB_ADDR, &addr) < 0) {
    dev_close(fd);
    return -1;
  }
  // The globals change only after the last ioctl succeeded, so a failed open leaves the previous
  // framebuffer's values.
  g_fb_size = size;
  g_fb_area = dev_phys_to_cpu(addr);
  if (address) *address = addr;
  return fd;
}

// Returns 0, not -1, on failure, in line with 0 meaning "not open" in the table. The descriptor
// stays in the table for later calls, so callers share it.
extern "C" int _get_framebuf_fd(int n) {
  if (n < 0 || n >= 4) return 0;
  FBDesc &d = gFBDescs[n];
  if (d.fd > 0) return d.fd;
  uint32_t addr = 0;
  int fd = _fbufopen(d.path, &addr);
  if (fd <= 0) return 0;
  d.fd = fd;
  d.addr = addr;
  return fd;
}

// Gives 0 until _get_framebuf_fd has opened framebuffer n; it does not open the device itself.
extern "C" uint32_t _get_framebuf_adr(int n) {
  if (n < 0 || n >= 4) return 0;
  return gFBDescs[n].addr;
}

// Whether a number names a device of the handle tables that opens; the device
// is closed again, so asking takes nothing from the handles the sink keeps.
static int device_opens(const char *path) {
  int fd = dev_open(path, DEV_O_RDWR);
  if (fd < 0) return 0;
  dev_close(fd);
  return 1;
}

extern "C" int vss_has_framebuffer(int n) {
  // The range is tested first, so the table is not indexed with a number outside it.
  return n >= 0 && n < int(sizeof gFBDescs / sizeof gFBDescs[0]) && device_opens(gFBDescs[n].path);
}

extern "C" int vss_has_ipu(int n) {
  return n >= 0 && n < int(sizeof gIPUDesc / sizeof gIPUDesc[0]) && device_opens(gIPUDesc[n].path);
}

// Keeps the handle as _get_framebuf_fd does, with 0 for failure; a failed open is not remembered,
// so the next call tries again.
extern "C" int _getIPUid(int n) {
  if (n < 0 || n >= 2) return 0;
  IPUDesc &d = gIPUDesc[n];
  if (d.fd > 0) return d.fd;
  int fd = dev_open(d.path, DEV_O_RDWR);
  if (fd <= 0) return 0;
  d.fd = fd;
  return fd;
}
