// An application of mfw_isink's external frame mode, for tests of the sink alone and
// behind a decoder: it backs the frames the sink asks for with device memory and
// records what it is shown.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <vector>

#include "hwbuffer_allocator.h"
#include "mfw_isink_frame.h"

namespace isinktest {

// Accepts (or refuses) the frames the sink asks for and backs each with device
// memory (or, on the first request, only some); frames and geometry are those of the
// latest request.
struct App {
  struct Geometry {
    int width, height, crop_left, crop_right, crop_top, crop_bottom;
  };
  bool accept = true;
  int first_backed = -1;  // frames backed on the first request, -1 all
  int requests = 0, count = 0;
  uint32_t format = 0;
  std::vector<ExternalFrame *> frames;
  std::vector<Geometry> geometry;
  std::vector<HwBuffer *> memory;
  std::vector<void *> shown;

  static void on_allocate(GstElement *, FrameNotify *n, App *app) {
    auto *req = static_cast<FrameAllocRequest *>(n->data);
    app->requests++;
    app->count = req->count;
    app->frames.clear();
    app->geometry.clear();
    app->format = req->format;
    EXPECT_EQ(n->status, 0);
    EXPECT_EQ(n->count, 1);
    if (!app->accept) return;
    const int backed =
        app->requests == 1 && app->first_backed >= 0 ? app->first_backed : req->count;
    for (int i = 0; i < backed; i++) {
      ExternalFrame *f = req->frames[i];
      app->geometry.push_back(
          {f->width, f->height, f->crop_left, f->crop_right, f->crop_top, f->crop_bottom});
      const size_t luma = size_t(f->width) * f->height;
      uint32_t paddr = 0;
      void *vaddr = nullptr;
      HwBuffer *hw = mfw_new_hw_buffer(int(luma * 3 / 2), &paddr, &vaddr, 0);
      ASSERT_NE(hw, nullptr);
      app->memory.push_back(hw);
      f->paddr = paddr;
      f->vaddr_y = static_cast<uint8_t *>(vaddr);
      f->vaddr_u = f->vaddr_y + luma;
      f->vaddr_v = f->vaddr_u + luma / 4;
      app->frames.push_back(f);
    }
    n->status = 1;
  }
  static void on_show(GstElement *, FrameNotify *n, App *app) {
    EXPECT_EQ(n->count, 1);
    app->shown.push_back(n->data);
  }
  void connect(GstElement *sink) {
    g_signal_connect(sink, "allocate-video-frames", G_CALLBACK(on_allocate), this);
    g_signal_connect(sink, "show-video-frame", G_CALLBACK(on_show), this);
  }
  ~App() {
    for (HwBuffer *hw : memory) mfw_free_hw_buffer(hw);
  }
};

}  // namespace isinktest
