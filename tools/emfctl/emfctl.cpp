// emfctl: sends one command to the media-player service and prints its answer.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "emf_client.h"

namespace {

struct Verb {
  const char *name;
  int32_t code;
  const char *args;  // what follows the verb, for the usage text
  int nparams;       // integer parameters taken from the command line
  bool path;         // takes a path first
};

const Verb kVerbs[] = {
    {"set-file", emf_c_SetVideoFile, "PATH", 0, true},
    {"play", emf_c_Play, "[--loop]", 0, false},
    {"play-at", emf_c_PlayAt, "SEC", 1, false},
    {"stop", emf_c_Stop, "", 0, false},
    {"pause", emf_c_Pause, "", 0, false},
    {"rewind", emf_c_FastRewind, "SPEED (-2, -4, -8)", 1, false},
    {"forward", emf_c_FastFoward, "SPEED (2, 4, 8)", 1, false},
    {"terminate", emf_c_Terminate, "", 0, false},
    {"area", emf_c_SetDisplayArea, "X Y W H ROT AUTO", 6, false},
    {"resized", emf_c_GetResizedArea, "", 0, false},
    {"position", emf_c_GetCurrentPlayTime, "", 0, false},
    {"duration", emf_c_GetTotalPlayTime, "", 0, false},
    {"status", emf_c_GetPlayerStatus, "", 0, false},
    {"incomplete", emf_c_IsSettingIncomplete, "", 0, false},
    {"terminate2", emf_c_Terminate2, "", 0, false},
    {"start", emf_c_StartPlay, "PATH X Y W H ROT AUTO", 6, true},
    {"stop-terminate", emf_c_StopAndTerminate, "", 0, false},
    {"restart", emf_c_Restart, "", 0, false},
    {"skip-forward", emf_c_SkipForward, "", 0, false},
    {"skip-back", emf_c_SkipBackward, "", 0, false},
    {"pause2", emf_c_Pause2, "", 0, false},
    {"times", emf_c_GetPlayTimes, "", 0, false},
    {"loop", emf_c_SetLoop, "on|off", 0, false},
    {"seek", emf_c_SeekTo, "SEC", 1, false},
    {"framebuffer", emf_c_SetFrameBuffer, "N", 1, false},
    {"ipu", emf_c_SetIPU, "N", 1, false},
};

const char *const kStatusNames[] = {"not ready", "stopped", "playing", "paused", "trick play"};

void usage(FILE *out) {
  fprintf(out,
          "usage: emfctl [--name NAME] [--timeout SEC] [--json] [--follow] VERB [ARGS]\n"
          "  --name NAME    the service's global name (default \"%s\")\n"
          "  --timeout SEC  how long to wait for the completion (default %d; 0 = forever)\n"
          "  --json         print results as one JSON object\n"
          "  --follow       after the command, show current and total time until the end\n"
          "verbs:\n",
          EMF_CLIENT_DEFAULT_NAME, EMF_CLIENT_DEFAULT_TIMEOUT_MS / 1000);
  for (const Verb &v : kVerbs) fprintf(out, "  %-15s %-22s code %d\n", v.name, v.args, v.code);
  fprintf(out, "  %-15s %-22s any code\n", "raw", "CODE [P0..P5] [--path PATH] [--body-size N]");
}

bool parse_int(const char *s, int32_t *out) {
  if (!s || !*s) return false;
  errno = 0;
  char *end = nullptr;
  long long v = strtoll(s, &end, 0);
  if (errno || *end || v < INT32_MIN || v > UINT32_MAX) return false;
  *out = int32_t(v);
  return true;
}

std::string value(int32_t v, bool json) {
  if (v == EMF_RESULT_REFUSED) return json ? "null" : "refused";
  return std::to_string(v);
}

void print_results(int32_t code, const int32_t *r, bool json) {
  switch (code) {
    case emf_c_GetPlayerStatus:
      if (json) {
        printf("{\"status\":%d,\"incomplete\":%d}\n", r[0], r[1]);
      } else {
        printf("status %d (%s), incomplete %d\n", r[0],
               r[0] >= 0 && r[0] <= 4 ? kStatusNames[r[0]] : "?", r[1]);
      }
      break;
    case emf_c_GetCurrentPlayTime:
      printf(json ? "{\"position\":%s}\n" : "position %s\n", value(r[0], json).c_str());
      break;
    case emf_c_GetTotalPlayTime:
      printf(json ? "{\"duration\":%s}\n" : "duration %s\n", value(r[0], json).c_str());
      break;
    case emf_c_GetResizedArea:
      printf(json ? "{\"x\":%s,\"y\":%s,\"width\":%s,\"height\":%s}\n" : "x %s y %s width %s height %s\n",
             value(r[0], json).c_str(), value(r[1], json).c_str(), value(r[2], json).c_str(),
             value(r[3], json).c_str());
      break;
    case emf_c_GetPlayTimes:
      printf(json ? "{\"total\":%s,\"current\":%s}\n" : "total %s current %s\n", value(r[0], json).c_str(),
             value(r[1], json).c_str());
      break;
    default:
      if (json) printf("{\"done\":true}\n");
      break;
  }
}

int fail(int code, const char *what) {
  fprintf(stderr, "emfctl: %s: %s\n", what, emf_client_strerror(code));
  return 1;
}

// Progress of the current file until the player reports stopped.
int follow(EmfClient *c, bool json) {
  for (;;) {
    int32_t st[6] = {0}, tm[6] = {0};
    int rc = emf_client_command(c, emf_c_GetPlayerStatus, nullptr, nullptr, st);
    if (rc != EMF_CLIENT_OK) return fail(rc, "status");
    rc = emf_client_command(c, emf_c_GetPlayTimes, nullptr, nullptr, tm);
    if (rc != EMF_CLIENT_OK) return fail(rc, "times");
    int32_t total = tm[0], cur = tm[1] == EMF_RESULT_REFUSED ? 0 : tm[1];
    if (json) {
      printf("{\"status\":%d,\"total\":%d,\"current\":%d}\n", st[0], total, cur);
    } else {
      const int width = 40;
      int filled = total > 0 ? int(int64_t(cur) * width / total) : 0;
      if (filled > width) filled = width;
      printf("\r[%.*s%*s] %3d / %3d s  %-10s", filled, "########################################",
             width - filled, "", cur, total, st[0] >= 0 && st[0] <= 4 ? kStatusNames[st[0]] : "?");
    }
    fflush(stdout);
    if (st[0] != 2 && st[0] != 3 && st[0] != 4) break;
    usleep(500 * 1000);
  }
  if (!json) printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const char *name = nullptr;
  int timeout_ms = EMF_CLIENT_DEFAULT_TIMEOUT_MS;
  bool json = false, follow_on = false;
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
    std::string opt = argv[i];
    if (opt == "--json") {
      json = true;
    } else if (opt == "--follow") {
      follow_on = true;
    } else if ((opt == "--name" || opt == "--timeout") && i + 1 < argc) {
      if (opt == "--name") {
        name = argv[++i];
      } else {
        int32_t sec;
        if (!parse_int(argv[++i], &sec) || sec < 0 || sec > INT_MAX / 1000) {
          fprintf(stderr, "emfctl: bad --timeout %s\n", argv[i]);
          return 2;
        }
        timeout_ms = sec * 1000;
      }
    } else if (opt == "--help") {
      usage(stdout);
      return 0;
    } else {
      fprintf(stderr, "emfctl: unknown option %s\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }
  if (i >= argc) {
    usage(stderr);
    return 2;
  }
  const std::string verb = argv[i++];
  std::vector<const char *> rest(argv + i, argv + argc);

  int32_t code = -1, params[6] = {0}, body_size = EMF_MSG_BODY_SIZE;
  const char *path = nullptr;
  bool raw = false;
  if (verb == "raw") {
    raw = true;
    int np = 0;
    for (size_t k = 0; k < rest.size(); k++) {
      std::string a = rest[k];
      if (a == "--path" && k + 1 < rest.size()) {
        path = rest[++k];
      } else if (a == "--body-size" && k + 1 < rest.size()) {
        if (!parse_int(rest[++k], &body_size)) return fprintf(stderr, "emfctl: bad body size\n"), 2;
      } else if (code == -1 && k == 0) {
        if (!parse_int(rest[k], &code)) return fprintf(stderr, "emfctl: bad code %s\n", rest[k]), 2;
      } else if (np < 6 && parse_int(rest[k], &params[np])) {
        np++;
      } else {
        fprintf(stderr, "emfctl: unexpected argument %s\n", rest[k]);
        return 2;
      }
    }
    if (rest.empty()) return fprintf(stderr, "emfctl: raw needs a CODE\n"), 2;
  } else {
    const Verb *v = nullptr;
    for (const Verb &cand : kVerbs)
      if (verb == cand.name) v = &cand;
    if (!v) {
      fprintf(stderr, "emfctl: unknown verb %s\n", verb.c_str());
      usage(stderr);
      return 2;
    }
    code = v->code;
    size_t k = 0;
    if (v->path) {
      if (rest.empty()) return fprintf(stderr, "emfctl: %s needs a PATH\n", v->name), 2;
      path = rest[k++];
    }
    if (code == emf_c_Play) {
      for (; k < rest.size(); k++) {
        if (strcmp(rest[k], "--loop") != 0) return fprintf(stderr, "emfctl: unexpected %s\n", rest[k]), 2;
        params[0] = 1;
      }
    } else if (code == emf_c_SetLoop) {
      if (rest.size() != 1 || (strcmp(rest[0], "on") != 0 && strcmp(rest[0], "off") != 0))
        return fprintf(stderr, "emfctl: loop on|off\n"), 2;
      params[0] = strcmp(rest[0], "on") == 0;
      k = 1;
    } else {
      for (int n = 0; n < v->nparams; n++, k++) {
        if (k >= rest.size() || !parse_int(rest[k], &params[n])) {
          fprintf(stderr, "emfctl: %s %s\n", v->name, v->args);
          return 2;
        }
      }
    }
    if (k != rest.size()) return fprintf(stderr, "emfctl: unexpected argument %s\n", rest[k]), 2;
  }
  if (path && strlen(path) >= EMF_MSG_PATH_SIZE) {
    fprintf(stderr, "emfctl: path longer than %d characters\n", EMF_MSG_PATH_SIZE - 1);
    return 2;
  }

  EmfClient *c = nullptr;
  int rc = emf_client_open(&c, name);
  if (rc != EMF_CLIENT_OK) {
    fprintf(stderr, "emfctl: cannot reach service \"%s\": %s\n", name ? name : EMF_CLIENT_DEFAULT_NAME,
            emf_client_strerror(rc));
    return 1;
  }
  emf_client_set_timeout(c, timeout_ms);
  int32_t results[6] = {0};
  // A malformed message gets no completion: do not wait for one.
  const bool wait = body_size == EMF_MSG_BODY_SIZE;
  rc = raw ? emf_client_send_raw(c, code, params, path, body_size, wait, results)
           : emf_client_command(c, code, params, path, results);
  int status = 0;
  if (rc != EMF_CLIENT_OK) {
    status = fail(rc, verb.c_str());
  } else {
    print_results(code, results, json);
    if (follow_on) status = follow(c, json);
  }
  emf_client_close(c);
  return status;
}
