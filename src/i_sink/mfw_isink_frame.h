/*
 * Records an application exchanges with the video sink mfw_isink in external frame
 * mode ("use-external-buffer") and with render notification ("render-notify").
 *
 * Pointer fields have the host's width: on this 64-bit host they are 8 bytes, so the
 * records are larger than on the 32-bit panel (where ExternalFrame is 56 bytes and
 * FrameNotify 12). Device addresses stay 32-bit on every host.
 */
#ifndef MFW_ISINK_FRAME_H
#define MFW_ISINK_FRAME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The argument of both signals, "allocate-video-frames" and "show-video-frame". */
typedef struct {
  uint8_t status; /* the sink sets 0; an "allocate-video-frames" handler sets 1 to accept */
  int32_t count;  /* the sink sets 1 */
  void *data;     /* FrameAllocRequest*, or the shown frame's owner handle (may be NULL) */
} FrameNotify;

/* One frame of application memory. The sink creates it zeroed with the geometry
 * filled in; the application sets paddr and the three plane addresses. */
typedef struct {
  int32_t reserved0;
  void *owner;   /* the sink, referenced while the frame is lent; do not touch */
  int32_t width; /* frame width, also the Y row stride in bytes */
  int32_t height;
  int32_t crop_left;  /* columns cut at the left */
  int32_t crop_right; /* columns cut at the right */
  int32_t crop_top;
  int32_t crop_bottom;
  uint32_t paddr; /* device address of the frame's first byte */
  int32_t reserved1[2];
  uint8_t *vaddr_y; /* CPU address of the Y plane, also the frame's data pointer */
  uint8_t *vaddr_u;
  uint8_t *vaddr_v;
} ExternalFrame;

/* The data of "allocate-video-frames": count frames of an IPU pixel format. */
typedef struct {
  int32_t count;
  uint32_t format;         /* four-character code, first character in the low byte */
  ExternalFrame *frames[]; /* count entries */
} FrameAllocRequest;

#ifdef __cplusplus
}
#endif

#endif
