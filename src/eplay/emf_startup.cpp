#include "emf_startup.h"

#include <gst/gst.h>

int emf_startup_framework() { return gst_init_check(nullptr, nullptr, nullptr) ? 1 : 0; }
