/*
 * POSIX functions the target's system library lacks and GLib, the media framework
 * and libxml2 call. All but ppoll give fixed "not available / nothing to do"
 * answers; ppoll is built on poll.
 *
 * Tests compile this file with COMPAT_PREFIX put in front of every function's name,
 * so they can run beside the host C library's own, and with COMPAT_POLL naming the
 * poll that ppoll calls, so they can see what it passes.
 */
#include <iconv.h>
#include <langinfo.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#ifdef COMPAT_PREFIX
#define COMPAT_CAT2(a, b) a##b
#define COMPAT_CAT(a, b) COMPAT_CAT2(a, b)
#define COMPAT_NAME(n) COMPAT_CAT(COMPAT_PREFIX, n)
#else
#define COMPAT_NAME(n) n
#endif
#ifndef COMPAT_POLL
#define COMPAT_POLL poll
#endif

int COMPAT_POLL(struct pollfd *fds, nfds_t nfds, int timeout);

int COMPAT_NAME(ppoll)(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout,
                       const sigset_t *sigmask) {
  int ms = -1;
  if (timeout) {
    /* Computed wide and capped: a far-off deadline must not wrap into a short or
     * endless wait. */
    long long v = (long long)timeout->tv_sec * 1000 + timeout->tv_nsec / 1000000;
    ms = v > INT_MAX ? INT_MAX : (int)v;
  }
  sigset_t saved;
  sigprocmask(SIG_SETMASK, sigmask, &saved);
  int r = COMPAT_POLL(fds, nfds, ms);
  sigprocmask(SIG_SETMASK, &saved, NULL);
  return r;
}

/* No converter: a descriptor that is never the failure value, converting nothing. */
iconv_t COMPAT_NAME(iconv_open)(const char *tocode, const char *fromcode) {
  return (iconv_t)tocode;
}

size_t COMPAT_NAME(iconv)(iconv_t cd, char **inbuf, size_t *inbytesleft, char **outbuf,
                          size_t *outbytesleft) {
  return 0;
}

int COMPAT_NAME(iconv_close)(iconv_t cd) { return 0; }

int COMPAT_NAME(pthread_equal)(pthread_t t1, pthread_t t2) { return t1 == t2 ? 1 : 0; }

int COMPAT_NAME(uname)(struct utsname *buf) { return -14; }

char *COMPAT_NAME(nl_langinfo)(nl_item item) {
  /* Static storage: the answer stays valid after the call. */
  static char answer[] = "A";
  return answer;
}

int COMPAT_NAME(gethostname)(char *name, size_t len) { return 0; }

char *COMPAT_NAME(strsignal)(int sig) { return NULL; }

void COMPAT_NAME(setpwent)(void) {}

void COMPAT_NAME(endpwent)(void) {}

int COMPAT_NAME(getpwnam_r)(const char *name, struct passwd *pwd, char *buf, size_t buflen,
                            struct passwd **result) {
  return 1;
}

int COMPAT_NAME(getpwuid_r)(uid_t uid, struct passwd *pwd, char *buf, size_t buflen,
                            struct passwd **result) {
  return 1;
}

struct passwd *COMPAT_NAME(getpwuid)(uid_t uid) {
  return NULL;
}

int COMPAT_NAME(lstat)(const char *path, struct stat *buf) { return 1; }

int COMPAT_NAME(getrlimit)(int resource, struct rlimit *rlp) { return 1; }

ssize_t COMPAT_NAME(readlink)(const char *path, char *buf, size_t size) { return 0; }

int COMPAT_NAME(tm_putstring)(unsigned char *text) { return 0; }

/* Releases of one-time-initialisation guards and memory-block unlocks rely on this
 * ordering stores on a multi-core part, so it is a real full barrier. */
void COMPAT_NAME(_MemoryBarrierRW)(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
