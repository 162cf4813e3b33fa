// The simulated panel as a user of the real `mediaplayer` sees it: `emfpanel --png`
// snapshots read back as pixels, and whether the overlay is shown.
#pragma once

#include <png.h>

#include "service_fixture.h"

namespace servicetest {

inline const std::string kEmfpanel = kBin + "/tools/emfpanel/emfpanel";

struct Rgb {
  int r, g, b;
};

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  Rgb at(int x, int y) const {
    const uint8_t *p = &rgb[(size_t(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

inline bool read_png(const std::string &path, Picture *out) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  out->width = int(image.width), out->height = int(image.height);
  out->rgb.resize(PNG_IMAGE_SIZE(image));
  const bool ok = png_image_finish_read(&image, nullptr, out->rgb.data(), 0, nullptr);
  png_image_free(&image);
  return ok;
}

inline bool near(Rgb a, Rgb b, int tol = 40) {
  // The decoder and the display's colour conversion keep colours within a few levels.
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

inline std::string text(Rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

inline constexpr Rgb kBlack{0, 0, 0}, kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255},
    kWhite{255, 255, 255};

class VideoService : public Service {
 protected:
  Picture snapshot() {
    Picture p;
    const std::string file = dir.file("panel.png");
    testsupport::Child c(kEmfpanel, {"--png", file}, dir.file("emfpanel.out"));
    EXPECT_EQ(c.wait(30000), 0) << read_file(dir.file("emfpanel.out"));
    EXPECT_TRUE(read_png(file, &p));
    return p;
  }
  // The overlay is shown once the first frame is drawn.
  bool overlay_shown() {
    testsupport::Child c(kEmfpanel, {"--info"}, dir.file("info.out"));
    return c.wait(30000) == 0 &&
           read_file(dir.file("info.out")).find("/dev/fbb: address 0x") != std::string::npos &&
           read_file(dir.file("info.out")).find("shown") != std::string::npos;
  }
};

}  // namespace servicetest
