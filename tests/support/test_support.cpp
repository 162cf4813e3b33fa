/*
 * Gives the tests private directories, child processes and threads that are cleaned up when their
 * owner goes out of scope, and a few helpers for files and /proc. Both kinds of child, a program
 * or a function, go through fork_child and die_with_parent, so they cannot outlive the thread that
 * started them. running() is the step that reaps a child without blocking; wait() polls it and
 * then decodes the status it stored. reaped_ guards the pid, which the system may reuse once the
 * child has been reaped.
 */
#include "test_support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace testsupport {

namespace {

void remove_tree(const std::string &path) {
  // FTW_DEPTH visits the contents before their directory, which remove() could not delete while
  // full. FTW_PHYS keeps the walk from following symbolic links out of the tree.
  nftw(
      path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); },
      16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

TempDir::TempDir(const char *tag) : owner_(getpid()) {
  const char *tmp = getenv("TMPDIR");
  std::string parent = tmp && *tmp ? tmp : "/tmp";
  std::error_code ignored;
  std::filesystem::create_directories(parent, ignored);
  std::string templ = parent + "/" + tag + "-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data()))
    throw std::runtime_error("mkdtemp failed in " + parent + ": " + strerror(errno));
  path_ = buf.data();
  chmod(path_.c_str(), 0700);
}

TempDir::~TempDir() {
  // A forked child that ends through exit() must not take its parent's files away.
  if (getpid() == owner_) remove_tree(path_);
}

void TempDir::make_current() const { setenv("MEDIAPLAYER_RUNDIR", path_.c_str(), 1); }

TempDir &process_dir(const char *tag) {
  // Created by the first call and removed at normal process exit. The tag of later calls has no
  // effect.
  static TempDir dir(tag);
  return dir;
}

namespace {

// NAME=VALUE strings of the test's environment with env's entries over them.
std::vector<std::string> merged_environment(const std::vector<std::string> &env) {
  std::vector<std::string> out;
  for (char **e = environ; e && *e; ++e) out.emplace_back(*e);
  for (const auto &entry : env) {
    // The name keeps its '=', so that "PATH=" does not match "PATHS=x".
    std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (auto &have : out)
      if (have.compare(0, name.size(), name) == 0) {
        have = entry;
        replaced = true;
      }
    if (!replaced) out.push_back(entry);
  }
  return out;
}

// The pointers lead into the strings, so the vector passed in must stay alive and unchanged until
// execve.
std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> v;
  for (auto &s : strings) v.push_back(s.data());
  v.push_back(nullptr);
  return v;
}

// First thing in a new child: die with the thread that forked it, even when that
// happened before this call took effect.
void die_with_parent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
}

pid_t fork_child() {
  fflush(nullptr);  // buffered output must not be written twice
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + strerror(errno));
  return pid;
}

}  // namespace

Child::Child(const Exec &exec) {
  // Only async-signal-safe calls between fork() and exec: all strings are ready.
  std::vector<std::string> argv_s{exec.argv0.empty() ? exec.program : exec.argv0};
  argv_s.insert(argv_s.end(), exec.args.begin(), exec.args.end());
  std::vector<std::string> env_s = merged_environment(exec.env);
  std::vector<char *> argv = pointers(argv_s), envp = pointers(env_s);
  const char *out = exec.output.empty() ? nullptr : exec.output.c_str();
  const char *err = exec.error_output.empty() ? out : exec.error_output.c_str();
  const char *program = exec.program.c_str();
  const int in = exec.stdin_fd;
  const pid_t parent = getpid();
  pid_ = fork_child();
  if (pid_ == 0) {
    die_with_parent(parent);
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND;
    if (out) {
      int fd = open(out, flags, 0600);
      if (fd >= 0) dup2(fd, 1), close(fd);
    }
    if (err) {
      // Descriptor 1 stands for sharing standard output. Duplicating it gives both streams one
      // file offset, where a second open would truncate the file again.
      int fd = err == out ? 1 : open(err, flags, 0600);
      if (fd >= 0 && fd != 1) dup2(fd, 2), close(fd);
      if (fd == 1) dup2(1, 2);
    }
    if (in >= 0) {
      dup2(in, 0);
    } else {
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0) dup2(devnull, 0), close(devnull);
    }
    execve(program, argv.data(), envp.data());
    // 127 is the shell's code for a command that cannot be run, and wait() returns it as an
    // ordinary exit code.
    _exit(127);
  }
}

Child::Child(const std::string &program, const std::vector<std::string> &args,
             const std::string &output_file, const std::vector<std::string> &env,
             const std::string &argv0)
    : Child([&] {
        Exec e(program, args);
        e.output = output_file;
        e.env = env;
        e.argv0 = argv0;
        return e;
      }()) {}

Child::Child(const std::function<int()> &fn) {
  const pid_t parent = getpid();
  pid_ = fork_child();
  if (pid_ == 0) {
    die_with_parent(parent);
    int rc = fn();
    _exit(rc);  // no test-framework teardown in the child
  }
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
}

bool Child::running() {
  if (reaped_) return false;
  pid_t r = waitpid(pid_, &status_, WNOHANG);
  // ECHILD means there is nothing left to reap, so the child counts as ended.
  if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
  return !reaped_;
}

// An exit code comes back as it is and a signal as its negative: exit(3) gives 3, SIGTERM gives
// -15. A child that overruns the limit is killed and reaped before kTimedOut is returned.
int Child::wait(int timeout_ms) {
  if (!eventually([&] { return !running(); }, timeout_ms)) {
    kill_now(SIGKILL);
    waitpid(pid_, &status_, 0);
    reaped_ = true;
    return kTimedOut;
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return -WTERMSIG(status_);
  return 999;
}

void Child::kill_now(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

JoinedThread::~JoinedThread() {
  if (!thread_.joinable()) return;
  // Runs before the join so that a thread still blocked can be let go; otherwise the join might
  // never return.
  if (release_) release_();
  thread_.join();
}

pid_t thread_id() { return (pid_t)syscall(SYS_gettid); }

bool waits_in_futex(pid_t tid) {
  std::string base = "/proc/" + std::to_string(tid);
  std::string stat = read_file(base + "/stat");
  // The process name stands in parentheses and may itself contain spaces or ')', so the last ')'
  // is the reliable mark. The state letter is two characters after it.
  size_t end = stat.rfind(')');
  if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'S') return false;
  // The number of the system call it sleeps in, or "running".
  std::string call = read_file(base + "/syscall");
  return !call.empty() && isdigit((unsigned char)call[0]) && atol(call.c_str()) == SYS_futex;
}

// A file that cannot be opened gives an empty string, which callers reading /proc take as a sign
// that the process is gone.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string build_dir() {
#ifdef MP_BUILD_DIR
  return MP_BUILD_DIR;
#else
  return ".";
#endif
}

}  // namespace testsupport
