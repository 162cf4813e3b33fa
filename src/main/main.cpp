// Process entry of the media-player service.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "emf_eplay.h"
#include "msg_server.h"
#include "rundir.h"

// The engine says what it missed at start-up; an engine without it links too.
extern "C" const char *emf_startup_problem(void) __attribute__((weak));
// The display device registry's named objects of this run directory, when linked.
extern "C" int vss_unlink(void) __attribute__((weak));

namespace {

const char *g_name = nullptr;

void usage(FILE *out) {
  fprintf(out,
          "usage: mediaplayer [--name NAME] [--loop-relay]\n"
          "  Serves command messages of the media player under the global name NAME\n"
          "  (default: the program's name) in the run directory MEDIAPLAYER_RUNDIR.\n"
          "  --name NAME    the global name clients find the service by\n"
          "  --loop-relay   loop play restarts each pass only by the commands the\n"
          "                 service sends itself at its end (a new pipeline each pass,\n"
          "                 with the gap that makes), not while the pass still plays\n"
          "  -h, --help     this text\n"
          "  --version      the version\n"
          "Prints \"ready: name=... rundir=... pid=...\" once commands are served; SIGTERM or\n"
          "SIGINT stop playback, remove the service's socket, name and shared objects and\n"
          "exit 0. A start-up problem prints one reason and exits 1; bad options exit 2.\n");
}

void on_serving() {
  printf("ready: name=%s rundir=%s pid=%d\n", g_name, platform::run_dir().c_str(), int(getpid()));
}

// What a stopped service leaves is only what the next start reuses on purpose.
void remove_traces() {
  if (param[0]) tkse_del_nam(param);
  if (vss_unlink) vss_unlink();
}

// SIGTERM and SIGINT arrive here and nowhere else: every thread blocks them.
void *signal_thread(void *arg) {
  sigset_t *set = static_cast<sigset_t *>(arg);
  int sig = 0;
  while (sigwait(set, &sig) != 0) {
  }
  printf("mediaplayer: stopping on signal %d\n", sig);
  if (gst_msg_serving) {
    EMF_Stop();
    EMF_Terminate();  // the pipeline goes to NULL and is released
  }
  remove_traces();
  fflush(stdout);
  exit(0);  // the exit handlers remove the message socket
}

}  // namespace

int main(int argc, char **argv) {
  // Messages are single lines meant to be read as they happen, also through a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char *name = nullptr;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      usage(stdout);
      return 0;
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("mediaplayer %s\n", MP_VERSION);
      return 0;
    }
    if (strcmp(argv[i], "--loop-relay") == 0) {
      gst_msg_loop_relay = 1;
    } else if (strcmp(argv[i], "--name") == 0 || strncmp(argv[i], "--name=", 7) == 0) {
      name = argv[i][6] == '=' ? argv[i] + 7 : i + 1 < argc ? argv[++i] : "";
      if (!*name) {
        fprintf(stderr, "mediaplayer: --name needs a NAME\n");
        return 2;
      }
    } else {
      fprintf(stderr, "mediaplayer: unknown argument %s\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }

  // Fatal start-up problems: one line each, and out at once.
  if (platform::run_dir().empty()) return 1;  // the reason is already printed
  const char *who = name ? name : argc > 0 ? argv[0] : nullptr;
  const char *slash = who ? strrchr(who, '/') : nullptr;
  g_name = slash ? slash + 1 : who ? who : "";
  ER er = register_program_name(who);
  if (er == E_OBJ) {
    W pid = 0;
    tkse_get_nam(param, &pid);
    printf(
        "mediaplayer: the name \"%s\" is held by the running service, process %d, in %s; not "
        "starting another\n",
        g_name, int(pid), platform::run_dir().c_str());
    return 1;
  }
  if (er != E_OK && who) {
    printf("mediaplayer: cannot register the name \"%s\" in %s. er=%x\n", g_name,
           platform::run_dir().c_str(), unsigned(er));
    return 1;
  }

  // The queue opens on first use: open it now, so that clients who find the name
  // can send at once, and a service that could never receive does not start.
  if (tkse_rcv_msg(MS_TYPE_MASK(31), nullptr, 0, MS_NOWAIT) == E_IO) {
    printf("mediaplayer: cannot open the message queue in %s\n", platform::run_dir().c_str());
    remove_traces();
    return 1;
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  pthread_t stopper;
  pthread_create(&stopper, nullptr, signal_thread, &stop_signals);

  gst_msg_on_serving = on_serving;
  pthread_t server = 0;
  pthread_create(&server, nullptr, GST_Msg_Main, param);
  pthread_join(server, nullptr);
  if (!gst_msg_serving) {
    // The server printed the player's result; the engine says what it missed.
    if (emf_startup_problem) {
      if (const char *why = emf_startup_problem()) fputs(why, stdout);
    }
    remove_traces();
    fflush(stdout);
    exit(1);
  }
  for (;;) tkse_dly_tsk(10000);
}
