/*
 * mfw_isink's display render: the IPU converts, scales and rotates each frame from its
 * device address straight into the framebuffer; the CPU does not touch the pixels.
 * The display is one for the process, shared by whichever sink is showing.
 */
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "devices.h"
#include "emf_shared.h"
#include "mfw_isink_private.h"

#define GST_CAT_DEFAULT mfw_gst_isink_debug

extern "C" {
int mfw_gst_isink_disp_enable = 0;
int g_fb_unblank = 0;
uint32_t framebuf_adr = 0;
struct fb_var_screeninfo fb_var;
}
/* Static, so it never needs initialising and outlives every sink. */
static GMutex mfw_gst_isink_disp_mutex;
/* The last close left its picture on the plane for the next sink to replace. */
static int g_fb_kept = 0;

static constexpr guint32 output_format = IPU_PIX_FMT_BGR24;

/* A display that fails fails on every frame: its first failure is printed, the
 * repeats are counted, and the count is printed at each power of ten and when the
 * failures stop. Called under the display mutex. */
static const char *failure_last;
static guint64 failure_count, failure_printed;

static void print_failure_count(void) {
  if (failure_last && failure_count > 1 && failure_count != failure_printed)
    printf("%.*s (%" G_GUINT64_FORMAT " times in a row)\n", (int)strcspn(failure_last, "\n"),
           failure_last, failure_count);
  failure_printed = failure_count;
}

static void failures_ended(void) {
  print_failure_count();
  failure_last = NULL;
  failure_count = failure_printed = 0;
  fflush(stdout);
}

static void print_repeated(const char *msg) {
  if (failure_last && strcmp(failure_last, msg) == 0) {
    guint64 n = ++failure_count;
    while (n % 10 == 0) n /= 10;
    if (n == 1) print_failure_count();
  } else {
    failures_ended();
    failure_last = msg;
    failure_count = failure_printed = 1;
    fputs(msg, stdout);
  }
  fflush(stdout);
}

static_assert(sizeof(((MfwGstISink *)nullptr)->failures) == MFW_ISINK_FAILURE_COUNT * sizeof(gint),
              "a counter for each kind of failure");

static const char *const failure_text[MFW_ISINK_FAILURE_COUNT] = {
    "Set local alpha failed\n",
    "Set local alpha buf failed\n",
    "mfw_gst_isink_show_frame IPU_ROT_IC_TASK display error\n",
};

/* Prints the failure and records its kind, for the bus warning posted once the
 * display mutex is released. */
static void print_failure(MfwISinkFailure kind, guint *kinds) {
  print_repeated(failure_text[kind]);
  *kinds |= 1u << kind;
}

static void post_failure(MfwGstISink *sink, MfwISinkFailure kind, gint count) {
  gchar *text = g_strndup(failure_text[kind], strlen(failure_text[kind]) - 1);
  static const char *const cause[] = {"local-alpha", "local-alpha-buffer", "ipu-task"};
  if (count == 1)
    GST_ELEMENT_WARNING_WITH_DETAILS(
        sink, RESOURCE, WRITE, ("%s", text), ("the display failed; the stream goes on"),
        ("cause", G_TYPE_STRING, cause[kind], "count", G_TYPE_INT, count, NULL));
  else
    GST_ELEMENT_WARNING_WITH_DETAILS(
        sink, RESOURCE, WRITE, ("%s", text), ("%d times in this stream", count),
        ("cause", G_TYPE_STRING, cause[kind], "count", G_TYPE_INT, count, NULL));
  g_free(text);
}

void mfw_gst_isink_note_failures(MfwGstISink *sink, guint kinds) {
  for (int k = 0; k < MFW_ISINK_FAILURE_COUNT; k++)
    if ((kinds & (1u << k)) && g_atomic_int_add(&sink->failures[k], 1) == 0)
      post_failure(sink, (MfwISinkFailure)k, 1);
}

void mfw_gst_isink_sum_up_failures(MfwGstISink *sink) {
  for (int k = 0; k < MFW_ISINK_FAILURE_COUNT; k++) {
    const gint count = g_atomic_int_exchange(&sink->failures[k], 0);
    if (count > 1) post_failure(sink, (MfwISinkFailure)k, count);
  }
}

void mfw_gst_isink_failures_ended(void) {
  g_mutex_lock(&mfw_gst_isink_disp_mutex);
  failures_ended();
  g_mutex_unlock(&mfw_gst_isink_disp_mutex);
}

/* Opaque over the requested area, transparent elsewhere; opaque everywhere before
 * an area is published (area NULL). */
static void fill_alpha_plane(guint8 *plane, guint32 xres, guint32 yres,
                             const EmfDisplayArea *area) {
  if (!area) {
    memset(plane, 0xFF, (gsize)xres * yres);
    return;
  }
  const gint64 x0 = std::clamp<gint64>(area->x, 0, xres);
  const gint64 x1 = std::clamp<gint64>((gint64)area->x + area->width, x0, xres);
  const gint64 y0 = std::clamp<gint64>(area->y, 0, yres);
  const gint64 y1 = std::clamp<gint64>((gint64)area->y + area->height, y0, yres);
  for (guint32 row = 0; row < yres; row++) {
    guint8 *line = plane + (gsize)row * xres;
    memset(line, 0, xres);
    if (row >= y0 && row < y1) memset(line + x0, 0xFF, x1 - x0);
  }
}

static void show_plane_with_alpha(int fb_fd, guint *failures) {
  if (g_fb_num != 1) return;
  dev_ioctl(fb_fd, MXCFB_BLANK, (void *)(intptr_t)0);
  struct mxcfb_loc_alpha la = {1, 0, 0, 0};
  if (dev_ioctl(fb_fd, MXCFB_SET_LOC_ALPHA, &la) < 0) {
    print_failure(MFW_ISINK_FAILURE_LOCAL_ALPHA, failures);
    return;
  }
  const guint32 xres = fb_var.xres, yres = fb_var.yres;
  guint8 *plane0 = (guint8 *)dev_phys_to_cpu(la.alpha_phy_addr0);
  guint8 *plane1 = (guint8 *)dev_phys_to_cpu(la.alpha_phy_addr1);
  /* The engine may change the area meanwhile: both planes get the same copy. */
  EmfDisplayArea area;
  const EmfDisplayArea *published = emf_display_area_copy(&area) ? &area : NULL;
  if (plane0) fill_alpha_plane(plane0, xres, yres, published);
  if (plane1) fill_alpha_plane(plane1, xres, yres, published);
  uint32_t addr = la.alpha_phy_addr1;
  if (dev_ioctl(fb_fd, MXCFB_SET_LOC_ALP_BUF, &addr) < 0)
    print_failure(MFW_ISINK_FAILURE_LOCAL_ALPHA_BUF, failures);
  addr = la.alpha_phy_addr0;
  if (dev_ioctl(fb_fd, MXCFB_SET_LOC_ALP_BUF, &addr) < 0)
    print_failure(MFW_ISINK_FAILURE_LOCAL_ALPHA_BUF, failures);
}

/* Steps run under the display mutex; failures are added to the kinds in *failures. */
/* Blacks out the framebuffer outside the rectangle (framebuffer pixels). */
static void clear_outside(int x, int y, int w, int h) {
  if (!g_fb_area || fb_var.xres == 0 || fb_var.yres == 0) return;
  const long xres = fb_var.xres, yres = fb_var.yres, bpp = 3;
  if ((gsize)(xres * yres * bpp) > g_fb_size) return;
  const long x0 = std::clamp<long>(x, 0, xres), x1 = std::clamp<long>((long)x + w, x0, xres);
  const long y0 = std::clamp<long>(y, 0, yres), y1 = std::clamp<long>((long)y + h, y0, yres);
  guint8 *fb = (guint8 *)g_fb_area;
  for (long row = 0; row < yres; row++) {
    guint8 *line = fb + row * xres * bpp;
    if (row < y0 || row >= y1) {
      memset(line, 0, xres * bpp);
    } else {
      memset(line, 0, x0 * bpp);
      memset(line + x1 * bpp, 0, (xres - x1) * bpp);
    }
  }
}

static void display_locked(MfwGstISink *sink, const VideoGeometry &g, guint32 paddr,
                           guint *failures) {
  if (mfw_gst_isink_disp_enable == 0) {
    int fb = _get_framebuf_fd(g_fb_num);
    if (fb > 0) dev_ioctl(fb, MXCFB_BLANK, (void *)(intptr_t)1);
    return;
  }
  const DisplayRect &d = sink->displays[0];
  struct ipu_task task;
  memset(&task, 0, sizeof task);
  task.input.width = g.width;
  task.input.height = g.height;
  task.input.format = g.format;
  /* The visible picture starts at its first visible column and row. */
  task.input.crop.x = g.left;
  task.input.crop.y = g.top;
  task.input.crop.w = g.right - g.left;
  task.input.crop.h = g.bottom - g.top;
  task.input.paddr = paddr;
  task.output.rotate = (uint8_t)d.rotation;
  task.output.csc = (uint8_t)sink->csc;
  task.output.crop.x = d.left;
  task.output.crop.y = d.top;
  task.output.crop.w = d.right - d.left;
  task.output.crop.h = d.bottom - d.top;
  if (task.output.crop.w < 64 || task.output.crop.h < 8) return;

  /* Opens the framebuffer on first use; its address is then cached. */
  const int fb = _get_framebuf_fd(g_fb_num);
  framebuf_adr = _get_framebuf_adr(g_fb_num);
  if (framebuf_adr == 0 || fb <= 0) return;
  /* Read once; whoever opened the framebuffer first, the sink needs its size. */
  if (fb_var.xres == 0 && dev_ioctl(fb, MXCFB_GET_VSCREENINFO, &fb_var) < 0) return;

  if (!g_fb_unblank) {
    show_plane_with_alpha(fb, failures);
    g_fb_unblank = 1;
  }
  sink->drawn = TRUE;
  task.output.width = fb_var.xres;
  task.output.height = fb_var.yres;
  task.output.format = output_format;
  task.output.paddr = framebuf_adr;
  task.priority = 1;
  task.task_id = 0;
  task.timeout = 100;
  const int ipu = _getIPUid(g_ipu_num);
  if (ipu <= 0 || dev_ioctl(ipu, IPU_ROT_IC_TASK, &task) < 0)
    print_failure(MFW_ISINK_FAILURE_IPU_TASK, failures);
  else if (failure_last)
    failures_ended();
  if (g_fb_kept) {
    /* The new picture is in place: what the kept one showed outside it goes black. */
    clear_outside(task.output.crop.x, task.output.crop.y, task.output.crop.w, task.output.crop.h);
    g_fb_kept = 0;
  }
}

void mfw_gst_isink_render(MfwGstISink *sink, const VideoGeometry *geom, guint32 paddr) {
  guint failures = 0;
  g_mutex_lock(&mfw_gst_isink_disp_mutex);
  display_locked(sink, *geom, paddr, &failures);
  g_mutex_unlock(&mfw_gst_isink_disp_mutex);
  /* Posted outside the mutex: a bus handler may change "disp_mode". */
  if (failures) mfw_gst_isink_note_failures(sink, failures);
}

void mfw_gst_isink_set_disp_enable(int enable) {
  /* Never in the middle of a frame's task. */
  g_mutex_lock(&mfw_gst_isink_disp_mutex);
  mfw_gst_isink_disp_enable = enable;
  if (mfw_gst_isink_disp_enable == 0) {
    failures_ended();
    int ipu = _getIPUid(g_ipu_num);
    if (ipu > 0) dev_ioctl(ipu, IPU_DISPLAY_OFF, (void *)(intptr_t)0);
  }
  g_mutex_unlock(&mfw_gst_isink_disp_mutex);
}

void mfw_gst_isink_display_close(MfwGstISink *sink) {
  g_mutex_lock(&mfw_gst_isink_disp_mutex);
  const gboolean drawn = sink->drawn;
  sink->drawn = FALSE;
  if (g_fb_keep_shown) {
    /* Between two passes of loop play the panel is left as it is: the picture of
     * the sink that drew it stays until the next sink's first frame replaces it,
     * and that frame sets the alpha mask again. */
    if (drawn) {
      g_fb_kept = g_fb_unblank;
      g_fb_unblank = 0;
    }
    g_mutex_unlock(&mfw_gst_isink_disp_mutex);
    return;
  }
  g_fb_kept = 0;
  g_mutex_unlock(&mfw_gst_isink_disp_mutex);
  if (g_fb_area) memset(g_fb_area, 0, g_fb_size);
  if (g_fb_unblank == 1) {
    if (g_fb_num == 1) {
      int fb = _get_framebuf_fd(g_fb_num);
      if (fb > 0) dev_ioctl(fb, MXCFB_BLANK, (void *)(intptr_t)1);
    }
    g_fb_unblank = 0;
  }
}
