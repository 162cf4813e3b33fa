// Fit, alignment and rotation codes of the display area.
#include "display_area.h"

#include <climits>
#include <cstring>

extern "C" {

int _emf_calc_resized_real(const EmfDisplayArea *area, EmfRect *out, int vw, int vh, int auto_fit) {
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
  return emf_calc_resized_rect_code(area, out, vw, vh, EMF_ROTATION_CODE_NONE);
}

int emf_calc_resized_rect_code(const EmfDisplayArea *area, EmfRect *out, int vw, int vh, int code) {
  if (code < 0 || code > 7) return 0;
  if (code & 4) {  // a quarter turn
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
    case 0:
      return EMF_ROTATION_CODE_NONE;
    case 90:
      return EMF_ROTATION_CODE_RIGHT;
    case 180:
      return EMF_ROTATION_CODE_180;
    case 270:
      return EMF_ROTATION_CODE_LEFT;
    default:
      return -1;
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

namespace {

// An orientation as a horizontal mirror of the source (applied first) followed by
// quarter turns clockwise; the IPU's rotation mode for each, by mirror and turns.
struct Transform {
  int mirror, turns;
};
constexpr int kModes[2][4] = {{0, 4, 3, 7}, {2, 6, 1, 5}};

int mode_of(Transform t) { return kModes[t.mirror & 1][((t.turns % 4) + 4) % 4]; }

bool transform_of(int mode, Transform *t) {
  for (int m = 0; m < 2; m++)
    for (int q = 0; q < 4; q++)
      if (kModes[m][q] == mode) {
        *t = {m, q};
        return true;
      }
  return false;
}

}  // namespace

int emf_orientation_code(const char *tag) {
  if (!tag) return -1;
  static const struct {
    const char *name;
    Transform t;
  } names[] = {
      {"rotate-0", {0, 0}},        {"rotate-90", {0, 1}},       {"rotate-180", {0, 2}},
      {"rotate-270", {0, 3}},      {"flip-rotate-0", {1, 0}},   {"flip-rotate-90", {1, 3}},
      {"flip-rotate-180", {1, 2}}, {"flip-rotate-270", {1, 1}},
  };
  // "flip-rotate-90" is the transpose: mirrored, then turned three quarters.
  for (const auto &n : names)
    if (strcmp(n.name, tag) == 0) return mode_of(n.t);
  return -1;
}

int emf_compose_rotation(int orientation_code, int area_rotation) {
  Transform t;
  if (!transform_of(orientation_code, &t)) return -1;
  if (area_rotation != 0 && area_rotation != 90 && area_rotation != 180 && area_rotation != 270)
    return -1;
  t.turns += area_rotation / 90;
  return mode_of(t);
}

int emf_display_width(int vw, int par_n, int par_d) {
  if (par_n <= 0 || par_d <= 0 || vw <= 0) return vw;
  const long long w = (static_cast<long long>(vw) * par_n + par_d / 2) / par_d;
  if (w < 1) return 1;
  return w > INT_MAX ? INT_MAX : static_cast<int>(w);
}

}  // extern "C"
