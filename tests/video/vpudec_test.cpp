// The VPU decoder element: caps and pictures, where the pictures are decoded, seek
// mode, and damaged streams.
#include "vpudec_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

using namespace vpudec_test;

namespace {

class VpudecTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    gst_plugin_vpuhw_register();
  }
  void SetUp() override { dir_.make_current(); }
  testsupport::TempDir dir_{"mp-vpudec"};
};

int caps_int(GstCaps *caps, const char *field) {
  int v = -1;
  gst_structure_get_int(gst_caps_get_structure(caps, 0), field, &v);
  return v;
}

// Checks a picture's colour at its visible corners and centre.
void expect_solid(GstBuffer *buffer, GstCaps *caps, Rgb colour, const std::string &what) {
  Layout l = layout_of(buffer, caps);
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
  ASSERT_GE(map.size, l.end());
  const int xs[] = {l.left, (l.left + l.right) / 2, l.right - 1};
  const int ys[] = {l.top, (l.top + l.bottom) / 2, l.bottom - 1};
  for (int x : xs)
    for (int y : ys) {
      Rgb got = pixel(map.data, l, x, y);
      EXPECT_TRUE(near(got, colour)) << what << " at (" << x << "," << y << "): " << str(got);
    }
  gst_buffer_unmap(buffer, &map);
}

struct ClipCase {
  const char *clip;
  int width, height;
  Rgb colour;
  const char *colorimetry;  // what the caps say when the stream says nothing
};

void PrintTo(const ClipCase &c, std::ostream *os) { *os << c.clip; }

class VpudecClipTest : public VpudecTest, public ::testing::WithParamInterface<ClipCase> {};

// Every frame comes out. The caps give the visible picture in standard fields, the
// metas the padded frame around it: the visible area's last column and row are
// picture, not padding.
TEST_P(VpudecClipTest, DecodesEveryFrameVisibleSizeInCapsLayoutInMetas) {
  const ClipCase &c = GetParam();
  Stream s = demux(c.clip);
  ASSERT_GT(s.packets.size(), 10u);
  Decoder dec(s);
  dec.offer_pool(PoolKind::Device);
  ASSERT_EQ(dec.push(s), GST_FLOW_OK);
  ASSERT_TRUE(dec.eos());
  std::vector<BufferRef> out = dec.pull_all();
  EXPECT_EQ(out.size(), s.packets.size());

  CapsRef caps = dec.output_caps();
  ASSERT_TRUE(caps.c);
  const GstStructure *st = gst_caps_get_structure(caps.c, 0);
  EXPECT_STREQ(gst_structure_get_string(st, "format"), "I420");
  EXPECT_EQ(caps_int(caps.c, "width"), c.width);
  EXPECT_EQ(caps_int(caps.c, "height"), c.height);
  EXPECT_STREQ(gst_structure_get_string(st, "colorimetry"), c.colorimetry);
  EXPECT_TRUE(gst_structure_has_field(st, "chroma-site"));
  for (const char *own :
       {"crop-left", "crop-top", "crop-right", "crop-bottom", "num-buffers-required"})
    EXPECT_FALSE(gst_structure_has_field(st, own)) << own;
  GstVideoMeta *vm = gst_buffer_get_video_meta(out[0].b);
  GstVideoCropMeta *crop = gst_buffer_get_video_crop_meta(out[0].b);
  ASSERT_TRUE(vm && crop);
  EXPECT_EQ(vm->stride[0] % 16, 0);
  EXPECT_GE(vm->stride[0], c.width);
  EXPECT_GE(vm->offset[1], gsize(vm->stride[0]) * c.height);
  EXPECT_EQ(crop->x, 0u);
  EXPECT_EQ(crop->y, 0u);
  EXPECT_EQ(crop->width, guint(c.width));
  EXPECT_EQ(crop->height, guint(c.height));
  int n = 0, d = 0;
  ASSERT_TRUE(gst_structure_get_fraction(st, "framerate", &n, &d));
  EXPECT_EQ(n * 1, 10 * d);
  ASSERT_TRUE(gst_structure_get_fraction(st, "pixel-aspect-ratio", &n, &d));
  EXPECT_EQ(n, d);

  for (size_t i = 0; i < out.size(); i += out.size() / 3)
    expect_solid(out[i].b, caps.c, c.colour, std::string(c.clip) + " frame " + std::to_string(i));
  // Presentation order: timestamps rise.
  for (size_t i = 1; i < out.size(); i++)
    EXPECT_GT(GST_BUFFER_PTS(out[i].b), GST_BUFFER_PTS(out[i - 1].b));
}

INSTANTIATE_TEST_SUITE_P(
    Clips, VpudecClipTest,
    ::testing::Values(ClipCase{"solid-red-1920x1080.mp4", 1920, 1080, {253, 0, 0}, "bt709"},
                      ClipCase{"solid-red-1366x768.mp4", 1366, 768, {253, 0, 0}, "bt709"},
                      ClipCase{"solid-blue-640x480.mp4", 640, 480, {0, 0, 253}, "bt601"},
                      ClipCase{"solid-white-320x180.mp4", 320, 180, {255, 255, 255}, "bt601"}),
    [](const auto &info) {
      return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
    });

// The colour description comes from the stream itself when upstream's caps say
// nothing: full-range BT.601 in a 720p stream (whose default would be BT.709), and
// the chroma location the stream gives.
TEST_F(VpudecTest, ColourDescriptionFromTheStream) {
  Stream s = collect(
      "videotestsrc num-buffers=3 ! video/x-raw,format=I420,width=1280,height=720,"
      "colorimetry=1:4:5:4,chroma-site=jpeg ! x264enc ! h264parse ! "
      "video/x-h264,stream-format=avc ! fakesink name=out");
  ASSERT_EQ(s.packets.size(), 3u);
  GstCaps *bare = gst_caps_copy(s.caps.c);
  gst_structure_remove_fields(gst_caps_get_structure(bare, 0), "colorimetry", "chroma-site", NULL);
  s.caps = CapsRef(bare);
  Decoder dec(s);
  ASSERT_EQ(dec.push(s), GST_FLOW_OK);
  ASSERT_TRUE(dec.eos());
  EXPECT_EQ(dec.pull_all().size(), 3u);
  GstVideoInfo info;
  ASSERT_TRUE(gst_video_info_from_caps(&info, dec.output_caps().c));
  EXPECT_EQ(info.colorimetry.range, GST_VIDEO_COLOR_RANGE_0_255);
  EXPECT_EQ(info.colorimetry.matrix, GST_VIDEO_COLOR_MATRIX_BT601);
  EXPECT_EQ(info.colorimetry.transfer, GST_VIDEO_TRANSFER_BT709);
  EXPECT_EQ(info.colorimetry.primaries, GST_VIDEO_COLOR_PRIMARIES_SMPTE170M);
  EXPECT_EQ(info.chroma_site, GST_VIDEO_CHROMA_SITE_JPEG);
}

// The quadrants land where they belong: no shift from stride or crop.
TEST_F(VpudecTest, QuadrantsStayInPlace) {
  Stream s = demux("quad-640x480.mp4");
  Decoder dec(s);
  ASSERT_EQ(dec.push(s, 0, 3), GST_FLOW_OK);
  ASSERT_TRUE(dec.eos());
  std::vector<BufferRef> out = dec.pull_all();
  ASSERT_FALSE(out.empty());
  Layout l = layout_of(out[0].b, dec.output_caps().c);
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(out[0].b, &map, GST_MAP_READ));
  EXPECT_TRUE(near(pixel(map.data, l, 4, 4), {255, 0, 0}));
  EXPECT_TRUE(near(pixel(map.data, l, 635, 4), {0, 255, 0}));
  EXPECT_TRUE(near(pixel(map.data, l, 4, 475), {0, 0, 255}));
  EXPECT_TRUE(near(pixel(map.data, l, 635, 475), {255, 255, 255}));
  gst_buffer_unmap(out[0].b, &map);
}

// Byte-stream input (parameter sets in band) decodes like the avc form.
TEST_F(VpudecTest, DecodesByteStream) {
  Stream s = byte_stream("solid-green-1280x720.mp4");
  ASSERT_FALSE(s.packets.empty());
  EXPECT_STREQ(gst_structure_get_string(gst_caps_get_structure(s.caps.c, 0), "stream-format"),
               "byte-stream");
  Decoder dec(s);
  ASSERT_EQ(dec.push(s), GST_FLOW_OK);
  ASSERT_TRUE(dec.eos());
  std::vector<BufferRef> out = dec.pull_all();
  EXPECT_EQ(out.size(), s.packets.size());
  CapsRef caps = dec.output_caps();
  EXPECT_EQ(caps_int(caps.c, "width"), 1280);
  EXPECT_EQ(caps_int(caps.c, "height"), 720);
  expect_solid(out.back().b, caps.c, {0, 249, 0}, "last frame");
}

// A new picture size in the middle of a byte-stream: the pictures of the first size
// leave under the first caps, then the caps change.
TEST_F(VpudecTest, PictureSizeChangeRenegotiates) {
  Stream a = byte_stream("solid-blue-640x480.mp4");
  Stream b = byte_stream("solid-white-320x180.mp4");
  Decoder dec(a);
  ASSERT_EQ(dec.push(a), GST_FLOW_OK);
  std::vector<BufferRef> first = dec.pull_all();
  CapsRef caps_a = dec.output_caps();
  ASSERT_EQ(dec.push(b), GST_FLOW_OK);
  ASSERT_TRUE(dec.eos());
  std::vector<BufferRef> rest = dec.pull_all();
  EXPECT_EQ(first.size() + rest.size(), a.packets.size() + b.packets.size());
  CapsRef caps_b = dec.output_caps();
  EXPECT_EQ(caps_int(caps_b.c, "width"), 320);
  EXPECT_EQ(caps_int(caps_b.c, "height"), 180);
  // Whatever of the first clip was still inside the decoder came out blue.
  size_t blue_left = a.packets.size() - first.size();
  for (size_t i = 0; i < rest.size(); i++) {
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(rest[i].b, &map, GST_MAP_READ));
    Layout l = layout_of(rest[i].b, i < blue_left ? caps_a.c : caps_b.c);
    Rgb want = i < blue_left ? Rgb{0, 0, 253} : Rgb{255, 255, 255};
    ASSERT_GE(map.size, l.end()) << i;
    EXPECT_TRUE(near(pixel(map.data, l, l.right - 1, l.bottom - 1), want)) << i;
    gst_buffer_unmap(rest[i].b, &map);
  }
}

// --- Where pictures are decoded ----------------------------------------------------

// Downstream's buffers carry a device address: every picture is decoded into one of
// them and leaves by that address, with no copy.
TEST_F(VpudecTest, DecodesIntoDownstreamDeviceBuffers) {
  Stream s = demux("solid-red-1920x1080.mp4");
  Decoder dec(s);
  TestPool *pool = dec.offer_pool(PoolKind::Device);
  ASSERT_EQ(dec.push(s), GST_FLOW_OK);
  ASSERT_TRUE(dec.eos());
  std::vector<BufferRef> out = dec.pull_all();
  ASSERT_EQ(out.size(), s.packets.size());
  for (const BufferRef &b : out) {
    GstBufMeta *meta = gst_buffer_get_buf_meta(b.b);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->type, gst_buffer_meta_get_type());
    EXPECT_TRUE(pool->paddrs->count(meta->paddr)) << std::hex << meta->paddr;
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(b.b, &map, GST_MAP_READ));
    EXPECT_EQ(map.data, dev_phys_to_cpu(meta->paddr));
    gst_buffer_unmap(b.b, &map);
  }
  EXPECT_EQ(dec.stat("downstream-buffers"), s.packets.size());
  EXPECT_EQ(dec.stat("own-buffers"), 0u);
  EXPECT_EQ(dec.stat("system-buffers"), 0u);
  guint64 copies = 99;
  g_object_get(dec.element(), "copies", &copies, NULL);
  EXPECT_EQ(copies, 0u);
}

// Downstream offers plain memory, or no pool at all: pictures go into our own
// hardware buffers, which carry a device address of their own; still no copy.
TEST_F(VpudecTest, FallsBackToOwnHardwareBuffers) {
  Stream s = demux("solid-blue-640x480.mp4");
  for (bool offer : {true, false}) {
    SCOPED_TRACE(offer ? "system-memory pool" : "no pool");
    Decoder dec(s);
    TestPool *pool = offer ? dec.offer_pool(PoolKind::System) : nullptr;
    ASSERT_EQ(dec.push(s), GST_FLOW_OK);
    ASSERT_TRUE(dec.eos());
    std::vector<BufferRef> out = dec.pull_all();
    ASSERT_EQ(out.size(), s.packets.size());
    CapsRef caps = dec.output_caps();
    std::set<guint32> seen;
    for (const BufferRef &b : out) {
      GstBufMeta *meta = gst_buffer_get_buf_meta(b.b);
      ASSERT_TRUE(meta);
      GstMapInfo map;
      ASSERT_TRUE(gst_buffer_map(b.b, &map, GST_MAP_READ));
      EXPECT_EQ(map.data, dev_phys_to_cpu(meta->paddr));
      gst_buffer_unmap(b.b, &map);
      seen.insert(meta->paddr);
    }
    expect_solid(out.back().b, caps.c, {0, 0, 253}, "last frame");
    if (pool) {
      EXPECT_TRUE(pool->paddrs->empty());
    }
    EXPECT_GE(dec.stat("own-buffers"), s.packets.size());
    EXPECT_EQ(dec.stat("downstream-buffers"), 0u);
    EXPECT_EQ(dec.stat("copies"), 0u);
    EXPECT_EQ(seen.size(), out.size());  // all still held here, so all distinct
  }
  // Every hardware buffer went back to the allocator with the last picture.
  int zones = -1, buffers = -1, free_buffers = -1;
  hwbuffer_allocator_counts(&zones, &buffers, &free_buffers);
  EXPECT_EQ(buffers, 0);
}

// No device memory left and downstream offers plain memory: pictures are decoded
// into plain memory and sent on as they are (no device address, no copy here).
TEST_F(VpudecTest, WithoutDeviceMemoryDecodesIntoPlainMemory) {
  Stream s = demux("solid-white-320x180.mp4");
  Decoder dec(s);
  dec.offer_pool(PoolKind::System);
  ASSERT_EQ(devsim_devmem_fail_allocs(100000), 0);
  ASSERT_EQ(dec.push(s), GST_FLOW_OK);
  ASSERT_TRUE(dec.eos());
  std::vector<BufferRef> out = dec.pull_all();
  ASSERT_EQ(out.size(), s.packets.size());
  for (const BufferRef &b : out) EXPECT_FALSE(gst_buffer_get_buf_meta(b.b));
  expect_solid(out.back().b, dec.output_caps().c, {255, 255, 255}, "last frame");
  EXPECT_GE(dec.stat("system-buffers"), s.packets.size());
  EXPECT_EQ(dec.stat("copies"), 0u);
}

// Pictures bound for downstream's device memory are followed by display work on
// the same cores, so half the cores decode them; elsewhere one per core (at most 8),
// and "max-threads" always wins. Nothing is lost by the reopening.
TEST_F(VpudecTest, DecodingThreadsFollowWherePicturesGo) {
  const int cores = int(std::thread::hardware_concurrency());
  struct {
    const char *name;
    bool offer;
    PoolKind kind;
    int max_threads;
    int threads;
  } rows[] = {
      {"device pool", true, PoolKind::Device, 0, std::clamp(cores / 2, 1, 8)},
      {"system pool", true, PoolKind::System, 0, std::clamp(cores, 1, 8)},
      {"no pool", false, PoolKind::System, 0, std::clamp(cores, 1, 8)},
      {"device pool, max-threads 3", true, PoolKind::Device, 3, 3},
  };
  Stream s = demux("solid-red-1920x1080.mp4");
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    Decoder dec(s);
    if (r.max_threads) g_object_set(dec.element(), "max-threads", r.max_threads, NULL);
    if (r.offer) dec.offer_pool(r.kind);
    ASSERT_EQ(dec.push(s), GST_FLOW_OK);
    ASSERT_TRUE(dec.eos());
    std::vector<BufferRef> out = dec.pull_all();
    ASSERT_EQ(out.size(), s.packets.size());
    EXPECT_EQ(dec.stat("threads"), guint64(r.threads));
    expect_solid(out.front().b, dec.output_caps().c, {253, 0, 0}, "first frame");
  }
}

// A picture that could only be decoded into plain memory while downstream has device
// buffers costs exactly one copy into one of them, and leaves with its address.
TEST_F(VpudecTest, PictureOutsideDeviceMemoryCostsOneCopy) {
  Stream s = demux("solid-blue-640x480.mp4");
  Decoder dec(s);
  g_object_set(dec.element(), "max-threads", 4, NULL);
  // Enough for every picture, since the harness keeps them all.
  TestPool *pool = dec.offer_pool(PoolKind::Device, 48);
  pool->exhaust_devmem_on_start = 1;  // after its own buffers are made
  pool->refuse_acquires = 3;          // the first three pictures find the pool empty
  ASSERT_EQ(dec.push(s), GST_FLOW_OK);
  ASSERT_TRUE(dec.eos());
  std::vector<BufferRef> out = dec.pull_all();
  ASSERT_EQ(out.size(), s.packets.size());
  EXPECT_EQ(dec.stat("system-buffers"), 3u);
  EXPECT_EQ(dec.stat("own-buffers"), 0u);
  EXPECT_EQ(dec.stat("copies"), 3u);
  CapsRef caps = dec.output_caps();
  for (const BufferRef &b : out) {
    GstBufMeta *meta = gst_buffer_get_buf_meta(b.b);
    ASSERT_TRUE(meta);
    EXPECT_TRUE(pool->paddrs->count(meta->paddr));
  }
  expect_solid(out.front().b, caps.c, {0, 0, 253}, "first (copied) frame");
}

// --- Seek mode -------------------------------------------------------------------------

struct SeekCase {
  int seek_mode;
  bool shows_one_picture;
};

void PrintTo(const SeekCase &c, std::ostream *os) { *os << "seek_mode " << c.seek_mode; }

class VpudecSeekModeTest : public VpudecTest, public ::testing::WithParamInterface<SeekCase> {};

// After each flush: one picture (the key frame's, at once) with seek_mode 1, every
// picture with 0.
TEST_P(VpudecSeekModeTest, PicturesAfterEachFlush) {
  const SeekCase &c = GetParam();
  Stream s = demux("quad-640x480.mp4");  // 10 fps, a key frame each second
  ASSERT_GE(s.packets.size(), 30u);
  Decoder dec(s);
  dec.offer_pool(PoolKind::Device);
  g_object_set(dec.element(), "seek_mode", c.seek_mode, NULL);
  int mode = -1;
  g_object_get(dec.element(), "seek_mode", &mode, NULL);
  EXPECT_EQ(mode, c.seek_mode);
  // A choice with its meaning named, set by number as the player sets it.
  GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(dec.element()), "seek_mode");
  ASSERT_TRUE(spec && G_IS_PARAM_SPEC_ENUM(spec));
  EXPECT_STREQ(g_enum_get_value(G_PARAM_SPEC_ENUM(spec)->enum_class, c.seek_mode)->value_nick,
               c.seek_mode ? "trick-play" : "normal");

  for (size_t key : {size_t(0), size_t(10), size_t(20)}) {
    SCOPED_TRACE("from packet " + std::to_string(key));
    if (key) dec.flush();
    ASSERT_FALSE(GST_BUFFER_FLAG_IS_SET(s.packets[key].b, GST_BUFFER_FLAG_DELTA_UNIT));
    ASSERT_EQ(dec.push(s, key, key + 10), GST_FLOW_OK);
    std::vector<BufferRef> before_eos = dec.pull_all();
    if (c.shows_one_picture) {
      ASSERT_EQ(before_eos.size(), 1u);
      EXPECT_EQ(GST_BUFFER_PTS(before_eos[0].b), GST_BUFFER_PTS(s.packets[key].b));
    }
    ASSERT_TRUE(dec.eos());
    size_t total = before_eos.size() + dec.pull_all().size();
    EXPECT_EQ(total, c.shows_one_picture ? 1u : 10u);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, VpudecSeekModeTest,
                         ::testing::Values(SeekCase{1, true}, SeekCase{0, false}),
                         [](const auto &info) {
                           return "seek_mode_" + std::to_string(info.param.seek_mode);
                         });

// Back to seek_mode 0 after trick play: the next flush decodes every frame again.
TEST_F(VpudecTest, SeekModeOffRestoresNormalDecoding) {
  Stream s = demux("quad-640x480.mp4");
  Decoder dec(s);
  g_object_set(dec.element(), "seek_mode", 1, NULL);
  ASSERT_EQ(dec.push(s, 0, 10), GST_FLOW_OK);
  EXPECT_EQ(dec.pull_all().size(), 1u);
  g_object_set(dec.element(), "seek_mode", 0, NULL);
  dec.flush();
  ASSERT_EQ(dec.push(s, 10, 20), GST_FLOW_OK);
  ASSERT_TRUE(dec.eos());
  std::vector<BufferRef> out = dec.pull_all();
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(GST_BUFFER_PTS(out[0].b), GST_BUFFER_PTS(s.packets[10].b));
}

// Seek mode switched off without a flush, as the player does before it pauses to
// seek back to normal play: the skipped packets cannot be decoded, and the next key
// frame's picture comes out at once, for the paused sink to show.
TEST_F(VpudecTest, LeavingSeekModeShowsTheNextKeyFrameAtOnce) {
  Stream s = demux("quad-640x480.mp4");
  Decoder dec(s);
  g_object_set(dec.element(), "max-threads", 4, NULL);
  g_object_set(dec.element(), "seek_mode", 1, NULL);
  ASSERT_EQ(dec.push(s, 0, 5), GST_FLOW_OK);
  EXPECT_EQ(dec.pull_all().size(), 1u);
  g_object_set(dec.element(), "seek_mode", 0, NULL);
  ASSERT_EQ(dec.push(s, 5, 11), GST_FLOW_OK);  // the rest of the second, then a key frame
  std::vector<BufferRef> out = dec.pull_all();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(GST_BUFFER_PTS(out[0].b), GST_BUFFER_PTS(s.packets[10].b));
  // Then decoding goes on as usual.
  ASSERT_EQ(dec.push(s, 11, 20), GST_FLOW_OK);
  ASSERT_TRUE(dec.eos());
  EXPECT_EQ(dec.pull_all().size(), 9u);
}

// After a flush in normal play the first picture does not wait behind the decoding
// threads' delay: a paused player lets in only so much, and waits for one to show.
// Then the rest of the stream decodes as usual, from the same key frame.
TEST_F(VpudecTest, FirstPictureAfterAFlushComesAtOnce) {
  Stream s = demux("quad-640x480.mp4");  // 10 fps, a key frame each second
  Decoder dec(s);
  g_object_set(dec.element(), "max-threads", 8, NULL);
  ASSERT_EQ(dec.push(s, 0, 10), GST_FLOW_OK);
  dec.pull_all();
  dec.flush();
  ASSERT_EQ(dec.push(s, 10, 12), GST_FLOW_OK);
  std::vector<BufferRef> out = dec.pull_all();
  ASSERT_GE(out.size(), 1u);
  EXPECT_EQ(GST_BUFFER_PTS(out[0].b), GST_BUFFER_PTS(s.packets[10].b));
  ASSERT_EQ(dec.push(s, 12, 20), GST_FLOW_OK);
  ASSERT_TRUE(dec.eos());
  for (BufferRef &b : dec.pull_all()) out.push_back(std::move(b));
  ASSERT_EQ(out.size(), 10u);
  for (size_t i = 0; i < out.size(); i++)
    EXPECT_EQ(GST_BUFFER_PTS(out[i].b), GST_BUFFER_PTS(s.packets[10 + i].b)) << i;
}

// --- Damaged streams -----------------------------------------------------------------

bool is_stream_error(GstMessage *m) {
  if (!m) return false;
  GError *error = nullptr;
  gst_message_parse_error(m, &error, nullptr);
  bool stream = error && error->domain == GST_STREAM_ERROR;
  if (error) g_error_free(error);
  return stream;
}

Stream damaged(const Stream &good, unsigned seed) {
  Stream s;
  s.caps = good.caps;
  for (const BufferRef &p : good.packets) {
    GstBuffer *copy = gst_buffer_copy_deep(p.b);
    GstMapInfo map;
    gst_buffer_map(copy, &map, GST_MAP_WRITE);
    for (size_t i = 4; i < map.size; i++) map.data[i] = uint8_t(rand_r(&seed));
    gst_buffer_unmap(copy, &map);
    s.packets.emplace_back(copy);
  }
  return s;
}

// Packets of noise, a stream of text, codec data of noise: a stream error on the bus,
// a failing flow at the latest at the end of stream, and nothing else breaks.
TEST_F(VpudecTest, CorruptStreamsPostStreamError) {
  Stream good = demux("solid-blue-640x480.mp4");
  Stream noise = damaged(good, 7);

  Stream text;
  text.caps = CapsRef(gst_caps_from_string(
      "video/x-h264, stream-format=byte-stream, alignment=au, width=640, height=480"));
  for (int i = 0; i < 20; i++) {
    std::string line = "line " + std::to_string(i) + " of a text file, not a video\n";
    text.packets.emplace_back(gst_buffer_new_memdup(line.data(), line.size()));
  }

  Stream bad_codec_data;
  {
    GstCaps *caps = gst_caps_copy(good.caps.c);
    guint8 junk[40];
    unsigned seed = 3;
    for (auto &b : junk) b = uint8_t(rand_r(&seed));
    GstBuffer *cd = gst_buffer_new_memdup(junk, sizeof junk);
    gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, cd, NULL);
    gst_buffer_unref(cd);
    bad_codec_data.caps = CapsRef(caps);
    bad_codec_data.packets = noise.packets;
  }

  for (auto *s : {&noise, &text, &bad_codec_data}) {
    SCOPED_TRACE(s == &noise ? "noise" : s == &text ? "text" : "bad codec data");
    Decoder dec(*s);
    if (dec.push(*s) == GST_FLOW_OK) dec.eos();
    GstMessage *m = dec.error();
    EXPECT_TRUE(is_stream_error(m));
    if (m) gst_message_unref(m);
    dec.pull_all();
  }
  // The element is usable again for a good stream.
  Decoder dec(good);
  ASSERT_EQ(dec.push(good), GST_FLOW_OK);
  ASSERT_TRUE(dec.eos());
  EXPECT_EQ(dec.pull_all().size(), good.packets.size());
  EXPECT_FALSE(dec.error());
}

// What the decoder does not take is refused at the caps, before any picture, with
// an error naming it and what is taken.
TEST_F(VpudecTest, RefusedStreamsSayWhatAndWhatIsTaken) {
  Stream oversized = demux("solid-blue-640x480.mp4");
  {
    GstCaps *caps = gst_caps_copy(oversized.caps.c);
    gst_caps_set_simple(caps, "width", G_TYPE_INT, 4112, "height", G_TYPE_INT, 2320, NULL);
    oversized.caps = CapsRef(caps);
  }
  Stream s422 = demux("rw-h264-422.mp4"), s10 = demux("rw-h264-10bit.mp4");
  const struct {
    const char *what;
    const Stream *stream;
    const char *refused;
  } rows[] = {{"4:2:2", &s422, "chroma format 4:2:2"},
              {"10-bit", &s10, "10-bit samples"},
              {"larger than level 5.1", &oversized, "a picture of 4112x2320"}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    Decoder dec(*r.stream);
    dec.push(*r.stream);
    GstMessage *m = dec.error();
    ASSERT_NE(m, nullptr);
    GError *err = nullptr;
    gst_message_parse_error(m, &err, nullptr);
    const std::string text = err ? err->message : "";
    EXPECT_NE(text.find(r.refused), std::string::npos) << text;
    EXPECT_NE(text.find("takes 8-bit 4:2:0"), std::string::npos) << text;
    if (err) g_error_free(err);
    gst_message_unref(m);
    EXPECT_TRUE(dec.pull_all().empty());
  }
}

struct LogLine {
  GstDebugLevel level;
  std::string text;
  bool from_element;
};

struct LogCatch {
  std::mutex lock;
  std::vector<LogLine> lines;
  GObject *element = nullptr;
};

void catch_log(GstDebugCategory *category, GstDebugLevel level, const gchar *, const gchar *, gint,
               GObject *object, GstDebugMessage *message, gpointer data) {
  if (strcmp(gst_debug_category_get_name(category), "vpudec") != 0) return;
  auto *c = static_cast<LogCatch *>(data);
  std::lock_guard<std::mutex> l(c->lock);
  c->lines.push_back({level, gst_debug_message_get(message), object == c->element});
}

// libavcodec's complaints about a damaged stream reach vpudec's debug category at
// their own levels, attributed to the element, and none of them reaches stderr.
TEST_F(VpudecTest, LibavcodecLogsIntoTheDebugCategory) {
  Stream noise = damaged(demux("solid-blue-640x480.mp4"), 7);
  LogCatch caught;
  Decoder dec(noise);
  caught.element = G_OBJECT(dec.element());
  GstDebugCategory *category = _gst_debug_get_category("vpudec");
  ASSERT_TRUE(category);
  gst_debug_category_set_threshold(category, GST_LEVEL_WARNING);
  gst_debug_remove_log_function(gst_debug_log_default);  // that one prints to stderr
  gst_debug_add_log_function(catch_log, &caught, nullptr);

  std::string err_file = dir_.path() + "/stderr";
  fflush(stderr);
  int saved = dup(2);
  int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, 2);
  close(fd);
  if (dec.push(noise) == GST_FLOW_OK) dec.eos();
  dec.pull_all();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  gst_debug_remove_log_function(catch_log);
  gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
  gst_debug_category_set_threshold(category, GST_LEVEL_NONE);

  std::ifstream in(err_file);
  std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(printed.find("h264 @"), std::string::npos) << printed.substr(0, 400);
  std::lock_guard<std::mutex> l(caught.lock);
  size_t from_libavcodec = 0;
  for (const LogLine &line : caught.lines) {
    if (line.text.find("[h264 @") == std::string::npos) continue;
    from_libavcodec++;
    EXPECT_LE(line.level, GST_LEVEL_WARNING) << line.text;
    EXPECT_TRUE(line.from_element) << line.text;
    EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
  }
  EXPECT_GT(from_libavcodec, 0u);
}

}  // namespace
