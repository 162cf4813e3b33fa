// The pixel work of IPU_ROT_IC_TASK, apart from the driver that checks the task.
#pragma once

#include <stdint.h>

#include "mxc_display.h"

namespace devices {

// Whether the IPU has the YUV-to-RGB conversion of the task's csc byte.
bool ipu_csc_known(uint8_t csc);

// Runs a task the driver has checked: src holds the whole input frame, out the whole
// output plane (BGR3); only the output crop is written.
void ipu_task_pixels(const ipu_task &t, const uint8_t *src, uint8_t *out);

}  // namespace devices
