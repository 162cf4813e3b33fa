// Kernel services across real processes: each case forks the processes it needs,
// all under one private run directory.
#include "tkse.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::Child;
using testsupport::eventually;
using testsupport::JoinedThread;
using testsupport::thread_id;
using testsupport::waits_in_futex;

// One-way byte channel between parent and child.
struct Pipe {
  int fd[2];
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    close(fd[0]);
    close(fd[1]);
  }
  void put(int v) { EXPECT_EQ(write(fd[1], &v, sizeof v), (ssize_t)sizeof v); }
  int get() {
    int v = -1;
    return read(fd[0], &v, sizeof v) == (ssize_t)sizeof v ? v : -1;
  }
};

struct Msg {
  W msg_type;
  W msg_size;
  UB body[TKSE_MSG_MAX_BODY];
};

ER send(ID pid, W type, const std::string &body) {
  Msg m{};
  m.msg_type = type;
  m.msg_size = (W)body.size();
  memcpy(m.body, body.data(), body.size());
  return tkse_snd_msg(pid, reinterpret_cast<MESSAGE *>(&m), 0);
}

// Receives one message; "" body and type 0 on error.
struct Got {
  WER er;
  W type;
  std::string body;
  ID sender;
};
Got receive(W mask, W opt = 0) {
  Msg m{};
  ID sender = 0;
  WER er = tkse_rcv_msg_from(mask, reinterpret_cast<MESSAGE *>(&m), sizeof m, opt, &sender);
  if (er < 0) return {er, 0, "", sender};
  return {er, m.msg_type, std::string(reinterpret_cast<char *>(m.body), (size_t)er), sender};
}

std::vector<TC> tcs(const std::string &ascii) {
  std::vector<TC> v(ascii.begin(), ascii.end());
  v.push_back(0);
  return v;
}

// ---- Messages --------------------------------------------------------------

TEST(Messages, MaskTakesFirstMatchAndKeepsTheRestInOrder) {
  ASSERT_EQ(tkse_rcv_msg(MS_ALL_TYPES, nullptr, 0, MS_NOWAIT), E_NOEXS);  // opens our queue
  int parent = getpid();
  Child child([&] {
    int bad = 0;
    for (auto [type, body] :
         std::vector<std::pair<W, std::string>>{{3, "a"}, {5, "b"}, {3, "c"}, {31, "d"}, {1, ""}})
      bad += send(parent, type, body) != E_OK;
    return bad;
  });
  ASSERT_EQ(child.wait(), 0);
  Got g = receive(MS_TYPE_MASK(5));
  EXPECT_EQ(g.type, 5);
  EXPECT_EQ(g.body, "b");
  EXPECT_EQ(g.sender, child.pid());
  EXPECT_EQ(tkse_msg_sender(), child.pid());
  std::string order;
  for (int i = 0; i < 4; i++) {
    Got next = receive(MS_TYPE_MASK(3) | MS_TYPE_MASK(31) | MS_TYPE_MASK(1));
    order += std::to_string(next.type) + next.body + " ";
  }
  EXPECT_EQ(order, "3a 3c 31d 1 ");
  EXPECT_EQ(receive(MS_ALL_TYPES, MS_NOWAIT).er, E_NOEXS);
}

TEST(Messages, BlockedReceiverWakesForAnotherProcessAndForItself) {
  ASSERT_EQ(receive(MS_ALL_TYPES, MS_NOWAIT).er, E_NOEXS);
  int parent = getpid();
  Pipe go;
  Child child([&] { return go.get() == 1 && send(parent, 25, "late") == E_OK ? 0 : 1; });
  // The child sends once this thread sleeps in its receive.
  const pid_t receiver = thread_id();
  JoinedThread starter([&] {
    eventually([&] { return waits_in_futex(receiver); }, 5000);
    go.put(1);
  });
  Got g = receive(MS_TYPE_MASK(25));
  starter.join();
  EXPECT_EQ(g.body, "late");
  EXPECT_EQ(g.sender, child.pid());
  EXPECT_EQ(child.wait(), 0);

  // The service sends commands to its own queue, from another of its threads.
  std::thread other([] { EXPECT_EQ(send(getpid(), 9, "self"), E_OK); });
  g = receive(MS_TYPE_MASK(9));
  other.join();
  EXPECT_EQ(g.body, "self");
  EXPECT_EQ(g.sender, getpid());
}

TEST(Messages, LongMessageIsCutToTheBuffer) {
  std::string body(100, 'x');
  ASSERT_EQ(send(getpid(), 2, body), E_OK);
  UB buf[64];
  memset(buf, 0xee, sizeof buf);
  ASSERT_EQ(tkse_rcv_msg(MS_ALL_TYPES, reinterpret_cast<MESSAGE *>(buf), 18, 0), 100);
  MESSAGE head;
  memcpy(&head, buf, TKSE_MSG_HEADER);
  EXPECT_EQ(head.msg_type, 2);
  EXPECT_EQ(head.msg_size, 100);
  EXPECT_EQ(buf[17], 'x');
  EXPECT_EQ(buf[18], 0xee);
  // The full-size body travels whole.
  ASSERT_EQ(send(getpid(), 2, std::string(TKSE_MSG_MAX_BODY, 'y')), E_OK);
  EXPECT_EQ(receive(MS_ALL_TYPES).body, std::string(TKSE_MSG_MAX_BODY, 'y'));
}

TEST(Messages, BadArgumentsAndMissingQueues) {
  Msg m{};
  struct Case {
    W type, size;
    ER want;
  } cases[] = {{0, 0, E_PAR},
               {32, 0, E_PAR},
               {-1, 0, E_PAR},
               {1, -1, E_PAR},
               {1, TKSE_MSG_MAX_BODY + 1, E_PAR}};
  for (const Case &c : cases) {
    m.msg_type = c.type;
    m.msg_size = c.size;
    EXPECT_EQ(tkse_snd_msg(getpid(), reinterpret_cast<MESSAGE *>(&m), 0), c.want)
        << c.type << " " << c.size;
  }
  EXPECT_EQ(tkse_snd_msg(getpid(), nullptr, 0), E_PAR);
  EXPECT_EQ(send(0, 1, ""), E_NOEXS);
  EXPECT_EQ(tkse_rcv_msg(MS_ALL_TYPES, reinterpret_cast<MESSAGE *>(&m), -1, MS_NOWAIT), E_PAR);

  // A process that had a queue and ended, and a live one that never opened one.
  Child ended([] { return receive(MS_ALL_TYPES, MS_NOWAIT).er == E_NOEXS ? 0 : 1; });
  ASSERT_EQ(ended.wait(), 0);
  EXPECT_EQ(send(ended.pid(), 1, "x"), E_NOEXS);
  EXPECT_EQ(send(ended.pid(), 1, "x"), E_NOEXS);
  Child silent([] {
    pause();
    return 0;
  });
  EXPECT_EQ(send(silent.pid(), 1, "x"), E_NOEXS);
}

// Waits until everything sent to us so far has reached our queue: a marker sent
// to ourselves arrives after it.
void settle_queue() {
  ASSERT_EQ(send(getpid(), 30, "marker"), E_OK);
  ASSERT_EQ(receive(MS_TYPE_MASK(30)).body, "marker");
}

TEST(Messages, ClearDropsOnlyTheLastSendersMessages) {
  ASSERT_EQ(receive(MS_ALL_TYPES, MS_NOWAIT).er, E_NOEXS);
  int parent = getpid();
  Pipe a_sent, a_go, b_go;
  // Queue order: a1 a2 b1 a3 a4 a5; a is the client whose message was malformed.
  Child a([&] {
    int bad = (send(parent, 25, "a1") != E_OK) + (send(parent, 25, "a2") != E_OK);
    a_sent.put(1);
    a_go.get();
    bad += (send(parent, 25, "a3") != E_OK) + (send(parent, 4, "a4") != E_OK) +
           (send(parent, 25, "a5") != E_OK);
    return bad;
  });
  Child b([&] {
    b_go.get();
    return send(parent, 25, "b1") != E_OK;
  });
  ASSERT_EQ(a_sent.get(), 1);
  b_go.put(1);
  ASSERT_EQ(b.wait(), 0);
  a_go.put(1);
  ASSERT_EQ(a.wait(), 0);
  settle_queue();

  ASSERT_EQ(receive(MS_TYPE_MASK(25)).body, "a1");
  // a2 and a3 go; b1 is another client's; the scan stops at a4, whose type is only
  // in the last mask, so a5 stays too.
  EXPECT_EQ(tkse_clr_msg(MS_TYPE_MASK(25), MS_ALL_TYPES), 2);
  std::string left;
  for (Got g; (g = receive(MS_ALL_TYPES, MS_NOWAIT)).er >= 0;) left += g.body + " ";
  EXPECT_EQ(left, "b1 a4 a5 ");
}

TEST(Messages, ClearBeforeAnyReceiveDropsNothing) {
  ASSERT_EQ(send(getpid(), 25, "kept"), E_OK);
  settle_queue();
  // A thread that has received nothing has no sender whose messages it may drop.
  std::thread fresh([] { EXPECT_EQ(tkse_clr_msg(MS_ALL_TYPES, MS_ALL_TYPES), 0); });
  fresh.join();
  EXPECT_EQ(receive(MS_ALL_TYPES, MS_NOWAIT).body, "kept");
}

// A queue that stays full: the sender waits, then gets E_LIMIT; whatever it was told
// went through really arrives.
// A setting for the processes forked in its scope. A forked child reads the queue
// settings when it is forked (this process may have a queue already), so they are
// set before the fork, not in the child.
struct ForkSetting {
  const char *name;
  ForkSetting(const char *n, const char *value) : name(n) { setenv(name, value, 1); }
  ~ForkSetting() { unsetenv(name); }
};

TEST(Messages, FullQueueGivesLimitAndLosesNothing) {
  Pipe ready, sent;
  std::optional<ForkSetting> small_queue(std::in_place, "MEDIAPLAYER_MSG_QUEUE_MAX", "3");
  Child receiver([&] {
    if (receive(MS_ALL_TYPES, MS_NOWAIT).er != E_NOEXS) return 1;
    ready.put(1);
    int expected = sent.get();  // nothing is taken off before this
    for (int i = 0; i < expected; i++) {
      Got g = receive(MS_ALL_TYPES);
      if (g.body != std::to_string(i)) return 2;
    }
    // A marker to ourselves comes after anything the sender got through.
    if (send(getpid(), 30, "marker") != E_OK) return 3;
    return receive(MS_ALL_TYPES).body == "marker" ? 0 : 4;
  });
  small_queue.reset();
  ASSERT_EQ(ready.get(), 1);
  ForkSetting short_wait("MEDIAPLAYER_MSG_SEND_WAIT_MS", "100");
  Child sender([&] {
    int ok = 0;
    ER er = E_OK;
    while (ok < 200 && (er = send(receiver.pid(), 7, std::to_string(ok))) == E_OK) ok++;
    sent.put(ok);
    return er == E_LIMIT ? 0 : 1;
  });
  EXPECT_EQ(sender.wait(), 0);
  EXPECT_EQ(receiver.wait(), 0);
}

// A sender that filled the queue first does not keep a later sender waiting behind
// all of its messages: a fair receive alternates between them, each in order.
TEST(Messages, FairReceiveTakesSendersInTurn) {
  Pipe ready, done;
  Child receiver([&] {
    if (receive(MS_ALL_TYPES, MS_NOWAIT).er != E_NOEXS) return 1;
    ready.put(1);
    if (done.get() != 2) return 2;
    // A marker to ourselves comes after everything the senders got through.
    if (send(getpid(), 30, "m") != E_OK || receive(MS_TYPE_MASK(30)).body != "m") return 4;
    std::string order;
    for (Got g; (g = receive(MS_ALL_TYPES, MS_NOWAIT | MS_FAIR)).er >= 0;) order += g.body;
    // The flood's own order is kept, and b's messages come in turn with them
    // (which of the two goes first is open: both were waiting from the start).
    return order == "a0b0a1b1a2a3a4" || order == "b0a0b1a1a2a3a4" ? 0 : 3;
  });
  ASSERT_EQ(ready.get(), 1);
  for (const char *who : {"a", "b"}) {
    Child sender([&] {
      int n = std::string(who) == "a" ? 5 : 2;
      for (int i = 0; i < n; i++)
        if (send(receiver.pid(), 3, who + std::to_string(i)) != E_OK) return 1;
      return 0;
    });
    ASSERT_EQ(sender.wait(), 0);
  }
  done.put(2);
  EXPECT_EQ(receiver.wait(), 0);
}

// In a process that serves many senders (it has received fairly), one sender may
// hold only half of the queue: what it sends beyond that is dropped, and the
// others still find room.
TEST(Messages, OneSenderCannotFillAFairReceiversQueue) {
  Pipe ready, done;
  std::optional<ForkSetting> queue_max(std::in_place, "MEDIAPLAYER_MSG_QUEUE_MAX", "8");
  Child receiver([&] {
    if (receive(MS_ALL_TYPES, MS_NOWAIT | MS_FAIR).er != E_NOEXS) return 1;
    ready.put(1);
    if (done.get() != 2) return 2;
    // A marker to ourselves comes after everything the senders got through.
    if (send(getpid(), 30, "m") != E_OK || receive(MS_TYPE_MASK(30)).body != "m") return 4;
    std::string order;
    for (Got g; (g = receive(MS_ALL_TYPES, MS_NOWAIT | MS_FAIR)).er >= 0;) order += g.body;
    return order.size() == 14 && std::count(order.begin(), order.end(), 'a') == 4 &&
                   std::count(order.begin(), order.end(), 'b') == 3
               ? 0
               : 3;
  });
  queue_max.reset();
  ASSERT_EQ(ready.get(), 1);
  for (const char *who : {"a", "b"}) {
    Child sender([&] {
      int n = std::string(who) == "a" ? 20 : 3;
      for (int i = 0; i < n; i++) {
        if (send(receiver.pid(), 3, who + std::to_string(i % 10)) != E_OK) return 1;
        tkse_dly_tsk(1);  // each one read before the next: the order of arrival is the point
      }
      return 0;
    });
    ASSERT_EQ(sender.wait(), 0);
  }
  done.put(2);
  EXPECT_EQ(receiver.wait(), 0);
}

// A sender that must not be held up learns at once that the receiver's queue is full.
TEST(Messages, SendWithoutWaitingGivesLimitAtOnce) {
  Pipe ready, finished;
  std::optional<ForkSetting> queue_max(std::in_place, "MEDIAPLAYER_MSG_QUEUE_MAX", "2");
  Child receiver([&] {
    if (receive(MS_ALL_TYPES, MS_NOWAIT).er != E_NOEXS) return 1;
    ready.put(1);
    finished.get();
    return 0;
  });
  queue_max.reset();
  ASSERT_EQ(ready.get(), 1);
  ForkSetting long_wait("MEDIAPLAYER_MSG_SEND_WAIT_MS",
                        "3600000");  // a waiting send would hang the case
  Child sender([&] {
    Msg m{};
    m.msg_type = 4;
    m.msg_size = 1;
    ER er = E_OK;
    for (int i = 0; i < 1000 && er == E_OK; i++)
      er = tkse_snd_msg(receiver.pid(), reinterpret_cast<MESSAGE *>(&m), MS_NOWAIT);
    return er == E_LIMIT ? 0 : 1;
  });
  EXPECT_EQ(sender.wait(30000), 0);
  finished.put(1);
  EXPECT_EQ(receiver.wait(), 0);
}

// What a killed process leaves (its socket, name and flag) goes at the next reclaim;
// a live process keeps all of its own.
TEST(Messages, ReclaimTakesBackWhatKilledProcessesLeft) {
  ASSERT_EQ(tkse_rcv_msg(MS_ALL_TYPES, nullptr, 0, MS_NOWAIT), E_NOEXS);
  ID mine = tkse_cre_flg(0, 0);
  ASSERT_GT(mine, 0);
  Pipe made;
  Child victim([&] {
    if (tkse_rcv_msg(MS_ALL_TYPES, nullptr, 0, MS_NOWAIT) != E_NOEXS) return 1;
    auto name = tcs("victim");
    if (tkse_cre_nam(name.data(), 1, 0) != E_OK) return 2;
    made.put(tkse_cre_flg(0, 0));
    pause();
    return 0;
  });
  ID theirs = made.get();
  ASSERT_GT(theirs, 0);
  const std::string socket =
      std::string(getenv("MEDIAPLAYER_RUNDIR")) + "/msg." + std::to_string(victim.pid());
  ASSERT_EQ(access(socket.c_str(), F_OK), 0);
  kill(victim.pid(), SIGKILL);
  EXPECT_EQ(victim.wait(), -SIGKILL);
  EXPECT_EQ(access(socket.c_str(), F_OK), 0);  // nobody removed it
  EXPECT_GE(tkse_reclaim_dead(), 3);
  EXPECT_NE(access(socket.c_str(), F_OK), 0);
  T_RFLG r{};
  EXPECT_EQ(tkse_ref_flg(theirs, &r), E_NOEXS);
  EXPECT_EQ(tkse_ref_flg(mine, &r), E_OK);
  const std::string own =
      std::string(getenv("MEDIAPLAYER_RUNDIR")) + "/msg." + std::to_string(getpid());
  EXPECT_EQ(access(own.c_str(), F_OK), 0);
}

TEST(Messages, ThreadsSendAndReceiveTheirOwnTypesConcurrently) {
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 1; t <= kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++)
        if (send(getpid(), t, std::to_string(i)) != E_OK) wrong++;
    });
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        Got g = receive(MS_TYPE_MASK(t));
        if (g.type != t || g.body != std::to_string(i)) wrong++;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(receive(MS_ALL_TYPES, MS_NOWAIT).er, E_NOEXS);
}

// ---- Event flags -----------------------------------------------------------

TEST(Flags, WaitModesAndClearing) {
  struct Case {
    UW initial, waiptn, mode;
    ER want;
    UW seen, left;
  } cases[] = {
      {0x3, 0x3, TWF_ANDW, E_OK, 0x3, 0x3},
      {0x1, 0x3, TWF_ANDW, E_TMOUT, 0, 0x1},
      {0x1, 0x6, TWF_ORW, E_TMOUT, 0, 0x1},
      {0x5, 0x6, TWF_ORW, E_OK, 0x5, 0x5},
      {0x7, 0x3, TWF_ANDW | TWF_CLR, E_OK, 0x7, 0x0},
      {0x7, 0x3, TWF_ANDW | TWF_BITCLR, E_OK, 0x7, 0x4},
      {0x5, 0x6, TWF_ORW | TWF_BITCLR, E_OK, 0x5, 0x1},
      {0x5, 0x0, TWF_ORW, E_PAR, 0, 0x5},
      {0x5, 0x1, 0x40, E_PAR, 0, 0x5},
  };
  for (const Case &c : cases) {
    ID id = tkse_cre_flg(c.initial, 0);
    ASSERT_GT(id, 0);
    UW seen = 0;
    EXPECT_EQ(tkse_wai_flg(id, c.waiptn, c.mode, &seen, TMO_POL), c.want)
        << std::hex << c.initial << " " << c.waiptn;
    EXPECT_EQ(seen, c.seen);
    T_RFLG r{};
    ASSERT_EQ(tkse_ref_flg(id, &r), E_OK);
    EXPECT_EQ(r.flgptn, c.left);
    EXPECT_EQ(tkse_del_flg(id), E_OK);
  }
  ID id = tkse_cre_flg(0xff, 0);
  ASSERT_EQ(tkse_clr_flg(id, 0x0f), E_OK);
  UW seen = 0;
  EXPECT_EQ(tkse_wai_flg(id, 0xff, TWF_ORW, &seen, 30), E_OK);
  EXPECT_EQ(seen, 0x0fu);
  EXPECT_EQ(tkse_wai_flg(id, 0x10, TWF_ORW, &seen, 30), E_TMOUT);
  EXPECT_EQ(tkse_del_flg(id), E_OK);
}

TEST(Flags, AnotherProcessReleasesTheWaiter) {
  ID id = tkse_cre_flg(0, 0);
  ASSERT_GT(id, 0);
  Child waiter([&] {
    UW seen = 0;
    ER er = tkse_wai_flg(id, 0x3, TWF_ANDW | TWF_CLR, &seen, 10000);
    return er == E_OK && seen == 0x3 ? 0 : 1;
  });
  T_RFLG r{};
  ASSERT_TRUE(
      eventually([&] { return tkse_ref_flg(id, &r) == E_OK && r.wtsk == waiter.pid(); }, 5000));
  EXPECT_EQ(r.owner, getpid());
  ASSERT_EQ(tkse_set_flg(id, 0x1), E_OK);
  // Woken by the change, the waiter finds half its AND pattern and sleeps again.
  ASSERT_TRUE(eventually([&] { return waits_in_futex(waiter.pid()); }, 5000));
  ASSERT_EQ(tkse_ref_flg(id, &r), E_OK);
  EXPECT_EQ(r.wtsk, waiter.pid());
  ASSERT_EQ(tkse_set_flg(id, 0x2), E_OK);
  EXPECT_EQ(waiter.wait(), 0);
  ASSERT_EQ(tkse_ref_flg(id, &r), E_OK);
  EXPECT_EQ(r.flgptn, 0u);  // the waiter's TWF_CLR
  EXPECT_EQ(r.wtsk, 0);
}

TEST(Flags, DeletionWakesWaitersWithNoexs) {
  ID id = tkse_cre_flg(0, 0);
  ASSERT_GT(id, 0);
  Child waiter(
      [&] { return tkse_wai_flg(id, 0x1, TWF_ORW, nullptr, TMO_FEVR) == E_NOEXS ? 0 : 1; });
  T_RFLG r{};
  // The other process waits first, so it is the waiter the flag reports.
  ASSERT_TRUE(
      eventually([&] { return tkse_ref_flg(id, &r) == E_OK && r.wtsk == waiter.pid(); }, 5000));
  std::atomic<pid_t> tid{0};
  ER local_er = E_OK;
  // On a failed assertion the flag's deletion ends the thread's wait.
  JoinedThread local(
      [&] {
        tid = thread_id();
        UW seen;
        local_er = tkse_wai_flg(id, 0x1, TWF_ORW, &seen, TMO_FEVR);
      },
      [&] { tkse_del_flg(id); });
  // Nothing else holds the table now: a sleeping thread is waiting on the flag.
  ASSERT_TRUE(eventually([&] { return tid && waits_in_futex(tid); }, 5000));
  ASSERT_EQ(tkse_del_flg(id), E_OK);
  EXPECT_EQ(waiter.wait(), 0);
  local.join();
  EXPECT_EQ(local_er, E_NOEXS);
}

TEST(Flags, StaleIdOfADeletedFlag) {
  ID old_id = tkse_cre_flg(1, 0);
  ASSERT_GT(old_id, 0);
  ASSERT_EQ(tkse_del_flg(old_id), E_OK);
  ID new_id = tkse_cre_flg(1, 0);
  ASSERT_GT(new_id, 0);
  EXPECT_NE(new_id, old_id);
  T_RFLG r;
  UW seen;
  EXPECT_EQ(tkse_set_flg(old_id, 1), E_NOEXS);
  EXPECT_EQ(tkse_clr_flg(old_id, 0), E_NOEXS);
  EXPECT_EQ(tkse_wai_flg(old_id, 1, TWF_ORW, &seen, TMO_POL), E_NOEXS);
  EXPECT_EQ(tkse_ref_flg(old_id, &r), E_NOEXS);
  EXPECT_EQ(tkse_del_flg(old_id), E_NOEXS);
  for (ID bogus : {0, -1, 0x7fffffff}) EXPECT_EQ(tkse_set_flg(bogus, 1), E_NOEXS) << bogus;
  EXPECT_EQ(tkse_wai_flg(new_id, 1, TWF_ORW, &seen, TMO_POL), E_OK);
  EXPECT_EQ(tkse_del_flg(new_id), E_OK);
}

TEST(Flags, FlagsOfAnEndedProcessAreTakenBackWhenTheTableIsFull) {
  ID mine = tkse_cre_flg(0x5, 0);
  ASSERT_GT(mine, 0);
  Pipe first;
  Child filler([&] {
    ID id, firstid = 0;
    while ((id = tkse_cre_flg(0, 0)) > 0)
      if (!firstid) firstid = id;
    first.put(firstid);
    return id == E_LIMIT ? 0 : 1;
  });
  ID theirs = first.get();
  ASSERT_GT(theirs, 0);
  EXPECT_EQ(filler.wait(), 0);

  ID taken = tkse_cre_flg(0, 0);
  ASSERT_GT(taken, 0);
  T_RFLG r{};
  ASSERT_EQ(tkse_ref_flg(taken, &r), E_OK);
  EXPECT_EQ(r.owner, getpid());
  EXPECT_EQ(tkse_ref_flg(theirs, &r), E_NOEXS);
  ASSERT_EQ(tkse_ref_flg(mine, &r), E_OK);  // a live owner's flag is never taken
  EXPECT_EQ(r.flgptn, 0x5u);
}

// ---- Global names ----------------------------------------------------------

TEST(Names, ResolveAcrossProcessesAndOnlyWhileTheOwnerLives) {
  auto service = tcs("mediaplayer");
  ASSERT_EQ(tkse_cre_nam(service.data(), getpid(), 0x1000006), E_OK);
  Child client([&] {
    W data = 0;
    int bad = 0;
    bad |= (tkse_get_nam(service.data(), &data) != E_OK || data != getppid()) << 0;
    bad |= (tkse_cre_nam(service.data(), 1, 0) != E_OBJ) << 1;
    bad |= (tkse_del_nam(service.data()) != E_OBJ) << 2;
    auto own = tcs("client");
    bad |= (tkse_cre_nam(own.data(), 77, 0) != E_OK) << 3;
    return bad;
  });
  ASSERT_EQ(client.wait(), 0);
  auto theirs = tcs("client");
  W data = 0;
  EXPECT_EQ(tkse_get_nam(theirs.data(), &data), E_NOEXS);
  EXPECT_EQ(tkse_del_nam(theirs.data()), E_NOEXS);
  EXPECT_EQ(tkse_cre_nam(theirs.data(), 78, 0), E_OK);
  ASSERT_EQ(tkse_get_nam(theirs.data(), &data), E_OK);
  EXPECT_EQ(data, 78);

  EXPECT_EQ(tkse_del_nam(service.data()), E_OK);
  EXPECT_EQ(tkse_get_nam(service.data(), &data), E_NOEXS);
  EXPECT_EQ(tkse_del_nam(theirs.data()), E_OK);
}

TEST(Names, Lengths) {
  std::vector<TC> longest(TKSE_NAME_MAX, 0x3021);
  longest.push_back(0);
  std::vector<TC> too_long(TKSE_NAME_MAX + 1, 'n');
  too_long.push_back(0);
  TC empty[] = {0};
  W data = 0;
  EXPECT_EQ(tkse_cre_nam(longest.data(), 5, 0), E_OK);
  EXPECT_EQ(tkse_get_nam(longest.data(), &data), E_OK);
  EXPECT_EQ(data, 5);
  longest[TKSE_NAME_MAX - 1] = 0x3022;  // differs in the last character only
  EXPECT_EQ(tkse_get_nam(longest.data(), &data), E_NOEXS);
  EXPECT_EQ(tkse_cre_nam(too_long.data(), 1, 0), E_PAR);
  EXPECT_EQ(tkse_get_nam(too_long.data(), &data), E_PAR);
  EXPECT_EQ(tkse_cre_nam(empty, 1, 0), E_PAR);
  EXPECT_EQ(tkse_cre_nam(nullptr, 1, 0), E_PAR);
}

// ---- Other services --------------------------------------------------------

TEST(Services, EucToTronCode) {
  struct Case {
    const char *euc;
    std::vector<TC> want;
  } cases[] = {
      {"mediaplayer", {'m', 'e', 'd', 'i', 'a', 'p', 'l', 'a', 'y', 'e', 'r'}},
      {"\xb0\xa1", {0x3021}},              // a kanji
      {"a\xa4\xa2z", {'a', 0x2422, 'z'}},  // hiragana between ASCII
      {"\x8e\xb1", {0xb1}},                // half-width katakana
      {"\xfe\xfe", {0x7e7e}},
      {"x\xb0", {'x'}},  // cut-off two-byte character
      {"", {}},
  };
  for (const Case &c : cases) {
    TC out[16];
    std::fill(std::begin(out), std::end(out), 0xffff);
    W n = eucstotcs(out, c.euc);
    EXPECT_EQ(std::vector<TC>(out, out + (n > 0 ? n : 0)), c.want) << c.euc;
    EXPECT_EQ(out[c.want.size()], 0);
  }
  TC out[8];
  std::fill(std::begin(out), std::end(out), 0xffff);
  EXPECT_EQ(eucstotcs_n(out, "ab\xb0\xa1", 3), 3);
  EXPECT_EQ(out[2], 0x3021);
  EXPECT_EQ(out[3], 0);
  EXPECT_EQ(eucstotcs_n(out, "abcdef", 2), 2);
  EXPECT_EQ(out[1], 'b');
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[4], 0xffff);
}

TEST(Services, AllocatorAndDelay) {
  void *p = Smalloc(1000);
  ASSERT_NE(p, nullptr);
  memset(p, 1, 1000);
  Sfree(p);
  EXPECT_EQ(tkse_dly_tsk(0), E_OK);
  EXPECT_EQ(tkse_dly_tsk(1), E_OK);
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // One private run directory for this process and the processes it forks.
  testsupport::TempDir dir("tkse-test");
  dir.make_current();
  return RUN_ALL_TESTS();
}
