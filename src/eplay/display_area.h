/*
 * Fitting the video into the display area: the arithmetic only, no device, no
 * framework state. The engine opens the IPU device, keeps g_rect and sets the sink
 * properties around these.
 */
#ifndef EMF_DISPLAY_AREA_H
#define EMF_DISPLAY_AREA_H

#include "emf_eplay.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Rotation codes of the video sink (the IPU's rotation modes). */
#define EMF_ROTATION_CODE_NONE 0  /* 0 degrees */
#define EMF_ROTATION_CODE_180 3   /* 180 degrees */
#define EMF_ROTATION_CODE_RIGHT 4 /* 90 degrees clockwise */
#define EMF_ROTATION_CODE_LEFT 7  /* 270 degrees (90 to the left) */

/* The five display properties of the video sink, in the order they are set:
 * "axis-left", "axis-top", "disp-width", "disp-height", "rotation". */
typedef struct {
  int32_t axis_left;
  int32_t axis_top;
  int32_t disp_width;
  int32_t disp_height;
  int32_t rotation; /* rotation code, not degrees */
} EmfSinkDisplay;

/* The fit: vw x vh scaled into the area keeping its aspect ratio and centred in
 * it. Kept at its own size when it has exactly the area's size, or when it is
 * smaller in both directions and auto_fit is 0; otherwise scaled so that one side
 * fills the area. Returns 1; returns 0 and leaves *out alone when a video or area
 * size is not positive (no scale exists). No alignment. */
int _emf_calc_resized_real(const EmfDisplayArea *area, EmfRect *out, int vw, int vh, int auto_fit);

/* Alignment for the display hardware: x and width go down to a multiple of 8;
 * y and height stay. */
void emf_align_resized_area(EmfRect *rect);

/* The resized rectangle for a video of vw x vh in the area: the video size swapped
 * for a rotation of 90 or 270, the fit with the area's auto_fit, then the
 * alignment. Returns 1, or 0 (out untouched) as _emf_calc_resized_real. */
int emf_calc_resized_rect(const EmfDisplayArea *area, EmfRect *out, int vw, int vh);

/* The sink's rotation code for degrees 0, 90, 180, 270 (0, 4, 3, 7); -1 for any
 * other value. */
int emf_rotation_code(int degrees);

/* The sink's display properties for a resized rectangle and a rotation in degrees.
 * Returns 1, or 0 (out untouched) for a rotation other than 0, 90, 180, 270, in
 * which case the engine sets nothing. */
int emf_sink_display_props(const EmfRect *resized, int rotation, EmfSinkDisplay *out);

/* How a clip is stored relative to how it is meant to be seen, as the IPU's rotation
 * mode that shows it upright (0 for an upright clip): from the container's
 * "image-orientation" tag ("rotate-90", "flip-rotate-0", ...). Returns the code, or
 * -1 for a value that is not one of the eight orientations. */
int emf_orientation_code(const char *image_orientation);

/* The IPU rotation mode that first turns the clip upright (orientation code) and
 * then turns it by the area's rotation in degrees; -1 for a rotation other than
 * 0, 90, 180, 270 or an orientation code outside 0..7. */
int emf_compose_rotation(int orientation_code, int area_rotation);

/* The width the picture is shown at: vw stretched by the pixel aspect par_n:par_d
 * (an unusable ratio counts as square), rounded, at least 1. */
int emf_display_width(int vw, int par_n, int par_d);

/* The resized rectangle for a picture of vw x vh shown with the IPU rotation mode
 * `code` (the sizes swapped when the mode turns it a quarter), the fit with the
 * area's auto_fit, then the alignment. Returns 1, or 0 (out untouched) as
 * _emf_calc_resized_real or for a code outside 0..7. */
int emf_calc_resized_rect_code(const EmfDisplayArea *area, EmfRect *out, int vw, int vh, int code);

#ifdef __cplusplus
}
#endif

#endif
