/*
 * Implements the engine's C entry points without any playback: a call that is recorded first
 * appends its text to a shared log, then answers from a copy of one shared set of answers. The
 * test side changes those answers, reads or waits on the log, and triggers the callback that a
 * successful init stored. One mutex guards the log, the answers and the callback, because engine
 * calls and test code may run on different threads. It is not recursive, so no function here may
 * call another that locks while holding it.
 */
#include "emf_double.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace emf_double {
namespace {

std::mutex mu;
std::condition_variable changed;
std::vector<std::string> call_log;
Answers answers;
EmfEventCallback callback;
FILE *log_file;

// An empty variable counts as unset; text that is not a number gives 0 through atoi, not the
// fallback.
int env_int(const char *name, int fallback) {
  const char *v = getenv(name);
  return v && *v ? atoi(v) : fallback;
}

// A server process configures the double from its environment.
struct FromEnvironment {
  // Runs during static initialisation, so it must stay defined below the answers and log file it
  // fills in. Each current value serves as its own fallback.
  FromEnvironment() {
    answers.status = env_int("EMF_DOUBLE_STATUS", answers.status);
    answers.incomplete = env_int("EMF_DOUBLE_INCOMPLETE", answers.incomplete);
    answers.current = env_int("EMF_DOUBLE_CURRENT", answers.current);
    answers.total = env_int("EMF_DOUBLE_TOTAL", answers.total);
    answers.init_result = env_int("EMF_DOUBLE_INIT", answers.init_result);
    answers.play_delay_ms = env_int("EMF_DOUBLE_PLAY_DELAY_MS", answers.play_delay_ms);
    answers.result = env_int("EMF_DOUBLE_RESULT", answers.result);
    if (const char *p = getenv("EMF_DOUBLE_LOG"); p && *p) log_file = fopen(p, "a");
  }
} from_environment;

void record(const std::string &line) {
  std::lock_guard<std::mutex> lock(mu);
  call_log.push_back(line);
  // Flushed line by line, so another process can read a call while this one is still running or
  // after it is killed.
  if (log_file) {
    fprintf(log_file, "%s\n", line.c_str());
    fflush(log_file);
  }
  changed.notify_all();
}

// Returns a copy so that callers can sleep or write results without holding the mutex.
Answers current_answers() {
  std::lock_guard<std::mutex> lock(mu);
  return answers;
}

// Joins with commas and no spaces: {0, 5, 10} gives "0,5,10".
std::string args(std::initializer_list<long long> v) {
  std::string s;
  for (long long x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
  return s;
}

}  // namespace

// Clears the log and the answers only; the installed callback and the open log file stay.
void reset(const Answers &a) {
  std::lock_guard<std::mutex> lock(mu);
  call_log.clear();
  answers = a;
}

void set(const Answers &a) {
  std::lock_guard<std::mutex> lock(mu);
  answers = a;
}

std::vector<std::string> calls() {
  std::lock_guard<std::mutex> lock(mu);
  return call_log;
}

// Calls recorded since the last reset count, so it returns at once if n are already there.
bool wait_calls(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu);
  return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return call_log.size() >= n; });
}

void fire_event(int event) {
  // The callback is copied and run outside the lock, since it may call back into functions that
  // record. The join means its work on that thread is done on return.
  EmfEventCallback cb;
  {
    std::lock_guard<std::mutex> lock(mu);
    cb = callback;
  }
  std::thread([cb, event] {
    if (cb) cb(event);
  }).join();
}

}  // namespace emf_double

using emf_double::args;
using emf_double::current_answers;
using emf_double::record;

extern "C" {

int EMF_Init(void) { return _EMF_Init(msg_cb); }

int _EMF_Init(EmfEventCallback cb) {
  record("EMF_Init()");
  int r = current_answers().init_result;
  // A failed init leaves any earlier callback in place.
  if (r == 0) {
    std::lock_guard<std::mutex> lock(emf_double::mu);
    emf_double::callback = cb;
  }
  return r;
}

// Not a player operation: the server installs it once, before serving.
void EMF_SetLoopCallback(EmfLoopCallback) {}
void EMF_LoopSettingsChanged(void) {}

int EMF_Terminate(void) {
  record("EMF_Terminate()");
  return EMF_OK;
}

int EMF_SetVideoFile(const char *path) {
  record(std::string("EMF_SetVideoFile(") + path + ")");
  return current_answers().result;
}

int EMF_Play(void) {
  record("EMF_Play()");
  // The call is already logged before the sleep, so a test can wait for it and act mid-play; the
  // result is read afresh afterwards.
  if (int ms = current_answers().play_delay_ms; ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return current_answers().result;
}

int EMF_PlayAt(int seconds) {
  record("EMF_PlayAt(" + args({seconds}) + ")");
  return current_answers().result;
}

int EMF_Pause(void) {
  record("EMF_Pause()");
  return current_answers().result;
}

int EMF_Stop(void) {
  record("EMF_Stop()");
  return current_answers().result;
}

int EMF_FastFoward(int speed) {
  record("EMF_FastFoward(" + args({speed}) + ")");
  return current_answers().result;
}

int EMF_FastRewind(int speed) {
  record("EMF_FastRewind(" + args({speed}) + ")");
  return current_answers().result;
}

int EMF_SetDisplayArea(uint32_t x, uint32_t y, uint32_t w, uint32_t h, int rotation, uint32_t fit) {
  record("EMF_SetDisplayArea(" + args({x, y, w, h, rotation, fit}) + ")");
  return current_answers().result;
}

int EMF_GetResizedArea(EmfRect *out) {
  record("EMF_GetResizedArea()");
  auto a = current_answers();
  // On refusal the output is left untouched.
  if (a.refuse_resized) return EMF_ERR_STATE;
  *out = a.resized;
  return EMF_OK;
}

int EMF_GetCurrentPlayTime(int *out) {
  record("EMF_GetCurrentPlayTime()");
  auto a = current_answers();
  if (a.refuse_current) return EMF_ERR_STATE;
  *out = a.current;
  return EMF_OK;
}

int EMF_GetTotalPlayTime(int *out) {
  record("EMF_GetTotalPlayTime()");
  auto a = current_answers();
  if (a.refuse_total) return EMF_ERR_STATE;
  *out = a.total;
  return EMF_OK;
}

void EMF_GetPlayerStatus(uint8_t *status, int *incomplete) {
  record("EMF_GetPlayerStatus()");
  auto a = current_answers();
  *status = uint8_t(a.status);
  *incomplete = a.incomplete;
}

void EMF_PeekPlayer(EmfPeek *out) {
  record("EMF_PeekPlayer()");
  auto a = current_answers();
  out->status = uint8_t(a.status);
  out->incomplete = a.incomplete;
  out->resized = a.resized;
  out->resized_valid = !a.refuse_resized;
  // A refused time is reported as -1 here, as there is no error return.
  out->total = a.refuse_total ? -1 : a.total;
  out->current = a.refuse_current ? -1 : a.current;
}

int EMF_IsSettingIncomplete(int incomplete, unsigned int setting) {
  // Returns the masked bit, not 1: incomplete 6 with setting 1 gives 2. The bound avoids an
  // undefined shift.
  return setting < 32 ? incomplete & (1 << setting) : 0;
}

int EMF_SetFrameBuffer(int index) {
  record("EMF_SetFrameBuffer(" + args({index}) + ")");
  return current_answers().result;
}

int EMF_SetIPU(int index) {
  record("EMF_SetIPU(" + args({index}) + ")");
  return current_answers().result;
}

void EMF_NotifyAsyncEvent(void) {}

}  // extern "C"
