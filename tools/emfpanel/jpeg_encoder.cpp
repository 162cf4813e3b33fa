#include "jpeg_encoder.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include "mp_ref.h"

namespace emfpanel {
namespace {

void unref_sample(GstSample *s) { gst_sample_unref(s); }
void unref_caps(GstCaps *c) { gst_caps_unref(c); }

}  // namespace

JpegEncoder::JpegEncoder(int width, int height, int quality) : width_(width), height_(height) {
  GError *error = nullptr;
  GstElement *p = gst_parse_launch(
      "appsrc name=src format=time block=false ! jpegenc name=enc "
      "! appsink name=sink sync=false max-buffers=1",
      &error);
  if (!p) {
    why_ = std::string("cannot make the JPEG pipeline (gstreamer1.0-plugins-good): ") +
           (error ? error->message : "?");
    g_clear_error(&error);
    return;
  }
  g_clear_error(&error);  // a missing element is reported with a pipeline too
  gst_object_ref_sink(p);
  src_ = gst_bin_get_by_name(GST_BIN(p), "src");
  sink_ = gst_bin_get_by_name(GST_BIN(p), "sink");
  GstElement *enc = gst_bin_get_by_name(GST_BIN(p), "enc");
  if (!src_ || !sink_ || !enc) {
    why_ = "the JPEG pipeline lacks an element (install gstreamer1.0-plugins-good)";
    if (enc) gst_object_unref(enc);
    if (src_) gst_object_unref(src_);
    if (sink_) gst_object_unref(sink_);
    src_ = sink_ = nullptr;
    gst_object_unref(p);
    return;
  }
  g_object_set(enc, "quality", quality, nullptr);
  gst_object_unref(enc);
  // The pipeline holds them; we keep plain pointers.
  gst_object_unref(src_);
  gst_object_unref(sink_);
  mp::Ref<GstCaps, unref_caps> caps(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGB", "width",
                                                        G_TYPE_INT, width, "height", G_TYPE_INT, height,
                                                        "framerate", GST_TYPE_FRACTION, 0, 1, nullptr));
  gst_app_src_set_caps(GST_APP_SRC(src_), caps.get());
  if (gst_element_set_state(p, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    why_ = "the JPEG pipeline does not start";
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
    src_ = sink_ = nullptr;
    return;
  }
  pipeline_ = p;
}

JpegEncoder::~JpegEncoder() {
  if (!pipeline_) return;
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_object_unref(pipeline_);
}

bool JpegEncoder::encode(const std::vector<uint8_t> &rgb, std::string *jpeg) {
  if (!pipeline_ || rgb.size() != size_t(width_) * height_ * 3) return false;
  GstBuffer *in = gst_buffer_new_memdup(rgb.data(), rgb.size());
  if (gst_app_src_push_buffer(GST_APP_SRC(src_), in) != GST_FLOW_OK) return false;
  // One picture in, one out; the bound keeps a stuck encoder from stopping the server.
  mp::Ref<GstSample, unref_sample> out(gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 5 * GST_SECOND));
  if (!out) return false;
  GstBuffer *b = gst_sample_get_buffer(out.get());
  GstMapInfo map;
  if (!b || !gst_buffer_map(b, &map, GST_MAP_READ)) return false;
  jpeg->assign(reinterpret_cast<const char *>(map.data), map.size);
  gst_buffer_unmap(b, &map);
  return true;
}

}  // namespace emfpanel
