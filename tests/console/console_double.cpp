// An engine stand-in for the console's tests, living in the console's own process.
// Each call is appended as one line to the file $EMFD_LOG
// ("EMF_SetDisplayArea(0,0,1280,800,0,0)"). The arguments are checked as the engine
// checks them (file suffix and length, trick-play speeds, the display area against
// the 1280 x 800 screen), and the file and area settings are tracked for the status
// query. Everything else answers from the environment: EMFD_INIT (EMF_Init's
// result), EMFD_STATUS, EMFD_CURRENT and EMFD_TOTAL (seconds), EMFD_RESIZED
// ("x,y,w,h"), and EMFD_RESULTS ("EMF_Play=3,EMF_Stop=1": an operation's result once
// its arguments pass).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "emf_eplay.h"

namespace {

unsigned complete = 1u << EMF_SETTING_DISPLAY_AREA;  // the area has its default

int env_int(const char *name, int fallback) {
  const char *v = getenv(name);
  return v && *v ? atoi(v) : fallback;
}

void record(const std::string &line) {
  const char *path = getenv("EMFD_LOG");
  if (!path || !*path) return;
  if (FILE *f = fopen(path, "a")) {
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
  }
}

// The configured result of an operation whose arguments passed; 0 by default.
int result(const char *op) {
  const char *given = getenv("EMFD_RESULTS");
  if (!given) return EMF_OK;
  std::string s = std::string(",") + given, key = std::string(",") + op + "=";
  size_t at = s.find(key);
  return at == std::string::npos ? EMF_OK : atoi(s.c_str() + at + key.size());
}

std::string args(std::initializer_list<long long> v) {
  std::string s;
  for (long long x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
  return s;
}

}  // namespace

extern "C" {

int EMF_Init(void) { return _EMF_Init(nullptr); }

int _EMF_Init(EmfEventCallback) {
  record("EMF_Init()");
  return env_int("EMFD_INIT", EMF_OK);
}

int EMF_Terminate(void) {
  record("EMF_Terminate()");
  return result("EMF_Terminate");
}

int EMF_SetVideoFile(const char *path) {
  record(std::string("EMF_SetVideoFile(") + path + ")");
  complete &= ~(1u << EMF_SETTING_FILE_PATH);
  const char *dot = strrchr(path, '.');
  if (!dot || (strcmp(dot, ".mp4") != 0 && strcmp(dot, ".m4a") != 0) || strlen(path) >= 256)
    return EMF_ERR_PARAM;
  int r = result("EMF_SetVideoFile");
  if (r == EMF_OK) complete |= 1u << EMF_SETTING_FILE_PATH;
  return r;
}

int EMF_Play(void) {
  record("EMF_Play()");
  return result("EMF_Play");
}

int EMF_PlayAt(int seconds) {
  record("EMF_PlayAt(" + args({seconds}) + ")");
  return seconds < 0 ? EMF_ERR_PARAM : result("EMF_PlayAt");
}

int EMF_Pause(void) {
  record("EMF_Pause()");
  return result("EMF_Pause");
}

int EMF_Stop(void) {
  record("EMF_Stop()");
  return result("EMF_Stop");
}

int EMF_FastFoward(int speed) {
  record("EMF_FastFoward(" + args({speed}) + ")");
  return speed == 2 || speed == 4 || speed == 8 ? result("EMF_FastFoward") : EMF_ERR_PARAM;
}

int EMF_FastRewind(int speed) {
  record("EMF_FastRewind(" + args({speed}) + ")");
  return speed == -2 || speed == -4 || speed == -8 ? result("EMF_FastRewind") : EMF_ERR_PARAM;
}

int EMF_SetDisplayArea(uint32_t x, uint32_t y, uint32_t w, uint32_t h, int rotation, uint32_t fit) {
  record("EMF_SetDisplayArea(" + args({x, y, w, h, rotation, fit}) + ")");
  bool ok = w >= 64 && w <= EMF_SCREEN_WIDTH && h >= 8 && h <= EMF_SCREEN_HEIGHT &&
            x <= EMF_SCREEN_WIDTH && y <= EMF_SCREEN_HEIGHT && x + w <= EMF_SCREEN_WIDTH &&
            y + h <= EMF_SCREEN_HEIGHT && fit <= 1 &&
            (rotation == 0 || rotation == 90 || rotation == 180 || rotation == 270);
  if (!ok) return EMF_ERR_PARAM;
  int r = result("EMF_SetDisplayArea");
  if (r == EMF_OK) complete |= 1u << EMF_SETTING_DISPLAY_AREA;
  return r;
}

int EMF_GetResizedArea(EmfRect *out) {
  record("EMF_GetResizedArea()");
  if (int r = result("EMF_GetResizedArea")) return r;
  EmfRect rect = {0, 0, 1280, 800};
  if (const char *v = getenv("EMFD_RESIZED"))
    sscanf(v, "%d,%d,%d,%d", &rect.x, &rect.y, &rect.width, &rect.height);
  *out = rect;
  return EMF_OK;
}

int EMF_GetCurrentPlayTime(int *out) {
  record("EMF_GetCurrentPlayTime()");
  if (int r = result("EMF_GetCurrentPlayTime")) return r;
  *out = env_int("EMFD_CURRENT", 0);
  return EMF_OK;
}

int EMF_GetTotalPlayTime(int *out) {
  record("EMF_GetTotalPlayTime()");
  if (int r = result("EMF_GetTotalPlayTime")) return r;
  *out = env_int("EMFD_TOTAL", 0);
  return EMF_OK;
}

void EMF_GetPlayerStatus(uint8_t *status, int *incomplete) {
  record("EMF_GetPlayerStatus()");
  *status = uint8_t(env_int("EMFD_STATUS", EMF_STATUS_STOPPED));
  *incomplete = int(EMF_SETTING_ALL & ~complete);
}

int EMF_IsSettingIncomplete(int incomplete, unsigned int setting) {
  return setting < 32 ? incomplete & (1 << setting) : 0;
}

int EMF_SetFrameBuffer(int index) {
  record("EMF_SetFrameBuffer(" + args({index}) + ")");
  return 0;
}

int EMF_SetIPU(int index) {
  record("EMF_SetIPU(" + args({index}) + ")");
  return 0;
}

void EMF_NotifyAsyncEvent(void) {}

}  // extern "C"
