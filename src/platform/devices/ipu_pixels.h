// The pixel work of IPU_ROT_IC_TASK, apart from the driver that checks the task.
#pragma once

#include <stdint.h>

#include "mxc_display.h"

namespace devices {

// Whether the IPU has the YUV-to-RGB conversion of the task's csc byte.
bool ipu_csc_known(uint8_t csc);

// Bytes of a packed frame of the format; 0 for a format the IPU does not read.
uint64_t ipu_frame_bytes(uint32_t format, uint32_t w, uint32_t h);

// Runs a task the driver has checked: src holds the whole input frame, out the whole
// output plane (BGR3); only the output crop is written.
void ipu_task_pixels(const ipu_task &t, const uint8_t *src, uint8_t *out);

}  // namespace devices
