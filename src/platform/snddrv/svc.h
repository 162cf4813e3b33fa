/*
 * Extended service calls: the host's stand-in for the kernel trap that drivers
 * outside the kernel are reached through. A caller packs its arguments into a
 * packet and passes it with a function code (No << 16) | (argc << 8) | subsystem.
 *
 * Packet layout: consecutive 32-bit words in host byte order, one per value
 * argument. A pointer argument travels at the host's pointer width, so it takes
 * SVC_PTR_WORDS words (2 on this 64-bit host, 1 on the 32-bit target).
 */
#ifndef MEDIAPLAYER_SVC_H
#define MEDIAPLAYER_SVC_H

#include <string.h>

#include "tkse.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SVC_PTR_WORDS (sizeof(void *) / sizeof(UW))
#define SVC_FNCD(no, argc, subsys) ((W)(((UW)(no) << 16) | ((UW)(argc) << 8) | (UW)(subsys)))
#define SVC_NO(fncd) ((int)(((UW)(fncd) >> 16) & 0xffff))
#define SVC_ARGC(fncd) ((int)(((UW)(fncd) >> 8) & 0xff))
#define SVC_SUBSYS(fncd) ((int)((UW)(fncd)&0xff))

/* Unknown subsystem or function number, as the kernel reports it. */
#define E_RSFN ERCD(-10, 0)

/* The sound driver's subsystem. */
#define SVC_SUBSYS_SNDDRV 0x15

/* Runs the call; the result is the driver's (0 or more is success). */
ER svc_call(W fncd, const UW *packet);

/* Reading a packet, for the drivers behind the dispatcher. */
typedef struct {
  const UW *w;
  unsigned i;
} svc_args;

static inline W svc_arg_w(svc_args *a) { return (W)a->w[a->i++]; }

static inline void *svc_arg_p(svc_args *a) {
  void *p;
  memcpy(&p, a->w + a->i, sizeof p);
  a->i += SVC_PTR_WORDS;
  return p;
}

#ifdef __cplusplus
}
#endif

#endif
