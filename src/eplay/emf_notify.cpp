// The display area handed to the IPU driver and the video sink, and the other
// notifications of the sinks: display switch and audio mute.
#include "devices.h"
#include "display_area.h"
#include "emf_player.h"
#include "emf_shared.h"

namespace {

constexpr unsigned long kIpuDisplayArea = 0x490007;
constexpr int kMuteSettleMs = 50;

}  // namespace

void emf_calc_resized_area(const EmfDisplayArea *area, EmfRect *resized, int video_width,
                           int video_height) {
  emf_calc_resized_area_code(area, resized, video_width, video_height,
                             emf_rotation_code(area->rotation));
}

// The driver step is best effort: if the device can't be opened, or the ioctl fails, the resized
// rectangle is still computed.
void emf_calc_resized_area_code(const EmfDisplayArea *area, EmfRect *resized, int video_width,
                                int video_height, int code) {
  int fd = dev_open("/dev/mxc_ipu", DEV_O_RDWR);
  if (fd >= 0) {
    int32_t rect[4] = {area->x, area->y, area->width, area->height};
    dev_ioctl(fd, kIpuDisplayArea, rect);
    dev_close(fd);
  }
  // Keeps the caller's pointer, not a copy, so the area must outlive every later use of g_rect.
  g_rect = const_cast<EmfDisplayArea *>(area);
  emf_calc_resized_rect_code(area, resized, video_width, video_height, code);
}

int emf_gst_notify_display_area(EmfGstObj *gst, const EmfRect *resized, int rotation) {
  return emf_gst_notify_display_code(gst, resized, emf_rotation_code(rotation));
}

int emf_gst_notify_display_code(EmfGstObj *gst, const EmfRect *resized, int code) {
  // The only 0 result: a code such as 8 leaves before any sink property changes.
  if (code < 0 || code > 7) return 0;
  EmfSinkDisplay props;
  emf_sink_display_props(resized, 0, &props);
  // The properties are filled in with rotation 0, then the checked mode code replaces whatever
  // rotation that gave.
  props.rotation = code;
  // Having no video sink counts as success, since there is nothing to place.
  if (!gst->video_sink) return 1;
  GstElement *sink = gst->video_sink.get();
  g_object_set(sink, "axis-left", props.axis_left, nullptr);
  g_object_set(sink, "axis-top", props.axis_top, nullptr);
  g_object_set(sink, "disp-width", props.disp_width, nullptr);
  g_object_set(sink, "disp-height", props.disp_height, nullptr);
  g_object_set(sink, "rotation", props.rotation, nullptr);
  return 1;
}

void emf_gst_notify_set_display_mode(EmfGstObj *gst, int mode) {
  if (gst->video_sink) g_object_set(gst->video_sink.get(), "disp_mode", mode, nullptr);
}

void emf_gst_notify_audio_mute(EmfGstObj *gst, int mute) {
  // Without a volume element the call returns at once, skipping the wait as well.
  if (!gst->volume) return;
  g_object_set(gst->volume.get(), "mute", mute ? TRUE : FALSE, nullptr);
  // Blocks the caller for 50 ms after muting and unmuting alike.
  emf_sleep_ms(kMuteSettleMs);
}
