// Fit, alignment and rotation codes of the display area.
#include "display_area.h"

extern "C" {

int _emf_calc_resized_real(const EmfDisplayArea *area, EmfRect *out, int vw, int vh,
                           int auto_fit) {
  // A zero size would make the scale 0 or infinite and the int conversion
  // undefined; there is no rectangle to give.
  if (vw <= 0 || vh <= 0 || area->width <= 0 || area->height <= 0) return 0;

  const bool smaller = area->width > vw && area->height > vh;
  const bool same = area->width == vw && area->height == vh;
  int w, h;
  if ((smaller && !auto_fit) || same) {
    w = vw;
    h = vh;
  } else {
    const double sx = static_cast<double>(vw) / area->width;
    const double sy = static_cast<double>(vh) / area->height;
    const double s = sx > sy ? sx : sy;
    // One side comes out at the area's size, the other no larger than the area's:
    // both fit an int.
    w = static_cast<int>(vw / s);
    h = static_cast<int>(vh / s);
  }
  out->width = w;
  out->height = h;
  out->x = area->x + (area->width - w) / 2;
  out->y = area->y + (area->height - h) / 2;
  return 1;
}

void emf_align_resized_area(EmfRect *rect) {
  rect->x &= ~7;
  rect->width &= ~7;
}

int emf_calc_resized_rect(const EmfDisplayArea *area, EmfRect *out, int vw, int vh) {
  if (area->rotation == 90 || area->rotation == 270) {
    const int t = vw;
    vw = vh;
    vh = t;
  }
  EmfRect r = *out;
  if (!_emf_calc_resized_real(area, &r, vw, vh, area->auto_fit)) return 0;
  emf_align_resized_area(&r);
  *out = r;
  return 1;
}

int emf_rotation_code(int degrees) {
  switch (degrees) {
    case 0: return EMF_ROTATION_CODE_NONE;
    case 90: return EMF_ROTATION_CODE_RIGHT;
    case 180: return EMF_ROTATION_CODE_180;
    case 270: return EMF_ROTATION_CODE_LEFT;
    default: return -1;
  }
}

int emf_sink_display_props(const EmfRect *resized, int rotation, EmfSinkDisplay *out) {
  const int code = emf_rotation_code(rotation);
  if (code < 0) return 0;
  out->axis_left = resized->x;
  out->axis_top = resized->y;
  out->disp_width = resized->width;
  out->disp_height = resized->height;
  out->rotation = code;
  return 1;
}

}  // extern "C"
