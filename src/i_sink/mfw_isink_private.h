/*
 * What the parts of mfw_isink share: the element, its buffer pool, its external frame
 * mode and its display render each live in a file of their own.
 */
#ifndef MFW_ISINK_PRIVATE_H
#define MFW_ISINK_PRIVATE_H

#include <gst/video/video.h>

#include "mfw_gst_isink.h"

GST_DEBUG_CATEGORY_EXTERN(mfw_gst_isink_debug);

enum { SIGNAL_SHOW_VIDEO_FRAME, SIGNAL_ALLOCATE_VIDEO_FRAMES, LAST_SIGNAL };
extern guint mfw_gst_isink_signals[LAST_SIGNAL];

/* Buffer pool proposed to the decoder; its buffers come from
 * mfw_gst_isink_buffer_alloc. The pool holds a reference to the sink. */
GstBufferPool *mfw_gst_isink_pool_new(MfwGstISink *sink);

/* External frame mode. */

/* Asks the application for num_buffers frames of the current geometry (the
 * "allocate-video-frames" signal); with no count, or fewer frames backed than that,
 * the sink goes to copy mode over frames of its own size. */
void mfw_gst_isink_init_external(MfwGstISink *sink);
/* Settles a pending external set-up (frames_pending) with the producer's count of
 * frames, 0 for none (copy mode), and the padding of its frames, or NULL. */
void mfw_gst_isink_frames_wanted(MfwGstISink *sink, guint count, const GstVideoAlignment *align);
/* The frame of the latest request at device address paddr, or NULL. */
ExternalFrame *mfw_gst_isink_frame_at(MfwGstISink *sink, guint32 paddr);
/* Forgets the frames of the latest request (the frames themselves stay where they
 * are), at a new geometry set-up and at finalize. */
void mfw_gst_isink_forget_frame_set(MfwGstISink *sink);
/* The first free frame of the current geometry, or NULL; frames of an earlier
 * geometry are dropped on the way. */
ExternalFrame *mfw_gst_isink_take_free_frame(MfwGstISink *sink);
/* A buffer over an external frame; the frame comes back to the sink with the
 * buffer's memory. */
GstBuffer *mfw_gst_isink_wrap_external_frame(MfwGstISink *sink, ExternalFrame *frame, gsize size);
/* Copy mode: the visible picture of an incoming I420 frame of geometry from in a free
 * external frame, or NULL when none is free or the frame cannot be read. */
GstBuffer *mfw_gst_isink_copy_into_external_frame(MfwGstISink *sink, GstBuffer *in,
                                                  const VideoGeometry *from);
/* Frees the frames on the free list (at finalize, when every lent frame is back). */
void mfw_gst_isink_drop_free_frames(MfwGstISink *sink);

/* Display failures the render prints; each kind also goes on the bus as a warning,
 * once when it first happens and once more with its count when the stream stops. */
typedef enum {
  MFW_ISINK_FAILURE_LOCAL_ALPHA,
  MFW_ISINK_FAILURE_LOCAL_ALPHA_BUF,
  MFW_ISINK_FAILURE_IPU_TASK,
  MFW_ISINK_FAILURE_COUNT
} MfwISinkFailure;

/* Counts failures (a bit per MfwISinkFailure) and posts the warning of each kind
 * that happened for the first time. */
void mfw_gst_isink_note_failures(MfwGstISink *sink, guint kinds);
/* Posts, for each kind that happened more than once, a warning with its count, and
 * starts counting afresh. */
void mfw_gst_isink_sum_up_failures(MfwGstISink *sink);

/* Display render, shared by every sink of the process. */

/* Shows the frame of geometry geom at device address paddr in the sink's first
 * display, through the IPU, under the display mutex. */
void mfw_gst_isink_render(MfwGstISink *sink, const VideoGeometry *geom, guint32 paddr);
/* Prints the count of a display failure repeated until now, if any. */
void mfw_gst_isink_failures_ended(void);

/* The "disp_mode" property: 0 stops drawing and turns the display off. */
void mfw_gst_isink_set_disp_enable(int enable);
/* Clears the framebuffer and blanks the overlay after the last shown frame
 * (unless the engine keeps the picture for the next pass, g_fb_keep_shown). */
void mfw_gst_isink_display_close(MfwGstISink *sink);

#endif
