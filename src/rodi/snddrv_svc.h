/*
 * PCM calls of the sound driver. Each one is an extended service call: its
 * arguments are packed as consecutive 32-bit words and passed with the function
 * code (No << 16) | (argc << 8) | 0x15. Pointer arguments travel at the host's
 * pointer width (two words here, one on the 32-bit target).
 *
 * Results: 0 or more is success, a negative value a kernel error code.
 */
#ifndef MEDIAPLAYER_SNDDRV_SVC_H
#define MEDIAPLAYER_SNDDRV_SVC_H

#include "tkse.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Caller-allocated, zeroed records. */
#define SNDDRV_HW_PARAMS_SIZE 108
#define SNDDRV_SW_PARAMS_SIZE 12

/* Retry-me code from writei: E_IO with sub-code 1. */
#define SNDDRV_E_IO_RETRY ERCD(-57, 1)

ER snddrv_pcm_open(UW *handle, const char *name, W stream, W mode);
ER snddrv_pcm_close(UW handle);
ER snddrv_pcm_get_hw_params(UW handle, void *hw);
ER snddrv_pcm_hw_params_get_rate_min(const void *hw, UW *rate, W *dir);
ER snddrv_pcm_hw_params_get_rate_max(const void *hw, UW *rate, W *dir);
ER snddrv_pcm_hw_params_get_format_mask(const void *hw, UW *mask);
ER snddrv_pcm_hw_params_get_channels_min(const void *hw, UW *count);
ER snddrv_pcm_hw_params_get_channels_max(const void *hw, UW *count);
ER snddrv_pcm_hw_params_get_buffer_size(const void *hw, UW *frames);
ER snddrv_pcm_hw_params_get_period_size(const void *hw, UW *frames, W *dir);
ER snddrv_pcm_set_hw_params(UW handle, void *hw);
ER snddrv_pcm_hw_params_set_format(UW handle, void *hw, W code);
ER snddrv_pcm_hw_params_set_channels(UW handle, void *hw, UW count);
ER snddrv_pcm_hw_params_set_rate_near(UW handle, void *hw, UW *rate, W *dir);
ER snddrv_pcm_hw_params_set_buffer_time_near(UW handle, void *hw, UW *us, W *dir);
ER snddrv_pcm_hw_params_set_period_time_near(UW handle, void *hw, UW *us, W *dir);
ER snddrv_pcm_hw_params_test_format_mask(const UW *mask, W code);
ER snddrv_pcm_get_sw_params(UW handle, void *sw);
ER snddrv_pcm_set_sw_params(UW handle, void *sw);
ER snddrv_pcm_sw_params_set_start_threshold(UW handle, void *sw, UW frames);
ER snddrv_pcm_sw_params_set_avail_min(UW handle, void *sw, UW frames);
ER snddrv_pcm_build_linear_format(W depth, W width, W is_unsigned, W big_endian);
ER snddrv_pcm_get_delay(UW handle, W *frames);
ER snddrv_pcm_prepare(UW handle);
ER snddrv_pcm_wait(UW handle, W timeout_ms);
ER snddrv_pcm_writei(UW handle, const void *buf, UW frames);
ER snddrv_pcm_drop(UW handle);
ER snddrv_pcm_hw_free(UW handle);

#ifdef __cplusplus
}
#endif

#endif
