#include "test_support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

TempDir::TempDir(const char *tag) {
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + tag + "-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
  chmod(path_.c_str(), 0700);
}

TempDir::~TempDir() {
  nftw(path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); },
       16, FTW_DEPTH | FTW_PHYS);
}

void TempDir::make_current() const { setenv("MEDIAPLAYER_RUNDIR", path_.c_str(), 1); }

Child::Child(const std::string &program, const std::vector<std::string> &args,
             const std::string &output_file, const std::vector<std::string> &env,
             const std::string &argv0) {
  // Everything the child needs is made before the fork: a test may start children
  // from two threads, and a child that allocates can hang on a lock another thread
  // held at the fork.
  std::vector<std::string> strings;
  strings.push_back(argv0.empty() ? program : argv0);
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings(env);
  std::vector<char *> envp;
  for (char **e = environ; *e; e++) {
    const char *eq = strchr(*e, '=');
    const size_t name = eq ? size_t(eq - *e) + 1 : strlen(*e);
    bool replaced = false;
    for (const auto &x : env) replaced = replaced || x.compare(0, name, *e, name) == 0;
    if (!replaced) envp.push_back(*e);
  }
  for (auto &e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int fd = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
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
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

int Child::wait(int timeout_ms) {
  if (!eventually([&] { return !running(); }, timeout_ms)) {
    kill_now(SIGKILL);
    waitpid(pid_, &status_, 0);
    reaped_ = true;
    return 1000;
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return -WTERMSIG(status_);
  return 999;
}

void Child::kill_now(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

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
