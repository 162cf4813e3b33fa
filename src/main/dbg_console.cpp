#include "dbg_console.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "emf_eplay.h"
#include "tkse.h"

#ifndef MP_CLIP_DIR_DEFAULT
#define MP_CLIP_DIR_DEFAULT "/sdc"
#endif

namespace {

char sCommand[128];
char last_filename[128];
const char *tst_file[6];
int g_isExit = 0;

// The file menu's entries 1 to 6.
const char *const clip_names[6] = {
    "clip_1920x1080.mp4", "clip_1280x720.mp4", "clip_640x480.mp4",
    "clip_320x180.mp4",   "clip_1366x768.mp4", "tone.m4a",
};

std::string clip_dir;
std::string clip_paths[6];

void init_tst_file() {
  clip_dir = dbg_clip_dir();
  for (int i = 0; i < 6; ++i) {
    clip_paths[i] = clip_dir + "/" + clip_names[i];
    tst_file[i] = clip_paths[i].c_str();
  }
}

// One white-space separated word, as "%s" reads it, but kept inside buf: the part
// of a longer word that does not fit is skipped, so it is never taken for the next
// word. Returns false at the end of the input, leaving buf as it was.
bool read_word(char *buf, size_t size) {
  fflush(stdout);  // the prompt must reach a reader on a pipe before we block
  int c;
  do {
    c = getchar();
  } while (c != EOF && isspace(c));
  if (c == EOF) return false;
  size_t n = 0;
  while (c != EOF && !isspace(c)) {
    if (n + 1 < size) buf[n++] = char(c);
    c = getchar();
  }
  buf[n] = '\0';
  return true;
}

// atoi's reading, but a number beyond int saturates instead of wrapping into a
// different, possibly valid, value.
int to_int(const char *s) {
  long v = strtol(s, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return int(v);
}

void print_help() {
  printf("---BUILT IN API MODE---\n");
  printf("a : EMF_Pause\n");
  printf("c : EMF_FastFoward/EMF_FastRewind\n");
  printf("d : EMF_GetTotalPlayTime\n");
  printf("e : EMF_PlayAt\n");
  printf("f : EMF_SetVideoFile\n");
  printf("h : help\n");
  printf("l : EMF_GetCurrentPlayTime\n");
  printf("p : EMF_Play\n");
  printf("s : EMF_Stop\n");
  printf("w : wait\n");
  printf("x : exit\n");
  printf("y : EMF_GetResizedArea\n");
  printf("z : EMF_SetDisplayArea\n");
}

// "f": false when the input ended inside the menu.
bool select_file() {
  for (;;) {
    printf("switch file\n");
    printf("start scanf\n");
    for (int n = 1; n <= 6; ++n) printf(" [%d]%s\n", n, tst_file[n - 1]);
    printf(" [7]%s\n [8]Any files are specified.\n", last_filename);
    if (!read_word(sCommand, sizeof sCommand)) return false;
    char c = sCommand[0];
    if (c >= '1' && c <= '6') {
      snprintf(sCommand, sizeof sCommand, "%s", tst_file[c - '1']);
      break;
    }
    if (c == '7') {
      snprintf(sCommand, sizeof sCommand, "%s", last_filename);
      break;
    }
    if (c == '8') {
      printf("start scanf[file]\n");
      if (!read_word(sCommand, sizeof sCommand)) return false;
      break;
    }
  }
  printf("End scanf file:%s\n", sCommand);
  int r = EMF_SetVideoFile(sCommand);
  if (r != 0) printf("Error EMF_SetVideoFile() %d\n", r);
  return true;
}

// "c": false when the input ended before the rate.
bool change_rate() {
  printf("start scanf[rate]\n");
  if (!read_word(sCommand, sizeof sCommand)) return false;
  printf("End scanf rate:%s\n", sCommand);
  int v = to_int(sCommand);
  if (v > 0) {
    int r = EMF_FastFoward(v);
    if (r != 0) printf("EMF_FastFoward Error %d\n", r);
  } else {
    int r = EMF_FastRewind(v);
    if (r != 0) printf("EMF_FastRewind Error %d\n", r);
  }
  return true;
}

// "e": false when the input ended before the time.
bool play_at() {
  printf("start scanf[seektime(sec)]\n");
  if (!read_word(sCommand, sizeof sCommand)) return false;
  printf("End scanf seektime:%s sec\n", sCommand);
  int r = EMF_PlayAt(to_int(sCommand));
  if (r != 0) printf("Error EMF_PlayAt() %d\n", r);
  return true;
}

void show_status() {
  uint8_t status = 0;
  int incomplete = 0;
  EMF_GetPlayerStatus(&status, &incomplete);
  printf("PlayerStatus = %d\n", status);
  if (incomplete != 0)
    printf("Incomplete=%d  IsSettingIncomplete(EMF_SETTING_FILE_PATH)=%d\n", incomplete,
           EMF_IsSettingIncomplete(incomplete, EMF_SETTING_FILE_PATH));
}

}  // namespace

extern "C" {

const char *dbg_clip_dir(void) {
  const char *d = getenv("MEDIAPLAYER_CLIPS");
  return d && *d ? d : MP_CLIP_DIR_DEFAULT;
}

int SetDisplayArea(void) {
  printf("LOOP TEST\n");
  printf("start scanf[x y width height rotate auto]\n");
  char v[6][12];
  for (auto &word : v)
    if (!read_word(word, sizeof word)) return -1;
  int r = EMF_SetDisplayArea(uint32_t(to_int(v[0])), uint32_t(to_int(v[1])), uint32_t(to_int(v[2])),
                             uint32_t(to_int(v[3])), to_int(v[4]), uint32_t(to_int(v[5])));
  if (r != 0) printf("Error EMF_SetDisplayArea() %d\n", r);
  return r;
}

int64_t GetDuration(void) {
  int seconds = 0;
  int r = EMF_GetTotalPlayTime(&seconds);
  if (r != 0) {
    printf("Error EMF_GetTotalPlayTime() %d\n", r);
    return -1;
  }
  printf("EMF_GetTotalPlayTime() duration = %d\n", seconds);
  return int64_t(seconds) * 1000;
}

int GST_Dbg_Main(void) {
  int r = EMF_Init();
  if (r != 0) {
    printf("Error EMF_Init() %d\n", r);
    fflush(stdout);
    return 0;
  }
  init_tst_file();
  print_help();
  printf("tst_file directory: %s\n", clip_dir.c_str());
  for (const auto &path : clip_paths)
    if (path.size() >= sizeof sCommand) {
      printf("tst_file paths are longer than %zu characters and will be cut\n",
             sizeof sCommand - 1);
      break;
    }
  last_filename[0] = '\0';
  printf("before while\n");

  int play_cnt = 0;
  bool more = true;  // false once the input has ended
  while (g_isExit == 0 && more) {
    sCommand[0] = ' ';
    printf("Start scanf\n");
    if (!read_word(sCommand, sizeof sCommand)) break;
    printf("End scanf\n");
    switch (sCommand[0]) {
      case 'a':
        printf("switch pause\n");
        if ((r = EMF_Pause()) != 0) printf("Error EMF_Pause() %d\n", r);
        break;
      case 'c':
        more = change_rate();
        break;
      case 'd':
        GetDuration();
        break;
      case 'e':
        more = play_at();
        break;
      case 'f':
        more = select_file();
        break;
      case 'g':
        show_status();
        break;
      case 'h':
        print_help();
        break;
      case 'l': {
        int elapse = 0;
        if ((r = EMF_GetCurrentPlayTime(&elapse)) == 0)
          printf("EMF_GetCurrentPlayTime elapse = %d\n", elapse);
        else
          printf("Error EMF_GetCurrentPlayTime() %d\n", r);
        break;
      }
      case 'p':
        ++play_cnt;
        printf("switch play cnt = %d\n", play_cnt);
        if ((r = EMF_Play()) != 0) printf("Error EMF_Play() %d\n", r);
        break;
      case 's':
        printf("switch stop\n");
        if ((r = EMF_Stop()) != 0) printf("Error EMF_Stop() %d\n", r);
        break;
      case 'w':
        printf("switch wait %d sec\n", 0);
        tkse_dly_tsk(0);
        break;
      case 'x':
        printf("switch exit\n");
        if ((r = EMF_Terminate()) != 0) printf("Error EMF_Terminate() %d\n", r);
        break;
      case 'y': {
        printf("switch get size\n");
        EmfRect rect = {0, 0, 0, 0};
        if ((r = EMF_GetResizedArea(&rect)) == 0)
          printf("EMF_GetResizedArea() x = %d y = %d width = %d height = %d\n", rect.x, rect.y,
                 rect.width, rect.height);
        else
          printf("Error EMF_GetResizedArea() %d\n", r);
        break;
      }
      case 'z':
        more = SetDisplayArea() != -1;
        break;
      default:
        printf("Unkown Command\n");
        break;
    }
  }
  printf("after while\n");
  fflush(stdout);
  return 0;
}

}  // extern "C"
