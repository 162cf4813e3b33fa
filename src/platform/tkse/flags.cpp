// Event flags in <rundir>/flags, shared by every process of the run directory.
// Waiters sleep on the slot's sequence word, which every change of the flag bumps.
#include "tkse.h"

#include "rundir.h"
#include "shared_table.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <unistd.h>

using namespace tkse_host;

namespace {

constexpr uint32_t kFlagMagic = 0x474c4654;  // "TFLG"
constexpr uint32_t kFlagVersion = 1;
constexpr int kIndexBits = 10;
constexpr int kFlagSlots = 1 << kIndexBits;
constexpr uint32_t kGenMax = (1u << (31 - kIndexBits)) - 1;  // ids stay positive
constexpr int kWaiterPids = 8;

struct FlagSlot {
  uint32_t seq;  // futex word
  uint32_t gen;  // 1..kGenMax, bumped when the slot is freed
  uint32_t in_use;
  uint32_t pattern;
  int32_t owner_pid;
  uint32_t waiting;  // number of waiters, also beyond the pids kept below
  uint64_t owner_start;
  int32_t waiter_pid[kWaiterPids];
};

struct FlagTable {
  TableHeader header;
  FlagSlot slot[kFlagSlots];
};

void init_table(void *p) {
  auto *t = static_cast<FlagTable *>(p);
  for (auto &s : t->slot) s.gen = 1;
}

FlagTable *table() {
  static FlagTable *t = static_cast<FlagTable *>(
      map_shared_table("flags", sizeof(FlagTable), kFlagMagic, kFlagVersion, init_table));
  return t;
}

ID make_id(int index, const FlagSlot &s) { return (ID)((s.gen << kIndexBits) | (uint32_t)index); }

// The live slot an id names, or null for an unknown, deleted or reused one.
FlagSlot *find(FlagTable *t, ID id) {
  if (id <= 0) return nullptr;
  FlagSlot &s = t->slot[(uint32_t)id & (kFlagSlots - 1)];
  if (!s.in_use || s.gen != ((uint32_t)id >> kIndexBits)) return nullptr;
  return &s;
}

void bump(FlagSlot &s) { __atomic_fetch_add(&s.seq, 1, __ATOMIC_RELEASE); }

// Frees a slot; its waiters wake and find their id gone. Caller wakes them.
void release_slot(FlagSlot &s) {
  s.in_use = 0;
  s.pattern = 0;
  s.gen = s.gen >= kGenMax ? 1 : s.gen + 1;
  memset(s.waiter_pid, 0, sizeof s.waiter_pid);
  bump(s);
}

bool satisfied(UW pattern, UW waiptn, UW wfmode) {
  return (wfmode & TWF_ORW) ? (pattern & waiptn) != 0 : (pattern & waiptn) == waiptn;
}

void add_waiter(FlagSlot &s, int pid) {
  s.waiting++;
  for (auto &w : s.waiter_pid) {
    if (w == 0) {
      w = pid;
      return;
    }
  }
}

void remove_waiter(FlagSlot &s, int pid) {
  if (s.waiting) s.waiting--;
  for (auto &w : s.waiter_pid) {
    if (w == pid) {
      w = 0;
      return;
    }
  }
}

// Runs change(slot) on the live slot flgid names, with the table locked: E_IO when
// the table cannot be used or locked, E_NOEXS when there is no such flag.
template <class Change>
ER with_flag(ID flgid, Change change) {
  FlagTable *t = table();
  if (!t) return E_IO;
  TableLock hold(&t->header);
  if (!hold.held()) return E_IO;
  FlagSlot *s = find(t, flgid);
  if (!s) return E_NOEXS;
  return change(*s);
}

// Frees a slot whose owner has ended, waking whoever still waits on it.
void release_dead(FlagSlot &s) {
  bool had_waiters = s.waiting != 0;
  release_slot(s);
  s.waiting = 0;
  if (had_waiters) futex_wake_all(&s.seq);
}

}  // namespace

int tkse_host::reclaim_dead_flags() {
  FlagTable *t = table();
  if (!t) return 0;
  TableLock hold(&t->header);
  if (!hold.held()) return 0;
  int n = 0;
  for (auto &s : t->slot) {
    if (s.in_use && !platform::process_alive(s.owner_pid, s.owner_start)) {
      release_dead(s);
      n++;
    }
  }
  return n;
}

extern "C" {

ID tkse_cre_flg(UW iflgptn, UW opt) {
  FlagTable *t = table();
  if (!t) return E_IO;
  ProcessId me = self_process();
  TableLock hold(&t->header);
  if (!hold.held()) return E_IO;
  int pick = -1;
  for (int i = 0; i < kFlagSlots && pick < 0; i++)
    if (!t->slot[i].in_use) pick = i;
  // Full: take back the flags of processes that have ended.
  for (int i = 0; i < kFlagSlots && pick < 0; i++) {
    FlagSlot &s = t->slot[i];
    if (!platform::process_alive(s.owner_pid, s.owner_start)) {
      release_dead(s);
      pick = i;
    }
  }
  if (pick < 0) return E_LIMIT;
  FlagSlot &s = t->slot[pick];
  s.in_use = 1;
  s.pattern = iflgptn;
  s.owner_pid = me.pid;
  s.owner_start = me.start_time;
  s.waiting = 0;
  memset(s.waiter_pid, 0, sizeof s.waiter_pid);
  return make_id(pick, s);
}

ER tkse_del_flg(ID flgid) {
  return with_flag(flgid, [](FlagSlot &s) {
    release_slot(s);
    futex_wake_all(&s.seq);
    return E_OK;
  });
}

ER tkse_set_flg(ID flgid, UW setptn) {
  return with_flag(flgid, [&](FlagSlot &s) {
    s.pattern |= setptn;
    bump(s);
    if (s.waiting) futex_wake_all(&s.seq);
    return E_OK;
  });
}

ER tkse_clr_flg(ID flgid, UW clrptn) {
  return with_flag(flgid, [&](FlagSlot &s) {
    s.pattern &= clrptn;
    bump(s);
    return E_OK;
  });
}

ER tkse_wai_flg(ID flgid, UW waiptn, UW wfmode, UW *p_flgptn, TMO tmout) {
  if (waiptn == 0 || (wfmode & ~(UW)(TWF_ORW | TWF_CLR | TWF_BITCLR)) || tmout < TMO_FEVR)
    return E_PAR;
  FlagTable *t = table();
  if (!t) return E_IO;
  int me = getpid();
  struct timespec deadline = deadline_after_ms(tmout > 0 ? tmout : 0);
  for (;;) {
    FlagSlot *s;
    uint32_t seq;
    {
      TableLock hold(&t->header);
      if (!hold.held()) return E_IO;
      s = find(t, flgid);
      if (!s) return E_NOEXS;
      if (satisfied(s->pattern, waiptn, wfmode)) {
        if (p_flgptn) *p_flgptn = s->pattern;
        if (wfmode & TWF_CLR)
          s->pattern = 0;
        else if (wfmode & TWF_BITCLR)
          s->pattern &= ~waiptn;
        bump(*s);
        return E_OK;
      }
      if (tmout == TMO_POL || (tmout > 0 && deadline_passed(deadline))) return E_TMOUT;
      add_waiter(*s, me);
      seq = s->seq;
    }
    futex_wait_until(&s->seq, seq, tmout == TMO_FEVR ? nullptr : &deadline);
    TableLock hold(&t->header);
    if (!hold.held()) return E_IO;
    // A deleted slot has forgotten its waiters; a reused one has new ones.
    if (find(t, flgid) == s) remove_waiter(*s, me);
  }
}

ER tkse_ref_flg(ID flgid, T_RFLG *pk_rflg) {
  if (!pk_rflg) return E_PAR;
  return with_flag(flgid, [&](FlagSlot &s) {
    pk_rflg->exinf = nullptr;
    pk_rflg->flgptn = s.pattern;
    pk_rflg->owner = s.owner_pid;
    pk_rflg->wtsk = 0;
    for (int32_t &w : s.waiter_pid) {
      if (w == 0) continue;
      // A waiter killed while waiting never took itself off.
      if (kill(w, 0) != 0 && errno == ESRCH) {
        w = 0;
        if (s.waiting) s.waiting--;
        continue;
      }
      if (!pk_rflg->wtsk) pk_rflg->wtsk = w;
    }
    return E_OK;
  });
}

}  // extern "C"
