// Process messages over one Unix datagram socket per process, <rundir>/msg.<pid>.
//
// The kernel keeps only ~10 datagrams per socket, so a receiver thread drains the
// socket into this process's own queue; tkse_rcv_msg picks from that queue by type.
// When the queue is full the thread stops draining, the socket fills and senders
// block (bounded by SO_SNDTIMEO), then get E_LIMIT. The one drop: in a process
// that receives fairly (a server), a sender already holding half of the queue
// loses its further messages, counted on stderr, so that it cannot lock the
// other senders out.
#include "tkse.h"

#include "rundir.h"
#include "shared_table.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <list>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kMaxDatagram = TKSE_MSG_HEADER + TKSE_MSG_MAX_BODY;
constexpr long kDefaultQueueMax = 4096;
constexpr long kDefaultSendWaitMs = 3000;

long env_number(const char *name, long fallback, long min, long max) {
  const char *s = getenv(name);
  if (!s || !*s) return fallback;
  char *end = nullptr;
  long v = strtol(s, &end, 10);
  if (*end != 0 || v < min || v > max) return fallback;
  return v;
}

struct Queued {
  ID sender;
  std::vector<UB> bytes;  // header and body as sent
};
using Items = std::list<Queued>;

// A sender's queued messages in arrival order, for the fair receive.
struct SenderItems {
  std::deque<Items::iterator> items;
  uint64_t served = 0;  // tick of the last fair receive that took one of them, or of arrival
};

// This process's queue. Never destroyed: the receiver thread may still run while
// the process exits.
struct Queue {
  std::mutex lock;
  std::condition_variable arrived;      // a message was queued
  std::condition_variable space;        // a message was taken off
  std::mutex reading;                   // held while a datagram moves from socket to queue
  Items items;                          // arrival order
  std::map<ID, SenderItems> by_sender;  // the same items, per sender
  uint64_t tick = 0;
  // Set by the first fair receive: this process serves many senders, and one of
  // them may hold at most half of the queue (see take_pending).
  bool fair = false;
  uint64_t hog_dropped = 0;
  time_t hog_line = 0;
  std::atomic<int> fd{-1};
  int owner_pid = 0;
  std::string path;
  size_t capacity = kDefaultQueueMax;
  long send_wait_ms = kDefaultSendWaitMs;
  Queue *retired = nullptr;  // the parent's queue, kept reachable after fork
};

std::atomic<Queue *> g_queue{nullptr};
std::once_flag g_queue_once;
thread_local ID t_last_sender = 0;

// Both settings are read once per queue: at the first use, and again in a forked child.
Queue *new_queue(Queue *retired) {
  auto *q = new Queue;
  q->capacity = (size_t)env_number("MEDIAPLAYER_MSG_QUEUE_MAX", kDefaultQueueMax, 1, 1L << 20);
  q->send_wait_ms = env_number("MEDIAPLAYER_MSG_SEND_WAIT_MS", kDefaultSendWaitMs, 1, 3600L * 1000);
  q->retired = retired;
  return q;
}

void fork_prepare() { g_queue.load()->lock.lock(); }
void fork_parent() { g_queue.load()->lock.unlock(); }

// The child has neither the receiver thread nor a right to the parent's socket: it
// starts with an empty queue of its own, opened on its first use.
void fork_child() {
  Queue *old = g_queue.load();
  old->lock.unlock();
  int fd = old->fd.exchange(-1);
  if (fd >= 0) close(fd);
  g_queue.store(new_queue(old));
}

void remove_socket_at_exit() {
  Queue *q = g_queue.load();
  if (q && q->fd.load() >= 0 && q->owner_pid == getpid()) unlink(q->path.c_str());
}

Queue *queue() {
  std::call_once(g_queue_once, [] {
    g_queue.store(new_queue(nullptr));
    pthread_atfork(fork_prepare, fork_parent, fork_child);
    atexit(remove_socket_at_exit);
  });
  return g_queue.load();
}

bool valid_type(W type) { return type >= 1 && type <= 31; }
bool type_in_mask(W type, W mask) { return ((UW)mask & MS_TYPE_MASK(type)) != 0; }

W type_of(const Queued &item) {
  MESSAGE head;
  memcpy(&head, item.bytes.data(), TKSE_MSG_HEADER);
  return head.msg_type;
}

// Both under q->lock.
void push_item(Queue *q, Queued &&item) {
  ID sender = item.sender;
  q->items.push_back(std::move(item));
  auto [entry, added] = q->by_sender.try_emplace(sender);
  // A sender that had nothing queued counts as served now: it waits behind those
  // already waiting, not ahead of them.
  if (added) entry->second.served = q->tick;
  entry->second.items.push_back(std::prev(q->items.end()));
}

Items::iterator erase_item(Queue *q, Items::iterator it) {
  auto s = q->by_sender.find(it->sender);
  if (s != q->by_sender.end()) {
    auto &mine = s->second.items;
    for (auto i = mine.begin(); i != mine.end(); ++i) {
      if (*i == it) {
        mine.erase(i);
        break;
      }
    }
    if (mine.empty()) q->by_sender.erase(s);
  }
  return q->items.erase(it);
}

// The address of <rundir>/msg.<pid>; false without a usable run directory.
bool socket_address(ID pid, struct sockaddr_un *addr, socklen_t *len) {
  const std::string path = platform::socket_path(("msg." + std::to_string(pid)).c_str());
  if (path.empty()) return false;
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  *len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// A sender of a server that already holds half the queue unreceived is not
// reading what it is sent back, or sends far faster than it is served: its further
// messages are dropped, counted in a line a second at most, so that the socket
// keeps draining and the other senders are never locked out of a full queue.
// Under q->lock.
bool hogging(Queue *q, ID sender) {
  auto mine = q->by_sender.find(sender);
  const size_t cap = q->capacity / 2 > 0 ? q->capacity / 2 : 1;
  if (mine == q->by_sender.end() || mine->second.items.size() < cap) return false;
  q->hog_dropped++;
  const time_t now = time(nullptr);
  if (now != q->hog_line) {
    q->hog_line = now;
    fprintf(stderr,
            "mediaplayer: process %d holds %zu messages not yet received; dropping its further "
            "ones (%llu so far)\n",
            (int)sender, cap, (unsigned long long)q->hog_dropped);
  }
  return true;
}

// Reads one datagram that is already pending into the queue. Called with
// q->reading held, so messages enter the queue in the order they arrived whoever
// reads them. Returns false when nothing is pending (or the socket failed).
bool take_pending(Queue *q, int fd, std::vector<UB> &buf) {
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
  for (;;) {
    struct iovec iov = {buf.data(), buf.size()};
    struct msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &mh, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN)
        fprintf(stderr, "mediaplayer: message queue receive failed: %s\n", strerror(errno));
      return false;
    }
    ID sender = 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        struct ucred cred;
        memcpy(&cred, CMSG_DATA(c), sizeof cred);
        sender = cred.pid;
      }
    }
    // Only whole messages as tkse_snd_msg sends them; anything else is not ours.
    if ((size_t)n < TKSE_MSG_HEADER || (size_t)n > kMaxDatagram) return true;
    MESSAGE head;
    memcpy(&head, buf.data(), TKSE_MSG_HEADER);
    if (!valid_type(head.msg_type) || (size_t)head.msg_size != (size_t)n - TKSE_MSG_HEADER)
      return true;
    {
      std::lock_guard<std::mutex> hold(q->lock);
      if (q->fair && hogging(q, sender)) return true;
      push_item(q, Queued{sender, std::vector<UB>(buf.begin(), buf.begin() + n)});
    }
    q->arrived.notify_all();  // receivers wait for different types
    return true;
  }
}

bool queue_has_space(Queue *q) {
  std::lock_guard<std::mutex> hold(q->lock);
  return q->items.size() < q->capacity;
}

void receive_loop(Queue *q, int fd) {
  std::vector<UB> buf(kMaxDatagram + 1);
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(q->lock);
      q->space.wait(hold, [q] { return q->items.size() < q->capacity; });
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "mediaplayer: message queue poll failed: %s\n", strerror(errno));
      return;
    }
    // Everything pending, while there is room: a flooding sender must not win
    // the socket's few slots from the others by outpacing one read per wake-up.
    std::lock_guard<std::mutex> reading(q->reading);
    while (take_pending(q, fd, buf) && queue_has_space(q)) {
    }
  }
}

// Brings in what has reached the socket but not yet the queue: a reply sent
// before a completion flag was set must be there when the flag is seen.
void drain_pending(Queue *q, int fd) {
  static thread_local std::vector<UB> buf(kMaxDatagram + 1);
  std::lock_guard<std::mutex> reading(q->reading);
  while (queue_has_space(q) && take_pending(q, fd, buf)) {
  }
}

// Opens this process's queue socket and starts its receiver; returns the socket or -1.
int open_queue(Queue *q) {
  int fd = q->fd.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  std::lock_guard<std::mutex> hold(q->lock);
  fd = q->fd.load();
  if (fd >= 0) return fd;

  struct sockaddr_un addr;
  socklen_t len;
  int pid = getpid();
  if (!socket_address(pid, &addr, &len)) return -1;
  fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  struct timeval wait;
  wait.tv_sec = q->send_wait_ms / 1000;
  wait.tv_usec = (q->send_wait_ms % 1000) * 1000;
  // fchmod before bind sets the mode the socket file is created with.
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0 || fchmod(fd, 0600) != 0) {
    close(fd);
    return -1;
  }
  // A file left by an ended process that had our pid.
  unlink(addr.sun_path);
  if (bind(fd, (struct sockaddr *)&addr, len) != 0) {
    fprintf(stderr, "mediaplayer: cannot bind message queue %s: %s\n", addr.sun_path,
            strerror(errno));
    close(fd);
    return -1;
  }
  chmod(addr.sun_path, 0600);

  // The receiver takes no signals meant for the program's own threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  struct Start {
    Queue *q;
    int fd;
  };
  auto *start = new Start{q, fd};
  int r = pthread_create(
      &thread, nullptr,
      [](void *arg) -> void * {
        Start s = *static_cast<Start *>(arg);
        delete static_cast<Start *>(arg);
        receive_loop(s.q, s.fd);
        return nullptr;
      },
      start);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (r != 0) {
    delete start;
    unlink(addr.sun_path);
    close(fd);
    return -1;
  }
  pthread_detach(thread);
  q->owner_pid = pid;
  q->path = addr.sun_path;
  q->fd.store(fd, std::memory_order_release);
  return fd;
}

// The first matching message in arrival order, or with MS_FAIR the first one of
// the sender served longest ago. Under q->lock.
Items::iterator pick(Queue *q, W t_mask, W opt, TkseMsgMatch match, void *ctx) {
  auto matches = [&](const Queued &item) {
    if (!type_in_mask(type_of(item), t_mask)) return false;
    return !match ||
           match(reinterpret_cast<const MESSAGE *>(item.bytes.data()), item.sender, ctx) != 0;
  };
  if (!(opt & MS_FAIR)) {
    for (auto it = q->items.begin(); it != q->items.end(); ++it)
      if (matches(*it)) return it;
    return q->items.end();
  }
  Items::iterator best = q->items.end();
  SenderItems *best_sender = nullptr;
  for (auto &[sender, mine] : q->by_sender) {
    if (best_sender && mine.served >= best_sender->served) continue;
    for (auto it : mine.items) {
      if (matches(*it)) {
        best = it;
        best_sender = &mine;
        break;
      }
    }
  }
  if (best_sender) best_sender->served = ++q->tick;
  return best;
}

WER receive(W t_mask, MESSAGE *msg, W msgsz, W opt, ID *sender, TkseMsgMatch match, void *ctx) {
  if (msgsz < 0 || (msgsz > 0 && !msg) || ((UW)t_mask & MS_ALL_TYPES) == 0) return E_PAR;
  Queue *q = queue();
  int fd = open_queue(q);
  if (fd < 0) return E_IO;
  if (opt & MS_NOWAIT) drain_pending(q, fd);
  std::unique_lock<std::mutex> hold(q->lock);
  if (opt & MS_FAIR) q->fair = true;
  for (;;) {
    auto it = pick(q, t_mask, opt, match, ctx);
    if (it != q->items.end()) {
      MESSAGE head;
      memcpy(&head, it->bytes.data(), TKSE_MSG_HEADER);
      size_t n = it->bytes.size() < (size_t)msgsz ? it->bytes.size() : (size_t)msgsz;
      if (n) memcpy(msg, it->bytes.data(), n);
      t_last_sender = it->sender;
      if (sender) *sender = it->sender;
      erase_item(q, it);
      q->space.notify_one();
      return head.msg_size;
    }
    if (opt & MS_NOWAIT) return E_NOEXS;
    q->arrived.wait(hold);
  }
}

// A socket file nobody is bound to any more: its process has ended.
bool socket_abandoned(const char *path) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) return false;
  strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool gone = connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0 && errno == ECONNREFUSED;
  close(fd);
  return gone;
}

}  // namespace

extern "C" {

ER tkse_snd_msg(ID pid, const MESSAGE *msg, W opt) {
  const int flags = MSG_NOSIGNAL | ((opt & MS_NOWAIT) ? MSG_DONTWAIT : 0);
  if (!msg || !valid_type(msg->msg_type) || msg->msg_size < 0 || msg->msg_size > TKSE_MSG_MAX_BODY)
    return E_PAR;
  if (pid <= 0) return E_NOEXS;
  struct sockaddr_un addr;
  socklen_t len;
  if (!socket_address(pid, &addr, &len)) return E_IO;
  int fd = open_queue(queue());
  if (fd < 0) return E_IO;
  for (;;) {
    if (sendto(fd, msg, TKSE_MSG_HEADER + (size_t)msg->msg_size, flags, (struct sockaddr *)&addr,
               len) >= 0)
      return E_OK;
    switch (errno) {
      case EINTR:
        continue;
      case ECONNREFUSED:
        // Nobody is bound there any more; tidy the file when its process is gone.
        if (!platform::process_alive(pid, 0)) unlink(addr.sun_path);
        return E_NOEXS;
      case ENOENT:
        return E_NOEXS;
      case EAGAIN:
        return E_LIMIT;
      case ENOBUFS:
      case ENOMEM:
        return E_NOMEM;
      default:
        return E_IO;
    }
  }
}

WER tkse_rcv_msg(W t_mask, MESSAGE *msg, W msgsz, W opt) {
  return receive(t_mask, msg, msgsz, opt, nullptr, nullptr, nullptr);
}

WER tkse_rcv_msg_from(W t_mask, MESSAGE *msg, W msgsz, W opt, ID *sender) {
  return receive(t_mask, msg, msgsz, opt, sender, nullptr, nullptr);
}

WER tkse_rcv_msg_match(W t_mask, MESSAGE *msg, W msgsz, W opt, ID *sender, TkseMsgMatch match,
                       void *ctx) {
  return receive(t_mask, msg, msgsz, opt, sender, match, ctx);
}

W tkse_reclaim_dead(void) {
  W removed = tkse_host::reclaim_dead_names() + tkse_host::reclaim_dead_flags();
  const std::string &dir = platform::run_dir();
  if (dir.empty()) return removed;
  DIR *d = opendir(dir.c_str());
  if (!d) return removed;
  while (struct dirent *e = readdir(d)) {
    if (strncmp(e->d_name, "msg.", 4) != 0) continue;
    std::string path = platform::socket_path(e->d_name);
    struct stat st;
    if (path.empty() || lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (socket_abandoned(path.c_str()) && unlink(path.c_str()) == 0) removed++;
  }
  closedir(d);
  return removed;
}

ID tkse_msg_sender(void) { return t_last_sender; }

ER tkse_clr_msg(W t_mask, W last_mask) {
  ID sender = t_last_sender;
  if (sender == 0) return 0;  // nothing received yet: nobody's messages to judge
  Queue *q = queue();
  std::lock_guard<std::mutex> hold(q->lock);
  ER discarded = 0;
  for (auto it = q->items.begin(); it != q->items.end();) {
    W type = type_of(*it);
    bool take = type_in_mask(type, t_mask);
    if (!take && type_in_mask(type, last_mask)) break;
    if (take && it->sender == sender) {
      it = erase_item(q, it);
      discarded++;
    } else {
      ++it;
    }
  }
  if (discarded) q->space.notify_one();
  return discarded;
}

}  // extern "C"
