// Process entry of the media-player service.
#include <cstdio>
#include <pthread.h>

#include "msg_server.h"

int main(int argc, char **argv) {
  // Messages are single lines meant to be read as they happen, also through a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  register_program_name(argc > 0 ? argv[0] : nullptr);
  pthread_t server = 0;
  pthread_create(&server, nullptr, GST_Msg_Main, param);
  pthread_join(server, nullptr);
  for (;;) tkse_dly_tsk(10000);
}
