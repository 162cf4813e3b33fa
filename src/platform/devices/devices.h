/*
 * The device-call layer: the one narrow interface through which the player's code
 * opens and controls the panel's devices ("/dev/fba".."/dev/fbd", "/dev/mxc_ipua",
 * "/dev/mxc_ipub", "/dev/mxc_ipu", "/dev/ipu_com"). On this host each path is served
 * by a simulated driver beside this layer; nothing above it knows the difference.
 * Results follow the POSIX calls they stand for: below 0 is failure, with errno set.
 */
#ifndef MEDIAPLAYER_DEVICES_H
#define MEDIAPLAYER_DEVICES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEV_O_RDONLY 0
#define DEV_O_WRONLY 1
#define DEV_O_RDWR 2

/* Opens a device by its target path; returns a descriptor (>= 0) or -1 (ENOENT when
 * no driver serves the path). */
int dev_open(const char *path, int oflag);

/* Issues a driver request. arg is the request's record, or a plain value carried in
 * the pointer for requests that take a value (show/hide, display-off, terminate). */
int dev_ioctl(int fd, unsigned long request, void *arg);

int dev_close(int fd);

/* The CPU pointer for a 32-bit device address in device memory; NULL when the
 * address is outside it. */
void *dev_phys_to_cpu(uint32_t addr);

#ifdef __cplusplus
}
#endif

#endif
