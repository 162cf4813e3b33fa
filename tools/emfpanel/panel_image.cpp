#include "panel_image.h"

#include <cstring>

namespace emfpanel {

bool compose(std::vector<uint8_t> &rgb) {
  constexpr uint32_t plane_bytes = kWidth * kHeight * 3;
  devsim_plane bg{}, ov{};
  if (devsim_plane_read(0, &bg) != 0 || devsim_plane_read(1, &ov) != 0) return false;
  rgb.assign(plane_bytes, 0);  // a plane never set up is black
  const uint8_t *p0 = bg.addr ? static_cast<const uint8_t *>(devsim_devmem_view(bg.addr, plane_bytes)) : nullptr;
  const uint8_t *p1 = ov.shown && ov.addr
                          ? static_cast<const uint8_t *>(devsim_devmem_view(ov.addr, plane_bytes))
                          : nullptr;
  // Without local alpha the overlay covers the background.
  const uint8_t *alpha = p1 && ov.alpha_enabled && ov.alpha_current
                             ? static_cast<const uint8_t *>(
                                   devsim_devmem_view(ov.alpha_current, kWidth * kHeight))
                             : nullptr;
  for (uint32_t i = 0; i < static_cast<uint32_t>(kWidth * kHeight); i++) {
    uint8_t b[3] = {0, 0, 0};  // B, G, R
    if (p0) memcpy(b, p0 + 3 * i, 3);
    if (p1) {
      unsigned a = alpha ? alpha[i] : 255;
      for (int c = 0; c < 3; c++) b[c] = static_cast<uint8_t>((p1[3 * i + c] * a + b[c] * (255 - a) + 127) / 255);
    }
    rgb[3 * i] = b[2];
    rgb[3 * i + 1] = b[1];
    rgb[3 * i + 2] = b[0];
  }
  return true;
}

}  // namespace emfpanel
