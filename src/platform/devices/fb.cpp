// Framebuffers "/dev/fba".."/dev/fbd": the four planes of the 1280 x 800 panel, 24-bit
// BGR each, in device memory. Plane 0 is the background, plane 1 the overlay with
// its two local-alpha planes. Plane state is kept in the arena's header, so every
// process (and emfpanel) sees the same panel.
#include <cerrno>
#include <cstring>

#include "devmem.h"
#include "driver.h"
#include "mxc_display.h"

namespace devices {
namespace {

constexpr uint32_t xres = DEVSIM_PANEL_WIDTH, yres = DEVSIM_PANEL_HEIGHT, bpp = 24;
constexpr uint32_t plane_bytes = xres * yres * bpp / 8;
constexpr uint32_t alpha_bytes = xres * yres;
constexpr int overlay_plane = 1;

fb_var_screeninfo screen_record() {
  fb_var_screeninfo v;
  memset(&v, 0, sizeof v);
  v.xres = v.xres_virtual = xres;
  v.yres = v.yres_virtual = yres;
  v.bits_per_pixel = bpp;
  v.red = {16, 8, 0};  // bytes B, G, R in memory
  v.green = {8, 8, 0};
  v.blue = {0, 8, 0};
  v.height = 136;  // mm, about a 10.1" panel
  v.width = 217;
  return v;
}

struct PlaneCtx {
  int result;
  uint32_t value;
  mxcfb_loc_alpha *alpha;
};

void ensure_memory(devsim_plane &p, void *ctx) {
  auto *c = static_cast<PlaneCtx *>(ctx);
  if (!p.addr) {
    uint32_t a = devmem_alloc_permanent_locked(plane_bytes);
    void *cpu = a ? devmem_cpu(a, plane_bytes) : nullptr;
    if (!cpu) {
      c->result = -ENOMEM;
      return;
    }
    memset(cpu, 0, plane_bytes);
    __atomic_store_n(&p.addr, a, __ATOMIC_RELEASE);
  }
  c->value = p.addr;
  c->result = 0;
}

int fb_open(const Device &dev, void **) {
  PlaneCtx c{-ENODEV, 0, nullptr};
  devmem_with_plane(dev.unit, ensure_memory, &c);
  return c.result;
}

void set_shown(devsim_plane &p, void *ctx) {
  __atomic_store_n(&p.shown, static_cast<PlaneCtx *>(ctx)->value, __ATOMIC_RELEASE);
}

void set_local_alpha(devsim_plane &p, void *ctx) {
  auto *c = static_cast<PlaneCtx *>(ctx);
  for (int i = 0; i < 2; i++) {
    if (p.alpha_addr[i]) continue;
    uint32_t a = devmem_alloc_permanent_locked(alpha_bytes);
    void *cpu = a ? devmem_cpu(a, alpha_bytes) : nullptr;
    if (!cpu) {
      c->result = -ENOMEM;
      return;
    }
    memset(cpu, 0, alpha_bytes);
    __atomic_store_n(&p.alpha_addr[i], a, __ATOMIC_RELEASE);
  }
  __atomic_store_n(&p.alpha_enabled, c->alpha->enable ? 1u : 0u, __ATOMIC_RELEASE);
  c->alpha->alpha_phy_addr0 = p.alpha_addr[0];
  c->alpha->alpha_phy_addr1 = p.alpha_addr[1];
  c->result = 0;
}

void set_alpha_buffer(devsim_plane &p, void *ctx) {
  auto *c = static_cast<PlaneCtx *>(ctx);
  if (!c->value || (c->value != p.alpha_addr[0] && c->value != p.alpha_addr[1])) {
    c->result = -EINVAL;
    return;
  }
  __atomic_store_n(&p.alpha_current, c->value, __ATOMIC_RELEASE);
  c->result = 0;
}

int fb_ioctl(const Device &dev, void *, unsigned long request, void *arg) {
  PlaneCtx c{0, 0, nullptr};
  switch (request) {
    case MXCFB_GET_VSCREENINFO:
    case FBIOGET_VSCREENINFO: {
      if (!arg) return -EFAULT;
      fb_var_screeninfo v = screen_record();
      memcpy(arg, &v, sizeof v);
      return 0;
    }
    case MXCFB_PUT_VSCREENINFO: {
      if (!arg) return -EFAULT;
      // The panel has one mode: its own record is accepted back, nothing else.
      fb_var_screeninfo v;
      memcpy(&v, arg, sizeof v);
      if (v.xres != xres || v.yres != yres || v.xres_virtual != xres || v.yres_virtual != yres ||
          v.bits_per_pixel != bpp || v.xoffset || v.yoffset)
        return -EINVAL;
      return 0;
    }
    case MXCFB_GET_FB_ADDR:
      if (!arg) return -EFAULT;
      devmem_with_plane(dev.unit, ensure_memory, &c);
      if (c.result < 0) return c.result;
      memcpy(arg, &c.value, sizeof c.value);
      return 0;
    case MXCFB_BLANK: {
      long v = request_value(arg);
      if (v != 0 && v != 1) return -EINVAL;
      c.value = v == 0 ? 1 : 0;
      devmem_with_plane(dev.unit, set_shown, &c);
      return 0;
    }
    case MXCFB_SET_LOC_ALPHA: {
      if (dev.unit != overlay_plane) return -EINVAL;  // only the overlay blends
      if (!arg) return -EFAULT;
      mxcfb_loc_alpha la;
      memcpy(&la, arg, sizeof la);
      // Alpha inside the pixel needs a 32-bit plane; this one is 24-bit BGR.
      if (la.alpha_in_pixel) return -EINVAL;
      c.alpha = &la;
      c.result = -ENODEV;
      devmem_with_plane(dev.unit, set_local_alpha, &c);
      if (c.result < 0) return c.result;
      memcpy(arg, &la, sizeof la);
      return 0;
    }
    case MXCFB_SET_LOC_ALP_BUF:
      if (dev.unit != overlay_plane) return -EINVAL;
      if (!arg) return -EFAULT;
      memcpy(&c.value, arg, sizeof c.value);
      c.result = -ENODEV;
      devmem_with_plane(dev.unit, set_alpha_buffer, &c);
      return c.result;
    default:
      return -EINVAL;
  }
}

}  // namespace

extern const DriverApi fb_api = {fb_open, fb_ioctl, nullptr};

}  // namespace devices
