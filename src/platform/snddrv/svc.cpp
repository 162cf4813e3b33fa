// The dispatcher: routes a function code's subsystem to the driver that serves it.
#include "svc.h"

#include "pcm_sim_driver.h"

extern "C" ER svc_call(W fncd, const UW *packet) {
  if (!packet) return E_PAR;
  switch (SVC_SUBSYS(fncd)) {
    case SVC_SUBSYS_SNDDRV:
      return pcm_sim_svc(SVC_NO(fncd), SVC_ARGC(fncd), packet);
    default:
      return E_RSFN;
  }
}
