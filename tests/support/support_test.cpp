// The child-process helper the other tests rely on to leave nothing behind.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "test_support.h"

namespace {

using testsupport::Child;
using testsupport::eventually;
using testsupport::read_file;

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
bool ended(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  return stat.empty() ||
         (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z');
}

TEST(Child, DiesWithTheProcessThatStartedIt) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A middle process starts a long sleep and ends at once, skipping every destructor.
  Child middle([&] {
    Child sleeper(testsupport::Exec{"/bin/sleep", {"1000"}});
    pid_t pid = sleeper.pid();
    // Ends only once the sleep runs, past every check the child makes at its start.
    if (!eventually(
            [&] { return read_file("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; },
            10000))
      _exit(3);
    if (write(fds[1], &pid, sizeof pid) != sizeof pid) _exit(2);
    _exit(0);
    return 0;
  });
  close(fds[1]);
  pid_t sleeper = 0;
  ASSERT_EQ(read(fds[0], &sleeper, sizeof sleeper), (ssize_t)sizeof sleeper);
  close(fds[0]);
  EXPECT_EQ(middle.wait(), 0);
  EXPECT_TRUE(eventually([&] { return ended(sleeper); }, 10000)) << "orphaned " << sleeper;
}

TEST(Child, WaitIsBoundedAndTheDestructorReaps) {
  pid_t pid;
  {
    Child stuck([] {
      pause();
      return 0;
    });
    pid = stuck.pid();
    EXPECT_EQ(stuck.wait(50), Child::kTimedOut);
    EXPECT_FALSE(stuck.running());
    Child other([] {
      pause();
      return 0;
    });
    other.kill_now(SIGTERM);
    EXPECT_EQ(other.wait(), -SIGTERM);
    Child left([] {
      pause();
      return 0;
    });
    pid = left.pid();
  }
  EXPECT_TRUE(ended(pid)) << "the destructor kills and reaps a running child";
}

TEST(Child, ProgramGetsArgumentsEnvironmentAndInput) {
  testsupport::TempDir dir("mp-support");
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  setenv("MP_SUPPORT_KEPT", "kept", 1);
  setenv("MP_SUPPORT_OVER", "old", 1);
  testsupport::Exec exec(
      "/bin/sh",
      {"-c", "echo \"$0 $MP_SUPPORT_KEPT $MP_SUPPORT_OVER $MP_SUPPORT_NEW\"; cat; echo err >&2",
       "named"});
  exec.output = dir.file("out");
  exec.error_output = dir.file("err");
  exec.env = {"MP_SUPPORT_OVER=new", "MP_SUPPORT_NEW=added"};
  exec.stdin_fd = in[0];
  Child sh(exec);
  close(in[0]);
  ASSERT_EQ(write(in[1], "input\n", 6), 6);
  close(in[1]);
  EXPECT_EQ(sh.wait(), 0);
  EXPECT_EQ(read_file(dir.file("out")), "named kept new added\ninput\n");
  EXPECT_EQ(read_file(dir.file("err")), "err\n");
  EXPECT_EQ(Child(testsupport::Exec{dir.file("missing")}).wait(), 127);
  unsetenv("MP_SUPPORT_KEPT");
  unsetenv("MP_SUPPORT_OVER");
}

}  // namespace
