// vpudec among the framework's own elements: what downstream reads decides how the
// picture is described or copied, stock elements downstream see the visible picture
// exactly as libavcodec decodes it, a live stream plays without frames late, and a
// caps filter in front of the decoder fixates.
#include <gst/audio/audio.h>

#include <atomic>
#include <fstream>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "vpudec_fixture.h"

using namespace vpudec_test;

extern "C" void gst_plugin_rodi_register(void);

namespace {

class VpudecStandard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    gst_plugin_vpuhw_register();
    gst_plugin_rodi_register();
  }
  void SetUp() override { dir_.make_current(); }
  testsupport::TempDir dir_{"mp-vpudec-std"};
};

// The visible picture of a decoded buffer, plane after plane without padding.
std::vector<uint8_t> visible_bytes(GstBuffer *buffer, GstCaps *caps) {
  Layout l = layout_of(buffer, caps);
  GstMapInfo map;
  std::vector<uint8_t> out;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return out;
  const int w = l.right - l.left, h = l.bottom - l.top;
  for (int p = 0; p < 3; p++) {
    const int x = p ? l.left / 2 : l.left, y = p ? l.top / 2 : l.top;
    const int cols = p ? (w + 1) / 2 : w, rows = p ? (h + 1) / 2 : h;
    for (int r = 0; r < rows; r++) {
      const uint8_t *row = map.data + l.offset[p] + size_t(y + r) * l.stride[p] + x;
      out.insert(out.end(), row, row + cols);
    }
  }
  gst_buffer_unmap(buffer, &map);
  return out;
}

// Downstream that takes both metas gets the decoded frame described; one that takes
// only the video meta gets a meta pointing at the visible picture inside it; one that
// takes none gets the visible picture copied into the caps' plain layout. The
// pictures are the same bytes every way.
TEST_F(VpudecStandard, WhatDownstreamReadsDecidesTheDescription) {
  Stream s = demux("solid-white-320x180.mp4");
  struct {
    const char *name;
    Metas metas;
    bool video_meta, crop_meta, copied;
  } rows[] = {
      {"video and crop metas", Metas::VideoAndCrop, true, true, false},
      {"video meta", Metas::Video, true, false, false},
      {"no metas", Metas::None, false, false, true},
  };
  std::vector<std::vector<uint8_t>> first;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    Decoder dec(s, r.metas);
    dec.offer_pool(PoolKind::Device);
    ASSERT_EQ(dec.push(s), GST_FLOW_OK);
    ASSERT_TRUE(dec.eos());
    std::vector<BufferRef> out = dec.pull_all();
    ASSERT_EQ(out.size(), s.packets.size());
    CapsRef caps = dec.output_caps();
    GstVideoInfo info;
    ASSERT_TRUE(gst_video_info_from_caps(&info, caps.c));
    EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), 320);
    EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), 180);
    GstBuffer *b = out[0].b;
    GstVideoMeta *vm = gst_buffer_get_video_meta(b);
    EXPECT_EQ(vm != nullptr, r.video_meta);
    EXPECT_EQ(gst_buffer_get_video_crop_meta(b) != nullptr, r.crop_meta);
    if (vm && !r.crop_meta) {
      EXPECT_EQ(vm->width, 320u);
      EXPECT_EQ(vm->height, 180u);
      EXPECT_GT(vm->stride[0], 320);  // the decoder's padded rows, not a copy
    }
    if (r.copied) {
      EXPECT_EQ(gst_buffer_get_size(b), GST_VIDEO_INFO_SIZE(&info));
      EXPECT_FALSE(gst_buffer_get_buf_meta(b));
    } else {
      EXPECT_TRUE(gst_buffer_get_buf_meta(b));
    }
    EXPECT_EQ(dec.stat("copies"), r.copied ? out.size() : 0u);
    // A stock reader of the frame sees the visible picture.
    GstVideoFrame frame;
    ASSERT_TRUE(gst_video_frame_map(&frame, &info, b, GST_MAP_READ));
    gst_video_frame_unmap(&frame);

    std::vector<std::vector<uint8_t>> pictures;
    for (const BufferRef &o : out) pictures.push_back(visible_bytes(o.b, caps.c));
    if (first.empty())
      first = pictures;
    else
      EXPECT_TRUE(pictures == first);
  }
}

// libavcodec decoding the clip here, cropped, in presentation order.
std::vector<std::vector<uint8_t>> reference_decode(const Stream &s) {
  std::vector<std::vector<uint8_t>> out;
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  const GValue *cd = gst_structure_get_value(gst_caps_get_structure(s.caps.c, 0), "codec_data");
  if (cd) {
    GstMapInfo map;
    GstBuffer *b = gst_value_get_buffer(cd);
    gst_buffer_map(b, &map, GST_MAP_READ);
    ctx->extradata = static_cast<uint8_t *>(av_mallocz(map.size + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(ctx->extradata, map.data, map.size);
    ctx->extradata_size = int(map.size);
    gst_buffer_unmap(b, &map);
  }
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket *pkt = av_packet_alloc();
  AVFrame *f = av_frame_alloc();
  auto take = [&] {
    while (avcodec_receive_frame(ctx, f) == 0) {
      std::vector<uint8_t> pic;
      for (int p = 0; p < 3; p++) {
        const int cols = p ? (f->width + 1) / 2 : f->width,
                  rows = p ? (f->height + 1) / 2 : f->height;
        for (int r = 0; r < rows; r++)
          pic.insert(pic.end(), f->data[p] + size_t(r) * f->linesize[p],
                     f->data[p] + size_t(r) * f->linesize[p] + cols);
      }
      out.push_back(std::move(pic));
      av_frame_unref(f);
    }
  };
  for (const BufferRef &b : s.packets) {
    GstMapInfo map;
    gst_buffer_map(b.b, &map, GST_MAP_READ);
    av_new_packet(pkt, int(map.size));
    memcpy(pkt->data, map.data, map.size);
    gst_buffer_unmap(b.b, &map);
    avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    take();
  }
  avcodec_send_packet(ctx, nullptr);
  take();
  av_frame_free(&f);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

// Pictures in the plain I420 layout of caps, as a source element would send them.
GstBuffer *plain_i420(const std::vector<uint8_t> &pic, const GstVideoInfo &info) {
  GstBuffer *b = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
  GstMapInfo map;
  gst_buffer_map(b, &map, GST_MAP_WRITE);
  const int w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
  size_t at = 0;
  for (int p = 0; p < 3; p++) {
    const int cols = p ? (w + 1) / 2 : w, rows = p ? (h + 1) / 2 : h;
    for (int r = 0; r < rows; r++, at += cols)
      memcpy(map.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, p) +
                 size_t(r) * GST_VIDEO_INFO_PLANE_STRIDE(&info, p),
             pic.data() + at, size_t(cols));
  }
  gst_buffer_unmap(b, &map);
  return b;
}

// A picture's visible bytes plane by plane, without the rows' padding, which
// neither side writes.
std::vector<uint8_t> visible_bytes(GstBuffer *b, GstPad *pad) {
  std::vector<uint8_t> v;
  CapsRef caps(gst_pad_get_current_caps(pad));
  GstVideoInfo info;
  GstVideoFrame f;
  if (!caps.c || !gst_video_info_from_caps(&info, caps.c) ||
      !gst_video_frame_map(&f, &info, b, GST_MAP_READ))
    return v;
  for (guint p = 0; p < GST_VIDEO_FRAME_N_PLANES(&f); p++) {
    const size_t row =
        size_t(GST_VIDEO_FRAME_COMP_WIDTH(&f, p)) * GST_VIDEO_FRAME_COMP_PSTRIDE(&f, p);
    const auto *d = static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&f, p));
    for (int r = 0; r < GST_VIDEO_FRAME_COMP_HEIGHT(&f, p); r++)
      v.insert(v.end(), d + size_t(r) * GST_VIDEO_FRAME_PLANE_STRIDE(&f, p),
               d + size_t(r) * GST_VIDEO_FRAME_PLANE_STRIDE(&f, p) + row);
  }
  gst_video_frame_unmap(&f);
  return v;
}

std::vector<uint8_t> bytes_of(GstBuffer *b) {
  GstMapInfo map;
  gst_buffer_map(b, &map, GST_MAP_READ);
  std::vector<uint8_t> v(map.data, map.data + map.size);
  gst_buffer_unmap(b, &map);
  return v;
}

// vpudec ! videoconvert gives what videoconvert makes of libavcodec's own cropped
// pictures: no padding, no shift, every frame. I420 out passes the decoder's buffers
// through (they are copied out for a downstream without metas); Y444 out has
// videoconvert read them through the video meta.
TEST_F(VpudecStandard, ThroughVideoconvertEqualsAReferenceDecode) {
  for (const char *clip :
       {"solid-white-320x180.mp4", "quad-640x480.mp4", "solid-red-1366x768.mp4"}) {
    Stream s = demux(clip);
    std::vector<std::vector<uint8_t>> ref = reference_decode(s);
    ASSERT_EQ(ref.size(), s.packets.size()) << clip;
    for (const char *format : {"I420", "Y444"}) {
      SCOPED_TRACE(std::string(clip) + " to " + format);
      std::string sink_caps = std::string("video/x-raw, format=") + format;
      GstHarness *h = gst_harness_new_parse("vpudec name=dec ! videoconvert");
      gst_harness_set_live(h, FALSE);
      gst_harness_set_sink_caps_str(h, sink_caps.c_str());
      gst_harness_set_src_caps(h, gst_caps_ref(s.caps.c));
      for (const BufferRef &p : s.packets)
        ASSERT_EQ(gst_harness_push(h, gst_buffer_ref(p.b)), GST_FLOW_OK);
      ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
      GstElement *dec = gst_bin_get_by_name(GST_BIN(h->element), "dec");
      GstPad *src = gst_element_get_static_pad(dec, "src");
      CapsRef decoded(gst_pad_get_current_caps(src));
      gst_object_unref(src);
      gst_object_unref(dec);
      ASSERT_TRUE(decoded.c);

      // The reference's pictures through the same conversion.
      GstHarness *r = gst_harness_new("videoconvert");
      gst_harness_set_live(r, FALSE);
      gst_harness_set_sink_caps_str(r, sink_caps.c_str());
      gst_harness_set_src_caps(r, gst_caps_ref(decoded.c));
      GstVideoInfo info;
      ASSERT_TRUE(gst_video_info_from_caps(&info, decoded.c));
      size_t n = 0;
      for (; GstBuffer *got = gst_harness_try_pull(h); n++) {
        ASSERT_LT(n, ref.size());
        ASSERT_EQ(gst_harness_push(r, plain_i420(ref[n], info)), GST_FLOW_OK);
        GstBuffer *want = gst_harness_pull(r);
        const std::vector<uint8_t> seen = visible_bytes(got, h->sinkpad);
        EXPECT_FALSE(seen.empty()) << "frame " << n;
        EXPECT_TRUE(seen == visible_bytes(want, r->sinkpad)) << "frame " << n;
        gst_buffer_unref(want);
        gst_buffer_unref(got);
      }
      EXPECT_EQ(n, ref.size());
      gst_harness_teardown(r);
      gst_harness_teardown(h);
    }
  }
}

// A live encoder upstream: every picture the source makes is shown in time by a sink
// that drops frames 20 ms late (the decoder adds no frame delay and says what delay
// it adds). The clock is the system's, or that of an audio sink playing beside.
TEST_F(VpudecStandard, LiveStreamRendersEveryFrame) {
  const int frames = 90;  // 3 s at 30 frames a second
  for (bool audio_clock : {false, true}) {
    SCOPED_TRACE(audio_clock ? "audio sink's clock" : "system clock");
    std::string launch =
        "videotestsrc is-live=true num-buffers=" + std::to_string(frames) +
        " ! video/x-raw,format=I420,width=320,height=240,framerate=30/1"
        " ! x264enc tune=zerolatency ! vpudec name=dec ! fakesink name=out sync=true qos=true"
        " max-lateness=20000000 signal-handoffs=true";
    if (audio_clock) launch += " audiotestsrc num-buffers=140 ! esndsink name=audio";  // 3.3 s
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(launch.c_str(), &error);
    ASSERT_TRUE(pipeline) << (error ? error->message : "");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    std::atomic<int> shown{0};
    g_signal_connect(
        sink, "handoff",
        G_CALLBACK(+[](GstElement *, GstBuffer *, GstPad *, std::atomic<int> *n) { ++*n; }),
        &shown);
    if (audio_clock) {
      // The audio sink prerolls first, and so has its clock to offer.
      gst_element_set_state(pipeline, GST_STATE_PAUSED);
      GstElement *audio = gst_bin_get_by_name(GST_BIN(pipeline), "audio");
      EXPECT_EQ(gst_element_get_state(audio, nullptr, nullptr, 30 * GST_SECOND),
                GST_STATE_CHANGE_SUCCESS);
      gst_object_unref(audio);
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline);
    bool played_on_audio_clock = false;
    GstMessage *m;
    while ((m = gst_bus_timed_pop_filtered(
                bus, 60 * GST_SECOND,
                GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_NEW_CLOCK)))) {
      if (GST_MESSAGE_TYPE(m) != GST_MESSAGE_NEW_CLOCK) break;
      GstClock *clock = nullptr;
      gst_message_parse_new_clock(m, &clock);
      played_on_audio_clock = GST_IS_AUDIO_CLOCK(clock);
      gst_message_unref(m);
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(GST_MESSAGE_TYPE(m), GST_MESSAGE_EOS);
    gst_message_unref(m);
    EXPECT_EQ(played_on_audio_clock, audio_clock);
    guint64 dropped = 0;
    GstStructure *stats = nullptr;
    g_object_get(sink, "stats", &stats, NULL);
    gst_structure_get_uint64(stats, "dropped", &dropped);
    gst_structure_free(stats);
    // Within a frame of what the source made. With the audio sink's clock, a loaded
    // machine may also lose the first frames while that clock starts (the audio sink
    // begins playing); a decoder that holds frames back loses most of them throughout.
    const int allowed = audio_clock ? 5 : 1;
    EXPECT_GE(shown.load(), frames - allowed);
    EXPECT_LE(dropped, guint64(allowed));
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
  }
}

// filesrc ! caps filter ! vpudec: the filter fixates on what it names, the decoder's
// sink caps add no ranges of their own, and the stream plays to its end.
TEST_F(VpudecStandard, CapsFilterInFrontFixates) {
  Stream s = byte_stream("solid-white-320x180.mp4");
  std::string file = dir_.path() + "/clip.h264";
  {
    std::ofstream f(file, std::ios::binary);
    for (const BufferRef &p : s.packets) {
      std::vector<uint8_t> b = bytes_of(p.b);
      f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
    }
  }
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(("filesrc location=" + file +
                                           " ! video/x-h264,stream-format=byte-stream,alignment=au "
                                           "! vpudec name=dec ! fakesink name=out")
                                              .c_str(),
                                          &error);
  ASSERT_TRUE(pipeline) << (error ? error->message : "");
  GstElement *dec = gst_bin_get_by_name(GST_BIN(pipeline), "dec");
  GstPad *sinkpad = gst_element_get_static_pad(dec, "sink");
  GstCaps *offered = gst_pad_query_caps(sinkpad, nullptr);
  for (guint i = 0; i < gst_caps_get_size(offered); i++)
    for (const char *field : {"width", "height", "framerate"})
      EXPECT_FALSE(gst_structure_has_field(gst_caps_get_structure(offered, i), field)) << field;
  gst_caps_unref(offered);
  gst_object_unref(sinkpad);

  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  g_object_set(sink, "signal-handoffs", TRUE, NULL);
  std::atomic<int> pictures{0};
  g_signal_connect(
      sink, "handoff",
      G_CALLBACK(+[](GstElement *, GstBuffer *, GstPad *, std::atomic<int> *n) { ++*n; }),
      &pictures);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *m = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                             GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_TRUE(m);
  EXPECT_EQ(GST_MESSAGE_TYPE(m), GST_MESSAGE_EOS);
  gst_message_unref(m);
  EXPECT_EQ(size_t(pictures.load()), s.packets.size());
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(sink);
  gst_object_unref(dec);
  gst_object_unref(pipeline);
}

}  // namespace
