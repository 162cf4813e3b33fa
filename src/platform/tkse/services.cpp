// Task delay, the memory allocator and the EUC-JP to TRON-code conversion.
#include "tkse.h"

#include <cerrno>
#include <cstdlib>
#include <sched.h>
#include <time.h>

extern "C" {

W eucstotcs_n(TC *dst, const char *src, W max) {
  if (!dst || !src) return E_PAR;
  const auto *p = reinterpret_cast<const unsigned char *>(src);
  W n = 0;
  while (*p && n < max) {
    unsigned char c = p[0];
    if (c < 0x80) {
      dst[n++] = c;
      p += 1;
    } else if (c == 0x8e && p[1] >= 0xa1 && p[1] <= 0xdf) {
      dst[n++] = p[1];  // half-width katakana: its JIS X 0201 byte
      p += 2;
    } else if (c == 0x8f && p[1] >= 0xa1 && p[1] <= 0xfe && p[2] >= 0xa1 && p[2] <= 0xfe) {
      p += 3;  // JIS X 0212 has no code in the base TRON plane: left out
    } else if (c >= 0xa1 && c <= 0xfe && p[1] >= 0xa1 && p[1] <= 0xfe) {
      dst[n++] = (TC)(((c & 0x7f) << 8) | (p[1] & 0x7f));
      p += 2;
    } else {
      p += 1;  // a stray or cut-off byte; the terminator is never stepped over
    }
  }
  dst[n] = 0;
  return n;
}

W eucstotcs(TC *dst, const char *src) { return eucstotcs_n(dst, src, 0x7fffffff); }

ER tkse_dly_tsk(RELTIM dlytim) {
  if (dlytim == 0) {
    sched_yield();
    return E_OK;
  }
  struct timespec left = {(time_t)(dlytim / 1000), (long)(dlytim % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return E_OK;
}

void *Smalloc(size_t size) { return malloc(size); }

void Sfree(void *p) { free(p); }

}  // extern "C"
