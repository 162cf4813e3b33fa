#include "msg_server.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <gst/gst.h>
#include <unistd.h>

#include "emf_eplay.h"
#include "emf_message.h"
#include "playlist.h"

GST_DEBUG_CATEGORY_STATIC(emf_server_debug);

// The engine's last pipeline error, when the engine keeps one.
extern "C" unsigned emf_error_text(char *buf, size_t size) __attribute__((weak));

TC param[256];
char fname[256];
int32_t g_area[4];
int32_t g_rot;
int32_t g_auto;
int32_t gst_loop_flg;
int32_t gst_movie_totaltime;
pthread_mutex_t g_ctl_lock = PTHREAD_MUTEX_INITIALIZER;
void (*gst_msg_on_serving)(void);
volatile int gst_msg_serving;

namespace {

class CtlLock {
 public:
  CtlLock() { pthread_mutex_lock(&g_ctl_lock); }
  ~CtlLock() { pthread_mutex_unlock(&g_ctl_lock); }
  CtlLock(const CtlLock &) = delete;
  CtlLock &operator=(const CtlLock &) = delete;
};

int32_t clamp_seconds(int64_t t) {
  if (t < 0) return 0;
  if (t > INT32_MAX) return INT32_MAX;
  return int32_t(t);
}

const char *command_name(uint32_t code) {
  static const char *const names[emf_c_Count] = {
      nullptr,
      "emf_c_SetVideoFile",
      "emf_c_Play",
      "emf_c_PlayAt",
      "emf_c_Stop",
      "emf_c_Pause",
      "emf_c_FastRewind",
      "emf_c_FastFoward",
      "emf_c_Terminate",
      "emf_c_SetDisplayArea",
      "emf_c_GetResizedArea",
      "emf_c_GetCurrentPlayTime",
      "emf_c_GetTotalPlayTime",
      "emf_c_GetPlayerStatus",
      "emf_c_IsSettingIncomplete",
      nullptr,
      nullptr,
      "emf_c_Terminate2",
      "emf_c_StartPlay",
      "emf_c_StopAndTerminate",
      "emf_c_Restart",
      "emf_c_SkipForward",
      "emf_c_SkipBackward",
      "emf_c_Pause2",
      "emf_c_GetPlayTimes",
      "emf_c_SetLoop",
      "emf_c_SeekTo",
      "emf_c_SetFrameBuffer",
      "emf_c_SetIPU",
  };
  const char *n = code < emf_c_Count ? names[code] : nullptr;
  return n ? n : "no command";
}

const char *result_words(int result) {
  switch (result) {
    case EMF_RESULT_FAIL:
      return "failed";
    case EMF_RESULT_PARAM:
      return "refused: argument rejected";
    case EMF_RESULT_STATE:
      return "refused: not allowed in this status or settings incomplete";
    default:
      return "done";
  }
}

// Every command's outcome, and the query values, go back to the sender's queue
// before its flag is set: the server never writes through an address that came
// in a message.
void reply(const EmfMessage *m, ID sender, int result, const int32_t *values, int count) {
  EmfMessage r;
  memcpy(&r, m, sizeof r);
  r.msg_type = MS_TYPE_REPLY;
  r.msg_size = EMF_MSG_BODY_SIZE;
  r.result = result;
  for (int i = 0; i < 6; i++) r.params[i] = i < count ? values[i] : 0;
  ER er = tkse_snd_msg(sender, reinterpret_cast<const MESSAGE *>(&r), 0);
  if (er < 0) printf("gst-msg: reply to process %d failed. er=%x\n", sender, unsigned(er));
}

int file_step(const EmfMessage *m) {
  char path[EMF_MSG_PATH_SIZE];
  if (!memchr(m->file_path, '\0', sizeof m->file_path)) {
    // Cutting it could name another file: treat it as no path at all.
    printf("gst-msg: error! file path is not terminated.\n");
    path[0] = '\0';
  } else {
    memcpy(path, m->file_path, sizeof path);
  }
  char resolved[EMF_MSG_PATH_SIZE];
  get_playlist_data(path, resolved);
  // Whatever the player makes of it, a cached total belongs to the file before.
  gst_movie_totaltime = 0;
  const int result = EMF_SetVideoFile(resolved);
  CtlLock lock;
  snprintf(fname, sizeof fname, "%s", path);
  return result;
}

int area_step(const EmfMessage *m) {
  const int32_t *p = m->params;
  {
    CtlLock lock;
    memcpy(g_area, p, sizeof g_area);
    g_rot = p[4];
    g_auto = p[5];
  }
  return EMF_SetDisplayArea(uint32_t(p[0]), uint32_t(p[1]), uint32_t(p[2]), uint32_t(p[3]), p[4],
                            uint32_t(p[5]));
}

void set_loop(int32_t on) {
  CtlLock lock;
  gst_loop_flg = on;
}

// t when the player refuses the position query: skips then count from the start.
int32_t current_or_zero() {
  int t = 0;
  EMF_GetCurrentPlayTime(&t);
  return t;
}

int play_at_clamped(int64_t t) {
  int32_t s = clamp_seconds(t);
  if (gst_movie_totaltime != 0 && s > gst_movie_totaltime) s = gst_movie_totaltime;
  return EMF_PlayAt(s);
}

// Carries out one command and answers it when the sender waits; returns the
// player's result code for the command.
int run_command(const EmfMessage *m, ID sender) {
  const int32_t *p = m->params;
  int32_t v[6] = {0};
  int count = 0;
  int result = EMF_OK;
  switch (m->command) {
    case emf_c_SetVideoFile:
      result = file_step(m);
      break;
    case emf_c_Play:
      if (p[0] == 1) set_loop(1);
      result = EMF_Play();
      break;
    case emf_c_PlayAt:
      result = EMF_PlayAt(p[0]);
      break;
    case emf_c_Stop:
      result = EMF_Stop();
      break;
    case emf_c_Pause:
    case emf_c_Pause2:
      result = EMF_Pause();
      break;
    case emf_c_FastRewind:
      result = EMF_FastRewind(p[0]);
      break;
    case emf_c_FastFoward:
      result = EMF_FastFoward(p[0]);
      break;
    case emf_c_Terminate:
    case emf_c_Terminate2:
      set_loop(0);
      result = EMF_Terminate();
      break;
    case emf_c_SetDisplayArea:
      result = area_step(m);
      break;
    case emf_c_GetResizedArea: {
      EmfRect r = {EMF_RESULT_REFUSED, EMF_RESULT_REFUSED, EMF_RESULT_REFUSED, EMF_RESULT_REFUSED};
      result = EMF_GetResizedArea(&r);
      v[0] = r.x, v[1] = r.y, v[2] = r.width, v[3] = r.height;
      count = 4;
      break;
    }
    case emf_c_GetCurrentPlayTime: {
      int t = EMF_RESULT_REFUSED;
      result = EMF_GetCurrentPlayTime(&t);
      v[0] = t, count = 1;
      break;
    }
    case emf_c_GetTotalPlayTime: {
      int t = EMF_RESULT_REFUSED;
      result = EMF_GetTotalPlayTime(&t);
      v[0] = t, count = 1;
      break;
    }
    case emf_c_GetPlayerStatus: {
      uint8_t status = 0;
      int incomplete = 0;
      EMF_GetPlayerStatus(&status, &incomplete);
      v[0] = status, v[1] = incomplete & 0xff, count = 2;
      break;
    }
    case emf_c_StartPlay: {
      uint8_t status = 0;
      int incomplete = 0;
      EMF_GetPlayerStatus(&status, &incomplete);
      if (incomplete == 0 && status == EMF_STATUS_PAUSED) {
        result = EMF_Play();
      } else if (incomplete == 0 && status == EMF_STATUS_PLAYING) {
        // already playing
      } else {
        // A refused file or area is the answer: the play is then refused for
        // want of it, which says less.
        const int file = file_step(m);
        const int area = area_step(m);
        gst_movie_totaltime = 0;
        result = EMF_Play();
        if (file != EMF_OK)
          result = file;
        else if (area != EMF_OK)
          result = area;
      }
      break;
    }
    case emf_c_StopAndTerminate:
      EMF_Stop();
      result = EMF_Terminate();
      break;
    case emf_c_Restart:
      EMF_Pause();
      result = EMF_PlayAt(0);
      break;
    case emf_c_SkipForward: {
      EMF_Pause();
      result = play_at_clamped(int64_t(current_or_zero()) + EMF_SKIP_SECONDS);
      break;
    }
    case emf_c_SkipBackward: {
      EMF_Pause();
      int64_t t = int64_t(current_or_zero()) - EMF_SKIP_SECONDS;
      result = EMF_PlayAt(clamp_seconds(t));
      break;
    }
    case emf_c_GetPlayTimes: {
      int total_result = EMF_OK;
      if (gst_movie_totaltime == 0) total_result = EMF_GetTotalPlayTime(&gst_movie_totaltime);
      int t = EMF_RESULT_REFUSED;
      result = EMF_GetCurrentPlayTime(&t);
      if (result == EMF_OK) result = total_result;
      v[0] = gst_movie_totaltime, v[1] = t, count = 2;
      break;
    }
    case emf_c_SetLoop:
      if (p[0] == 0 || p[0] == 1)
        set_loop(p[0]);
      else
        result = EMF_ERR_PARAM;
      break;
    case emf_c_SeekTo:
      EMF_Pause();
      result = play_at_clamped(p[0]);
      break;
    case emf_c_SetFrameBuffer:
      result = EMF_SetFrameBuffer(p[0]);
      break;
    case emf_c_SetIPU:
      result = EMF_SetIPU(p[0]);
      break;
    case 0:
    case emf_c_IsSettingIncomplete:
    case 15:
    case 16:
      // Nothing to do beyond the answer.
      break;
    default:
      // Every code from 29 up (negative ones too): nothing done, and the answer says so.
      result = EMF_ERR_PARAM;
      break;
  }
  if (m->flag_id != 0) reply(m, sender, result, v, count);
  return result;
}

// Only the sender's own flag is set: a message naming someone else's flag is
// carried out without touching it.
void report_completion(const EmfMessage *m, ID sender) {
  T_RFLG info;
  if (tkse_ref_flg(m->flag_id, &info) != E_OK || info.owner != sender) {
    printf("gst-msg: flag %d is not the sender's; no completion report.\n", m->flag_id);
    return;
  }
  tkse_set_flg(m->flag_id, m->flag_pattern);
}

// The pipeline error a line has named already: a command's own line names what
// made it fail, so the relay does not print it again.
std::atomic<unsigned> g_error_logged{0};
std::atomic<int> g_in_command{0};

// One line per command that was not done, with the pipeline's own reason when
// one came up while the command ran.
void log_outcome(const EmfMessage *m, int result, unsigned errors_before) {
  GST_CAT_DEBUG(emf_server_debug, "command %u (%s) from process %d: result %d", m->command,
                command_name(m->command), tkse_msg_sender(), result);
  if (result == EMF_OK) return;
  char why[512] = "";
  const unsigned errors = emf_error_text ? emf_error_text(why, sizeof why) : 0;
  if (errors == errors_before) why[0] = '\0';
  g_error_logged = errors;
  printf("gst-msg: command %d (%s) %s (%d)%s%s\n", int32_t(m->command), command_name(m->command),
         result_words(result), result, why[0] ? ": " : "", why);
}

unsigned error_serial() { return emf_error_text ? emf_error_text(nullptr, 0) : 0; }

}  // namespace

ER register_program_name(const char *argv0) {
  memset(param, 0, sizeof param);
  if (!argv0) return E_PAR;
  const char *slash = strrchr(argv0, '/');
  const char *name = slash ? slash + 1 : argv0;
  eucstotcs_n(param, name, 255);
  return tkse_cre_nam(param, getpid(), EMF_NAME_OPTION);
}

void *GST_Msg_Main(void *arg) {
  int result = EMF_Init();
  if (result != 0) {
    printf("Error EMF_Init() %d\n", result);
    return nullptr;
  }
  {
    CtlLock lock;
    memset(g_area, 0, sizeof g_area);
    g_rot = 0;
    g_auto = 0;
  }
  auto *msg = static_cast<EmfMessage *>(Smalloc(EMF_MSG_SIZE));
  if (!msg) {
    printf("gst-msg: error! no memory for the receive buffer.\n");
    return nullptr;
  }
  GST_DEBUG_CATEGORY_INIT(emf_server_debug, "emfserver", 0, "media-player command server");
  gst_msg_serving = 1;
  if (gst_msg_on_serving) gst_msg_on_serving();
  for (;;) {
    memset(msg, 0, EMF_MSG_SIZE);
    ID sender = 0;
    WER er = tkse_rcv_msg_from(EMF_MSG_MASK_COMMAND, reinterpret_cast<MESSAGE *>(msg),
                               EMF_MSG_SIZE, 0, &sender);
    if (msg->msg_type != MS_TYPE1) {
      printf("gst-msg: error! system error. type != MS_TYPE1. er=%x\n", unsigned(er));
      break;
    }
    if (msg->msg_size != EMF_MSG_BODY_SIZE) {
      printf("gst-msg: error! don't know message.\n");
      tkse_clr_msg(EMF_MSG_MASK_COMMAND, EMF_MSG_MASK_ALL);
      continue;
    }
    const unsigned errors_before = error_serial();
    g_in_command = 1;
    const int result = run_command(msg, sender);
    log_outcome(msg, result, errors_before);
    g_in_command = 0;
    if (msg->flag_id != 0) report_completion(msg, sender);
  }
  Sfree(msg);
  return nullptr;
}

void msg_cb(int event) {
  if (event == EMF_EVENT_ERROR && !g_in_command) {
    char why[512] = "";
    const unsigned errors = emf_error_text ? emf_error_text(why, sizeof why) : 0;
    if (g_error_logged.exchange(errors) != errors || !errors)
      printf("gst-msg: playback stopped by an error%s%s\n", why[0] ? ": " : "", why);
  }
  auto *buf = static_cast<EmfMessage *>(Smalloc(EMF_MSG_SIZE));
  if (!buf) return;
  int32_t loop, area[4], rot, fit;
  char path[sizeof fname];
  {
    CtlLock lock;
    loop = gst_loop_flg;
    memcpy(area, g_area, sizeof area);
    rot = g_rot;
    fit = g_auto;
    memcpy(path, fname, sizeof path);
  }
  if (loop == 1 && event == EMF_EVENT_EOS) {
    // The service's own queue, behind whatever clients have queued already.
    const ID self = getpid();
    auto send = [&] { return tkse_snd_msg(self, reinterpret_cast<const MESSAGE *>(buf), 0) >= 0; };
    memset(buf, 0, EMF_MSG_SIZE);
    buf->msg_type = MS_TYPE1;
    buf->msg_size = EMF_MSG_BODY_SIZE;
    bool ok = true;
    if (area[2] != 0 && area[3] != 0) {
      buf->command = emf_c_SetDisplayArea;
      memcpy(buf->params, area, sizeof area);
      buf->params[4] = rot;
      buf->params[5] = fit;
      ok = send();
      if (!ok) printf("gst resent \"emf_c_SetDisplayArea\" command failed.\n");
    }
    if (ok) {
      buf->command = emf_c_SetVideoFile;
      snprintf(buf->file_path, sizeof buf->file_path, "%s", path);
      ok = send();
      if (!ok) printf("gst resent \"emf_c_SetVideoFile\" command failed.\n");
    }
    if (ok) {
      buf->command = emf_c_Play;
      buf->params[0] = 0;
      if (!send()) printf("gst resent \"emf_c_Play\" command failed.\n");
    }
  }
  Sfree(buf);
}
