// Tables shared by every process of the run directory: a file mapped MAP_SHARED,
// laid out once by the first process, guarded by a process-shared robust mutex.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

namespace tkse_host {

// First bytes of every shared table file.
struct TableHeader {
  uint32_t magic;  // written last: a table with it is fully laid out
  uint32_t version;
  uint32_t size;
  uint32_t reserved;
  pthread_mutex_t lock;
};

// Maps <rundir>/<name> of `size` bytes, laying it out (zeroed, mutex ready, then
// init(table)) when this process is the first. Null when the file cannot be used;
// the reason is printed once.
void *map_shared_table(const char *name, size_t size, uint32_t magic, uint32_t version,
                       void (*init)(void *table));

// Holds a table's mutex; takes over a mutex whose holder died.
class TableLock {
 public:
  explicit TableLock(TableHeader *header);
  ~TableLock();
  TableLock(const TableLock &) = delete;
  TableLock &operator=(const TableLock &) = delete;
  bool held() const { return held_; }

 private:
  pthread_mutex_t *mutex_;
  bool held_;
};

// The calling process as recorded in the tables: pid and kernel start time.
struct ProcessId {
  int pid;
  unsigned long long start_time;
};
ProcessId self_process();

// Futex calls on a word in shared memory (never FUTEX_PRIVATE: other processes wait
// on the same word). A null deadline waits for ever; deadline is CLOCK_MONOTONIC.
// Returns false when the deadline passed.
bool futex_wait_until(uint32_t *word, uint32_t expected, const struct timespec *deadline);
void futex_wake_all(uint32_t *word);

// Frees the names and flags of processes that have ended; the number freed.
int reclaim_dead_names();
int reclaim_dead_flags();

// CLOCK_MONOTONIC now + ms.
struct timespec deadline_after_ms(long ms);
bool deadline_passed(const struct timespec &deadline);

}  // namespace tkse_host
