/*
 * Starts the media framework through mp_plugins_startup and keeps the message of a failed start
 * under a mutex, where C code can ask for it later; a successful start clears it.
 */
#include "emf_startup.h"

#include <gst/gst.h>

#include <mutex>
#include <string>

#include "emf_eplay.h"
#include "mp_plugins.h"

namespace {

std::mutex problem_mutex;
std::string problem;

}  // namespace

int emf_startup_framework() {
  std::string why;
  int ok;
  char *message = nullptr;
  ok = mp_plugins_startup(&message) == 0;
  if (message) why = message;
  g_free(message);
  std::lock_guard<std::mutex> lock(problem_mutex);
  problem = ok ? std::string() : why;
  return ok;
}

extern "C" const char *emf_startup_problem(void) {
  std::lock_guard<std::mutex> lock(problem_mutex);
  return problem.empty() ? nullptr : problem.c_str();
}
