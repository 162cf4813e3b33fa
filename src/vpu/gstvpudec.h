/*
 * vpudec: the VPU decoder element of plugin "vpuhw". H.264 from the demultiplexer is
 * decoded by libavcodec, on several threads, straight into frame buffers that carry a
 * device address (GstBufMeta): the downstream pool's when it offers such buffers,
 * else hardware buffers of our own. Output is I420 of the visible picture's size; a
 * video meta and a crop meta describe the padded frame around it.
 */
#ifndef GST_VPU_DEC_H
#define GST_VPU_DEC_H

#include <gst/gst.h>
#include <gst/video/gstvideodecoder.h>

G_BEGIN_DECLS

#define GST_TYPE_VPU_DEC (gst_vpu_dec_get_type())
G_DECLARE_FINAL_TYPE(GstVpuDec, gst_vpu_dec, GST, VPU_DEC, GstVideoDecoder)

GST_ELEMENT_REGISTER_DECLARE(vpudec);

/* The choices of "seek_mode": 0 normal decoding, 1 trick play. */
#define GST_TYPE_VPU_DEC_SEEK_MODE (gst_vpu_dec_seek_mode_get_type())
GType gst_vpu_dec_seek_mode_get_type(void);

G_END_DECLS

#endif
