/*
 * Turns typed C calls into the word packets the sound driver's service entry takes. Each exported
 * function hands its number and arguments to call, which packs them in order into a Packet on the
 * stack, issues svc_call and returns its result unchanged. The number and the argument order are
 * therefore the driver's interface, and nothing is kept here between calls.
 */
#include "snddrv_svc.h"

#include <type_traits>

#include "svc.h"

namespace {

struct Packet {
  // Room for four pointers, a bound put relies on: the widest calls here, such as 14, take one
  // value and three pointers, 7 of the 8 words when a pointer is two.
  UW w[4 * SVC_PTR_WORDS];
  unsigned n = 0;

  template <class T>
  void put(T v) {
    if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
      const void *p = v;
      // After a one-word handle a two-word pointer starts at an odd word, so its bytes are copied
      // rather than stored through a pointer type.
      memcpy(w + n, &p, sizeof p);
      n += SVC_PTR_WORDS;
    } else {
      static_assert(sizeof(T) <= sizeof(UW), "value arguments are 32-bit words");
      // Signed values keep their bit pattern: -1 travels as 0xFFFFFFFF.
      w[n++] = (UW)v;
    }
  }
};

// One extended service call: arguments packed in order, argc in the function code.
template <class... Args>
ER call(int no, Args... args) {
  Packet pk;
  (pk.put(args), ...);
  // argc counts arguments, not words: call 14 passes 4 whether it fills 7 words or 4, giving
  // 0x000E0415.
  return svc_call(SVC_FNCD(no, sizeof...(Args), SVC_SUBSYS_SNDDRV), pk.w);
}

}  // namespace

extern "C" {

ER snddrv_pcm_open(UW *handle, const char *name, W stream, W mode) {
  return call(1, handle, name, stream, mode);
}
ER snddrv_pcm_close(UW handle) { return call(2, handle); }
ER snddrv_pcm_get_hw_params(UW handle, void *hw) { return call(3, handle, hw); }
ER snddrv_pcm_hw_params_get_rate_min(const void *hw, UW *rate, W *dir) {
  return call(4, hw, rate, dir);
}
ER snddrv_pcm_hw_params_get_rate_max(const void *hw, UW *rate, W *dir) {
  return call(5, hw, rate, dir);
}
ER snddrv_pcm_hw_params_get_format_mask(const void *hw, UW *mask) { return call(6, hw, mask); }
ER snddrv_pcm_hw_params_get_channels_min(const void *hw, UW *count) { return call(7, hw, count); }
ER snddrv_pcm_hw_params_get_channels_max(const void *hw, UW *count) { return call(8, hw, count); }
ER snddrv_pcm_hw_params_get_buffer_size(const void *hw, UW *frames) { return call(9, hw, frames); }
ER snddrv_pcm_hw_params_get_period_size(const void *hw, UW *frames, W *dir) {
  return call(10, hw, frames, dir);
}
ER snddrv_pcm_set_hw_params(UW handle, void *hw) { return call(11, handle, hw); }
ER snddrv_pcm_hw_params_set_format(UW handle, void *hw, W code) {
  return call(12, handle, hw, code);
}
ER snddrv_pcm_hw_params_set_channels(UW handle, void *hw, UW count) {
  return call(13, handle, hw, count);
}
ER snddrv_pcm_hw_params_set_rate_near(UW handle, void *hw, UW *rate, W *dir) {
  return call(14, handle, hw, rate, dir);
}
ER snddrv_pcm_hw_params_set_buffer_time_near(UW handle, void *hw, UW *us, W *dir) {
  return call(15, handle, hw, us, dir);
}
ER snddrv_pcm_hw_params_set_period_time_near(UW handle, void *hw, UW *us, W *dir) {
  return call(16, handle, hw, us, dir);
}
ER snddrv_pcm_hw_params_test_format_mask(const UW *mask, W code) { return call(17, mask, code); }
ER snddrv_pcm_get_sw_params(UW handle, void *sw) { return call(18, handle, sw); }
ER snddrv_pcm_set_sw_params(UW handle, void *sw) { return call(19, handle, sw); }
ER snddrv_pcm_sw_params_set_start_threshold(UW handle, void *sw, UW frames) {
  return call(20, handle, sw, frames);
}
ER snddrv_pcm_sw_params_set_avail_min(UW handle, void *sw, UW frames) {
  return call(21, handle, sw, frames);
}
ER snddrv_pcm_build_linear_format(W depth, W width, W is_unsigned, W big_endian) {
  return call(22, depth, width, is_unsigned, big_endian);
}
ER snddrv_pcm_get_delay(UW handle, W *frames) { return call(23, handle, frames); }
ER snddrv_pcm_prepare(UW handle) { return call(24, handle); }
ER snddrv_pcm_wait(UW handle, W timeout_ms) { return call(25, handle, timeout_ms); }
// With two-word pointers the handle is word 0, buf words 1 and 2, frames word 3. Only the address
// of buf is packed, not the samples.
ER snddrv_pcm_writei(UW handle, const void *buf, UW frames) {
  return call(26, handle, buf, frames);
}
ER snddrv_pcm_drop(UW handle) { return call(27, handle); }
ER snddrv_pcm_hw_free(UW handle) { return call(28, handle); }

}  // extern "C"
