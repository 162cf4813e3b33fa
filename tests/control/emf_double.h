// A recording stand-in for the EMF engine, linked into the tests only: each call
// is recorded as one line ("EMF_PlayAt(10)"), and the queries answer what the
// test has set. In a separate server process the answers come from EMF_DOUBLE_*
// environment variables and the calls are appended to the file EMF_DOUBLE_LOG.
#pragma once

#include <string>
#include <vector>

#include "emf_eplay.h"

namespace emf_double {

struct Answers {
  int status = EMF_STATUS_STOPPED;
  int incomplete = 0;
  int current = 0;  // seconds
  int total = 0;    // seconds
  EmfRect resized = {0, 0, 1280, 800};
  bool refuse_current = false;
  bool refuse_total = false;
  bool refuse_resized = false;
  int init_result = 0;
  int play_delay_ms = 0;  // EMF_Play takes this long (a slow state change)
  int result = EMF_OK;    // what the operations that are not queries return
};

void reset(const Answers &a = Answers());
void set(const Answers &a);
std::vector<std::string> calls();
// Waits until at least n calls are recorded; false after timeout_ms.
bool wait_calls(size_t n, int timeout_ms);
// Calls the installed event callback on a thread of its own, as the player thread would.
void fire_event(int event);

}  // namespace emf_double
