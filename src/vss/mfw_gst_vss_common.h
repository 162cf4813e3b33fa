/*
 * Display device registry and device handles.
 *
 * The registry is a block shared by every process of the panel that shows video: up
 * to six display devices read once from the configuration file by the first process
 * that reaches the block. The handles open each framebuffer and IPU once per process
 * and keep the descriptor and the framebuffer's address.
 */
#ifndef MFW_GST_VSS_COMMON_H
#define MFW_GST_VSS_COMMON_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VSS_MAX_DEVICES 6
#define VSS_MAX_MODES 3
#define VSS_MAX_SURFACES 8
#define VSS_NAME_LEN 8 /* up to 7 characters and a terminating zero */
#define VSS_SHMEM_SIZE 13356
#define VSS_SHMEM_USED 4452

typedef struct {
  int32_t width;
  int32_t height;
  int32_t rate;
  int32_t interlaced; /* 0 progressive, 1 interlaced */
} VideoMode;

/* The 320-byte device record of the shared block; only the named fields are used. */
typedef struct {
  uint8_t reserved0[4];
  int32_t fb_num;      /* 4: -1 marks a record without a device */
  int32_t main_fb_num; /* 8: framebuffer whose size is queried */
  uint8_t reserved1[20];
  uint32_t format; /* 32: four-character code, first character in the low byte */
  uint8_t reserved2[16];
  int32_t max_width;  /* 52 */
  int32_t max_height; /* 56 */
  int32_t dev_index;  /* 60: record number + 1 */
  uint8_t reserved3[180];
  int32_t vsmax; /* 244 */
  uint8_t reserved4[4];
  int32_t mode_count; /* 252 */
  uint8_t reserved5[4];
  int32_t close;                  /* 260 */
  VideoMode modes[VSS_MAX_MODES]; /* 264 */
  char name[VSS_NAME_LEN];        /* 312 */
} VideoDevice;

/* A surface slot (316 bytes): only the id and the state are set here. */
typedef struct {
  int32_t id; /* 0: slot number + 1 */
  uint8_t reserved0[92];
  int32_t state; /* 96: 0 free */
  uint8_t reserved1[216];
} VideoSurfaceSlot;

typedef struct {
  VideoSurfaceSlot surfaces[VSS_MAX_SURFACES]; /* 0 */
  VideoDevice devices[VSS_MAX_DEVICES];        /* 2528 */
  int32_t init;                                /* 4448: 0 until filled */
} VSControl;

/* The 72-byte answer of queryVideoDevice. */
typedef struct {
  char name[VSS_NAME_LEN];
  int32_t devid; /* fb_num */
  int32_t max_width;
  int32_t max_height;
  int32_t mode_count;
  VideoMode modes[VSS_MAX_MODES];
} VideoDeviceDesc;

/* 0 and *desc filled for device record index; -1 when index is not below 6, desc is
 * NULL, the registry cannot be reached or the record holds no device. */
int queryVideoDevice(int index, VideoDeviceDesc *desc);

/* Device handles. Framebuffers 0..3 are "/dev/fba".."/dev/fbd", IPUs 0..1
 * "/dev/mxc_ipua" and "/dev/mxc_ipub"; numbers outside those give 0. */
typedef struct {
  const char *path;
  int fd;        /* 0 until opened */
  uint32_t addr; /* device address of the framebuffer memory, 0 until opened */
} FBDesc;

typedef struct {
  const char *path;
  int fd;
} IPUDesc;

extern FBDesc gFBDescs[4];
extern IPUDesc gIPUDesc[2];
/* Bytes of the framebuffer last opened (xres * yres_virtual * bits_per_pixel / 8) and
 * a CPU pointer to its memory (NULL before the first open). */
extern unsigned int g_fb_size;
extern void *g_fb_area;

/* Descriptor of framebuffer n, opened on first use; 0 when it cannot be had. */
int _get_framebuf_fd(int n);
/* Device address of framebuffer n's memory, 0 before a successful open. */
uint32_t _get_framebuf_adr(int n);
/* Descriptor of IPU n, opened read-write on first use; 0 when it cannot be had. */
int _getIPUid(int n);
/* Whether framebuffer / IPU number n is one of the devices above and opens. */
int vss_has_framebuffer(int n);
int vss_has_ipu(int n);
/* Opens a framebuffer: descriptor and its memory's device address, or -1. */
int _fbufopen(const char *path, uint32_t *address);

#ifdef __cplusplus
static_assert(sizeof(VideoDevice) == 320, "device record");
static_assert(sizeof(VideoSurfaceSlot) == 316, "surface slot");
static_assert(sizeof(VSControl) == VSS_SHMEM_USED, "registry block");
static_assert(sizeof(VideoDeviceDesc) == 72, "device answer");
}
#endif

#endif
