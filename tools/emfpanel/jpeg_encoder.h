// Panel pictures to JPEG through GStreamer's own jpegenc, in a pipeline kept for
// the process: appsrc ! jpegenc ! appsink.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mp_ref.h"

namespace emfpanel {

class JpegEncoder {
 public:
  JpegEncoder(int width, int height, int quality);
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder &) = delete;
  JpegEncoder &operator=(const JpegEncoder &) = delete;

  // The pipeline could be built (else why() says what is missing).
  bool ready() const { return bool(pipeline_); }
  const std::string &why() const { return why_; }

  // One picture of width * height RGB pixels; false when the encoder failed.
  bool encode(const std::vector<uint8_t> &rgb, std::string *jpeg);

 private:
  mp::GRef<GstElement> pipeline_, src_, sink_;
  int width_, height_;
  std::string why_;
};

}  // namespace emfpanel
