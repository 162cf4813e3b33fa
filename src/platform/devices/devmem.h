// Device memory: one shared arena under the run directory with a 32-bit device
// address space, shared by every process and thread. Used by the drivers only.
#pragma once

#include <stdint.h>

#include "devsim.h"

namespace devices {

constexpr uint32_t page_size = 4096;
constexpr uint32_t devmem_base = 0x20000000;  // never 0, so 0 can mean "none"

// Maps (and on first use creates) the arena; false when it cannot be had.
bool devmem_ready();

// Contiguous, page-granular allocation; 0 when there is no room.
uint32_t devmem_alloc(uint32_t bytes);
// Memory of the panel itself (planes, alpha planes): never released, never reclaimed.
uint32_t devmem_alloc_permanent(uint32_t bytes);
// The same for a caller that already holds the arena's lock (inside devmem_with_plane).
uint32_t devmem_alloc_permanent_locked(uint32_t bytes);
// Releases an allocation by its first address; false when addr starts none.
bool devmem_free(uint32_t addr);
// True when addr is the first address of a live allocation.
bool devmem_is_allocation(uint32_t addr);
// CPU pointer for [addr, addr + len) when it lies inside device memory, else NULL.
void *devmem_cpu(uint32_t addr, uint32_t len);

// Counters and fault injection, under the arena's lock.
void devmem_count_alloc(bool ok);
void devmem_count_map();
bool devmem_take_injected_failure();  // true when the caller must fail this alloc

// The panel planes' state lives in the arena's header so every process sees it.
// run(fn) calls fn with the plane under the arena's lock.
void devmem_with_plane(int plane, void (*fn)(devsim_plane &p, void *ctx), void *ctx);

}  // namespace devices
