// What the simulated panel shows, composed from device memory it maps read-only.
#pragma once

#include <cstdint>
#include <vector>

#include "devsim.h"

namespace emfpanel {

constexpr int kWidth = DEVSIM_PANEL_WIDTH, kHeight = DEVSIM_PANEL_HEIGHT;

// Plane 0 (the background) under plane 1 (the overlay) through the overlay's current
// alpha plane, when plane 1 is shown: kWidth * kHeight RGB pixels, rows top down.
// False when there is no device memory yet (nothing has drawn).
bool compose(std::vector<uint8_t> &rgb);

}  // namespace emfpanel
