/*
 * Turns one raw RGB picture into JPEG bytes by pushing it through a running GStreamer pipeline and
 * pulling one sample back. The constructor builds, configures and starts the pipeline, and stores
 * its references only once all of that worked, so a null pipeline_ means failure and why_ holds
 * the reason. encode() relies on this and handles one picture per call, blocking until the sample
 * arrives or the wait ends.
 */
#include "jpeg_encoder.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

namespace emfpanel {

JpegEncoder::JpegEncoder(int width, int height, int quality) : width_(width), height_(height) {
  GError *error = nullptr;
  mp::GRef<GstElement> p(
      gst_parse_launch("appsrc name=src format=time block=false ! jpegenc name=enc "
                       "! appsink name=sink sync=false max-buffers=1",
                       &error));
  if (!p) {
    why_ = std::string("cannot make the JPEG pipeline (gstreamer1.0-plugins-good): ") +
           (error ? error->message : "?");
    g_clear_error(&error);
    return;
  }
  g_clear_error(&error);  // a missing element is reported with a pipeline too
  mp::GRef<GstElement> src(gst_bin_get_by_name(GST_BIN(p.get()), "src"));
  mp::GRef<GstElement> sink(gst_bin_get_by_name(GST_BIN(p.get()), "sink"));
  mp::GRef<GstElement> enc(gst_bin_get_by_name(GST_BIN(p.get()), "enc"));
  if (!src || !sink || !enc) {
    why_ = "the JPEG pipeline lacks an element (install gstreamer1.0-plugins-good)";
    return;
  }
  g_object_set(enc.get(), "quality", quality, nullptr);
  // Raw bytes carry no description, so size and layout must be set before the first push;
  // framerate 0/1 means pictures come at no fixed rate.
  mp::CapsRef caps(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGB", "width",
                                       G_TYPE_INT, width, "height", G_TYPE_INT, height, "framerate",
                                       GST_TYPE_FRACTION, 0, 1, nullptr));
  gst_app_src_set_caps(GST_APP_SRC(src.get()), caps.get());
  if (gst_element_set_state(p.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    why_ = "the JPEG pipeline does not start";
    // The destructor resets only what reached pipeline_, so this one must return to NULL before p
    // lets it go.
    gst_element_set_state(p.get(), GST_STATE_NULL);
    return;
  }
  pipeline_ = std::move(p);
  src_ = std::move(src);
  sink_ = std::move(sink);
}

JpegEncoder::~JpegEncoder() {
  if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
}

bool JpegEncoder::encode(const std::vector<uint8_t> &rgb, std::string *jpeg) {
  if (!pipeline_ || rgb.size() != size_t(width_) * height_ * 3) return false;
  // The push takes over this buffer whether or not it succeeds, so neither path releases it.
  GstBuffer *in = gst_buffer_new_memdup(rgb.data(), rgb.size());
  if (gst_app_src_push_buffer(GST_APP_SRC(src_.get()), in) != GST_FLOW_OK) return false;
  // One picture in, one out; the bound keeps a stuck encoder from stopping the server.
  mp::MiniRef<GstSample> out(
      gst_app_sink_try_pull_sample(GST_APP_SINK(sink_.get()), 5 * GST_SECOND));
  if (!out) return false;
  GstBuffer *b = gst_sample_get_buffer(out.get());
  GstMapInfo map;
  if (!b || !gst_buffer_map(b, &map, GST_MAP_READ)) return false;
  jpeg->assign(reinterpret_cast<const char *>(map.data), map.size);
  gst_buffer_unmap(b, &map);
  return true;
}

}  // namespace emfpanel
