// Entry of the simulated PCM driver for the service-call dispatcher.
#pragma once

#include "tkse.h"

ER pcm_sim_svc(int no, int argc, const UW *packet);
