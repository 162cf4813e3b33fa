// Process entry of the media-player service.
#include <cstdio>
#include <pthread.h>

#include "msg_server.h"

// The engine says what it missed at start-up; an engine without it links too.
extern "C" const char *emf_startup_problem(void) __attribute__((weak));

int main(int argc, char **argv) {
  // Messages are single lines meant to be read as they happen, also through a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  register_program_name(argc > 0 ? argv[0] : nullptr);
  pthread_t server = 0;
  pthread_create(&server, nullptr, GST_Msg_Main, param);
  pthread_join(server, nullptr);
  if (emf_startup_problem) {
    if (const char *why = emf_startup_problem()) fputs(why, stdout);
  }
  for (;;) tkse_dly_tsk(10000);
}
