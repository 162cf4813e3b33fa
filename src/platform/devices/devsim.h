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
  uint32_t area_requests;                          /* 0x490007 requests so far */
  int32_t area_x, area_y, area_width, area_height; /* the last one's area */
  uint32_t terminate_requests;                     /* 0x490008 requests so far */
  int32_t terminate_value;                         /* the last one's value */
  uint32_t display_off_requests[2];                /* 0x490006 per IPU unit (a, b) */
};

/* Fills *out with the record; all zeros when no request has been made yet in this
 * run directory. Returns 0, or -1 when out is NULL or the run directory is unusable. */
int devsim_mxc_ipu_read(struct devsim_mxc_ipu_record *out);

#ifdef __cplusplus
}
#endif

#endif

#ifndef MEDIAPLAYER_DEVSIM_PANEL_H
#define MEDIAPLAYER_DEVSIM_PANEL_H
#ifdef __cplusplus
extern "C" {
#endif

/* The panel: 1280 x 800, planes "/dev/fba".."/dev/fbd" of 24-bit BGR. */
#define DEVSIM_PANEL_WIDTH 1280
#define DEVSIM_PANEL_HEIGHT 800
#define DEVSIM_PLANES 4

/* One framebuffer plane as its driver holds it. Addresses are device addresses,
 * 0 until the plane (or its alpha) is first set up. */
struct devsim_plane {
  uint32_t addr;          /* plane memory, width * height * 3 bytes */
  uint32_t shown;         /* 1 after 0x490048 with 0, 0 after 0x490048 with 1 */
  uint32_t alpha_enabled; /* local alpha on (0x490055 with enable 1) */
  uint32_t alpha_addr[2]; /* the two alpha planes, width * height bytes */
  uint32_t alpha_current; /* the plane made current by 0x490056, 0 for none */
};

/* Device memory counters, for tests and "emfpanel --info". */
struct devsim_devmem_stats {
  uint32_t size;           /* bytes of device memory */
  uint32_t pages_used;     /* 4096-byte pages in use */
  uint32_t alloc_requests; /* 0x490003 requests that succeeded */
  uint32_t map_requests;   /* 0x490054 requests that succeeded */
  uint32_t free_requests;  /* 0x490004 requests that succeeded */
  uint32_t failed_allocs;  /* 0x490003 requests refused */
};

/* Device memory lives in "<rundir>/devmem" (MEDIAPLAYER_DEVMEM_MB megabytes, default
 * 160, 1 to 1024, fixed when the first process creates it). These readers map it
 * read-only and never create it: they return -1 (or NULL) when it does not exist. */
int devsim_plane_read(int plane, struct devsim_plane *out);
int devsim_devmem_read_stats(struct devsim_devmem_stats *out);
/* Read-only CPU view of len bytes at a device address; NULL outside device memory. */
const void *devsim_devmem_view(uint32_t addr, uint32_t len);

/* Takes back the pages of processes that ended without freeing them (a service
 * starting after one was killed). Never creates device memory: 0 when there is
 * none yet. Returns the pages taken back, -1 when device memory is unusable. */
int devsim_devmem_reclaim(void);

/* Fault injection: the next count 0x490003 requests fail with ENOMEM (in every
 * process that shares the device memory). Creates device memory when needed. */
int devsim_devmem_fail_allocs(uint32_t count);

#ifdef __cplusplus
}
#endif
#endif
