/*
 * Hardware buffer allocator: device memory for frame buffers, kept in per-size zones
 * whose free buffers are reused, and returned to the driver as soon as a zone's
 * buffers are all free.
 */
#ifndef HWBUFFER_ALLOCATOR_H
#define HWBUFFER_ALLOCATOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HwZone HwZone;

typedef struct HwBuffer {
  uint32_t addr;  /* what the driver's map request returned: the device address */
  void *vaddr;    /* CPU address (on the target equal to addr; here dev_phys_to_cpu(addr)) */
  uint32_t paddr; /* device address (equal to addr) */
  struct HwBuffer *prev, *next;
  struct HwBuffer *next_free;
  HwZone *zone;
} HwBuffer;

/* At least size bytes (rounded up to 4096), or NULL; writes the device and CPU
 * addresses. flags is not used. */
HwBuffer *mfw_new_hw_buffer(int size, uint32_t *paddr, void **vaddr, int flags);
/* Gives the buffer back; NULL is ignored. */
void mfw_free_hw_buffer(HwBuffer *buffer);
/* Destroys every zone, buffers in use included; runs at process termination. */
void hwbuffer_deconstructor(void);

/* For tests and diagnostics: zones, buffers that exist and free buffers. */
void hwbuffer_allocator_counts(int *zones, int *buffers, int *free_buffers);

#ifdef __cplusplus
}
#endif

#endif
