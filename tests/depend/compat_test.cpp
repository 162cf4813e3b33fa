// The compatibility functions, linked under prefixes beside the C library's own.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

// Exercises a set of C library lookalikes, declared once per prefix by token pasting so that two
// builds can sit beside the real functions. The hooked_ ppoll ends up in recording_poll, which
// stores its arguments and the current signal mask in the shared seen record, while the compat_
// ppoll is tried on a real pipe. The other compat_ functions are held to fixed answers, and
// buffers filled beforehand show that nothing was written to them. Cases that read seen use the
// PpollHooked fixture, which clears the record and puts the thread's signal mask back afterwards.
#define COMPAT_DECLARE(p)                                                             \
  int p##ppoll(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);   \
  iconv_t p##iconv_open(const char *, const char *);                                  \
  size_t p##iconv(iconv_t, char **, size_t *, char **, size_t *);                     \
  int p##iconv_close(iconv_t);                                                        \
  int p##pthread_equal(pthread_t, pthread_t);                                         \
  int p##uname(struct utsname *);                                                     \
  char *p##nl_langinfo(nl_item);                                                      \
  int p##gethostname(char *, size_t);                                                 \
  char *p##strsignal(int);                                                            \
  void p##setpwent(void);                                                             \
  void p##endpwent(void);                                                             \
  int p##getpwnam_r(const char *, struct passwd *, char *, size_t, struct passwd **); \
  int p##getpwuid_r(uid_t, struct passwd *, char *, size_t, struct passwd **);        \
  struct passwd *p##getpwuid(uid_t);                                                  \
  int p##lstat(const char *, struct stat *);                                          \
  int p##getrlimit(int, struct rlimit *);                                             \
  ssize_t p##readlink(const char *, char *, size_t);                                  \
  int p##tm_putstring(unsigned char *);                                               \
  void p##_MemoryBarrierRW(void);

extern "C" {
COMPAT_DECLARE(compat_)
COMPAT_DECLARE(hooked_)
}

namespace {

// What the hooked ppoll handed to poll, and the thread's signal mask during the call.
struct PollSeen {
  int calls = 0;
  struct pollfd *fds = nullptr;
  nfds_t nfds = 0;
  // Matches no timeout the cases expect, so a record that was never filled in cannot pass for a
  // wait of 0 or -1.
  int timeout = 12345;
  sigset_t mask;
  int answer = 0;
} seen;

}  // namespace

// Kept outside the unnamed namespace because it needs external C linkage to be reachable by name
// from the hooked functions.
extern "C" int recording_poll(struct pollfd *fds, nfds_t nfds, int timeout) {
  ++seen.calls;
  seen.fds = fds;
  seen.nfds = nfds;
  seen.timeout = timeout;
  // With a null new set the first argument is ignored and the mask is only read, so this samples
  // the mask in force while ppoll is still running.
  pthread_sigmask(SIG_BLOCK, nullptr, &seen.mask);
  return seen.answer;
}

namespace {

class PpollHooked : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = PollSeen();
    pthread_sigmask(SIG_BLOCK, nullptr, &before_);
  }
  // SIG_SETMASK restores the whole mask, so signals a case blocked do not stay blocked for later
  // cases in the same process.
  void TearDown() override { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  sigset_t before_;
};

// Nanoseconds are rounded down: 1 s and 999999999 ns gives 1999 ms, and 999999 ns gives 0. No
// timeout becomes -1, poll's endless wait. For the last row 4294968 s is 4294968000 ms, which
// would wrap to 704 in 32 bits, hence the cap at INT_MAX.
TEST_F(PpollHooked, TimeoutTruncatesToWholeMilliseconds) {
  struct Case {
    bool has_timeout;
    time_t sec;
    long nsec;
    int ms;
  } cases[] = {
      {false, 0, 0, -1},
      {true, 1, 999999999, 1999},
      {true, 0, 999999, 0},
      {true, 0, 1000000, 1},
      {true, 0, 0, 0},
      {true, 2, 0, 2000},
      // Far beyond what poll can take: capped rather than wrapped to a short wait.
      {true, 4294968, 0, INT_MAX},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.sec << " s " << c.nsec << " ns");
    struct timespec ts = {c.sec, c.nsec};
    struct pollfd fd = {0, POLLIN, 0};
    // Reset for each row so that the count of 1 below belongs to this row alone.
    seen.calls = 0;
    // More than the single descriptor could yield, so a 7 coming back can only be the recorder's
    // answer passed through.
    seen.answer = 7;
    EXPECT_EQ(7, hooked_ppoll(&fd, 1, c.has_timeout ? &ts : nullptr, nullptr));
    EXPECT_EQ(1, seen.calls);
    EXPECT_EQ(&fd, seen.fds);
    EXPECT_EQ(1u, seen.nfds);
    EXPECT_EQ(c.ms, seen.timeout);
  }
}

// The two masks share no signal, so replacing, merging and ignoring the given mask each leave a
// different result in seen.mask.
TEST_F(PpollHooked, MaskReplacesTheThreadsMaskOnlyDuringThePoll) {
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, SIGUSR1);
  pthread_sigmask(SIG_SETMASK, &own, nullptr);

  sigset_t given;
  sigemptyset(&given);
  sigaddset(&given, SIGUSR2);
  // No descriptors and no timeout would block for good in a real poll; here the recorder returns
  // at once.
  hooked_ppoll(nullptr, 0, nullptr, &given);
  // Set, not added: SIGUSR1 is open during the poll.
  EXPECT_TRUE(sigismember(&seen.mask, SIGUSR2));
  EXPECT_FALSE(sigismember(&seen.mask, SIGUSR1));

  sigset_t after;
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  EXPECT_TRUE(sigismember(&after, SIGUSR1));
  EXPECT_FALSE(sigismember(&after, SIGUSR2));

  // No mask: the thread's own stays in place.
  hooked_ppoll(nullptr, 0, nullptr, nullptr);
  EXPECT_TRUE(sigismember(&seen.mask, SIGUSR1));
  EXPECT_FALSE(sigismember(&seen.mask, SIGUSR2));
}

// An empty pipe with a zero timeout gives 0, and one byte makes it readable. The five seconds are
// only an upper limit, since the data is already waiting.
TEST(Ppoll, ReturnsWhatTheRealPollFinds) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  struct pollfd fd = {p[0], POLLIN, 0};
  struct timespec none = {0, 0};
  EXPECT_EQ(0, compat_ppoll(&fd, 1, &none, nullptr));
  ASSERT_EQ(1, write(p[1], "x", 1));
  struct timespec long_wait = {5, 0};
  EXPECT_EQ(1, compat_ppoll(&fd, 1, &long_wait, nullptr));
  EXPECT_TRUE(fd.revents & POLLIN);
  close(p[0]);
  close(p[1]);
}

TEST(Compat, IconvConvertsNothingAndNeverFails) {
  const char *to = "UTF-8";
  iconv_t cd = compat_iconv_open(to, "ISO-8859-1");
  EXPECT_NE((iconv_t)-1, cd);
  // The descriptor is the target name's own pointer, so it owns nothing.
  EXPECT_EQ((iconv_t)to, cd);
  char in[] = "abc", out[8] = {};
  char *inp = in, *outp = out;
  size_t inleft = 3, outleft = sizeof out;
  // A return of 0 does not mean the text was converted: both pointers and both counts stay where
  // they were, and the caller must not expect output.
  EXPECT_EQ(0u, compat_iconv(cd, &inp, &inleft, &outp, &outleft));
  EXPECT_EQ(in, inp);
  EXPECT_EQ(out, outp);
  EXPECT_EQ(3u, inleft);
  EXPECT_EQ(sizeof out, outleft);
  EXPECT_EQ(0, out[0]);
  EXPECT_EQ(0, compat_iconv_close(cd));
}

TEST(Compat, FixedAnswersLeaveTheirBuffersAlone) {
  EXPECT_EQ(1, compat_pthread_equal(pthread_self(), pthread_self()));
  pthread_t other;
  ASSERT_EQ(0, pthread_create(
                   &other, nullptr, [](void *) -> void * { return nullptr; }, nullptr));
  // The comparison comes before the join, because a thread's id may be reused once it has been
  // joined.
  EXPECT_EQ(0, compat_pthread_equal(pthread_self(), other));
  pthread_join(other, nullptr);

  for (nl_item item : {CODESET, D_T_FMT, RADIXCHAR, YESEXPR}) {
    char *s = compat_nl_langinfo(item);
    ASSERT_NE(nullptr, s);
    EXPECT_STREQ("A", s);
  }
  // Compares pointers, not text: different items share one string.
  EXPECT_EQ(compat_nl_langinfo(CODESET), compat_nl_langinfo(THOUSEP));

  struct utsname un;
  memset(&un, 0x5a, sizeof un);
  EXPECT_EQ(-14, compat_uname(&un));
  EXPECT_EQ(0x5a, static_cast<unsigned char>(un.sysname[0]));

  char host[16];
  memset(host, 0x5a, sizeof host);
  // Reports success with the buffer untouched, so a caller sees whatever its buffer held before.
  EXPECT_EQ(0, compat_gethostname(host, sizeof host));
  EXPECT_EQ(0x5a, host[0]);

  EXPECT_EQ(nullptr, compat_strsignal(SIGINT));

  compat_setpwent();
  compat_endpwent();
  // Starts at &pw rather than null, so that a lookup storing null there would be noticed.
  struct passwd pw, *result = &pw;
  char buf[64];
  memset(buf, 0x5a, sizeof buf);
  EXPECT_EQ(1, compat_getpwnam_r("root", &pw, buf, sizeof buf, &result));
  EXPECT_EQ(&pw, result);
  EXPECT_EQ(1, compat_getpwuid_r(0, &pw, buf, sizeof buf, &result));
  EXPECT_EQ(&pw, result);
  EXPECT_EQ(0x5a, buf[0]);
  EXPECT_EQ(nullptr, compat_getpwuid(0));

  struct stat st;
  memset(&st, 0x5a, sizeof st);
  EXPECT_EQ(1, compat_lstat("/", &st));
  // Four fill bytes of 0x5a read as one 32-bit mode.
  EXPECT_EQ(0x5a5a5a5au, static_cast<unsigned>(st.st_mode));

  struct rlimit rl = {11, 22};
  EXPECT_EQ(1, compat_getrlimit(RLIMIT_NOFILE, &rl));
  EXPECT_EQ(11u, rl.rlim_cur);
  EXPECT_EQ(22u, rl.rlim_max);

  memset(buf, 0x5a, sizeof buf);
  EXPECT_EQ(0, compat_readlink("/proc/self/exe", buf, sizeof buf));
  EXPECT_EQ(0x5a, buf[0]);

  // A writable array, because the parameter is a pointer to non-const. The last two calls have no
  // result checked, only that they link and return.
  unsigned char text[] = "hello";
  compat_tm_putstring(text);
  compat__MemoryBarrierRW();
}

}  // namespace
