// The IPUs "/dev/mxc_ipua" and "/dev/mxc_ipub": device memory requests, display-off,
// and IPU_ROT_IC_TASK (the pixel work is in ipu_pixels.cpp). Every address and
// rectangle of a task is checked before the first byte is written, so a refused task
// writes nothing.
#include <cerrno>
#include <cstring>

#include "devmem.h"
#include "driver.h"
#include "ipu_pixels.h"
#include "mxc_display.h"

namespace devices {

bool mxc_ipu_note_display_off(int unit);

namespace {

constexpr uint32_t max_dimension = 8192;

bool crop_inside(const ipu_crop &c, uint32_t w, uint32_t h) {
  return c.w > 0 && c.h > 0 && c.x <= w && c.y <= h && c.w <= w - c.x && c.h <= h - c.y;
}

int run_task(const ipu_task &t) {
  // Everything is checked first: a refused task must leave the output untouched.
  if (t.output.format != IPU_PIX_FMT_BGR24 || t.output.rotate > IPU_ROTATE_90_LEFT) return -EINVAL;
  if (!ipu_csc_known(t.output.csc)) return -EINVAL;
  if (t.input.width == 0 || t.input.height == 0 || t.input.width > max_dimension ||
      t.input.height > max_dimension || t.output.width == 0 || t.output.height == 0 ||
      t.output.width > max_dimension || t.output.height > max_dimension)
    return -EINVAL;
  uint64_t in_bytes = ipu_frame_bytes(t.input.format, t.input.width, t.input.height);
  if (!in_bytes) return -EINVAL;
  if (!crop_inside(t.input.crop, t.input.width, t.input.height) ||
      !crop_inside(t.output.crop, t.output.width, t.output.height))
    return -EINVAL;
  uint64_t out_bytes = 3ull * t.output.width * t.output.height;
  const uint8_t *src = static_cast<const uint8_t *>(devmem_cpu(t.input.paddr, in_bytes));
  uint8_t *out = static_cast<uint8_t *>(devmem_cpu(t.output.paddr, out_bytes));
  if (!src || !out) return -EFAULT;

  ipu_task_pixels(t, src, out);
  return 0;
}

int ipu_open(const Device &, void **) { return devmem_ready() ? 0 : -ENODEV; }

int ipu_ioctl(const Device &dev, void *, unsigned long request, void *arg) {
  switch (request) {
    case IPU_ALLOC: {
      if (!arg) return -EFAULT;
      uint32_t size;
      memcpy(&size, arg, sizeof size);
      if (size == 0 || size % page_size) return -EINVAL;
      uint32_t addr = devmem_take_injected_failure() ? 0 : devmem_alloc(size);
      devmem_count_alloc(addr != 0);
      if (!addr) return -ENOMEM;
      memcpy(arg, &addr, sizeof addr);
      return 0;
    }
    case IPU_MAP: {
      if (!arg) return -EFAULT;
      uint32_t addr;
      memcpy(&addr, arg, sizeof addr);
      // The allocation is its own device address, valid for the CPU through
      // dev_phys_to_cpu and for the devices as it is.
      if (!devmem_is_allocation(addr)) return -EINVAL;
      devmem_count_map();
      return 0;
    }
    case IPU_FREE: {
      if (!arg) return -EFAULT;
      uint32_t addr;
      memcpy(&addr, arg, sizeof addr);
      return devmem_free(addr) ? 0 : -EINVAL;
    }
    case IPU_DISPLAY_OFF:
      if (request_value(arg) != 0) return -EINVAL;
      return mxc_ipu_note_display_off(dev.unit) ? 0 : -EIO;
    case IPU_ROT_IC_TASK: {
      if (!arg) return -EFAULT;
      ipu_task t;
      memcpy(&t, arg, sizeof t);
      return run_task(t);
    }
    default:
      return -EINVAL;
  }
}

}  // namespace

extern const DriverApi ipu_api = {ipu_open, ipu_ioctl, nullptr};

}  // namespace devices
