// The device-call layer: target paths to simulated drivers, descriptors of our own.
#include "devices.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "driver.h"

namespace devices {
extern const DriverApi mxc_ipu_api;
extern const DriverApi fb_api;
extern const DriverApi ipu_api;
extern const DriverApi ipu_com_api;
}  // namespace devices

namespace {

using devices::Device;

const Device device_table[] = {
    {"/dev/fba", &devices::fb_api, 0},          {"/dev/fbb", &devices::fb_api, 1},
    {"/dev/fbc", &devices::fb_api, 2},          {"/dev/fbd", &devices::fb_api, 3},
    {"/dev/mxc_ipua", &devices::ipu_api, 0},    {"/dev/mxc_ipub", &devices::ipu_api, 1},
    {"/dev/mxc_ipu", &devices::mxc_ipu_api, 0}, {"/dev/ipu_com", &devices::ipu_com_api, 0},
};

// One open device. The driver's close runs when the last user lets go, so a close
// racing an ioctl on another thread never pulls the state from under it.
struct OpenDevice {
  OpenDevice(const Device *d, void *s) : dev(d), state(s) {}
  OpenDevice(const OpenDevice &) = delete;
  OpenDevice &operator=(const OpenDevice &) = delete;
  const Device *dev;
  void *state;
  ~OpenDevice() {
    if (dev->api->close) dev->api->close(*dev, state);
  }
};

constexpr int first_fd = 3;  // keep clear of 0..2 so that no caller mistakes one for stdio
constexpr int max_open = 256;

std::mutex table_lock;
std::shared_ptr<OpenDevice> open_table[max_open];

std::shared_ptr<OpenDevice> lookup(int fd) {
  if (fd < first_fd || fd >= first_fd + max_open) return nullptr;
  std::lock_guard<std::mutex> g(table_lock);
  return open_table[fd - first_fd];
}

int fail(int err) {
  errno = err;
  return -1;
}

}  // namespace

extern "C" int dev_open(const char *path, int oflag) {
  if (!path) return fail(EFAULT);
  if (oflag != DEV_O_RDONLY && oflag != DEV_O_WRONLY && oflag != DEV_O_RDWR) return fail(EINVAL);
  const Device *dev = nullptr;
  for (const Device &d : device_table)
    if (strcmp(d.path, path) == 0) dev = &d;
  if (!dev) return fail(ENOENT);

  void *state = nullptr;
  if (dev->api->open) {
    int r = dev->api->open(*dev, &state);
    if (r < 0) return fail(-r);
  }
  // Built in place: a temporary's destructor would run the driver's close.
  auto od = std::make_shared<OpenDevice>(dev, state);
  std::lock_guard<std::mutex> g(table_lock);
  for (int i = 0; i < max_open; i++) {
    if (!open_table[i]) {
      open_table[i] = std::move(od);
      return first_fd + i;
    }
  }
  return fail(EMFILE);  // od's destructor closes the driver side
}

extern "C" int dev_ioctl(int fd, unsigned long request, void *arg) {
  auto od = lookup(fd);
  if (!od) return fail(EBADF);
  int r = od->dev->api->ioctl(*od->dev, od->state, request, arg);
  if (r < 0) return fail(-r);
  return r;
}

extern "C" int dev_close(int fd) {
  std::shared_ptr<OpenDevice> od;
  {
    std::lock_guard<std::mutex> g(table_lock);
    if (fd < first_fd || fd >= first_fd + max_open || !open_table[fd - first_fd])
      return fail(EBADF);
    od = std::move(open_table[fd - first_fd]);
  }
  return 0;
}
