// Device memory: "<rundir>/devmem", mapped shared by every process. The first pages
// hold the header (lock, counters, the panel planes' state) and a page table; the
// rest is handed out in contiguous runs of pages, first fit.
#include "devmem.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devices.h"
#include "rundir.h"

namespace devices {
namespace {

constexpr uint32_t magic = 0x4d454d44;  // "DMEM"
constexpr uint32_t default_mb = 160;

struct Header {
  uint32_t magic;
  uint32_t size;  // bytes, header included
  uint32_t pages;
  uint32_t first_data_page;  // pages before it hold this header and the page table
  uint32_t pages_used;
  uint32_t alloc_requests, map_requests, free_requests, failed_allocs;
  uint32_t injected_failures;
  pthread_mutex_t lock;  // robust, process-shared
  devsim_plane planes[DEVSIM_PLANES];
};

// The page table: run[p] is the length of the allocation starting at page p (0 on
// free and inner pages); owner[p] the pid that made it, 0 for memory of the panel
// itself, which lives as long as the arena.
struct Map {
  uint8_t *base = nullptr;
  uint32_t size = 0;
  Header *hdr() const { return reinterpret_cast<Header *>(base); }
  uint32_t *run() const { return reinterpret_cast<uint32_t *>(base + sizeof(Header)); }
  int32_t *owner() const { return reinterpret_cast<int32_t *>(run() + hdr()->pages); }
};

std::mutex map_once;
Map rw;  // this process's read-write mapping
Map ro;  // read-only mapping of readers that never write
std::atomic<bool> rw_ready{false};

std::string devmem_path() { return platform::run_path("devmem"); }

uint32_t configured_size() {
  uint32_t mb = default_mb;
  if (const char *s = getenv("MEDIAPLAYER_DEVMEM_MB"); s && *s) {
    char *end;
    long v = strtol(s, &end, 10);
    if (*end || v < 1 || v > 1024)
      fprintf(stderr, "mediaplayer: MEDIAPLAYER_DEVMEM_MB=%s is not 1..1024; using %u\n", s, mb);
    else
      mb = static_cast<uint32_t>(v);
  }
  return mb << 20;
}

void init_header(Map &m, uint32_t size) {
  Header *h = m.hdr();
  memset(h, 0, sizeof *h);
  h->size = size;
  h->pages = size / page_size;
  uint32_t table = sizeof(Header) + h->pages * 8;
  h->first_data_page = (table + page_size - 1) / page_size;
  memset(m.run(), 0, h->pages * 8);
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&h->lock, &a);
  pthread_mutexattr_destroy(&a);
  __atomic_store_n(&h->magic, magic, __ATOMIC_RELEASE);
}

void reclaim_dead_owners_now();

bool map_rw() {
  std::string path = devmem_path();
  if (path.empty()) return false;
  // Never through a planted symlink, and only our own regular file.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    fprintf(stderr, "mediaplayer: cannot open device memory %s: %s\n", path.c_str(),
            strerror(errno));
    return false;
  }
  struct stat own;
  if (fstat(fd, &own) != 0 || !S_ISREG(own.st_mode) || own.st_uid != getuid()) {
    fprintf(stderr, "mediaplayer: device memory %s is not a regular file of this user; refused\n",
            path.c_str());
    close(fd);
    return false;
  }
  // The flock makes creation and set-up one step for all processes.
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  uint32_t size = ok && st.st_size > 0 ? static_cast<uint32_t>(st.st_size) : configured_size();
  bool fresh = ok && st.st_size == 0;
  if (fresh && ftruncate(fd, size) != 0) ok = false;
  void *p = ok ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (p == MAP_FAILED) {
    fprintf(stderr, "mediaplayer: cannot map device memory %s: %s\n", path.c_str(),
            strerror(errno));
    flock(fd, LOCK_UN);
    close(fd);
    return false;
  }
  rw.base = static_cast<uint8_t *>(p);
  rw.size = size;
  // A creator that died half-way leaves no magic: set it up again.
  if (fresh || __atomic_load_n(&rw.hdr()->magic, __ATOMIC_ACQUIRE) != magic) {
    init_header(rw, size);
  } else {
    // Pages of processes killed before they freed them go back at once.
    reclaim_dead_owners_now();
  }
  flock(fd, LOCK_UN);
  close(fd);
  return true;
}

const Map *reader_map() {
  if (rw_ready.load(std::memory_order_acquire)) return &rw;
  std::lock_guard<std::mutex> g(map_once);
  if (ro.base) return &ro;
  std::string path = devmem_path();
  if (path.empty()) return nullptr;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st;
  void *p = MAP_FAILED;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(page_size))
    p = mmap(nullptr, st.st_size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return nullptr;
  Map m{static_cast<uint8_t *>(p), static_cast<uint32_t>(st.st_size)};
  if (__atomic_load_n(&m.hdr()->magic, __ATOMIC_ACQUIRE) != magic) {
    munmap(p, st.st_size);
    return nullptr;
  }
  ro = m;
  return &ro;
}

class Locked {
 public:
  Locked() {
    int r = pthread_mutex_lock(&rw.hdr()->lock);
    // A process died holding the lock; the table is only changed in whole steps.
    if (r == EOWNERDEAD) pthread_mutex_consistent(&rw.hdr()->lock);
  }
  ~Locked() { pthread_mutex_unlock(&rw.hdr()->lock); }
};

uint32_t find_run(uint32_t need) {
  Header *h = rw.hdr();
  uint32_t *run = rw.run();
  uint32_t p = h->first_data_page;
  while (p < h->pages) {
    if (run[p]) {
      p += run[p];
      continue;
    }
    uint32_t q = p;
    while (q < h->pages && run[q] == 0 && q - p < need) q++;
    if (q - p == need) return p;
    p = q;
  }
  return 0;
}

// Allocations of processes that have gone away can never be released by them.
void reclaim_dead_owners() {
  Header *h = rw.hdr();
  uint32_t *run = rw.run();
  int32_t *owner = rw.owner();
  for (uint32_t p = h->first_data_page; p < h->pages;) {
    if (!run[p]) {
      p++;
      continue;
    }
    uint32_t n = run[p];
    if (owner[p] > 0 && !platform::process_alive(owner[p], 0)) {
      run[p] = 0;
      owner[p] = 0;
      h->pages_used -= n;
    }
    p += n;
  }
}

void reclaim_dead_owners_now() {
  Locked l;
  reclaim_dead_owners();
}

uint32_t alloc_locked(uint32_t bytes, bool permanent) {
  Header *h = rw.hdr();
  uint32_t need = (bytes + page_size - 1) / page_size;
  if (need == 0 || need > h->pages) return 0;
  uint32_t p = find_run(need);
  if (!p) {
    reclaim_dead_owners();
    p = find_run(need);
  }
  if (!p) return 0;
  rw.run()[p] = need;
  rw.owner()[p] = permanent ? 0 : getpid();
  h->pages_used += need;
  return devmem_base + p * page_size;
}

bool page_of(uint32_t addr, uint32_t *page) {
  if (addr < devmem_base || (addr - devmem_base) % page_size) return false;
  uint32_t p = (addr - devmem_base) / page_size;
  if (p < rw.hdr()->first_data_page || p >= rw.hdr()->pages) return false;
  *page = p;
  return true;
}

}  // namespace

bool devmem_ready() {
  if (rw_ready.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> g(map_once);
  if (!rw.base && !map_rw()) return false;
  rw_ready.store(true, std::memory_order_release);
  return true;
}

uint32_t devmem_alloc_impl(uint32_t bytes, bool permanent) {
  if (!devmem_ready()) return 0;
  Locked l;
  return alloc_locked(bytes, permanent);
}

uint32_t devmem_alloc(uint32_t bytes) { return devmem_alloc_impl(bytes, false); }
uint32_t devmem_alloc_permanent(uint32_t bytes) { return devmem_alloc_impl(bytes, true); }
// The lock is not recursive: plane set-up allocates while holding it.
uint32_t devmem_alloc_permanent_locked(uint32_t bytes) { return alloc_locked(bytes, true); }

bool devmem_free(uint32_t addr) {
  if (!devmem_ready()) return false;
  Locked l;
  uint32_t p;
  if (!page_of(addr, &p) || !rw.run()[p] || rw.owner()[p] == 0) return false;
  rw.hdr()->pages_used -= rw.run()[p];
  rw.run()[p] = 0;
  rw.owner()[p] = 0;
  rw.hdr()->free_requests++;
  return true;
}

bool devmem_is_allocation(uint32_t addr) {
  if (!devmem_ready()) return false;
  Locked l;
  uint32_t p;
  return page_of(addr, &p) && rw.run()[p] && rw.owner()[p] != 0;
}

void *devmem_cpu(uint32_t addr, uint32_t len) {
  if (!devmem_ready()) return nullptr;
  uint64_t start = static_cast<uint64_t>(addr) - devmem_base;
  uint64_t data_start = static_cast<uint64_t>(rw.hdr()->first_data_page) * page_size;
  if (addr < devmem_base || start < data_start || start + len > rw.size) return nullptr;
  return rw.base + start;
}

void devmem_count_alloc(bool ok) {
  Locked l;
  if (ok)
    rw.hdr()->alloc_requests++;
  else
    rw.hdr()->failed_allocs++;
}

void devmem_count_map() {
  Locked l;
  rw.hdr()->map_requests++;
}

bool devmem_take_injected_failure() {
  if (!devmem_ready()) return false;
  Locked l;
  if (!rw.hdr()->injected_failures) return false;
  rw.hdr()->injected_failures--;
  return true;
}

void devmem_with_plane(int plane, void (*fn)(devsim_plane &p, void *ctx), void *ctx) {
  if (plane < 0 || plane >= DEVSIM_PLANES || !devmem_ready()) return;
  Locked l;
  fn(rw.hdr()->planes[plane], ctx);
}

}  // namespace devices

extern "C" void *dev_phys_to_cpu(uint32_t addr) {
  // Only the address itself is vouched for; callers know their lengths.
  return devices::devmem_cpu(addr, 1);
}

extern "C" int devsim_plane_read(int plane, struct devsim_plane *out) {
  if (!out || plane < 0 || plane >= DEVSIM_PLANES) return -1;
  const devices::Map *m = devices::reader_map();
  if (!m) return -1;
  // Field by field: the writer holds a lock this read-only view cannot take.
  const devsim_plane &p = m->hdr()->planes[plane];
  out->addr = __atomic_load_n(&p.addr, __ATOMIC_ACQUIRE);
  out->shown = __atomic_load_n(&p.shown, __ATOMIC_ACQUIRE);
  out->alpha_enabled = __atomic_load_n(&p.alpha_enabled, __ATOMIC_ACQUIRE);
  out->alpha_addr[0] = __atomic_load_n(&p.alpha_addr[0], __ATOMIC_ACQUIRE);
  out->alpha_addr[1] = __atomic_load_n(&p.alpha_addr[1], __ATOMIC_ACQUIRE);
  out->alpha_current = __atomic_load_n(&p.alpha_current, __ATOMIC_ACQUIRE);
  return 0;
}

extern "C" int devsim_devmem_read_stats(struct devsim_devmem_stats *out) {
  if (!out) return -1;
  const devices::Map *m = devices::reader_map();
  if (!m) return -1;
  const auto *h = m->hdr();
  out->size = h->size;
  out->pages_used = __atomic_load_n(&h->pages_used, __ATOMIC_ACQUIRE);
  out->alloc_requests = __atomic_load_n(&h->alloc_requests, __ATOMIC_ACQUIRE);
  out->map_requests = __atomic_load_n(&h->map_requests, __ATOMIC_ACQUIRE);
  out->free_requests = __atomic_load_n(&h->free_requests, __ATOMIC_ACQUIRE);
  out->failed_allocs = __atomic_load_n(&h->failed_allocs, __ATOMIC_ACQUIRE);
  return 0;
}

extern "C" const void *devsim_devmem_view(uint32_t addr, uint32_t len) {
  const devices::Map *m = devices::reader_map();
  if (!m || addr < devices::devmem_base) return nullptr;
  uint64_t start = static_cast<uint64_t>(addr) - devices::devmem_base;
  if (start < static_cast<uint64_t>(m->hdr()->first_data_page) * devices::page_size ||
      start + len > m->size)
    return nullptr;
  return m->base + start;
}

extern "C" int devsim_devmem_reclaim(void) {
  if (!devices::rw_ready.load(std::memory_order_acquire)) {
    std::string path = devices::devmem_path();
    if (path.empty() || access(path.c_str(), F_OK) != 0) return 0;
  }
  if (!devices::devmem_ready()) return -1;
  devices::Locked l;
  const uint32_t before = devices::rw.hdr()->pages_used;
  devices::reclaim_dead_owners();
  return static_cast<int>(before - devices::rw.hdr()->pages_used);
}

extern "C" int devsim_devmem_fail_allocs(uint32_t count) {
  if (!devices::devmem_ready()) return -1;
  devices::Locked l;
  devices::rw.hdr()->injected_failures = count;
  return 0;
}
