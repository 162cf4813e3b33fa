// Command message server, its event relay and the process-wide state they share.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "tkse.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EMF_SKIP_SECONDS 10
#define EMF_NAME_OPTION 0x1000006

// The program name in TRON code, registered as the service's global name.
extern TC param[256];
// The file_path of the last command 1 or 18 as sent (a playlist stays a playlist).
extern char fname[256];
// The display area of the last command 9 or 18: x, y, width, height.
extern int32_t g_area[4];
extern int32_t g_rot;
extern int32_t g_auto;
// Loop play: 1 = on.
extern int32_t gst_loop_flg;
// Total play time in seconds cached by command 24; 0 = not cached.
extern int32_t gst_movie_totaltime;

// Guards fname, g_area, g_rot, g_auto and gst_loop_flg: the server thread writes
// them, the relay on the player's threads reads one consistent copy.
extern pthread_mutex_t g_ctl_lock;

// Loop play by the relay's commands alone, the engine not asked ahead (set before
// GST_Msg_Main starts).
extern int gst_msg_loop_relay;

// Body of the command-server thread; returns only when serving stops.
void *GST_Msg_Main(void *arg);

// Called on the server thread once, when the player is initialised and the
// first receive is about to start; gst_msg_serving is 1 from then on.
extern void (*gst_msg_on_serving)(void);
extern volatile int gst_msg_serving;

// Registers argv0's program name (its last path component, at most 255
// characters) in param and as the global name of this process. Returns the
// registration's result: E_OBJ when a live process holds the name.
ER register_program_name(const char *argv0);

#ifdef __cplusplus
}
#endif
