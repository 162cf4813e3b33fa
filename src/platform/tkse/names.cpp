// Global names in <rundir>/names: a shared table of TRON-code strings with their
// data and owning process. A name of an ended process no longer counts.
#include "tkse.h"

#include "rundir.h"
#include "shared_table.h"

#include <cstring>

using namespace tkse_host;

namespace {

constexpr uint32_t kNameMagic = 0x4d414e54;  // "TNAM"
constexpr uint32_t kNameVersion = 1;
constexpr int kNameSlots = 256;

struct NameSlot {
  uint32_t in_use;
  uint32_t length;
  int32_t data;
  int32_t owner_pid;
  uint64_t owner_start;
  TC chars[TKSE_NAME_MAX + 1];
};

struct NameTable {
  TableHeader header;
  NameSlot slot[kNameSlots];
};

NameTable *table() {
  static NameTable *t = static_cast<NameTable *>(
      map_shared_table("names", sizeof(NameTable), kNameMagic, kNameVersion, nullptr));
  return t;
}

// Length of a name of 1..TKSE_NAME_MAX characters, or -1.
int name_length(const TC *name) {
  if (!name) return -1;
  for (int i = 0; i <= TKSE_NAME_MAX; i++)
    if (name[i] == 0) return i == 0 ? -1 : i;
  return -1;
}

bool owner_alive(const NameSlot &s) { return platform::process_alive(s.owner_pid, s.owner_start); }

// The slot holding this name, live or left by an ended process; null if none.
NameSlot *find(NameTable *t, const TC *name, int length) {
  for (auto &s : t->slot)
    if (s.in_use && s.length == (uint32_t)length && memcmp(s.chars, name, length * sizeof(TC)) == 0)
      return &s;
  return nullptr;
}

// Runs use(table, length) with the table locked for a well-formed name: E_PAR for
// a malformed one, E_IO when the table cannot be used or locked.
template <class Use>
ER with_table(const TC *name, Use use) {
  const int length = name_length(name);
  if (length < 0) return E_PAR;
  NameTable *t = table();
  if (!t) return E_IO;
  TableLock hold(&t->header);
  if (!hold.held()) return E_IO;
  return use(t, length);
}

}  // namespace

int tkse_host::reclaim_dead_names() {
  NameTable *t = table();
  if (!t) return 0;
  TableLock hold(&t->header);
  if (!hold.held()) return 0;
  int n = 0;
  for (auto &s : t->slot) {
    if (s.in_use && !owner_alive(s)) {
      s.in_use = 0;
      n++;
    }
  }
  return n;
}

extern "C" {

ER tkse_cre_nam(const TC *name, W data, UW opt) {
  const ProcessId me = self_process();
  return with_table(name, [&](NameTable *t, int length) {
    NameSlot *s = find(t, name, length);
    if (s && owner_alive(*s)) return E_OBJ;
    for (int i = 0; i < kNameSlots && !s; i++)
      if (!t->slot[i].in_use) s = &t->slot[i];
    for (int i = 0; i < kNameSlots && !s; i++)
      if (!owner_alive(t->slot[i])) s = &t->slot[i];
    if (!s) return E_LIMIT;
    memset(s->chars, 0, sizeof s->chars);
    memcpy(s->chars, name, length * sizeof(TC));
    s->length = (uint32_t)length;
    s->data = data;
    s->owner_pid = me.pid;
    s->owner_start = me.start_time;
    s->in_use = 1;
    return E_OK;
  });
}

ER tkse_get_nam(const TC *name, W *data) {
  if (!data) return E_PAR;
  return with_table(name, [&](NameTable *t, int length) {
    NameSlot *s = find(t, name, length);
    if (!s || !owner_alive(*s)) return E_NOEXS;
    *data = s->data;
    return E_OK;
  });
}

ER tkse_del_nam(const TC *name) {
  const ProcessId me = self_process();
  return with_table(name, [&](NameTable *t, int length) {
    NameSlot *s = find(t, name, length);
    if (!s || !owner_alive(*s)) return E_NOEXS;
    // Only the process that registered a name may take it away.
    if (s->owner_pid != me.pid || s->owner_start != me.start_time) return E_OBJ;
    s->in_use = 0;
    return E_OK;
  });
}

}  // extern "C"
