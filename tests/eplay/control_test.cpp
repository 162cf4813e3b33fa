// What a panel developer and an operator see of the control surface: the real
// service driven through emfctl, every refusal answered with its reason and exit
// code, the service's start-up and stop.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <sstream>

#include "service_fixture.h"

namespace {

using namespace servicetest;

constexpr int kRefused = 3;

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The status machine's refusals, in the order a user meets them: from a fresh
// service to playing and back. Each comes back as its reason and exit code 3.
TEST_F(Service, EveryRefusalSaysWhy) {
  const std::string file = EPLAY_LONG_CLIP;
  struct Step {
    std::vector<std::string> args;
    int exit;
    std::string out;  // the whole output
    int status_after;
  } steps[] = {
      {{"play"},
       kRefused,
       "refused: settings incomplete: no media file is set (set while stopped)\n",
       1},
      {{"duration"},
       kRefused,
       "refused: settings incomplete: no media file is set (set while stopped)\n",
       1},
      {{"pause"}, kRefused, "refused: state: not allowed while stopped\n", 1},
      {{"forward", "2"}, kRefused, "refused: state: not allowed while stopped\n", 1},
      {{"position"}, kRefused, "refused: state: not allowed while stopped\n", 1},
      {{"set-file", "/nonexistent/clip.mp4"},
       kRefused,
       "refused: argument: the file does not exist or is not an .mp4 or .m4a file\n",
       1},
      {{"area", "0", "0", "1280", "800", "45", "0"},
       kRefused,
       "refused: argument: the area must be 64 to 1280 wide and 8 to 800 high inside the 1280 x "
       "800 screen, "
       "ROT 0, 90, 180 or 270 and AUTO 0 or 1\n",
       1},
      {{"start", "/nonexistent/clip.mp4", "0", "0", "1280", "800", "0", "0"},
       kRefused,
       "refused: argument: the file (an existing .mp4 or .m4a) or the area was rejected\n",
       1},
      {{"ipu", "5"}, kRefused, "refused: argument: the display registry has no IPU 5\n", 1},
      {{"framebuffer", "-1"},
       kRefused,
       "refused: argument: the display registry has no framebuffer -1\n",
       1},
      {{"ipu", "1"}, 0, "", 1},
      {{"ipu", "0"}, 0, "", 1},
      {{"raw", "25", "2"}, kRefused, "refused: argument: loop play is 0 (off) or 1 (on)\n", 1},
      {{"area", "0", "0", "1280", "800", "0", "0"}, 0, "", 1},
      {{"set-file", file}, 0, "", 1},
      {{"play-at", "999"},
       kRefused,
       "refused: argument: the position is not between 0 and the end of the file\n",
       1},
      {{"play"}, 0, "", 2},
      {{"set-file", file}, kRefused, "refused: state: not allowed while playing\n", 2},
      {{"area", "0", "0", "640", "480", "0", "0"},
       kRefused,
       "refused: state: not allowed while playing\n",
       2},
      // A refused play-type command stops the player, as it always has; now it says so.
      {{"play-at", "1"}, kRefused, "refused: state: not allowed while playing\n", 1},
      {{"play"}, 0, "", 2},
      {{"forward", "3"}, kRefused, "refused: argument: the speed must be 2, 4 or 8\n", 1},
      {{"play"}, 0, "", 2},
      {{"rewind", "-3", "--json"},
       kRefused,
       "{\"result\":2,\"reason\":\"argument: the speed must be -2, -4 or -8\"}\n",
       1},
      {{"--json", "pause"},
       kRefused,
       "{\"result\":3,\"reason\":\"state: not allowed while stopped\"}\n",
       1},
      {{"play"}, 0, "", 2},
      {{"play"}, kRefused, "refused: state: not allowed while playing\n", 1},
      {{"--json", "stop"}, 0, "{\"result\":0,\"reason\":\"done\"}\n", 1},
  };
  for (const Step &s : steps) {
    std::string joined;
    for (const auto &a : s.args) joined += a + " ";
    SCOPED_TRACE(joined);
    std::string out;
    EXPECT_EQ(run(s.args, &out), s.exit) << out;
    EXPECT_EQ(out, s.out);
    EXPECT_EQ(status(), s.status_after);
  }
  // One line in the service's log for each command that was not done.
  const std::string log = read_file(dir.file("service.out"));
  size_t refusals = 0;
  for (const Step &s : steps) refusals += s.exit == kRefused;
  size_t logged = 0;
  for (const std::string &l : lines_of(log)) logged += l.rfind("gst-msg: command ", 0) == 0;
  EXPECT_EQ(logged, refusals) << log;
  EXPECT_NE(log.find("gst-msg: command 7 (emf_c_FastFoward) refused: argument rejected (2)\n"),
            std::string::npos)
      << log;
}

// A file that does not preroll unmakes both settings; the log line says what the
// pipeline said, not only that the play failed.
TEST_F(Service, FileThatDoesNotPrerollUnmakesBothSettings) {
  ok({"area", "0", "0", "640", "480", "0", "0"});
  ok({"set-file", clip("garbage.mp4")});
  std::string out;
  EXPECT_EQ(run({"play"}, &out), kRefused);
  EXPECT_EQ(out,
            "refused: settings incomplete: the file could not be prepared for playing, so file and "
            "area are to be "
            "sent again (the service's log says why)\n");
  EXPECT_EQ(query("status", "incomplete"), 3);
  // No getter builds the bad file again.
  EXPECT_EQ(run({"duration"}), kRefused);
  const std::vector<std::string> log = lines_of(read_file(dir.file("service.out")));
  const auto play = std::find_if(log.begin(), log.end(), [](const std::string &l) {
    return l.rfind("gst-msg: command 2 (emf_c_Play)", 0) == 0;
  });
  ASSERT_NE(play, log.end());
  EXPECT_TRUE(std::regex_search(*play, std::regex(R"(\(3\): [a-z-]+: .+)"))) << *play;
  ok({"area", "0", "0", "640", "480", "0", "0"});
  ok({"set-file", clip("quad-640x480.mp4")});
  ok({"play"});
  EXPECT_EQ(status(), 2);
}

// Terminate while playing or paused used to leave the player for good in that
// status; it settles to stopped, and a new file plays.
TEST_F(Service, TerminateLeavesThePlayerStopped) {
  for (const char *verb : {"terminate", "terminate2"}) {
    for (bool pause : {false, true}) {
      SCOPED_TRACE(std::string(verb) + (pause ? " paused" : " playing"));
      ok({"set-file", EPLAY_LONG_CLIP});
      ok({"play"});
      if (pause) ok({"pause"});
      ok({verb});
      EXPECT_EQ(status(), 1);
      ok({"set-file", EPLAY_LONG_CLIP});
      ok({"play"});
      EXPECT_EQ(status(), 2);
      ok({"stop"});
    }
  }
}

// Under loop play over a playlist, times answers the entry that plays, not the
// total cached for the one before.
TEST_F(Service, LoopPlayTimesFollowTheEntry) {
  testsupport::write_file(dir.file("three.m4a"), read_file(clip("tone440-3s.m4a")));
  testsupport::write_file(dir.file("long.m4a"), read_file(EPLAY_LONG_CLIP));
  testsupport::write_file(dir.file("list.m3u"), "three.m4a\nlong.m4a\n");
  ok({"set-file", dir.file("list.m3u")});
  ok({"play", "--loop"});
  EXPECT_EQ(query("times", "total"), 2);
  EXPECT_TRUE(eventually([&] { return query("times", "total") >= 24; }, 30000));
  ok({"loop", "off"});
  ok({"stop"});
}

// emfctl itself: options on either side of the verb, a line for each verb, and
// progress as plain lines or JSON Lines when the output is not a terminal.
TEST_F(Service, EmfctlOptionsHelpAndFollow) {
  std::string out;
  EXPECT_EQ(run({"status", "--json"}, &out), 0);
  EXPECT_EQ(out, "{\"status\":1,\"incomplete\":1}\n");
  EXPECT_EQ(run({"--help"}, &out), 0);
  EXPECT_EQ(std::count(out.begin(), out.end(), '('), std::count(out.begin(), out.end(), ')'));
  for (const char *verb :
       {"pause2", "terminate2", "stop-terminate", "restart", "framebuffer", "ipu", "ROT", "AUTO"})
    EXPECT_NE(out.find(verb), std::string::npos) << verb;
  EXPECT_EQ(std::regex_search(out, std::regex("\\(code [0-9]+\\)")), true);
  size_t verbs = 0;
  for (const std::string &l : lines_of(out))
    verbs += std::regex_search(l, std::regex("\\(code [0-9]+\\)$"));
  EXPECT_EQ(verbs, 26u) << out;
  EXPECT_EQ(run({"--version"}, &out), 0);
  EXPECT_TRUE(std::regex_match(out, std::regex("emfctl [0-9.]+\n"))) << out;

  ok({"set-file", clip("tone440-1s.m4a")});
  EXPECT_EQ(run({"play", "--follow"}, &out), 0);
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  std::vector<std::string> lines = lines_of(out);
  ASSERT_FALSE(lines.empty());
  for (const std::string &l : lines)
    EXPECT_TRUE(
        std::regex_match(l, std::regex("[0-9]+ / [0-9]+ s (playing|paused|trick play|stopped)")))
        << l;
  EXPECT_NE(lines.back().find("stopped"), std::string::npos) << out;

  EXPECT_EQ(run({"--json", "--follow", "play"}, &out), 0);
  lines = lines_of(out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"result\":0,\"reason\":\"done\"}");
  for (size_t i = 1; i < lines.size(); i++)
    EXPECT_TRUE(std::regex_match(
        lines[i], std::regex(R"(\{"status":[0-4],"total":[0-9]+,"current":[0-9]+\})")))
        << lines[i];
  EXPECT_NE(lines.back().find("\"status\":1"), std::string::npos) << out;
}

// ---- the service process -----------------------------------------------------

// The run directory's registry objects, named with a hash of the directory.
std::vector<std::string> entries(const std::string &dir, const std::string &containing) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::string(e->d_name).find(containing) != std::string::npos) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

struct Started {
  std::unique_ptr<Child> child;
  std::string out_file;
  int pid = 0;
  std::string ready;
};

// Starts the service and waits for its ready line (or its end).
Started start(const TempDir &dir, const std::string &tag, const std::vector<std::string> &args = {},
              const std::vector<std::string> &env = {}) {
  Started s;
  s.out_file = dir.file(tag + ".out");
  s.child = std::make_unique<Child>(kService, args, s.out_file, env, dir.path() + "/mediaplayer");
  eventually(
      [&] {
        return read_file(s.out_file).find("ready: ") != std::string::npos || !s.child->running();
      },
      30000);
  std::smatch m;
  const std::string out = read_file(s.out_file);
  if (std::regex_search(out, m, std::regex("ready: .* pid=([0-9]+)\n"))) {
    s.pid = std::stoi(m[1]);
    s.ready = m[0];
  }
  return s;
}

int emfctl(const TempDir &dir, const std::vector<std::string> &args, std::string *out = nullptr) {
  static int n = 0;
  const std::string file = dir.file("emfctl." + std::to_string(++n));
  Child c(kEmfctl, args, file);
  const int rc = c.wait(60000);
  if (out) *out = read_file(file);
  return rc;
}

TEST(ServiceProcess, HelpVersionAndBadOptions) {
  TempDir dir{"mp-options"};
  dir.make_current();
  struct {
    std::vector<std::string> args;
    int exit;
    std::string first_line;  // a regular expression
  } rows[] = {
      {{"--help"}, 0, "usage: mediaplayer \\[--name NAME\\] \\[--loop-relay\\]"},
      {{"-h"}, 0, "usage: mediaplayer \\[--name NAME\\] \\[--loop-relay\\]"},
      {{"--version"}, 0, "mediaplayer [0-9.]+"},
      {{"--bogus"}, 2, "mediaplayer: unknown argument --bogus"},
      {{"--name"}, 2, "mediaplayer: --name needs a NAME"},
      {{"--name="}, 2, "mediaplayer: --name needs a NAME"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.args[0]);
    Child c(kService, r.args, dir.file("out"), {}, dir.path() + "/mediaplayer");
    EXPECT_EQ(c.wait(30000), r.exit);
    const auto lines = lines_of(read_file(dir.file("out")));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(r.first_line))) << lines[0];
  }
}

// The ready line names what a client needs; --name changes the global name.
TEST(ServiceProcess, ReadyLineAndName) {
  TempDir dir{"mp-ready"};
  dir.make_current();
  Started s = start(dir, "service", {"--name", "panel-player"});
  ASSERT_NE(s.pid, 0) << read_file(s.out_file);
  EXPECT_EQ(s.ready, "ready: name=panel-player rundir=" + dir.path() +
                         " pid=" + std::to_string(s.pid) + "\n");
  EXPECT_EQ(emfctl(dir, {"--name", "panel-player", "status"}), 0);
  EXPECT_EQ(emfctl(dir, {"status"}), 1);
  s.child->kill_now(SIGTERM);
  EXPECT_EQ(s.child->wait(60000), 0);
}

// Fatal start-up problems: one line, a non-zero exit, and the process gone.
TEST(ServiceProcess, FatalStartupProblemsEndItWithOneLine) {
  TempDir dir{"mp-fatal"};
  dir.make_current();
  {
    // A run directory others can write to.
    const std::string open_dir = dir.file("open");
    mkdir(open_dir.c_str(), 0700);
    chmod(open_dir.c_str(), 0777);
    Child c(kService, {}, dir.file("open.out"), {"MEDIAPLAYER_RUNDIR=" + open_dir},
            dir.path() + "/mediaplayer");
    EXPECT_EQ(c.wait(30000), 1);
    const auto lines = lines_of(read_file(dir.file("open.out")));
    ASSERT_EQ(lines.size(), 1u) << read_file(dir.file("open.out"));
    EXPECT_NE(lines[0].find("writable by others; refusing it"), std::string::npos) << lines[0];
  }
  {
    // A run directory that is a plain file.
    const std::string file = dir.file("plain");
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    Child c(kService, {}, dir.file("plain.out"), {"MEDIAPLAYER_RUNDIR=" + file},
            dir.path() + "/mediaplayer");
    EXPECT_EQ(c.wait(30000), 1);
    const auto lines = lines_of(read_file(dir.file("plain.out")));
    ASSERT_EQ(lines.size(), 1u) << read_file(dir.file("plain.out"));
    EXPECT_NE(lines[0].find("is not a directory"), std::string::npos) << lines[0];
  }
  // A second service under the same name in the same run directory.
  Started first = start(dir, "first");
  ASSERT_NE(first.pid, 0) << read_file(first.out_file);
  Started second = start(dir, "second");
  EXPECT_EQ(second.child->wait(30000), 1);
  const auto lines = lines_of(read_file(second.out_file));
  ASSERT_EQ(lines.size(), 1u) << read_file(second.out_file);
  EXPECT_EQ(lines[0],
            "mediaplayer: the name \"mediaplayer\" is held by the running service, process " +
                std::to_string(first.pid) + ", in " + dir.path() + "; not starting another");
  // The first one is untouched.
  EXPECT_EQ(emfctl(dir, {"status"}), 0);
  first.child->kill_now(SIGTERM);
  EXPECT_EQ(first.child->wait(60000), 0);
}

// The name of a service that died without stopping is taken over by the next.
TEST(ServiceProcess, StaleNameIsTakenOver) {
  TempDir dir{"mp-stale"};
  dir.make_current();
  Started dead = start(dir, "dead");
  ASSERT_NE(dead.pid, 0) << read_file(dead.out_file);
  dead.child->kill_now(SIGKILL);
  dead.child->wait(30000);
  Started next = start(dir, "next");
  ASSERT_NE(next.pid, 0) << read_file(next.out_file);
  std::string out;
  EXPECT_EQ(emfctl(dir, {"status"}, &out), 0) << out;
  next.child->kill_now(SIGTERM);
  EXPECT_EQ(next.child->wait(60000), 0);
}

// SIGTERM or SIGINT while a video plays: exit 0, and no socket, name or shared
// object of the service is left.
TEST(ServiceProcess, StopSignalLeavesNothingBehind) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir dir{"mp-stop"};
    dir.make_current();
    Started s = start(dir, "service");
    ASSERT_NE(s.pid, 0) << read_file(s.out_file);
    EXPECT_EQ(emfctl(dir, {"set-file", clip("quad-640x480.mp4")}), 0);
    EXPECT_EQ(emfctl(dir, {"play"}), 0);
    const std::string socket = "msg." + std::to_string(s.pid);
    // What the stop must remove is there while it plays; the display registry's
    // lock and block are files of the run directory, never in /dev/shm.
    EXPECT_EQ(entries(dir.path(), socket).size(), 1u);
    EXPECT_EQ(entries(dir.path(), "vss_").size(), 2u);
    s.child->kill_now(sig);
    EXPECT_EQ(s.child->wait(60000), 0) << read_file(s.out_file);
    EXPECT_TRUE(entries(dir.path(), socket).empty());
    EXPECT_TRUE(entries(dir.path(), "vss_").empty());
    std::string out;
    EXPECT_EQ(emfctl(dir, {"status"}, &out), 1);
    EXPECT_NE(out.find("not running"), std::string::npos) << out;
  }
}

// Plugin files mapped into a process.
std::vector<std::string> mapped_plugins(int pid) {
  std::vector<std::string> out;
  std::istringstream maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
  for (std::string l; std::getline(maps, l);) {
    const size_t at = l.find('/');
    if (at == std::string::npos) continue;
    const std::string file = l.substr(at);
    const std::string base = file.substr(file.rfind('/') + 1);
    if (base.rfind("libgst", 0) == 0 &&
        (file.find("/gstreamer-1.0/") != std::string::npos ||
         file.find("/plugins/") != std::string::npos) &&
        std::find(out.begin(), out.end(), file) == out.end())
      out.push_back(file);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Whatever GST_PLUGIN_PATH holds (here the build's own plugin files), the service
// registers its plugins from the program and maps only the five framework plugin
// files the pipeline needs.
TEST(ServiceProcess, LoadsOnlyThePluginsItNeeds) {
  TempDir dir{"mp-plugins"};
  dir.make_current();
  Started s = start(dir, "service", {}, {"GST_PLUGIN_PATH=" + kBin + "/plugins"});
  ASSERT_NE(s.pid, 0) << read_file(s.out_file);
  EXPECT_EQ(emfctl(dir, {"set-file", clip("quad-640x480.mp4")}), 0);
  EXPECT_EQ(emfctl(dir, {"play"}), 0);
  std::vector<std::string> names;
  for (const std::string &f : mapped_plugins(s.pid)) {
    EXPECT_EQ(f.find(kBin), std::string::npos) << f;
    names.push_back(f.substr(f.rfind('/') + 1));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"libgstaudioconvert.so", "libgstcoreelements.so",
                                      "libgstfaad.so", "libgstisomp4.so", "libgstvolume.so"}));
  s.child->kill_now(SIGTERM);
  EXPECT_EQ(s.child->wait(60000), 0);
  const std::string out = read_file(s.out_file);
  EXPECT_EQ(out.find("CRITICAL"), std::string::npos) << out;
  EXPECT_EQ(out.find("cannot register"), std::string::npos) << out;
}

// A sound device that takes none of the stream's formats: the one log line of the
// refused play names the formats, not only that the demuxer stopped.
TEST(ServiceProcess, RefusedAudioFormatIsNamedInTheLog) {
  TempDir dir{"mp-format"};
  dir.make_current();
  Started s = start(dir, "service", {}, {"MEDIAPLAYER_SND_SPACE=rate=8000:8000"});
  ASSERT_NE(s.pid, 0) << read_file(s.out_file);
  EXPECT_EQ(emfctl(dir, {"set-file", clip("tone440-3s.m4a")}), 0);
  EXPECT_EQ(emfctl(dir, {"play"}), kRefused);
  s.child->kill_now(SIGTERM);
  EXPECT_EQ(s.child->wait(60000), 0);
  std::vector<std::string> gst_msg;
  for (const std::string &l : lines_of(read_file(s.out_file)))
    if (l.rfind("gst-msg:", 0) == 0) gst_msg.push_back(l);
  ASSERT_EQ(gst_msg.size(), 1u) << read_file(s.out_file);
  EXPECT_EQ(
      gst_msg[0].rfind(
          "gst-msg: command 2 (emf_c_Play) refused: not allowed in this status or settings "
          "incomplete (3): audio-output: the sound device takes none of the stream's formats, "
          "stream 44100 Hz 2 channels; it takes format ",
          0),
      0u)
      << gst_msg[0];
  EXPECT_NE(gst_msg[0].find("rate 8000"), std::string::npos) << gst_msg[0];
}

}  // namespace
