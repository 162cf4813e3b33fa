// Helpers shared by the tests: a private run directory per test, child processes.
#pragma once

#include <string>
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
};

// A child process running a program with arguments; its stdout and stderr go to
// a file. The destructor kills it (SIGKILL) if it is still running.
class Child {
 public:
  // argv0: what the program sees as its name (default: program).
  Child(const std::string &program, const std::vector<std::string> &args,
        const std::string &output_file, const std::vector<std::string> &env = {},
        const std::string &argv0 = "");
  ~Child();
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  int pid() const { return pid_; }
  bool running();
  // Waits for the exit; returns the exit status, or -signal, or 1000 when it was
  // still running after timeout_ms (it is then killed).
  int wait(int timeout_ms);
  void kill_now(int sig);

 private:
  int pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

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
#include <thread>
template <class Pred>
bool testsupport::eventually(Pred pred, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
