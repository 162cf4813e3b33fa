/*
 * Runs one mfw_isink in a GstHarness and records every device request made beneath it. The linker
 * sends dev_open and dev_ioctl to the wrappers here: the first remembers the path behind each
 * descriptor, the second stores a copy of the arguments and passes the call on to the real
 * function. Requests, paths and log lines are shared state behind one lock. Set-up prepares
 * GStreamer once per process, then resets the sink's globals and the records for each test. A test
 * sets caps before asking for a pool or a frame, since both depend on them.
 */
#include "isink_fixture.h"

#include <map>

// With --wrap the linker binds the __real_ names to the original definitions, so the wrappers can
// forward without calling themselves.
extern "C" int __real_dev_open(const char *path, int oflag);
extern "C" int __real_dev_ioctl(int fd, unsigned long request, void *arg);

namespace {

std::mutex rec_lock;
std::map<int, std::string> fd_paths;
std::vector<isinktest::Request> recorded;
std::vector<std::string> logs;

void collect_log(GstDebugCategory *category, GstDebugLevel level, const gchar *file,
                 const gchar *function, gint line, GObject *object, GstDebugMessage *message,
                 gpointer) {
  if (strcmp(gst_debug_category_get_name(category), "mfw_isink") != 0) return;
  std::lock_guard<std::mutex> g(rec_lock);
  logs.emplace_back(gst_debug_message_get(message));
}

// These requests pass a plain number in the pointer argument. A further request of that kind has
// to be listed here, or the ioctl wrapper would read memory at an address such as 1.
bool value_request(unsigned long req) {
  return req == MXCFB_BLANK || req == IPU_DISPLAY_OFF || req == IPU_TERMINATE;
}

}  // namespace

extern "C" int __wrap_dev_open(const char *path, int oflag) {
  int fd = __real_dev_open(path, oflag);
  if (fd >= 0 && path) {
    std::lock_guard<std::mutex> g(rec_lock);
    // The system reuses descriptor numbers after a close, so a later open replaces the old path.
    fd_paths[fd] = path;
  }
  return fd;
}

extern "C" int __wrap_dev_ioctl(int fd, unsigned long request, void *arg) {
  isinktest::Request r{};
  {
    // The lock covers only the lookup and is released before the real call, which may take a
    // while.
    std::lock_guard<std::mutex> g(rec_lock);
    auto it = fd_paths.find(fd);
    r.path = it == fd_paths.end() ? "?" : it->second;
  }
  r.request = request;
  if (value_request(request))
    r.value = reinterpret_cast<intptr_t>(arg);
  else if (arg)
    memcpy(&r.word, arg, sizeof r.word);
  // The 12 characters compared are a prefix, so names with a suffix such as "/dev/mxc_ipua" match
  // too.
  const bool ipu = r.path.compare(0, 12, "/dev/mxc_ipu") == 0;
  if (ipu && request == IPU_ROT_IC_TASK && arg) memcpy(&r.task, arg, sizeof r.task);
  // Arguments are copied before the call, so the record shows what was sent even if the device
  // writes back. Refused requests are recorded as well.
  int ret = __real_dev_ioctl(fd, request, arg);
  std::lock_guard<std::mutex> g(rec_lock);
  recorded.push_back(r);
  return ret;
}

namespace isinktest {

std::vector<Request> requests() {
  std::lock_guard<std::mutex> g(rec_lock);
  return recorded;
}
void clear_requests() {
  std::lock_guard<std::mutex> g(rec_lock);
  recorded.clear();
}
std::vector<std::string> log_lines() {
  std::lock_guard<std::mutex> g(rec_lock);
  return logs;
}
bool logged(const std::string &text) {
  for (const std::string &l : log_lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

void ISink::SetUp() {
  dir_.make_current();
  static bool once = [] {
    // The sink's class reads the device registry once; these tests start from an
    // empty one, whatever configuration the environment names.
    setenv("MEDIAPLAYER_VSSCONFIG", "/nonexistent/vssconfig", 1);
    gst_init(nullptr, nullptr);
    gst_plugin_isinkhw_register();
    gst_debug_remove_log_function(gst_debug_log_default);  // collected, not printed
    gst_debug_add_log_function(collect_log, nullptr, nullptr);
    gst_debug_set_threshold_for_name("mfw_isink", GST_LEVEL_INFO);
    return true;
  }();
  (void)once;
  {
    std::lock_guard<std::mutex> g(rec_lock);
    logs.clear();
  }
  mfw_gst_isink_disp_enable = 0;
  g_fb_num = 1;
  g_ipu_num = 0;
  g_rect = nullptr;
  h_ = gst_harness_new("mfw_isink");
  ASSERT_NE(h_, nullptr);
  // Requests made while creating the element are dropped, so a test counts from zero.
  clear_requests();
}

void ISink::TearDown() {
  if (pool_) {
    gst_buffer_pool_set_active(pool_, FALSE);
    gst_object_unref(pool_);
  }
  if (h_) gst_harness_teardown(h_);
}

GstCaps *ISink::caps_of(const char *format, int w, int h, const char *extra) {
  gchar *s = g_strdup_printf(
      "video/x-raw, format=(string)%s, width=(int)%d, height=(int)%d, "
      "framerate=(fraction)30/1%s%s",
      format, w, h, extra ? ", " : "", extra ? extra : "");
  GstCaps *caps = gst_caps_from_string(s);
  g_free(s);
  return caps;
}

void ISink::set_caps(const char *format, int w, int h, const char *extra) {
  w_ = w;
  h_px_ = h;
  // The harness takes ownership of the caps, so they are not released here.
  gst_harness_set_src_caps(h_, caps_of(format, w, h, extra));
}

void ISink::set_rect(int x, int y, int w, int h, int rotation) {
  g_object_set(h_->element, "axis-left", x, "axis-top", y, "disp-width", w, "disp-height", h,
               "rotation", rotation, nullptr);
}

// The first pool is kept for the rest of the test, even if the caps change later. It has to be
// active before a buffer can be acquired.
GstBufferPool *ISink::proposed_pool() {
  if (pool_) return pool_;
  GstCaps *caps = gst_pad_get_current_caps(h_->srcpad);
  EXPECT_NE(caps, nullptr);
  GstQuery *q = gst_query_new_allocation(caps, TRUE);
  gst_caps_unref(caps);
  EXPECT_TRUE(gst_pad_peer_query(h_->srcpad, q));
  if (gst_query_get_n_allocation_pools(q) > 0)
    gst_query_parse_nth_allocation_pool(q, 0, &pool_, nullptr, nullptr, nullptr);
  gst_query_unref(q);
  EXPECT_NE(pool_, nullptr);
  if (pool_) {
    EXPECT_TRUE(gst_buffer_pool_set_active(pool_, TRUE));
  }
  return pool_;
}

void ISink::fill_i420(GstBuffer *b, uint8_t y, uint8_t u, uint8_t v) {
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(b, &map, GST_MAP_WRITE));
  const size_t luma = size_t(w_) * h_px_, chroma = luma / 4;
  // The planes are written back to back without row padding. At 320x240 that is 76800 + 2 * 19200
  // = 115200 bytes, and a larger buffer is accepted.
  ASSERT_GE(map.size, luma + 2 * chroma);
  memset(map.data, y, luma);
  memset(map.data + luma, u, chroma);
  memset(map.data + luma + chroma, v, chroma);
  gst_buffer_unmap(b, &map);
}

GstBuffer *ISink::pool_frame(uint8_t y, uint8_t u, uint8_t v) {
  GstBuffer *b = nullptr;
  GstBufferPool *pool = proposed_pool();
  if (!pool) return nullptr;
  EXPECT_EQ(gst_buffer_pool_acquire_buffer(pool, &b, nullptr), GST_FLOW_OK);
  if (b) fill_i420(b, y, u, v);
  return b;
}

GstBuffer *ISink::plain_frame(uint8_t y, uint8_t u, uint8_t v) {
  GstBuffer *b = gst_buffer_new_allocate(nullptr, size_t(w_) * h_px_ * 3 / 2, nullptr);
  fill_i420(b, y, u, v);
  return b;
}

// Rows are a full panel wide at 3 bytes a pixel: on a 1280-wide panel, (320, 160) is at (160 *
// 1280 + 320) * 3 = 615360. Null means the plane has no memory to look at.
const uint8_t *ISink::plane_pixel(int plane, int x, int y) {
  devsim_plane p;
  if (devsim_plane_read(plane, &p) != 0 || !p.addr) return nullptr;
  const uint8_t *base = static_cast<const uint8_t *>(
      devsim_devmem_view(p.addr, DEVSIM_PANEL_WIDTH * DEVSIM_PANEL_HEIGHT * 3));
  return base ? base + (size_t(y) * DEVSIM_PANEL_WIDTH + x) * 3 : nullptr;
}

const uint8_t *ISink::alpha_plane(int which) {
  devsim_plane p;
  if (devsim_plane_read(1, &p) != 0 || !p.alpha_addr[which]) return nullptr;
  return static_cast<const uint8_t *>(
      devsim_devmem_view(p.alpha_addr[which], DEVSIM_PANEL_WIDTH * DEVSIM_PANEL_HEIGHT));
}

}  // namespace isinktest
