// The debug console as a user drives it: its program with standard input on a pipe,
// checked on what it prints and on the engine calls it makes.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "test_support.h"

using testsupport::eventually;
using testsupport::read_file;
using testsupport::TempDir;

namespace {

const char kHelp[] =
    "---BUILT IN API MODE---\n"
    "a : EMF_Pause\n"
    "c : EMF_FastFoward/EMF_FastRewind\n"
    "d : EMF_GetTotalPlayTime\n"
    "e : EMF_PlayAt\n"
    "f : EMF_SetVideoFile\n"
    "h : help\n"
    "l : EMF_GetCurrentPlayTime\n"
    "p : EMF_Play\n"
    "s : EMF_Stop\n"
    "w : wait\n"
    "x : exit\n"
    "y : EMF_GetResizedArea\n"
    "z : EMF_SetDisplayArea\n";

// What a command prints between "End scanf" and the next prompt.
std::string block(const std::string &out) { return "Start scanf\nEnd scanf\n" + out; }
const char kEnd[] = "Start scanf\nafter while\n";

// One console process: stdin is the write end of a pipe the test holds.
class Console {
 public:
  Console(const std::string &program, const std::vector<std::string> &env = {}) {
    signal(SIGPIPE, SIG_IGN);  // a console that ended early must not kill the test
    // The console cuts a clip path at 127 characters and a build directory may be deep:
    // name the clips from the working directory when that is shorter.
    clips_ = dir_.file("clips");
    const std::string relative =
        std::filesystem::path(clips_).lexically_relative(std::filesystem::current_path());
    if (!relative.empty() && relative.size() < clips_.size()) clips_ = relative;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> all = {"MEDIAPLAYER_RUNDIR=" + dir_.path(),
                                    "MEDIAPLAYER_CLIPS=" + clips_,
                                    "EMFD_LOG=" + dir_.file("calls")};
    all.insert(all.end(), env.begin(), env.end());
    testsupport::Exec exec(program);
    exec.output = out_file();
    exec.error_output = dir_.file("stderr");
    exec.env = all;
    exec.stdin_fd = p[0];
    child_.emplace(exec);
    close(p[0]);
    in_ = p[1];
  }
  ~Console() { close_input(); }
  void send(const std::string &text) {
    ASSERT_EQ(ssize_t(text.size()), write(in_, text.data(), text.size()));
  }
  // For a console that may have ended already (the pipe then refuses the write).
  void offer(const std::string &text) {
    if (write(in_, text.data(), text.size()) < 0) {
      EXPECT_EQ(errno, EPIPE);
    }
  }
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // Exit status, or Child::kTimedOut when it was still running after the time-out (then killed).
  int wait(int timeout_ms = 20000) { return child_->wait(timeout_ms); }
  std::string out() const { return read_file(out_file()); }
  std::string err() const { return read_file(dir_.file("stderr")); }
  std::vector<std::string> calls() const {
    std::vector<std::string> v;
    std::istringstream in(read_file(dir_.file("calls")));
    for (std::string line; std::getline(in, line);) v.push_back(line);
    return v;
  }
  const std::string &clips() const { return clips_; }
  // What the console prints before its first prompt.
  std::string start() const {
    return std::string(kHelp) + "tst_file directory: " + clips_ + "\nbefore while\n";
  }

 private:
  std::string out_file() const { return dir_.file("stdout"); }
  TempDir dir_{"mp-console"};
  std::string clips_;
  std::optional<testsupport::Child> child_;
  int in_ = -1;
};

struct Case {
  const char *name;
  std::string input;
  std::vector<std::string> env;
  std::string printed;             // after the start text, before the final prompt
  std::vector<std::string> calls;  // after EMF_Init()
  bool ends_inside = false;        // the input ends inside a command: no last prompt
};

void run_cases(const std::vector<Case> &cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Console con(CONSOLE_DOUBLE, c.env);
    con.send(c.input);
    con.close_input();
    ASSERT_EQ(0, con.wait()) << con.err();
    EXPECT_EQ(con.start() + c.printed + (c.ends_inside ? "after while\n" : kEnd), con.out());
    std::vector<std::string> calls = {"EMF_Init()"};
    calls.insert(calls.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(calls, con.calls());
  }
}

std::string menu(const std::string &clips) {
  std::string m = "switch file\nstart scanf\n";
  const char *names[] = {"clip_1920x1080.mp4", "clip_1280x720.mp4", "clip_640x480.mp4",
                         "clip_320x180.mp4",   "clip_1366x768.mp4", "tone.m4a"};
  for (int i = 0; i < 6; ++i)
    m += " [" + std::to_string(i + 1) + "]" + clips + "/" + names[i] + "\n";
  return m + " [7]\n [8]Any files are specified.\n";
}

TEST(Console, EachLetterCallsItsOperationAndPrintsItsResult) {
  run_cases({
      {"a", "a\n", {}, block("switch pause\n"), {"EMF_Pause()"}},
      {"a refused",
       "a\n",
       {"EMFD_RESULTS=EMF_Pause=3"},
       block("switch pause\nError EMF_Pause() 3\n"),
       {"EMF_Pause()"}},
      {"c 4", "c 4\n", {}, block("start scanf[rate]\nEnd scanf rate:4\n"), {"EMF_FastFoward(4)"}},
      {"c -8",
       "c -8\n",
       {},
       block("start scanf[rate]\nEnd scanf rate:-8\n"),
       {"EMF_FastRewind(-8)"}},
      {"c 0",
       "c 0\n",
       {},
       block("start scanf[rate]\nEnd scanf rate:0\nEMF_FastRewind Error 2\n"),
       {"EMF_FastRewind(0)"}},
      {"c 3",
       "c 3\n",
       {},
       block("start scanf[rate]\nEnd scanf rate:3\nEMF_FastFoward Error 2\n"),
       {"EMF_FastFoward(3)"}},
      {"c 8 refused",
       "c 8\n",
       {"EMFD_RESULTS=EMF_FastFoward=1"},
       block("start scanf[rate]\nEnd scanf rate:8\nEMF_FastFoward Error 1\n"),
       {"EMF_FastFoward(8)"}},
      {"d",
       "d\n",
       {"EMFD_TOTAL=58"},
       block("EMF_GetTotalPlayTime() duration = 58\n"),
       {"EMF_GetTotalPlayTime()"}},
      {"d refused",
       "d\n",
       {"EMFD_RESULTS=EMF_GetTotalPlayTime=3"},
       block("Error EMF_GetTotalPlayTime() 3\n"),
       {"EMF_GetTotalPlayTime()"}},
      {"e 12",
       "e 12\n",
       {},
       block("start scanf[seektime(sec)]\nEnd scanf seektime:12 sec\n"),
       {"EMF_PlayAt(12)"}},
      {"e refused",
       "e 60\n",
       {"EMFD_RESULTS=EMF_PlayAt=2"},
       block("start scanf[seektime(sec)]\nEnd scanf seektime:60 sec\nError EMF_PlayAt() 2\n"),
       {"EMF_PlayAt(60)"}},
      {"g right after start",
       "g\n",
       {},
       block("PlayerStatus = 1\nIncomplete=1  IsSettingIncomplete(EMF_SETTING_FILE_PATH)=1\n"),
       {"EMF_GetPlayerStatus()"}},
      {"h", "h\n", {}, block(kHelp), {}},
      {"l",
       "l\n",
       {"EMFD_CURRENT=12"},
       block("EMF_GetCurrentPlayTime elapse = 12\n"),
       {"EMF_GetCurrentPlayTime()"}},
      {"l refused",
       "l\n",
       {"EMFD_RESULTS=EMF_GetCurrentPlayTime=3"},
       block("Error EMF_GetCurrentPlayTime() 3\n"),
       {"EMF_GetCurrentPlayTime()"}},
      {"s", "s\n", {}, block("switch stop\n"), {"EMF_Stop()"}},
      {"s refused",
       "s\n",
       {"EMFD_RESULTS=EMF_Stop=1"},
       block("switch stop\nError EMF_Stop() 1\n"),
       {"EMF_Stop()"}},
      {"w", "w\n", {}, block("switch wait 0 sec\n"), {}},
      {"x keeps the console running",
       "x\ng\n",
       {},
       block("switch exit\n") +
           block("PlayerStatus = 1\nIncomplete=1  IsSettingIncomplete(EMF_SETTING_FILE_PATH)=1\n"),
       {"EMF_Terminate()", "EMF_GetPlayerStatus()"}},
      {"x refused",
       "x\n",
       {"EMFD_RESULTS=EMF_Terminate=1"},
       block("switch exit\nError EMF_Terminate() 1\n"),
       {"EMF_Terminate()"}},
      {"y",
       "y\n",
       {"EMFD_RESIZED=0,40,1280,720"},
       block("switch get size\nEMF_GetResizedArea() x = 0 y = 40 width = 1280 height = 720\n"),
       {"EMF_GetResizedArea()"}},
      {"y refused",
       "y\n",
       {"EMFD_RESULTS=EMF_GetResizedArea=3"},
       block("switch get size\nError EMF_GetResizedArea() 3\n"),
       {"EMF_GetResizedArea()"}},
  });
}

TEST(Console, PlayCountsEveryPlayWhateverItsResult) {
  run_cases({
      {"three p",
       "p\np\npause\n",
       {"EMFD_RESULTS=EMF_Play=3"},
       block("switch play cnt = 1\nError EMF_Play() 3\n") +
           block("switch play cnt = 2\nError EMF_Play() 3\n") +
           block("switch play cnt = 3\nError EMF_Play() 3\n"),
       {"EMF_Play()", "EMF_Play()", "EMF_Play()"}},
      {"counts run on across other commands",
       "p s p\n",
       {},
       block("switch play cnt = 1\n") + block("switch stop\n") + block("switch play cnt = 2\n"),
       {"EMF_Play()", "EMF_Stop()", "EMF_Play()"}},
  });
}

TEST(Console, DisplayArea) {
  const std::string prompt = "LOOP TEST\nstart scanf[x y width height rotate auto]\n";
  run_cases({
      {"full screen",
       "z 0 0 1280 800 0 0\n",
       {},
       block(prompt),
       {"EMF_SetDisplayArea(0,0,1280,800,0,0)"}},
      {"width 32",
       "z\n0 0 32 800 0 0\n",
       {},
       block(prompt + "Error EMF_SetDisplayArea() 2\n"),
       {"EMF_SetDisplayArea(0,0,32,800,0,0)"}},
      {"rotated, fitted",
       "z 100 50 640 480 90 1\n",
       {},
       block(prompt),
       {"EMF_SetDisplayArea(100,50,640,480,90,1)"}},
      // A number that does not fit an int saturates rather than wrapping to 64.
      {"huge width",
       "z 0 0 4294967360 8 0 0\n",
       {},
       block(prompt + "Error EMF_SetDisplayArea() 2\n"),
       {"EMF_SetDisplayArea(0,0,2147483647,8,0,0)"}},
      // Each number keeps 11 characters; the rest of its word is dropped, not read as the next one.
      {"long number",
       "z 0 0 00000000064abcdef 8 0 0\n",
       {},
       block(prompt),
       {"EMF_SetDisplayArea(0,0,64,8,0,0)"}},
  });
}

TEST(Console, FileMenu) {
  // The menu names the clips under MEDIAPLAYER_CLIPS; the clip paths depend on the
  // console's temporary directory, so they are built per run.
  struct FileCase {
    const char *name;
    std::string input;
    int menus;
    std::string extra;  // printed after the last menu, before "End scanf file:"
    std::string file;   // "" : the clip directory is put in front of `clip`
    const char *clip;
    std::string error;
  } cases[] = {
      {"entry 1", "f 1\n", 1, "", "", "clip_1920x1080.mp4", ""},
      {"entry 6", "f 6\n", 1, "", "", "tone.m4a", ""},
      {"entry 7 is the empty name", "f 7\n", 1, "", "", nullptr, "Error EMF_SetVideoFile() 2\n"},
      {"9 shows the menu again", "f 9 x 3\n", 3, "", "", "clip_640x480.mp4", ""},
      {"entry 8 reads a path", "f 8 /media/a.mp4\n", 1, "start scanf[file]\n", "/media/a.mp4",
       nullptr, ""},
      {"entry 8 refused", "f 8 /media/a.MP4\n", 1, "start scanf[file]\n", "/media/a.MP4", nullptr,
       "Error EMF_SetVideoFile() 2\n"},
      {"only the first character counts", "f 2nd\n", 1, "", "", "clip_1280x720.mp4", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Console con(CONSOLE_DOUBLE);
    con.send(c.input);
    con.close_input();
    ASSERT_EQ(0, con.wait()) << con.err();
    std::string file = c.clip ? con.clips() + "/" + c.clip : c.file;
    std::string printed;
    for (int i = 0; i < c.menus; ++i) printed += menu(con.clips());
    printed += c.extra + "End scanf file:" + file + "\n" + c.error;
    EXPECT_EQ(con.start() + block(printed) + kEnd, con.out());
    EXPECT_EQ((std::vector<std::string>{"EMF_Init()", "EMF_SetVideoFile(" + file + ")"}),
              con.calls());
  }
}

TEST(Console, OnlyTheLowerCaseLettersOfItsTableAreCommands) {
  std::string input, printed;
  for (const char *w :
       {"b", "i", "j", "k", "m", "n", "o", "q", "r", "t", "u", "v", "A", "P", "Z", "1", "-", "+"}) {
    input += std::string(w) + "\n";
    printed += block("Unkown Command\n");
  }
  run_cases({{"unknown", input, {}, printed, {}}});
}

TEST(Console, LongWordsAreCutNotSplit) {
  // One 300-character word is one command: its tail is not read as further words.
  run_cases({{"long command word",
              "p" + std::string(299, 'x') + "\n",
              {},
              block("switch play cnt = 1\n"),
              {"EMF_Play()"}}});

  // A path longer than 127 characters is cut to 127; the next word is the next command.
  std::string path = "/" + std::string(200, 'd') + ".mp4";
  Console con(CONSOLE_DOUBLE);
  con.send("f 8 " + path + " w\n");
  con.close_input();
  ASSERT_EQ(0, con.wait()) << con.err();
  std::string cut = path.substr(0, 127);
  EXPECT_EQ(con.start() +
                block(menu(con.clips()) + "start scanf[file]\nEnd scanf file:" + cut +
                      "\nError EMF_SetVideoFile() 2\n") +
                block("switch wait 0 sec\n") + kEnd,
            con.out());
  EXPECT_EQ((std::vector<std::string>{"EMF_Init()", "EMF_SetVideoFile(" + cut + ")"}), con.calls());
}

TEST(Console, EndOfInputEndsTheConsole) {
  // The end may come in the middle of a command: nothing is called with a stale word.
  run_cases({
      {"no input", "", {}, "", {}},
      {"after c", "c", {}, block("start scanf[rate]\n"), {}, true},
      {"after e", "e\n", {}, block("start scanf[seektime(sec)]\n"), {}, true},
      {"inside z",
       "z 0 0 1280\n",
       {},
       block("LOOP TEST\nstart scanf[x y width height rotate auto]\n"),
       {},
       true},
  });

  // Inside the file menu, which otherwise shows itself again for any other answer.
  Console menu_end(CONSOLE_DOUBLE);
  menu_end.send("f 9\n");
  menu_end.close_input();
  ASSERT_EQ(0, menu_end.wait()) << menu_end.err();
  EXPECT_EQ(
      menu_end.start() + block(menu(menu_end.clips()) + menu(menu_end.clips())) + "after while\n",
      menu_end.out());
  EXPECT_EQ(std::vector<std::string>{"EMF_Init()"}, menu_end.calls());
}

TEST(Console, ClosingTheInputWhileItWaitsEndsIt) {
  Console con(CONSOLE_DOUBLE);
  con.send("g\n");
  // The second prompt is out: the console is waiting for its next word.
  auto prompts = [&] {
    std::string out = con.out();
    size_t n = 0;
    for (size_t at = 0; (at = out.find("Start scanf\n", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return prompts() == 2; }, 10000)) << con.out();
  con.close_input();
  ASSERT_EQ(0, con.wait()) << con.err();
  const std::string out = con.out();
  EXPECT_EQ("Start scanf\nafter while\n", out.substr(out.size() - 24));
}

TEST(Console, FailedInitialisationEndsAtOnce) {
  Console con(CONSOLE_DOUBLE, {"EMFD_INIT=3"});
  // It may end before the line arrives; either way the line is not run.
  con.offer("p\n");
  con.close_input();
  ASSERT_EQ(0, con.wait()) << con.err();
  EXPECT_EQ("Error EMF_Init() 3\n", con.out());
  EXPECT_EQ(std::vector<std::string>{"EMF_Init()"}, con.calls());
}

#ifdef EMFCONSOLE
// The tool over the real engine, on the cases that need no clip.
TEST(EmfConsole, RealEngineAnswers) {
  // The framework's registry scan loads system plugins that keep allocations to the
  // end of the process; the console's own leaks are checked over the stand-in above.
  Console con(EMFCONSOLE, {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=0"});
  con.send("g\nf 7\nc 0\nc 3\nz 0 0 1280 800 0 0\nz 0 0 32 800 0 0\np\np\np\n");
  con.close_input();
  ASSERT_EQ(0, con.wait(60000)) << con.err();
  // A build still without the program's own plugins cannot start the framework.
  if (con.out().rfind("Error EMF_Init() 1\n", 0) == 0 &&
      con.out().find("is missing") != std::string::npos)
    GTEST_SKIP() << con.out();
  const std::string area = "LOOP TEST\nstart scanf[x y width height rotate auto]\n";
  EXPECT_EQ(
      con.start() +
          block("PlayerStatus = 1\nIncomplete=1  IsSettingIncomplete(EMF_SETTING_FILE_PATH)=1\n") +
          block(menu(con.clips()) + "End scanf file:\nError EMF_SetVideoFile() 2\n") +
          block("start scanf[rate]\nEnd scanf rate:0\nEMF_FastRewind Error 2\n") +
          block("start scanf[rate]\nEnd scanf rate:3\nEMF_FastFoward Error 2\n") + block(area) +
          block(area + "Error EMF_SetDisplayArea() 2\n") +
          block("switch play cnt = 1\nError EMF_Play() 3\n") +
          block("switch play cnt = 2\nError EMF_Play() 3\n") +
          block("switch play cnt = 3\nError EMF_Play() 3\n") + kEnd,
      con.out())
      << con.err();
}
#endif

}  // namespace
