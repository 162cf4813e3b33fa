/*
 * Hands out device memory from the IPU driver and reuses it by size. Sizes are rounded up to whole
 * 4096-byte pages and each rounded size has a zone, so a request finds its zone, takes an idle
 * buffer there or has the driver allocate and map a new one. When the driver refuses, idle buffers
 * of the other zones go back to it before one more try. One mutex, taken by the exported
 * functions, guards the zones and the device descriptor; the helpers expect it to be held.
 */
#include "hwbuffer_allocator.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "devices.h"
#include "mxc_display.h"

// The buffers of one rounded size. A buffer is on the buffers list for as long as it exists and,
// while idle, also on free_list through next_free; total and free_count are the lengths of the two
// lists.
struct HwZone {
  int total;
  int free_count;
  HwBuffer *free_list;
  HwBuffer *buffers;
  int size;
  HwZone *prev, *next;
};

namespace {

struct HwAllocator {
  int fd;
  HwZone *zones;
};

// An fd of 0 means the device is not open yet; the first request opens it.
HwAllocator g_hwallocator = {0, nullptr};
std::mutex g_hwallocator_lock;
const char *memory_device = "/dev/mxc_ipua";

void release_memory(HwAllocator *a, HwBuffer *b) {
  int r = dev_ioctl(a->fd, IPU_FREE, &b->paddr);
  if (r < 0) printf("%s:%d ioctl error, return %d\n", __FILE__, __LINE__, r);
}

void unlink_zone(HwAllocator *a, HwZone *z) {
  if (z->prev)
    z->prev->next = z->next;
  else
    a->zones = z->next;
  if (z->next) z->next->prev = z->prev;
}

void unlink_buffer(HwZone *z, HwBuffer *b) {
  if (b->prev)
    b->prev->next = b->next;
  else
    z->buffers = b->next;
  if (b->next) b->next->prev = b->prev;
}

// Frees the zone's idle buffers, and the zone itself if none are in use.
void recycle_zone(HwAllocator *a, HwZone *z) {
  while (HwBuffer *b = z->free_list) {
    z->free_list = b->next_free;
    release_memory(a, b);
    unlink_buffer(z, b);
    free(b);
    z->total--;
    z->free_count--;
  }
  if (!z->buffers) {
    unlink_zone(a, z);
    free(z);
  }
}

void destory_zone(HwAllocator *a, HwZone *z) {
  // The walk follows the list of existing buffers, so those in use are released along with the
  // idle ones.
  HwBuffer *b = z->buffers;
  while (b) {
    HwBuffer *next = b->next;
    release_memory(a, b);
    free(b);
    b = next;
  }
  unlink_zone(a, z);
  free(z);
}

bool request_memory(HwAllocator *a, int size, uint32_t *addr) {
  uint32_t word = size;
  int r = dev_ioctl(a->fd, IPU_ALLOC, &word);
  if (r >= 0) {
    // IPU_MAP overwrites its argument, so word keeps the allocated address for the IPU_FREE below.
    uint32_t mapped = word;
    r = dev_ioctl(a->fd, IPU_MAP, &mapped);
    if (r >= 0) {
      *addr = mapped;
      return true;
    }
    // Mapping failed: the allocation must not be lost.
    dev_ioctl(a->fd, IPU_FREE, &word);
  }
  printf("%s:%d ioctl error, return %d\n", __FILE__, __LINE__, r);
  printf("create_hwbuf recycle\n");
  return false;
}

HwBuffer *create_hwbuf(HwAllocator *a, HwZone *z) {
  HwBuffer *b = static_cast<HwBuffer *>(calloc(1, sizeof(HwBuffer)));
  if (!b) {
    printf("create_hwbuf error\n");
    return nullptr;
  }
  uint32_t addr = 0;
  if (!request_memory(a, z->size, &addr)) {
    // Other zones' idle buffers go back to the driver; then one more try.
    for (HwZone *o = a->zones; o;) {
      // Read before recycle_zone, which may free o.
      HwZone *next = o->next;
      // The requesting zone is left out: a new one has no buffers yet, so recycle_zone would free
      // it while z is still needed.
      if (o != z) recycle_zone(a, o);
      o = next;
    }
    if (!request_memory(a, z->size, &addr)) {
      printf("create_hwbuf error\n");
      free(b);
      return nullptr;
    }
  }
  b->addr = b->paddr = addr;
  b->vaddr = dev_phys_to_cpu(addr);
  b->zone = z;
  b->next = z->buffers;
  if (z->buffers) z->buffers->prev = b;
  z->buffers = b;
  z->total++;
  return b;
}

HwBuffer *fail(const char *fmt, const char *s, int n) {
  if (s)
    printf(fmt, s);
  else
    printf(fmt, n);
  printf("mfw_new_hw_buffer error\n");
  return nullptr;
}

}  // namespace

extern "C" HwBuffer *mfw_new_hw_buffer(int size, uint32_t *paddr, void **vaddr, int flags) {
  std::lock_guard<std::mutex> g(g_hwallocator_lock);
  HwAllocator *a = &g_hwallocator;
  if (a->fd == 0) {
    int fd = dev_open(memory_device, DEV_O_RDWR);
    if (fd <= 0) return fail("can not open memory device %s\n", memory_device, 0);
    a->fd = fd;
    static bool registered = false;
    if (!registered) registered = atexit(hwbuffer_deconstructor) == 0;
  }
  // Sizes that do not round to a positive int cannot be a frame.
  if (size <= 0 || size > 0x7ffff000)
    return fail("can not create zone for size %d\n", nullptr, size);
  // 5000 bytes become 8192. The upper limit keeps the sum in range: 0x7ffff000 + 4095 is
  // 0x7fffffff.
  int rounded = (size + 4095) & ~4095;
  HwZone *z = a->zones;
  while (z && z->size != rounded) z = z->next;
  if (!z) {
    z = static_cast<HwZone *>(calloc(1, sizeof(HwZone)));
    if (!z) return fail("can not create zone for size %d\n", nullptr, size);
    z->size = rounded;
    z->next = a->zones;
    if (a->zones) a->zones->prev = z;
    a->zones = z;
  }
  HwBuffer *b = z->free_list;
  if (b) {
    z->free_list = b->next_free;
    b->next_free = nullptr;
    z->free_count--;
  } else {
    b = create_hwbuf(a, z);
    if (!b) {
      // A zone without buffers would never see a buffer come back, the event that removes zones,
      // so it goes now.
      if (!z->buffers) destory_zone(a, z);
      return fail("can not create hwbuf for size %d\n", nullptr, size);
    }
  }
  if (paddr) *paddr = b->paddr;
  if (vaddr) *vaddr = b->vaddr;
  return b;
}

extern "C" void mfw_free_hw_buffer(HwBuffer *b) {
  if (!b) return;
  std::lock_guard<std::mutex> g(g_hwallocator_lock);
  HwZone *z = b->zone;
  b->next_free = z->free_list;
  z->free_list = b;
  z->free_count++;
  // The last buffer to come back takes the zone and its idle buffers with it, b included. In a
  // zone of two, the first return leaves 1 of 2 and the buffer waits for reuse.
  if (z->free_count == z->total) destory_zone(&g_hwallocator, z);
}

extern "C" void hwbuffer_deconstructor(void) {
  std::lock_guard<std::mutex> g(g_hwallocator_lock);
  while (g_hwallocator.zones) destory_zone(&g_hwallocator, g_hwallocator.zones);
}

extern "C" void hwbuffer_allocator_counts(int *zones, int *buffers, int *free_buffers) {
  std::lock_guard<std::mutex> g(g_hwallocator_lock);
  int nz = 0, nb = 0, nf = 0;
  for (HwZone *z = g_hwallocator.zones; z; z = z->next) {
    nz++;
    nb += z->total;
    nf += z->free_count;
  }
  if (zones) *zones = nz;
  if (buffers) *buffers = nb;
  if (free_buffers) *free_buffers = nf;
}
