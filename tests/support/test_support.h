// Helpers shared by the tests: private temporary and run directories, child
// processes, threads that are always joined, waiting for a condition.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace testsupport {

// A fresh directory under $TMPDIR (mode 0700), removed with its contents at the end
// of the scope. make_current() points MEDIAPLAYER_RUNDIR at it for this process and
// the children it starts.
class TempDir {
 public:
  explicit TempDir(const char *tag = "mp-test");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  void make_current() const;

 private:
  std::string path_;
  pid_t owner_;
};

// One directory for the whole test process, for suites whose state (the run
// directory, the framework) lives as long as the process: made on first use,
// removed when the process exits normally.
TempDir &process_dir(const char *tag);

// What a child program is started with.
struct Exec {
  explicit Exec(std::string program_path, std::vector<std::string> arguments = {})
      : program(std::move(program_path)), args(std::move(arguments)) {}
  std::string program;
  std::vector<std::string> args;
  std::string output;            // stdout and stderr go here ("" keeps the test's own)
  std::string error_output;      // stderr apart from stdout when set
  std::vector<std::string> env;  // NAME=VALUE, over the test's environment
  std::string argv0;             // what the program sees as its name (default: program)
  int stdin_fd = -1;             // default /dev/null
};

// A child process: a program (fork and exec) or a forked copy of the test running
// fn, whose result is the exit status. Everything the child needs is prepared
// before fork(), since the test may have threads. The child dies with the thread
// that started it (PR_SET_PDEATHSIG), and the destructor kills and reaps it if it
// is still running, so a failing test leaves no process behind.
class Child {
 public:
  explicit Child(const Exec &exec);
  Child(const std::string &program, const std::vector<std::string> &args,
        const std::string &output_file, const std::vector<std::string> &env = {},
        const std::string &argv0 = "");
  explicit Child(const std::function<int()> &fn);
  ~Child();
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  int pid() const { return pid_; }
  bool running();
  // Waits for the exit; returns the exit status, or -signal, or kTimedOut when it
  // was still running after timeout_ms (it is then killed).
  static constexpr int kTimedOut = 1000;
  int wait(int timeout_ms = 20000);
  void kill_now(int sig);

 private:
  int pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

// A thread joined at the end of the scope on every exit path, so a failed
// assertion never leaves it running. When it is still running then, release (if
// given) runs first to unblock it.
class JoinedThread {
 public:
  template <class Fn>
  explicit JoinedThread(Fn fn, std::function<void()> release = {})
      : release_(std::move(release)), thread_(std::move(fn)) {}
  ~JoinedThread();
  JoinedThread(const JoinedThread &) = delete;
  JoinedThread &operator=(const JoinedThread &) = delete;
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::function<void()> release_;
  std::thread thread_;
};

// Kernel thread id of the calling thread.
pid_t thread_id();
// True while thread tid (of any process) sleeps in a futex wait: a mutex, a
// condition variable, or the event flags' wait.
bool waits_in_futex(pid_t tid);

// Whole text of a file ("" when missing).
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);

// Polls pred every 10 ms until it is true or timeout_ms passes.
template <class Pred>
bool eventually(Pred pred, int timeout_ms);

// Directory of the test binaries' sibling programs (set by CMake as MP_BUILD_DIR).
std::string build_dir();

}  // namespace testsupport

#include <chrono>
template <class Pred>
bool testsupport::eventually(Pred pred, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
