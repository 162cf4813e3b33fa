// Starting the service for a benchmark and waiting until it serves.
#pragma once

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include "emf_client.h"

namespace bench {

// Forks and runs the service program with its stdout and stderr into output;
// returns its pid once a status query completes, or -1 after killing a service
// that did not come up.
inline pid_t start_service(const char *program, const char *output, const char *who) {
  pid_t service = fork();
  if (service == 0) {
    int out = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(out, 2);
    execl(program, "mediaplayer", (char *)nullptr);
    _exit(127);
  }
  if (service < 0) return -1;
  for (int i = 0; i < 300; ++i) {
    EmfClient *c = nullptr;
    bool ready = false;
    if (emf_client_open(&c, nullptr) == EMF_CLIENT_OK) {
      int32_t res[6];
      ready = emf_client_command(c, emf_c_GetPlayerStatus, nullptr, nullptr, res) == EMF_CLIENT_OK;
      emf_client_close(c);
    }
    if (ready) return service;
    usleep(20000);
  }
  fprintf(stderr, "%s: the service did not come up\n", who);
  kill(service, SIGKILL);
  return -1;
}

}  // namespace bench
