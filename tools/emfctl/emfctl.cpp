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

// Exit codes.
constexpr int kDone = 0;
// Chosen when the client call returns a negative code; a positive result is an answer from the
// service and leads to kRefused instead.
constexpr int kNoAnswer = 1;  // service not running, time-out, message layer
constexpr int kUsage = 2;
constexpr int kRefused = 3;  // the service answered: not done

// Tells main how to turn the words after the verb into path and params. Path and PathInts take the
// first word as the path, Loop takes on or off, and Play takes its value from the --loop option;
// integers are then read according to nparams, whatever the kind.
enum class Args { None, Ints, Path, PathInts, Loop, Play };

// One row feeds both the parser in main and the listing in usage, so a verb added here appears in
// both. Its code may also need a case in needs_settings, allowed_statuses, reason and
// print_results, whose defaults apply otherwise.
struct Verb {
  const char *name;
  int32_t code;
  // Empty for a verb without arguments, but not null: usage and main look at its first character
  // to decide whether a space goes before it.
  const char *args;  // what follows the verb, for the usage text
  Args kind;
  // At most 6, the size of params in main. Loop and Play rows have 0 because main fills params[0]
  // for them itself.
  int nparams;       // integer parameters taken from the command line
  const char *what;  // one line for the usage text
};

// The lookup in main compares whole names and keeps the last match, so each name must appear once.
const Verb kVerbs[] = {
    {"set-file", emf_c_SetVideoFile, "PATH", Args::Path, 0,
     "choose a media file (.mp4, .m4a) or an .m3u playlist; only while stopped"},
    {"play", emf_c_Play, "[--loop]", Args::Play, 0,
     "play, or resume after a pause or trick play; --loop also switches loop play on"},
    {"play-at", emf_c_PlayAt, "SEC", Args::Ints, 1,
     "play from SEC seconds; only while stopped or paused"},
    {"stop", emf_c_Stop, "", Args::None, 0, "stop playback"},
    {"pause", emf_c_Pause, "", Args::None, 0, "pause (audio muted, picture kept)"},
    {"rewind", emf_c_FastRewind, "SPEED", Args::Ints, 1, "fast rewind at SPEED -2, -4 or -8"},
    {"forward", emf_c_FastFoward, "SPEED", Args::Ints, 1, "fast forward at SPEED 2, 4 or 8"},
    {"terminate", emf_c_Terminate, "", Args::None, 0,
     "release the pipeline and switch loop play off; the player is stopped"},
    {"area", emf_c_SetDisplayArea, "X Y W H ROT AUTO", Args::Ints, 6,
     "display rectangle; ROT degrees 0, 90, 180, 270; AUTO 1 scales a smaller video up to the "
     "area, 0 keeps "
     "it at its size (the aspect is kept)"},
    {"resized", emf_c_GetResizedArea, "", Args::None, 0,
     "the fitted rectangle the video is shown in"},
    {"position", emf_c_GetCurrentPlayTime, "", Args::None, 0, "current play time in seconds"},
    {"duration", emf_c_GetTotalPlayTime, "", Args::None, 0,
     "total play time of the file in seconds"},
    {"status", emf_c_GetPlayerStatus, "", Args::None, 0,
     "player status and the settings still to be made"},
    {"incomplete", emf_c_IsSettingIncomplete, "", Args::None, 0,
     "no action; the service only answers"},
    {"terminate2", emf_c_Terminate2, "", Args::None, 0, "the same as terminate (its second code)"},
    {"start", emf_c_StartPlay, "PATH X Y W H ROT AUTO", Args::PathInts, 6,
     "resume when paused, nothing when playing, else set file and area and play"},
    {"stop-terminate", emf_c_StopAndTerminate, "", Args::None, 0,
     "stop, then terminate; loop play stays as it is"},
    {"restart", emf_c_Restart, "", Args::None, 0, "pause, then play from the start"},
    {"skip-forward", emf_c_SkipForward, "", Args::None, 0, "play from 10 s further on"},
    {"skip-back", emf_c_SkipBackward, "", Args::None, 0, "play from 10 s back"},
    {"pause2", emf_c_Pause2, "", Args::None, 0, "the same as pause (its second code)"},
    {"times", emf_c_GetPlayTimes, "", Args::None, 0,
     "total (cached) and current play time in seconds"},
    {"loop", emf_c_SetLoop, "on|off", Args::Loop, 0,
     "loop play: at the end the file, or the playlist's next entry, plays again"},
    {"seek", emf_c_SeekTo, "SEC", Args::Ints, 1, "pause, then play from SEC seconds"},
    {"framebuffer", emf_c_SetFrameBuffer, "N", Args::Ints, 1,
     "framebuffer plane N the video is drawn in (1: the overlay)"},
    {"ipu", emf_c_SetIPU, "N", Args::Ints, 1, "IPU N that converts and scales the video (0 or 1)"},
};

// Indexed by the player's status number, so the order is fixed. The same numbers are the bit
// positions in allowed_statuses and decide in follow when to stop.
const char *const kStatusNames[] = {"not ready", "stopped", "playing", "paused", "trick play"};

// The range check keeps a status outside 0 to 4 from indexing past the table; it is shown as "?".
const char *status_name(int32_t s) { return s >= 0 && s <= 4 ? kStatusNames[s] : "?"; }

// The stream is a parameter so that the caller decides where the text goes; --help sends it to
// stdout because there it is the requested output.
void usage(FILE *out) {
  fprintf(out,
          "usage: emfctl [OPTIONS] VERB [ARGS] [OPTIONS]\n"
          "options (before or after the verb):\n"
          "  --name NAME    the service's global name (default \"%s\")\n"
          "  --timeout SEC  how long to wait for the answer (default %d; 0 = forever)\n"
          "  --json         print the answer, a refusal or an error as one JSON object\n"
          "  --follow       after the command, show current and total time until the end:\n"
          "                 a bar on a terminal, plain lines otherwise, JSON Lines with --json\n"
          "  -h, --help     this text\n"
          "  --version      the version\n"
          "verbs:\n",
          EMF_CLIENT_DEFAULT_NAME, EMF_CLIENT_DEFAULT_TIMEOUT_MS / 1000);
  for (const Verb &v : kVerbs) {
    // Verb and arguments are joined first so that they are padded as one column. The longest head,
    // "start PATH X Y W H ROT AUTO", has 27 characters and still fits the 28 of the format.
    const std::string head = std::string(v.name) + (v.args[0] ? " " : "") + v.args;
    fprintf(out, "  %-28s %s (code %d)\n", head.c_str(), v.what, v.code);
  }
  fprintf(out, "  %-28s %s\n", "raw CODE [P0..P5]",
          "send any command code with up to six parameters;");
  fprintf(out, "  %-28s %s\n", "    [--path PATH]", "its file path,");
  fprintf(out, "  %-28s %s\n", "    [--body-size N]",
          "and a body size other than 512 (a malformed message)");
  fprintf(out,
          "exit status: 0 done, 1 no answer (service not running, time-out), 2 bad command line,\n"
          "3 refused by the service (printed as \"refused: REASON\")\n");
}

// Accepts a whole string as a 32-bit integer and leaves *out untouched on failure. A null or empty
// string, trailing characters as in "12s", and values out of range are rejected.
bool parse_int(const char *s, int32_t *out) {
  if (!s || !*s) return false;
  // strtoll reports overflow through errno and does not clear it on success, so an old value would
  // make a good number look bad.
  errno = 0;
  char *end = nullptr;
  // Base 0 lets the prefix choose the base: "0x10" gives 16 and "010" gives 8.
  long long v = strtoll(s, &end, 0);
  // The upper limit is that of an unsigned 32-bit number, so a bit pattern can be given in hex:
  // 0xFFFFFFFF passes and is stored as -1.
  if (errno || *end || v < INT32_MIN || v > UINT32_MAX) return false;
  *out = int32_t(v);
  return true;
}

std::string json_text(const std::string &s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    // Where char is signed, a byte from 0x80 up is negative and would count as a control character
    // without the cast.
    if (static_cast<unsigned char>(ch) < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Puts errors and refusals in the form the user asked for and returns the exit code, so that
// callers can report and return in one statement.
struct Output {
  bool json = false;

  // An error of the command line or of the client; the JSON object goes to stdout.
  int error(int exit_code, const std::string &text) const {
    if (json)
      printf("{\"error\":%s,\"exit\":%d}\n", json_text(text).c_str(), exit_code);
    else
      fprintf(stderr, "emfctl: %s\n", text.c_str());
    return exit_code;
  }

  // A refusal is an answer from the service, so it goes to stdout in both forms, unlike a
  // plain-text error, which goes to stderr.
  int refused(int result, const std::string &reason) const {
    if (json)
      printf("{\"result\":%d,\"reason\":%s}\n", result, json_text(reason).c_str());
    else
      printf("refused: %s\n", reason.c_str());
    return kRefused;
  }
};

// A single value can be refused although the command as a whole was done. JSON gets null then, so
// that a reader does not take the marker for a number of seconds or pixels.
std::string value(int32_t v, bool json) {
  if (v == EMF_RESULT_REFUSED) return json ? "null" : "refused";
  return std::to_string(v);
}

// Prints the answer to a command that was done. The code decides how many entries of r have a
// meaning: two for status and times, one for position and duration, four for the resized area.
void print_results(int32_t code, const int32_t *r, bool json) {
  switch (code) {
    case emf_c_GetPlayerStatus:
      if (json) {
        printf("{\"status\":%d,\"incomplete\":%d}\n", r[0], r[1]);
      } else {
        printf("status %d (%s), incomplete %d\n", r[0], status_name(r[0]), r[1]);
      }
      break;
    case emf_c_GetCurrentPlayTime:
      // Both formats take the same arguments in the same order, which the choice inside printf
      // depends on; change them together.
      printf(json ? "{\"position\":%s}\n" : "position %s\n", value(r[0], json).c_str());
      break;
    case emf_c_GetTotalPlayTime:
      printf(json ? "{\"duration\":%s}\n" : "duration %s\n", value(r[0], json).c_str());
      break;
    case emf_c_GetResizedArea:
      printf(json ? "{\"x\":%s,\"y\":%s,\"width\":%s,\"height\":%s}\n"
                  : "x %s y %s width %s height %s\n",
             value(r[0], json).c_str(), value(r[1], json).c_str(), value(r[2], json).c_str(),
             value(r[3], json).c_str());
      break;
    case emf_c_GetPlayTimes:
      printf(json ? "{\"total\":%s,\"current\":%s}\n" : "total %s current %s\n",
             value(r[0], json).c_str(), value(r[1], json).c_str());
      break;
    default:
      // Commands without a value of their own print nothing in plain text, where the exit status
      // tells of success, but JSON output still gets its object.
      if (json) printf("{\"result\":0,\"reason\":\"done\"}\n");
      break;
  }
}

// Lists the commands whose state refusal reason may explain by a missing file or display area. For
// the others it names the player's status instead.
bool needs_settings(int32_t code) {
  switch (code) {
    case emf_c_Play:
    case emf_c_PlayAt:
    case emf_c_Pause:
    case emf_c_Pause2:
    case emf_c_FastRewind:
    case emf_c_FastFoward:
    case emf_c_GetResizedArea:
    case emf_c_GetCurrentPlayTime:
    case emf_c_GetTotalPlayTime:
    case emf_c_GetPlayTimes:
    case emf_c_Restart:
    case emf_c_SkipForward:
    case emf_c_SkipBackward:
    case emf_c_SeekTo:
    case emf_c_StartPlay:
      return true;
    default:
      return false;
  }
}

// The statuses the player takes a command in (bit n: status n), where the
// command's outcome hangs on one operation.
unsigned allowed_statuses(int32_t code) {
  // Status 0, not ready, has no bit in any set, so a command refused in that status is reported as
  // not allowed while "not ready".
  constexpr unsigned stopped = 1u << 1, playing = 1u << 2, paused = 1u << 3, trick = 1u << 4;
  switch (code) {
    case emf_c_SetVideoFile:
    case emf_c_SetDisplayArea:
      return stopped;
    case emf_c_Play:
      return stopped | paused | trick;
    case emf_c_PlayAt:
      return stopped | paused;
    case emf_c_Pause:
    case emf_c_Pause2:
    case emf_c_FastRewind:
    case emf_c_FastFoward:
    case emf_c_GetCurrentPlayTime:
    case emf_c_GetPlayTimes:
      return playing | paused | trick;
    default:
      // This covers the commands without a rule of their own, raw codes included: for statuses 1
      // to 4 the mask does not blame the status, and reason goes on to its later checks.
      return stopped | playing | paused | trick;
  }
}

// Bit 0 stands for the file and bit 1 for the area: 3 gives "no media file is set and no display
// area is set", and 2 gives the second half alone.
std::string missing_settings(int32_t incomplete) {
  std::string s;
  if (incomplete & 1) s = "no media file is set";
  if (incomplete & 2) s += std::string(s.empty() ? "" : " and ") + "no display area is set";
  return s;
}

// The refusal in words. before/after: status and incomplete settings around the
// command, when they could be asked (status -1 otherwise).
std::string reason(int32_t code, const int32_t *p, int result, const int32_t before[2],
                   const int32_t after[2]) {
  // The service sends just a result number, so the words are worked out here from the command
  // code, its parameters and the status around it.
  switch (result) {
    case EMF_RESULT_FAIL:
      return "failed: the pipeline did not reach the requested state, or a seek or query failed "
             "(the "
             "service's log says why)";
    case EMF_RESULT_PARAM:
      switch (code) {
        case emf_c_SetVideoFile:
          return "argument: the file does not exist or is not an .mp4 or .m4a file";
        case emf_c_SetDisplayArea:
          return "argument: the area must be 64 to 1280 wide and 8 to 800 high inside the 1280 x "
                 "800 "
                 "screen, ROT 0, 90, 180 or 270 and AUTO 0 or 1";
        case emf_c_StartPlay:
          return "argument: the file (an existing .mp4 or .m4a) or the area was rejected";
        case emf_c_PlayAt:
        case emf_c_SeekTo:
        case emf_c_SkipForward:
        case emf_c_SkipBackward:
        case emf_c_Restart:
          return "argument: the position is not between 0 and the end of the file";
        case emf_c_FastFoward:
          return "argument: the speed must be 2, 4 or 8";
        case emf_c_FastRewind:
          return "argument: the speed must be -2, -4 or -8";
        case emf_c_SetFrameBuffer:
          return "argument: the display registry has no framebuffer " + std::to_string(p[0]);
        case emf_c_SetIPU:
          return "argument: the display registry has no IPU " + std::to_string(p[0]);
        case emf_c_SetLoop:
          return "argument: loop play is 0 (off) or 1 (on)";
        default:
          // Reached mostly through raw, which lets the user send numbers outside the range of
          // known codes.
          return code < 0 || code >= emf_c_Count ? "argument: no such command code"
                                                 : "argument rejected";
      }
    case EMF_RESULT_STATE: {
      // The status comes first: rewind while stopped has the mask 4 + 8 + 16 = 28, and 28 & 2 is
      // 0, so the text is "not allowed while stopped" even if settings are missing too. The range
      // check also keeps the shift count valid.
      if (before[0] >= 0 && before[0] <= 4 && !(allowed_statuses(code) & (1u << before[0])))
        return std::string("state: not allowed while ") + status_name(before[0]);
      // The settings were already incomplete before the command, so the user still has to send
      // what missing_settings names.
      if (needs_settings(code) && before[0] >= 0 && before[1] != 0)
        return "settings incomplete: " + missing_settings(before[1]) + " (set while stopped)";
      // Here the settings were complete before and are incomplete after, for example 0 and then 3:
      // the command itself lost them, and the file and the area have to be sent again.
      if (needs_settings(code) && after[0] >= 0 && after[1] != 0 && before[1] == 0)
        return "settings incomplete: the file could not be prepared for playing, so file and area "
               "are to be "
               "sent again (the service's log says why)";
      // Neither the mask nor the settings explain the refusal, so the status seen before the
      // command is the best that can be told.
      if (before[0] >= 0) return std::string("state: not allowed while ") + status_name(before[0]);
      return "state: not allowed in the player's status";
    }
    case EMF_RESULT_BUSY:
      return "busy: too many commands of this client (or of all clients) were waiting; nothing "
             "was done";
    default:
      return "unknown result " + std::to_string(result);
  }
}

// Status and incomplete settings; status -1 when they could not be asked.
void ask_status(EmfClient *c, int32_t out[2]) {
  int32_t r[6] = {0};
  if (emf_client_command(c, emf_c_GetPlayerStatus, nullptr, nullptr, r) == EMF_CLIENT_OK) {
    out[0] = r[0], out[1] = r[1];
  } else {
    out[0] = -1, out[1] = 0;
  }
}

// Progress of the current file until the player reports stopped.
int follow(EmfClient *c, const Output &o) {
  // The bar redraws its line with a carriage return, which suits a terminal but would clutter a
  // file or a pipe.
  const bool bar = !o.json && isatty(STDOUT_FILENO);
  std::string last;
  for (;;) {
    int32_t st[6] = {0}, tm[6] = {0};
    int rc = emf_client_command(c, emf_c_GetPlayerStatus, nullptr, nullptr, st);
    if (rc < 0) return o.error(kNoAnswer, std::string("status: ") + emf_client_strerror(rc));
    // Times are refused between files; the values then say so.
    rc = emf_client_command(c, emf_c_GetPlayTimes, nullptr, nullptr, tm);
    if (rc < 0) return o.error(kNoAnswer, std::string("times: ") + emf_client_strerror(rc));
    // A refused position counts as 0 so that the bar and the text start from the beginning; total
    // is kept as it came.
    int32_t total = tm[0], cur = tm[1] == EMF_RESULT_REFUSED ? 0 : tm[1];
    if (o.json) {
      printf("{\"status\":%d,\"total\":%d,\"current\":%d}\n", st[0], total, cur);
    } else if (bar) {
      const int width = 40;
      // At 30 of 120 seconds this is 30 * 40 / 120 = 10 marks. The test on total avoids dividing
      // by zero and skips a refused total, and the 64-bit product cannot overflow.
      int filled = total > 0 ? int(int64_t(cur) * width / total) : 0;
      // A position beyond the total would make the padding width - filled negative, which printf
      // takes as left-justified padding and not as none.
      if (filled > width) filled = width;
      // The name is padded to 10 characters, the length of "trick play", so that a shorter name
      // wipes out a longer one from the previous round.
      printf("\r[%.*s%*s] %3d / %3d s  %-10s", filled, "########################################",
             width - filled, "", cur, total, status_name(st[0]));
    } else {
      const std::string line =
          std::to_string(cur) + " / " + std::to_string(total) + " s " + status_name(st[0]);
      // Without a terminal a line is written when something changed, so a long pause does not
      // repeat the same line twice a second.
      if (line != last) printf("%s\n", line.c_str());
      last = line;
    }
    // The bar has no newline and a pipe is block-buffered, so without the flush the progress would
    // show up late.
    fflush(stdout);
    // The test comes after printing, so the final status is shown as well.
    if (st[0] != 2 && st[0] != 3 && st[0] != 4) break;
    usleep(500 * 1000);
  }
  if (bar) printf("\n");
  return kDone;
}

// Tells a negative argument such as the -4 of "rewind -4" from an option, so it needs no "--"
// before it.
bool is_number(const char *s) { return s[0] == '-' && (s[1] >= '0' && s[1] <= '9'); }

}  // namespace

int main(int argc, char **argv) {
  Output o;
  const char *name = nullptr;
  int timeout_ms = EMF_CLIENT_DEFAULT_TIMEOUT_MS;
  bool follow_on = false, help = false, version = false, loop_flag = false;
  const char *path_opt = nullptr, *body_opt = nullptr, *timeout_opt = nullptr;
  std::vector<const char *> words;  // the verb and its arguments
  // Holds a parse error until all arguments are read, so that a --json further on still shapes the
  // message and --help still wins over it.
  std::string bad;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    // Steps i past the value, which is taken as it is even if it starts with a dash.
    auto take = [&](const char **slot) {
      if (i + 1 >= argc) {
        bad = a + " needs a value";
        return;
      }
      *slot = argv[++i];
    };
    if (a == "--") {
      // After "--" every argument is a word, which lets a path begin with a dash.
      for (i++; i < argc; i++) words.push_back(argv[i]);
      break;
    }
    // An empty argument also lands here, since the first character of an empty string reads as
    // zero; an empty path is turned down later.
    if (a[0] != '-' || is_number(argv[i])) {
      words.push_back(argv[i]);
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--follow") {
      follow_on = true;
    } else if (a == "-h" || a == "--help") {
      help = true;
    } else if (a == "--version") {
      version = true;
    } else if (a == "--loop") {
      loop_flag = true;
    } else if (a == "--name") {
      take(&name);
    } else if (a == "--timeout") {
      take(&timeout_opt);
    } else if (a == "--path") {
      take(&path_opt);
    } else if (a == "--body-size") {
      take(&body_opt);
    } else if (bad.empty()) {
      bad = "unknown option " + a;
    }
  }
  if (help) {
    usage(stdout);
    return kDone;
  }
  if (version) {
    printf("emfctl %s\n", MP_VERSION);
    return kDone;
  }
  auto usage_error = [&](const std::string &text) {
    if (!o.json) {
      fprintf(stderr, "emfctl: %s\n", text.c_str());
      fprintf(stderr, "emfctl --help lists the verbs and options\n");
      return kUsage;
    }
    return o.error(kUsage, text);
  };
  if (!bad.empty()) return usage_error(bad);
  if (timeout_opt) {
    int32_t sec;
    // The limit keeps sec * 1000 within int: INT_MAX / 1000 is 2147483, which gives 2147483000 ms.
    if (!parse_int(timeout_opt, &sec) || sec < 0 || sec > INT_MAX / 1000)
      return usage_error(std::string("bad --timeout ") + timeout_opt);
    timeout_ms = sec * 1000;
  }
  if (words.empty()) return usage_error("no verb");
  const std::string verb = words[0];
  std::vector<const char *> rest(words.begin() + 1, words.end());

  int32_t code = -1, params[6] = {0}, body_size = EMF_MSG_BODY_SIZE;
  const char *path = nullptr;
  const bool raw = verb == "raw";
  if (!raw && (path_opt || body_opt)) return usage_error("--path and --body-size belong to raw");
  if (loop_flag && verb != "play") return usage_error("--loop belongs to play");
  if (raw) {
    if (rest.empty() || !parse_int(rest[0], &code))
      return usage_error("raw needs a CODE (an integer)");
    // Seven words are the code and its six parameters; a longer list would write past params
    // below.
    if (rest.size() > 7) return usage_error("raw takes at most six parameters");
    for (size_t k = 1; k < rest.size(); k++)
      if (!parse_int(rest[k], &params[k - 1]))
        return usage_error(std::string("not an integer: ") + rest[k]);
    path = path_opt;
    if (body_opt && !parse_int(body_opt, &body_size))
      return usage_error(std::string("bad body size ") + body_opt);
    if (body_size < 0 || body_size > 4096) return usage_error("the body size must be 0 to 4096");
  } else {
    const Verb *v = nullptr;
    for (const Verb &cand : kVerbs)
      if (verb == cand.name) v = &cand;
    if (!v) return usage_error("unknown verb " + verb);
    code = v->code;
    const std::string form = std::string("usage: ") + v->name + (v->args[0] ? " " : "") + v->args;
    size_t k = 0;
    if (v->kind == Args::Path || v->kind == Args::PathInts) {
      // An empty path is refused here as well as a missing one.
      if (rest.empty() || !rest[0][0]) return usage_error(form);
      path = rest[k++];
    }
    if (v->kind == Args::Loop) {
      if (rest.size() != 1 || (strcmp(rest[0], "on") != 0 && strcmp(rest[0], "off") != 0))
        return usage_error(form);
      params[0] = strcmp(rest[0], "on") == 0;
      k = 1;
    }
    if (v->kind == Args::Play) params[0] = loop_flag ? 1 : 0;
    // k goes on from where the path left it: for start, word 0 is the path and words 1 to 6 fill
    // params[0] to params[5].
    for (int n = 0; n < v->nparams; n++, k++)
      if (k >= rest.size() || !parse_int(rest[k], &params[n])) return usage_error(form);
    // The loop above stopped at k without running past the end, so a difference means that words
    // are left over and rest[k] exists.
    if (k != rest.size())
      return usage_error(std::string("unexpected argument ") + rest[k] + "; " + form);
  }
  // The path field of the message also holds the terminating zero, so a path of exactly
  // EMF_MSG_PATH_SIZE characters is already too long.
  if (path && strlen(path) >= EMF_MSG_PATH_SIZE)
    return usage_error("path longer than " + std::to_string(EMF_MSG_PATH_SIZE - 1) + " characters");

  EmfClient *c = nullptr;
  // The command line is fully checked before this point, so a usage error is found without
  // contacting the service. From here on each way out has to close the client.
  int rc = emf_client_open(&c, name);
  if (rc != EMF_CLIENT_OK)
    return o.error(kNoAnswer, std::string("cannot reach service \"") +
                                  (name ? name : EMF_CLIENT_DEFAULT_NAME) +
                                  "\": " + emf_client_strerror(rc));
  emf_client_set_timeout(c, timeout_ms);

  int status = kDone;
  if (body_size != EMF_MSG_BODY_SIZE) {
    // A malformed message gets no answer: nothing to wait for, nothing to show.
    rc = emf_client_send_raw(c, code, params, path, body_size, 0, nullptr);
    if (rc < 0) {
      status = o.error(kNoAnswer, "raw: " + std::string(emf_client_strerror(rc)));
    } else if (o.json) {
      printf("{\"sent\":true,\"body_size\":%d,\"answer\":null}\n", body_size);
    } else {
      printf(
          "sent with a body of %d bytes: the service answers a malformed message with nothing, "
          "neither a reply nor a completion; what it logged about it is in its own output\n",
          body_size);
    }
    emf_client_close(c);
    return status;
  }

  int32_t before[2] = {-1, 0}, after[2] = {-1, 0};
  // The status has to be asked before the command, since the command may change it, and a refusal
  // is explained by what the player was doing then. The status command itself needs no such
  // question.
  if (code != emf_c_GetPlayerStatus) ask_status(c, before);
  int32_t results[6] = {0};
  rc = emf_client_command(c, code, params, path, results);
  // Negative means that no answer came and is worded by the client library; a positive value is
  // the service's own result.
  if (rc < 0) {
    status = o.error(kNoAnswer, verb + ": " + emf_client_strerror(rc));
  } else if (rc != EMF_RESULT_DONE) {
    // A second look shows whether the refused command itself made the settings incomplete, which
    // reason tells by comparing both.
    if (rc == EMF_RESULT_STATE) ask_status(c, after);
    status = o.refused(rc, reason(code, params, rc, before, after));
  } else {
    print_results(code, results, o.json);
    // Follows after any command that was done, also one that starts nothing; with a stopped player
    // it prints one state and ends.
    if (follow_on) status = follow(c, o);
  }
  emf_client_close(c);
  return status;
}
