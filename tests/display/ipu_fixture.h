// Device memory and reference colours for the IPU and panel tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "devices.h"
#include "mxc_display.h"
#include "test_support.h"

struct Rgb {
  int r, g, b;
};
struct Yuv {
  int y, u, v;
};

// BT.601, limited range: what the IPU's colour conversion is held to.
inline Rgb yuv_to_rgb(Yuv c) {
  auto clamp = [](double v) { return std::clamp(int(std::lround(v)), 0, 255); };
  double y = 1.164 * (c.y - 16);
  return {clamp(y + 1.596 * (c.v - 128)), clamp(y - 0.813 * (c.v - 128) - 0.391 * (c.u - 128)),
          clamp(y + 2.018 * (c.u - 128))};
}
inline Yuv rgb_to_yuv(Rgb c) {
  auto clamp = [](double v, int lo, int hi) { return std::clamp(int(std::lround(v)), lo, hi); };
  return {clamp(16 + 0.257 * c.r + 0.504 * c.g + 0.098 * c.b, 16, 235),
          clamp(128 - 0.148 * c.r - 0.291 * c.g + 0.439 * c.b, 16, 240),
          clamp(128 + 0.439 * c.r - 0.368 * c.g - 0.071 * c.b, 16, 240)};
}

// Opens "/dev/mxc_ipua" in a private run directory and hands out device memory.
class DeviceMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.make_current();
    ipu_ = dev_open("/dev/mxc_ipua", DEV_O_RDWR);
    ASSERT_GE(ipu_, 0);
  }
  void TearDown() override {
    if (ipu_ >= 0) dev_close(ipu_);
  }
  // Allocates through the driver's own requests; returns the device address.
  uint32_t alloc(uint32_t bytes) {
    uint32_t word = (bytes + 4095) / 4096 * 4096;
    if (dev_ioctl(ipu_, IPU_ALLOC, &word) < 0) return 0;
    if (dev_ioctl(ipu_, IPU_MAP, &word) < 0) return 0;
    return word;
  }
  uint8_t *cpu(uint32_t addr) { return static_cast<uint8_t *>(dev_phys_to_cpu(addr)); }

  testsupport::TempDir dir_{"mp-ipu"};
  int ipu_ = -1;
};
