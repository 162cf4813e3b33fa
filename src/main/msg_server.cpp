#include "msg_server.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <gst/gst.h>
#include <map>
#include <mutex>
#include <set>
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
int gst_msg_loop_relay;

namespace {

// The playlist reader keeps one position and is not reentrant: the command server
// and loop play (on the player thread) take turns.
pthread_mutex_t playlist_lock = PTHREAD_MUTEX_INITIALIZER;

// The file (or playlist) loop play took its last next pass from.
char loop_taken_from[EMF_MSG_PATH_SIZE];

void resolve(const char *path, char *resolved, bool for_loop = false) {
  pthread_mutex_lock(&playlist_lock);
  get_playlist_data(path, resolved);
  if (for_loop) snprintf(loop_taken_from, sizeof loop_taken_from, "%s", path);
  pthread_mutex_unlock(&playlist_lock);
}

// Asked again for a next pass already taken from `path`'s playlist: the same entry.
bool taken_from(const char *path) {
  pthread_mutex_lock(&playlist_lock);
  const bool same = strcmp(loop_taken_from, path) == 0;
  pthread_mutex_unlock(&playlist_lock);
  return same;
}

class CtlLock {
 public:
  CtlLock() { pthread_mutex_lock(&g_ctl_lock); }
  ~CtlLock() { pthread_mutex_unlock(&g_ctl_lock); }
  CtlLock(const CtlLock &) = delete;
  CtlLock &operator=(const CtlLock &) = delete;
};

// What loop play restarts with, read in one go under the lock the commands write it with.
struct LoopState {
  int32_t loop, area[4], rot, fit;
  char file[sizeof fname];
};

LoopState loop_state() {
  LoopState st;
  CtlLock lock;
  st.loop = gst_loop_flg;
  memcpy(st.area, g_area, sizeof st.area);
  st.rot = g_rot;
  st.fit = g_auto;
  memcpy(st.file, fname, sizeof st.file);
  return st;
}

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
    case EMF_RESULT_BUSY:
      return "refused: too many commands waiting";
    default:
      return "done";
  }
}

// Lines about one misbehaving client must not flood the log: at most one a second.
class RateLimit {
 public:
  bool allow() {
    const time_t now = time(nullptr);
    time_t last = last_.load();
    return now != last && last_.compare_exchange_strong(last, now);
  }

 private:
  std::atomic<time_t> last_{0};
};

std::atomic<unsigned> g_replies_dropped{0};
RateLimit g_reply_lines;
RateLimit g_busy_lines;

// Senders whose last reply could not be delivered: their queue is full because
// they do not read it, so the next reply is not waited for.
class Congested {
 public:
  bool is(ID sender) {
    std::lock_guard<std::mutex> hold(lock_);
    return senders_.count(sender) != 0;
  }
  void set(ID sender, bool congested) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!congested) {
      senders_.erase(sender);
      return;
    }
    if (senders_.size() >= 1024) senders_.clear();  // ended processes would pile up
    senders_.insert(sender);
  }

 private:
  std::mutex lock_;
  std::set<ID> senders_;
};

Congested &g_congested = *new Congested;

// A reader's socket holds only a few datagrams until its receiver thread drains
// them: a sender that reads gets this long for that before its reply is dropped.
constexpr int kReplyGraceUs = 10000;
constexpr int kReplyRetryUs = 200;

// Every command's outcome, and the query values, go back to the sender's queue
// before its flag is set: the server never writes through an address that came
// in a message. A sender that does not read its queue loses the reply rather
// than holding up the server.
void reply(const EmfMessage *m, ID sender, int result, const int32_t *values, int count) {
  EmfMessage r;
  memcpy(&r, m, sizeof r);
  r.msg_type = MS_TYPE_REPLY;
  r.msg_size = EMF_MSG_BODY_SIZE;
  r.result = result;
  for (int i = 0; i < 6; i++) r.params[i] = i < count ? values[i] : 0;
  const auto *wire = reinterpret_cast<const MESSAGE *>(&r);
  ER er = tkse_snd_msg(sender, wire, MS_NOWAIT);
  if (er == E_LIMIT && !g_congested.is(sender)) {
    for (int waited = 0; er == E_LIMIT && waited < kReplyGraceUs; waited += kReplyRetryUs) {
      usleep(kReplyRetryUs);
      er = tkse_snd_msg(sender, wire, MS_NOWAIT);
    }
  }
  g_congested.set(sender, er == E_LIMIT);
  if (er >= 0) return;
  const unsigned dropped = ++g_replies_dropped;
  if (g_reply_lines.allow())
    printf("gst-msg: reply to process %d dropped. er=%x (%u replies dropped so far)\n", sender,
           unsigned(er), dropped);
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
  resolve(path, resolved);
  // Whatever the player makes of it, a cached total belongs to the file before.
  gst_movie_totaltime = 0;
  const int result = EMF_SetVideoFile(resolved);
  CtlLock lock;
  if (strcmp(fname, path) != 0) EMF_LoopSettingsChanged();
  snprintf(fname, sizeof fname, "%s", path);
  return result;
}

int area_step(const EmfMessage *m) {
  const int32_t *p = m->params;
  {
    CtlLock lock;
    if (memcmp(g_area, p, sizeof g_area) != 0 || g_rot != p[4] || g_auto != p[5])
      EMF_LoopSettingsChanged();
    memcpy(g_area, p, sizeof g_area);
    g_rot = p[4];
    g_auto = p[5];
  }
  return EMF_SetDisplayArea(uint32_t(p[0]), uint32_t(p[1]), uint32_t(p[2]), uint32_t(p[3]), p[4],
                            uint32_t(p[5]));
}

bool loop_over_playlist() {
  CtlLock lock;
  const char *dot = strrchr(fname, '.');
  return gst_loop_flg == 1 && dot && strcmp(dot, ".m3u") == 0;
}

void set_loop(int32_t on) {
  CtlLock lock;
  if (gst_loop_flg != on) EMF_LoopSettingsChanged();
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
      // Loop play over a playlist changes the file without a command: the total
      // is the playing entry's, read afresh.
      if (loop_over_playlist()) gst_movie_totaltime = 0;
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
void log_outcome(const EmfMessage *m, ID sender, int result, unsigned errors_before) {
  GST_CAT_DEBUG(emf_server_debug, "command %u (%s) from process %d: result %d", m->command,
                command_name(m->command), sender, result);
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

namespace {

// Commands go to the command thread in arrival order; the receiving thread answers
// status queries itself, so that they never wait behind a long player operation.
class CommandQueue {
 public:
  static constexpr int kPerSender = 64;
  static constexpr size_t kMaxQueued = 256;

  // Never waits: false when the sender already has kPerSender commands waiting or
  // running, or the queue is full; the receiving thread must go on serving others.
  bool push(const EmfMessage &m, ID sender) {
    std::lock_guard<std::mutex> hold(lock_);
    auto mine = pending_.find(sender);
    if (jobs_.size() >= kMaxQueued || (mine != pending_.end() && mine->second >= kPerSender))
      return false;
    jobs_.push_back({m, sender});
    pending_[sender]++;
    work_.notify_one();
    return true;
  }

  // Blocks until there is a command; the caller then runs it and calls done().
  void take(EmfMessage *m, ID *sender) {
    std::unique_lock<std::mutex> hold(lock_);
    work_.wait(hold, [&] { return !jobs_.empty(); });
    *m = jobs_.front().msg;
    *sender = jobs_.front().sender;
    jobs_.pop_front();
    busy_ = true;
  }

  void done(ID sender) {
    std::lock_guard<std::mutex> hold(lock_);
    busy_ = false;
    if (--pending_[sender] <= 0) pending_.erase(sender);
  }

  // How many of the sender's commands wait or run.
  int pending(ID sender) {
    std::lock_guard<std::mutex> hold(lock_);
    auto mine = pending_.find(sender);
    return mine == pending_.end() ? 0 : mine->second;
  }

  // A sender's own commands still to be completed: its query must come after them.
  bool has_pending(ID sender) {
    std::lock_guard<std::mutex> hold(lock_);
    return pending_.count(sender) != 0;
  }

  bool busy() {
    std::lock_guard<std::mutex> hold(lock_);
    return busy_ || !jobs_.empty();
  }

 private:
  struct Job {
    EmfMessage msg;
    ID sender;
  };
  std::mutex lock_;
  std::condition_variable work_;
  std::deque<Job> jobs_;
  std::map<ID, int> pending_;
  bool busy_ = false;
};

// Never destroyed: the command thread waits on it while the process exits.
CommandQueue &g_commands = *new CommandQueue;

void *command_thread(void *) {
  EmfMessage m;
  for (;;) {
    ID sender = 0;
    g_commands.take(&m, &sender);
    const unsigned errors_before = error_serial();
    g_in_command = 1;
    const int result = run_command(&m, sender);
    log_outcome(&m, sender, result, errors_before);
    g_in_command = 0;
    if (m.flag_id != 0) report_completion(&m, sender);
    g_commands.done(sender);
  }
  return nullptr;
}

// A command the queue has no room for is answered at once, as not taken.
void refuse_busy(const EmfMessage *m, ID sender) {
  static std::atomic<unsigned long> refused{0};
  const unsigned long n = ++refused;
  if (g_busy_lines.allow()) {
    const int own = g_commands.pending(sender);
    printf(
        "gst-msg: command %u (%s) from process %d refused: %d %s are waiting (%lu refused so "
        "far)\n",
        unsigned(m->command), command_name(m->command), sender,
        own >= CommandQueue::kPerSender ? own : int(CommandQueue::kMaxQueued),
        own >= CommandQueue::kPerSender ? "of its commands" : "commands in all", n);
  }
  if (m->flag_id == 0) return;
  reply(m, sender, EMF_RESULT_BUSY, nullptr, 0);
  report_completion(m, sender);
}

int32_t or_refused(int v) { return v < 0 ? EMF_RESULT_REFUSED : v; }

// Answers a query from what the player showed last, when that is the answer the
// command thread would give (status), or when the command thread is busy with
// another client's command (times, area). False: the command thread answers.
bool answer_at_once(const EmfMessage *m, ID sender) {
  const uint32_t code = m->command;
  // Status and incomplete settings: the snapshot is what the command thread
  // would read too.
  if (code == emf_c_GetPlayerStatus || code == emf_c_IsSettingIncomplete) {
    if (g_commands.has_pending(sender)) return false;
    run_command(m, sender);
    return true;
  }
  if (code != emf_c_GetPlayTimes && code != emf_c_GetCurrentPlayTime &&
      code != emf_c_GetTotalPlayTime && code != emf_c_GetResizedArea)
    return false;
  if (g_commands.has_pending(sender) || !g_commands.busy()) return false;
  EmfPeek peek;
  EMF_PeekPlayer(&peek);
  int32_t v[4];
  int count = 0;
  int result = EMF_OK;
  if (code == emf_c_GetPlayTimes) {
    const int32_t cached = __atomic_load_n(&gst_movie_totaltime, __ATOMIC_RELAXED);
    v[0] = cached != 0 ? cached : (peek.total > 0 ? peek.total : 0);
    v[1] = or_refused(peek.current);
    count = 2;
    if (peek.current < 0) result = EMF_ERR_STATE;
  } else if (code == emf_c_GetCurrentPlayTime) {
    v[0] = or_refused(peek.current);
    count = 1;
    if (peek.current < 0) result = EMF_ERR_STATE;
  } else if (code == emf_c_GetTotalPlayTime) {
    v[0] = or_refused(peek.total);
    count = 1;
    if (peek.total < 0) result = EMF_ERR_STATE;
  } else {
    const EmfRect &r = peek.resized;
    const bool ok = peek.resized_valid;
    v[0] = ok ? r.x : EMF_RESULT_REFUSED, v[1] = ok ? r.y : EMF_RESULT_REFUSED;
    v[2] = ok ? r.width : EMF_RESULT_REFUSED, v[3] = ok ? r.height : EMF_RESULT_REFUSED;
    count = 4;
    if (!ok) result = EMF_ERR_STATE;
  }
  if (m->flag_id != 0) reply(m, sender, result, v, count);
  log_outcome(m, sender, result, error_serial());
  return true;
}

// Messages of another type than commands are taken off the queue (nobody else
// would take them, and a queue full of them would refuse every client) and
// dropped, with one line for each run of them from one sender.
// Replies this process sends itself belong to clients inside it (a console, a
// test); everything else is the server's to take.
int for_the_server(const MESSAGE *msg, ID sender, void *self) {
  return msg->msg_type != MS_TYPE_REPLY || sender != *static_cast<ID *>(self);
}

class StrayMessages {
 public:
  void dropped(W type, ID sender) {
    if (in_burst_ && sender == sender_) return;
    in_burst_ = true;
    sender_ = sender;
    printf("gst-msg: dropped messages of type %d from process %d; only type %d is served.\n", type,
           sender, MS_TYPE1);
  }
  void served() { in_burst_ = false; }

 private:
  bool in_burst_ = false;
  ID sender_ = 0;
};

}  // namespace

void *GST_Msg_Main(void *arg) {
  // What killed processes of this run directory left behind would only fill it.
  tkse_reclaim_dead();
  int result = EMF_Init();
  if (result != 0) {
    printf("Error EMF_Init() %d\n", result);
    return nullptr;
  }
  if (!gst_msg_loop_relay) EMF_SetLoopCallback(msg_loop_cb);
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
  pthread_t worker;
  if (pthread_create(&worker, nullptr, command_thread, nullptr) != 0) {
    printf("gst-msg: error! cannot start the command thread.\n");
    Sfree(msg);
    return nullptr;
  }
  pthread_detach(worker);
  gst_msg_serving = 1;
  if (gst_msg_on_serving) gst_msg_on_serving();
  StrayMessages stray;
  ID self = getpid();
  for (;;) {
    memset(msg, 0, EMF_MSG_SIZE);
    ID sender = 0;
    WER er = tkse_rcv_msg_match(EMF_MSG_MASK_ALL, reinterpret_cast<MESSAGE *>(msg), EMF_MSG_SIZE,
                                MS_FAIR, &sender, for_the_server, &self);
    if (er < 0) {
      printf("gst-msg: error! system error. type != MS_TYPE1. er=%x\n", unsigned(er));
      break;
    }
    if (msg->msg_type != MS_TYPE1) {
      stray.dropped(msg->msg_type, sender);
      continue;
    }
    stray.served();
    if (msg->msg_size != EMF_MSG_BODY_SIZE) {
      printf("gst-msg: error! don't know message.\n");
      tkse_clr_msg(EMF_MSG_MASK_COMMAND, EMF_MSG_MASK_ALL);
      continue;
    }
    if (answer_at_once(msg, sender)) {
      if (msg->flag_id != 0) report_completion(msg, sender);
      continue;
    }
    if (!g_commands.push(*msg, sender)) refuse_busy(msg, sender);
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
  const LoopState st = loop_state();
  if (st.loop == 1 && event == EMF_EVENT_EOS) {
    // The service's own queue, behind whatever clients have queued already.
    const ID self = getpid();
    auto send = [&] { return tkse_snd_msg(self, reinterpret_cast<const MESSAGE *>(buf), 0) >= 0; };
    memset(buf, 0, EMF_MSG_SIZE);
    buf->msg_type = MS_TYPE1;
    buf->msg_size = EMF_MSG_BODY_SIZE;
    bool ok = true;
    if (st.area[2] != 0 && st.area[3] != 0) {
      buf->command = emf_c_SetDisplayArea;
      memcpy(buf->params, st.area, sizeof st.area);
      buf->params[4] = st.rot;
      buf->params[5] = st.fit;
      ok = send();
      if (!ok) printf("gst resent \"emf_c_SetDisplayArea\" command failed.\n");
    }
    if (ok) {
      buf->command = emf_c_SetVideoFile;
      snprintf(buf->file_path, sizeof buf->file_path, "%s", st.file);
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

// Loop play as the engine asks for it at the end of each pass: the next pass is
// what the relay would have sent (the cached area, the file or the playlist's next
// entry), handed over while the pass still plays so that the next one follows
// without a gap. The relay's commands remain for a pass that ends all the same.
int msg_loop_cb(int how, char *path, EmfDisplayArea *area) {
  if (how == EMF_LOOP_FAILED) printf("gst-msg: loop play: cannot play %s; skipped.\n", path);
  const LoopState st = loop_state();
  if (st.loop != 1) return 0;
  // Asked again (a setting changed since): the entry already taken stays, unless
  // the file changed; the area is the one set now.
  if (how != EMF_LOOP_AGAIN || !taken_from(st.file)) {
    char resolved[EMF_MSG_PATH_SIZE];
    resolve(st.file, resolved, true);
    if (!resolved[0]) return 0;  // the reader said why
    snprintf(path, EMF_MSG_PATH_SIZE, "%s", resolved);
  }
  const int32_t *a = st.area;
  if (a[2] != 0 && a[3] != 0)
    *area = {a[0], a[1], a[2], a[3], st.rot, st.fit};
  else
    *area = {};
  return 1;
}
