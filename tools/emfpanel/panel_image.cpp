#include "panel_image.h"

namespace emfpanel {

bool compose(std::vector<uint8_t> &rgb) {
  constexpr uint32_t plane_bytes = kWidth * kHeight * 3;
  devsim_plane bg{}, ov{};
  if (devsim_plane_read(0, &bg) != 0 || devsim_plane_read(1, &ov) != 0) return false;
  rgb.assign(plane_bytes, 0);  // a plane never set up is black
  const uint8_t *p0 =
      bg.addr ? static_cast<const uint8_t *>(devsim_devmem_view(bg.addr, plane_bytes)) : nullptr;
  const uint8_t *p1 = ov.shown && ov.addr
                          ? static_cast<const uint8_t *>(devsim_devmem_view(ov.addr, plane_bytes))
                          : nullptr;
  // Without local alpha the overlay covers the background.
  const uint8_t *alpha =
      p1 && ov.alpha_enabled && ov.alpha_current
          ? static_cast<const uint8_t *>(devsim_devmem_view(ov.alpha_current, kWidth * kHeight))
          : nullptr;
  // Most pixels are wholly overlay or wholly background: only the others are blended.
  uint8_t *out = rgb.data();
  for (uint32_t i = 0; i < static_cast<uint32_t>(kWidth * kHeight); i++, out += 3) {
    const unsigned a = p1 ? (alpha ? alpha[i] : 255) : 0;
    const uint8_t *b = a == 255 ? p1 + 3 * i : p0 ? p0 + 3 * i : nullptr;  // B, G, R
    if (a == 0 || a == 255) {
      if (b) out[0] = b[2], out[1] = b[1], out[2] = b[0];
      continue;
    }
    for (int c = 0; c < 3; c++) {
      const unsigned under = p0 ? p0[3 * i + c] : 0;
      out[2 - c] = static_cast<uint8_t>((p1[3 * i + c] * a + under * (255 - a) + 127) / 255);
    }
  }
  return true;
}

}  // namespace emfpanel
