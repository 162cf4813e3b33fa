/*
 * mfw_isink: the video sink that shows each decoded frame in a rectangle of a
 * framebuffer plane by handing the frame's device address to the IPU, and lends the
 * decoder device-memory frame buffers through the buffer pool it proposes.
 */
#ifndef MFW_GST_ISINK_H
#define MFW_GST_ISINK_H

#include <gst/gst.h>
#include <gst/video/gstvideosink.h>
#include <stdint.h>

#include "emf_shared.h"
#include "gstbufmeta.h"
#include "mfw_gst_vss_common.h"
#include "mfw_isink_frame.h"
#include "mxc_display.h"

G_BEGIN_DECLS

#define MFW_GST_TYPE_ISINK (mfw_gst_isink_get_type())
#define MFW_GST_ISINK(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), MFW_GST_TYPE_ISINK, MfwGstISink))
#define MFW_GST_ISINK_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_CAST((klass), MFW_GST_TYPE_ISINK, MfwGstISinkClass))
#define MFW_GST_IS_ISINK(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), MFW_GST_TYPE_ISINK))

#define MFW_ISINK_MAX_DISPLAYS 4
#define MFW_ISINK_MAX_DEVICES 7

/* The visible picture inside a frame: left and top are the first visible column and
 * row, right and bottom one past the last; width (also the row stride in pixels)
 * and height are the whole frame's. */
typedef struct {
  gint32 left, right, top, bottom;
  gint32 width, height;
  gint32 format; /* IPU pixel format */
} VideoGeometry;

/* An output rectangle in framebuffer pixels, right and bottom exclusive. */
typedef struct {
  gint32 left, right, top, bottom;
  gint32 rotation;    /* IPU rotation mode 0..7 */
  gint32 devid;       /* registry device of the "display" property, -1 none */
  gint32 mode;        /* 0..3 */
  gint32 deinterlace; /* 0 or 2 */
} DisplayRect;

typedef struct _MfwGstISink MfwGstISink;
typedef struct _MfwGstISinkClass MfwGstISinkClass;

struct _MfwGstISink {
  GstVideoSink videosink;

  gboolean setting_done;
  VideoGeometry geom;
  VideoGeometry copy_src;
  gint num_buffers;
  gint frame_size;
  gint fill, fill_value;
  DisplayRect displays[MFW_ISINK_MAX_DISPLAYS];
  MfwGstISinkClass *klass;
  GstBuffer *last_buffer;
  gint prop_crop_left, prop_crop_right, prop_crop_top, prop_crop_bottom;
  gint colorkey_red, colorkey_green, colorkey_blue;
  gint reconfig_mask;
  GQueue free_frames; /* ExternalFrame*, guarded by frames_lock */
  gboolean render_notify;
  gboolean use_external_buffer;
  gboolean copy_mode;

  /* External mode with no frame count in the caps: the producer's configuration of
   * the proposed pool, or else the first frame, decides between lending and copying. */
  gboolean frames_pending;
  /* ExternalFrame*: the frames of the latest request, by which a decoder's picture
   * in one of them is named to the application. */
  GPtrArray *frame_set;
  /* Frames come back to free_frames from whichever thread drops a buffer. */
  GMutex frames_lock;
  /* CPU copies of a picture made by this sink (zero on the device-memory path). */
  gint copies;
  /* enum ipu_csc: how the IPU turns the frames' YUV into RGB. */
  gint csc;
  /* Display failures of each kind since the stream started (MfwISinkFailure). */
  gint failures[3];
  /* This sink has drawn on the panel since it was opened. */
  gboolean drawn;
};

struct _MfwGstISinkClass {
  GstVideoSinkClass parent_class;

  /* Registry devices, ending at the first entry whose devid is -1. */
  VideoDeviceDesc vd_desc[MFW_ISINK_MAX_DEVICES];

  void (*show_video_frame)(MfwGstISink *sink, FrameNotify *notify);
  void (*allocate_video_frames)(MfwGstISink *sink, FrameNotify *notify);
};

GType mfw_gst_isink_get_type(void);

/* The choices of the "rotation" and "mode" properties (the IPU's rotation modes and
 * the display device's video modes), with their numbers. */
#define MFW_GST_TYPE_ISINK_ROTATION (mfw_gst_isink_rotation_get_type())
GType mfw_gst_isink_rotation_get_type(void);
#define MFW_GST_TYPE_ISINK_MODE (mfw_gst_isink_mode_get_type())
GType mfw_gst_isink_mode_get_type(void);

GST_ELEMENT_REGISTER_DECLARE(mfw_isink);

/* The plugin's init: registers the element "mfw_isink". */
gboolean mfw_gst_isink_plugin_init(GstPlugin *plugin);

/* A frame buffer for the decoder: device memory carrying a GstBufMeta (or, in
 * external mode, an application frame). GST_FLOW_ERROR with *buffer NULL when none
 * can be had or the caps match no row of the format table. */
GstFlowReturn mfw_gst_isink_buffer_alloc(GstBaseSink *bsink, guint64 offset, guint size,
                                         GstCaps *caps, GstBuffer **buffer);

/* Free function of buffers carrying an external frame: the frame goes back to its
 * sink's free list. NULL is ignored. */
void mfw_gst_isink_free_external_frame(GstBufMeta *meta);

/* CPU copies of a picture the sink has made so far. */
gint mfw_gst_isink_copy_count(MfwGstISink *sink);

/* Module state, shared by every mfw_isink of the process. */
extern int mfw_gst_isink_disp_enable; /* "disp_mode": frames are drawn while not 0 */
extern int g_fb_unblank;              /* the first frame since the last close is drawn */
extern uint32_t framebuf_adr;         /* framebuffer memory: the IPU's output address */
extern struct fb_var_screeninfo fb_var;
/* g_fb_num, g_ipu_num and g_rect are shared with the engine (emf_shared.h). */

G_END_DECLS

#endif
