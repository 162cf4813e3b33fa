/*
 * Host side of the display device registry: where its configuration file and its
 * named objects are on this machine.
 *
 * The configuration file is MEDIAPLAYER_VSSCONFIG, default "/sdc/vssconfig". The
 * lock and the shared block are the files vss_lock and vss_shmem of the run
 * directory: each run directory has a registry of its own, which only its user can
 * reach.
 */
#ifndef VSS_HOST_H
#define VSS_HOST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VSS_DEFAULT_CONFIG "/sdc/vssconfig"

/* The configuration file's path. */
const char *vss_config_path(void);

/* Paths of the files that stand for "/nsem/vss_lock" and "/shmem/vss_shmem" in
 * this run directory; 0, or -1 when there is no usable run directory or the buffer
 * is too small. */
int vss_lock_name(char *buf, size_t len);
int vss_shmem_name(char *buf, size_t len);

/* Removes both files of this run directory (tests, resetting a panel). A
 * process that has already reached the registry keeps its own view of the old block. */
int vss_unlink(void);

#ifdef __cplusplus
}
#endif

#endif
