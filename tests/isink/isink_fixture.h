// A mfw_isink in a GstHarness over the simulated display, with every device request
// the sink (and the layers under it) makes recorded: the test binary is linked with
// --wrap for dev_open and dev_ioctl.
#pragma once

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "devices.h"
#include "devsim.h"
#include "gstbufmeta.h"
#include "hwbuffer_allocator.h"
#include "mfw_gst_isink.h"
#include "mxc_display.h"
#include "test_support.h"

extern "C" void gst_plugin_isinkhw_register(void);

namespace isinktest {

struct Request {
  std::string path;
  unsigned long request;
  intptr_t value;  // the argument as a value (show/hide, display-off)
  uint32_t word;   // first word of the record, for address requests
  ipu_task task;   // copy of an IPU task
};

std::vector<Request> requests();
void clear_requests();

// Requests of one kind on paths starting with prefix ("/dev/fb", "/dev/mxc_ipua").
inline std::vector<Request> requests_of(const std::string &prefix, unsigned long req) {
  std::vector<Request> out;
  for (const Request &r : requests())
    if (r.path.compare(0, prefix.size(), prefix) == 0 && r.request == req) out.push_back(r);
  return out;
}
inline std::vector<ipu_task> tasks() {
  std::vector<ipu_task> out;
  for (const Request &r : requests_of("/dev/mxc_ipu", IPU_ROT_IC_TASK)) out.push_back(r.task);
  return out;
}

// Log lines of the sink's debug category.
std::vector<std::string> log_lines();
bool logged(const std::string &text);

class ISink : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Caps of a frame of the format; extra is appended ("crop-bottom=(int)16").
  static GstCaps *caps_of(const char *format, int w, int h, const char *extra = nullptr);
  void set_caps(const char *format, int w, int h, const char *extra = nullptr);
  // Shows the display 0 rectangle the way the engine sets it.
  void set_rect(int x, int y, int w, int h, int rotation = 0);
  void display_on() { g_object_set(h_->element, "disp_mode", 1, nullptr); }

  // The pool the sink proposes for the current caps, active.
  GstBufferPool *proposed_pool();
  // An I420 frame of solid colour from the sink's pool (device memory).
  GstBuffer *pool_frame(uint8_t y, uint8_t u, uint8_t v);
  // The same frame in plain memory.
  GstBuffer *plain_frame(uint8_t y, uint8_t u, uint8_t v);
  void fill_i420(GstBuffer *b, uint8_t y, uint8_t u, uint8_t v);

  // Panel plane bytes (BGR) at a pixel.
  static const uint8_t *plane_pixel(int plane, int x, int y);
  static const uint8_t *alpha_plane(int which);  // current alpha plane of plane 1: 0, 1

  MfwGstISink *sink() { return MFW_GST_ISINK(h_->element); }
  void to_null() { gst_element_set_state(h_->element, GST_STATE_NULL); }

  testsupport::TempDir dir_{"mp-isink"};
  GstHarness *h_ = nullptr;
  GstBufferPool *pool_ = nullptr;
  int w_ = 0, h_px_ = 0;
};

}  // namespace isinktest
