// Holds the sound device open until killed: another process for busy-open checks.
#include <cstdio>
#include <unistd.h>

#include "snddrv_svc.h"

int main() {
  UW handle = 0;
  ER err = snddrv_pcm_open(&handle, "default", 1, 0);
  printf(err < 0 ? "error %d\n" : "open\n", err);
  fflush(stdout);
  if (err < 0) return 1;
  for (;;) pause();
}
