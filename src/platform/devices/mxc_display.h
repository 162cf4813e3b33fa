/*
 * Records and request codes of the panel's framebuffer and IPU drivers, as the
 * video sink and the display code exchange them through dev_ioctl. Device
 * addresses are 32-bit in every record; dev_phys_to_cpu gives the CPU pointer.
 */
#ifndef MEDIAPLAYER_MXC_DISPLAY_H
#define MEDIAPLAYER_MXC_DISPLAY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Framebuffer requests */
#define FBIOGET_VSCREENINFO 0x4600     /* the Linux request for the variable record */
#define MXCFB_GET_VSCREENINFO 0x490046 /* struct fb_var_screeninfo, out */
#define MXCFB_PUT_VSCREENINFO 0x490047 /* struct fb_var_screeninfo, in */
#define MXCFB_BLANK 0x490048           /* value: 0 shows the plane, 1 hides it */
#define MXCFB_GET_FB_ADDR 0x490053     /* uint32_t device address, out */
#define MXCFB_SET_LOC_ALPHA 0x490055   /* struct mxcfb_loc_alpha, in/out */
#define MXCFB_SET_LOC_ALP_BUF 0x490056 /* pointer to a uint32_t alpha plane address */

/* IPU requests ("/dev/mxc_ipua", "/dev/mxc_ipub") */
#define IPU_ALLOC 0x490003        /* uint32_t in: size (multiple of 4096); out: allocation */
#define IPU_FREE 0x490004         /* pointer to the uint32_t address to release */
#define IPU_DISPLAY_OFF 0x490006  /* value 0 */
#define IPU_DISPLAY_AREA 0x490007 /* "/dev/mxc_ipu": int32_t x, y, width, height */
#define IPU_TERMINATE 0x490008    /* "/dev/mxc_ipu": value 0 */
#define IPU_MAP 0x490054          /* uint32_t in: allocation; out: device address */
#define IPU_ROT_IC_TASK 0x490055  /* struct ipu_task, in */
#define IPU_COM_ADDRESS 0         /* "/dev/ipu_com": uint32_t in/out */

/* Four-character pixel formats, first character in the low byte. */
#define IPU_FOURCC(a, b, c, d) \
  ((uint32_t)(a) | ((uint32_t)(b) << 8) | ((uint32_t)(c) << 16) | ((uint32_t)(d) << 24))
/* Planes are packed without padding: rows of width pixels, chroma rows of
 * (width + 1) / 2 samples where the format halves them. */
#define IPU_PIX_FMT_NV12 IPU_FOURCC('N', 'V', '1', '2') /* Y plane, interleaved UV at half size */
#define IPU_PIX_FMT_YUV420P \
  IPU_FOURCC('I', '4', '2', '0') /* Y, U, V planes, chroma halved both ways */
#define IPU_PIX_FMT_YUYV IPU_FOURCC('Y', 'U', 'Y', 'V')
#define IPU_PIX_FMT_UYVY IPU_FOURCC('U', 'Y', 'V', 'Y')
#define IPU_PIX_FMT_YUV444P IPU_FOURCC('Y', '4', '4', '4')
#define IPU_PIX_FMT_YUV422P IPU_FOURCC('4', '2', '2', 'P') /* chroma halved horizontally */
#define IPU_PIX_FMT_RGB565 IPU_FOURCC('R', 'G', 'B', 'P')  /* 16-bit little-endian words */
#define IPU_PIX_FMT_RGB24 IPU_FOURCC('R', 'G', 'B', '3')   /* bytes R, G, B */
#define IPU_PIX_FMT_RGB32 IPU_FOURCC('R', 'G', 'B', '4')   /* bytes R, G, B, unused */
#define IPU_PIX_FMT_BGR24 IPU_FOURCC('B', 'G', 'R', '3')   /* bytes B, G, R: the panel's planes */
#define IPU_PIX_FMT_BGR32 IPU_FOURCC('B', 'G', 'R', '4')   /* bytes B, G, R, unused */
#define IPU_PIX_FMT_XRGB32 IPU_FOURCC('X', 'R', 'G', 'B')  /* bytes unused, R, G, B */
#define IPU_PIX_FMT_XBGR32 IPU_FOURCC('X', 'B', 'G', 'R')  /* bytes unused, B, G, R */

/* How a YUV input is turned into RGB: the matrix and the range of its samples
 * (the task's csc byte). 0, what a zeroed task says, is BT.601 in limited range. */
enum ipu_csc {
  IPU_CSC_BT601 = 0,
  IPU_CSC_BT601_FULL = 1,
  IPU_CSC_BT709 = 2,
  IPU_CSC_BT709_FULL = 3,
  IPU_CSC_BT2020 = 4,
  IPU_CSC_BT2020_FULL = 5,
};

/* Rotation modes: bit 0 flips vertically, bit 1 horizontally, bit 2 then turns the
 * picture 90 degrees clockwise (the flips apply to the source). */
enum ipu_rotate_mode {
  IPU_ROTATE_NONE = 0,
  IPU_ROTATE_VERT_FLIP = 1,
  IPU_ROTATE_HORIZ_FLIP = 2,
  IPU_ROTATE_180 = 3,
  IPU_ROTATE_90_RIGHT = 4,
  IPU_ROTATE_90_RIGHT_VFLIP = 5,
  IPU_ROTATE_90_RIGHT_HFLIP = 6,
  IPU_ROTATE_90_LEFT = 7,
};

struct ipu_crop {
  uint32_t x, y, w, h;
};

/* The 136-byte task of IPU_ROT_IC_TASK. */
struct ipu_task {
  struct {
    uint32_t width;       /* 0 */
    uint32_t height;      /* 4 */
    uint32_t format;      /* 8 */
    struct ipu_crop crop; /* 12 */
    uint32_t paddr;       /* 28: device address of the frame */
    uint32_t deinterlace; /* 32 */
    uint32_t paddr_n;     /* 36: second field's address */
  } input;
  struct {
    uint32_t width;  /* 40 */
    uint32_t height; /* 44 */
    uint32_t format; /* 48 */
    uint8_t rotate;  /* 52 */
    uint8_t csc;     /* 53: enum ipu_csc of a YUV input (was padding: 0 keeps BT.601) */
    uint8_t pad[2];
    struct ipu_crop crop; /* 56 */
    uint32_t paddr;       /* 72 */
  } output;
  uint8_t overlay[52]; /* 76..127: overlay enable and settings, unused */
  uint8_t priority;    /* 128 */
  uint8_t task_id;     /* 129 */
  uint8_t pad2[2];
  uint32_t timeout; /* 132 */
};

/* Local alpha of the overlay plane (16 bytes): enable and alpha_in_pixel in; the
 * two alpha planes (xres * yres bytes each) out. */
struct mxcfb_loc_alpha {
  int32_t enable;
  int32_t alpha_in_pixel;
  uint32_t alpha_phy_addr0;
  uint32_t alpha_phy_addr1;
};

struct fb_bitfield {
  uint32_t offset, length, msb_right;
};

/* The Linux variable screen record, 160 bytes. */
struct fb_var_screeninfo {
  uint32_t xres, yres, xres_virtual, yres_virtual, xoffset, yoffset;
  uint32_t bits_per_pixel, grayscale;
  struct fb_bitfield red, green, blue, transp;
  uint32_t nonstd, activate, height, width, accel_flags;
  uint32_t pixclock, left_margin, right_margin, upper_margin, lower_margin;
  uint32_t hsync_len, vsync_len, sync, vmode, rotate, colorspace;
  uint32_t reserved[4];
};

#ifdef __cplusplus
static_assert(sizeof(struct ipu_task) == 136, "IPU task record");
static_assert(sizeof(struct mxcfb_loc_alpha) == 16, "local alpha record");
static_assert(sizeof(struct fb_var_screeninfo) == 160, "variable screen record");
}
#endif

#endif
