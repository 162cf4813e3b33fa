/*
 * Reading side of the simulated display hardware: what the drivers behind the
 * device-call layer have been asked to do, for tests and tools such as
 * "emfpanel --info". Every record lives in a small file of the run directory and is
 * replaced whole on each update, so any process may read it at any moment.
 */
#ifndef MEDIAPLAYER_DEVSIM_H
#define MEDIAPLAYER_DEVSIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What "/dev/mxc_ipu" has recorded: the last display area (request 0x490007), the
 * number of each request, and display-off (0x490006) requests of the IPUs
 * "/dev/mxc_ipua" and "/dev/mxc_ipub". Kept in "<rundir>/dev.mxc_ipu". */
struct devsim_mxc_ipu_record {
  uint32_t area_requests;      /* 0x490007 requests so far */
  int32_t area_x, area_y, area_width, area_height; /* the last one's area */
  uint32_t terminate_requests; /* 0x490008 requests so far */
  int32_t terminate_value;     /* the last one's value */
  uint32_t display_off_requests[2]; /* 0x490006 per IPU unit (a, b) */
};

/* Fills *out with the record; all zeros when no request has been made yet in this
 * run directory. Returns 0, or -1 when out is NULL or the run directory is unusable. */
int devsim_mxc_ipu_read(struct devsim_mxc_ipu_record *out);

#ifdef __cplusplus
}
#endif

#endif
