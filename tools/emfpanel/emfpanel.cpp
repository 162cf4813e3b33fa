// emfpanel: composes what the simulated panel shows from device memory, which it maps
// read-only: plane 0 (the background) under plane 1 (the overlay) through the
// overlay's current alpha plane, when plane 1 is shown.
//
//   emfpanel --png FILE              writes the 1280 x 800 picture
//   emfpanel --info                  prints each plane's state and the last display-area request
//   emfpanel --serve [ADDR:]PORT     serves the live panel and its controls to a browser
#include <png.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devsim.h"
#include "mxc_display.h"
#include "panel_image.h"
#include "panel_server.h"

namespace {

constexpr int width = emfpanel::kWidth, height = emfpanel::kHeight;

void usage() {
  fprintf(stderr,
          "usage: emfpanel --png FILE | --info | --serve [ADDR:]PORT\n"
          "  reads the panel of MEDIAPLAYER_RUNDIR's device memory; --serve listens on\n"
          "  127.0.0.1 unless ADDR is given (0 as PORT picks a free one)\n");
}

// Writes rgb as an 8-bit RGB picture. The buffer must hold width * height * 3 bytes, rows from top
// to bottom without padding. Returns false after a message for a file that cannot be opened or
// written.
bool write_png(const char *path, const std::vector<uint8_t> &rgb) {
  // The file is closed on each return below, including the one reached through libpng's error
  // jump.
  std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path, "wb"), fclose);
  if (!f) {
    perror(path);
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // libpng reports a write error by jumping back here, so this must stand before the first call
  // that writes; execution then goes on inside this branch.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    fprintf(stderr, "emfpanel: cannot write %s\n", path);
    return false;
  }
  png_init_io(png, f.get());
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // A row is 1280 * 3 = 3840 bytes, so row 2 starts at byte 7680. The cast is there because older
  // libpng interfaces take a non-const row, though the row is just read.
  for (int y = 0; y < height; y++) png_write_row(png, const_cast<uint8_t *>(&rgb[y * width * 3]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

void print_info() {
  for (int n = 0; n < DEVSIM_PLANES; n++) {
    devsim_plane p{};
    devsim_plane_read(n, &p);
    // Plane 0 is named /dev/fba and plane 1 /dev/fbb. An address of 0 means not set up and is
    // tested before the shown flag.
    printf("plane %d /dev/fb%c: address 0x%08x %s", n, 'a' + n, p.addr,
           !p.addr   ? "not set up"
           : p.shown ? "shown"
                     : "hidden");
    // The alpha planes are also listed when local alpha is off but an address is still set, so
    // that state can be told from one never set up.
    if (p.alpha_enabled || p.alpha_addr[0])
      printf(", local alpha %s planes 0x%08x 0x%08x current 0x%08x", p.alpha_enabled ? "on" : "off",
             p.alpha_addr[0], p.alpha_addr[1], p.alpha_current);
    printf("\n");
  }
  devsim_mxc_ipu_record r{};
  // If the record cannot be read, its lines are left out and the rest is still printed.
  if (devsim_mxc_ipu_read(&r) == 0) {
    if (r.area_requests)
      printf("display area: x %d y %d width %d height %d (%u requests)\n", r.area_x, r.area_y,
             r.area_width, r.area_height, r.area_requests);
    else
      printf("display area: none requested\n");
    printf("terminate requests: %u; display off: ipua %u, ipub %u\n", r.terminate_requests,
           r.display_off_requests[0], r.display_off_requests[1]);
  }
  devsim_devmem_stats s{};
  if (devsim_devmem_read_stats(&s) == 0)
    printf("device memory: %u bytes, %u pages in use, %u allocations, %u releases, %u refused\n",
           s.size, s.pages_used, s.alloc_requests, s.free_requests, s.failed_allocs);
}

}  // namespace

int main(int argc, char **argv) {
  const char *png = nullptr, *serve = nullptr;
  bool info = false;
  for (int i = 1; i < argc; i++) {
    // Without a following value the option falls through to the usage text, so argv is not read
    // past its end.
    if (!strcmp(argv[i], "--png") && i + 1 < argc) {
      png = argv[++i];
    } else if (!strcmp(argv[i], "--serve") && i + 1 < argc) {
      serve = argv[++i];
    } else if (!strcmp(argv[i], "--info")) {
      info = true;
    } else {
      usage();
      return 2;
    }
  }
  // Serving excludes the other two options and comes before the device memory check, so the server
  // can be started first.
  if (serve) {
    if (png || info) {
      usage();
      return 2;
    }
    // The page shows an empty panel until the service first draws.
    return emfpanel::serve(serve);
  }
  if (!png && !info) {
    usage();
    return 2;
  }
  devsim_devmem_stats s{};
  // Exit code 1 means there was nothing to read or write, while 2 is kept for a bad command line.
  if (devsim_devmem_read_stats(&s) != 0) {
    fprintf(stderr, "emfpanel: no device memory in this run directory (nothing has drawn yet)\n");
    return 1;
  }
  // Both options may be given together; the text comes first and is printed even if the picture
  // then fails.
  if (info) print_info();
  if (png) {
    std::vector<uint8_t> rgb;
    if (!emfpanel::compose(rgb)) {
      fprintf(stderr, "emfpanel: cannot read the panel planes\n");
      return 1;
    }
    if (!write_png(png, rgb)) return 1;
  }
  return 0;
}
