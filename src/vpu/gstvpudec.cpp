/*
 * vpudec: H.264 decoding on libavcodec into device-memory frame buffers.
 *
 * Frame buffers: libavcodec asks for each picture through get_buffer2, which may run
 * on its worker threads. We hand it, in this order of preference, a buffer of the
 * pool that downstream offered in the allocation query when that buffer carries a
 * GstBufMeta (the sink's device memory: no copy anywhere), a hardware buffer of our
 * own with a GstBufMeta of our own, and as a last resort plain memory when no device
 * memory can be had. Each decoded picture leaves as a new buffer over the same memory
 * that keeps the picture's libavcodec references alive, so libavcodec may go on using
 * it as a reference frame while downstream shows it.
 *
 * Layout: I420 in one block, luma rows of a stride libavcodec's SIMD code needs,
 * chroma rows of half that, and rows padded below the picture. The caps give the
 * visible picture; a GstVideoMeta gives the stride and plane offsets and a
 * GstVideoCropMeta the visible area, when downstream takes them. A downstream that
 * takes no metas gets the visible picture copied into a plainly laid-out buffer.
 */
#include "gstvpudec.h"

#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "gstbufmeta.h"
#include "hwbuffer_allocator.h"
#include "h264_stream.h"
#include "mp_ref.h"

GST_DEBUG_CATEGORY_STATIC(gst_vpu_dec_debug);
#define GST_CAT_DEFAULT gst_vpu_dec_debug

using mp::AvPacketRef;
using mp::BufferRef;
using mp::CodecFrameRef;
using mp::CodecStateRef;
using PoolRef = mp::GRef<GstBufferPool>;
using namespace vpu;  // the stream reader

enum {
  PROP_0,
  PROP_SEEK_MODE,
  PROP_MAX_THREADS,
  PROP_COPIES,
  PROP_STATS,
};

#define DEFAULT_SEEK_MODE 0
#define DEFAULT_MAX_THREADS 0
// Decode errors tolerated before the stream is given up (a damaged frame or two in a
// file still plays; a corrupt stream errors out).
#define DEFAULT_MAX_ERRORS 3

namespace {

// What the frames of one negotiated output look like.
struct Geometry {
  int coded_width = 0, coded_height = 0;  // libavcodec's picture size (macroblocks)
  int stride = 0, rows = 0;               // caps "width" and "height"
  int crop_left = 0, crop_top = 0, crop_right = 0, crop_bottom = 0;
  int par_n = 1, par_d = 1;
  // The stream's colour description (libavcodec's codes, ISO/IEC 23001-8 numbers).
  int range = AVCOL_RANGE_UNSPECIFIED, matrix = AVCOL_SPC_UNSPECIFIED;
  int transfer = AVCOL_TRC_UNSPECIFIED, primaries = AVCOL_PRI_UNSPECIFIED;
  int chroma_location = AVCHROMA_LOC_UNSPECIFIED;
  bool operator==(const Geometry &o) const {
    return coded_width == o.coded_width && coded_height == o.coded_height && stride == o.stride &&
           rows == o.rows && crop_left == o.crop_left && crop_top == o.crop_top &&
           crop_right == o.crop_right && crop_bottom == o.crop_bottom && par_n == o.par_n &&
           par_d == o.par_d && range == o.range && matrix == o.matrix && transfer == o.transfer &&
           primaries == o.primaries && chroma_location == o.chroma_location;
  }
  bool operator!=(const Geometry &o) const { return !(*this == o); }
  size_t frame_bytes() const { return size_t(stride) * rows * 3 / 2; }
  int visible_width() const { return stride - crop_left - crop_right; }
  int visible_height() const { return rows - crop_top - crop_bottom; }
  void take_colour(const StreamColour &c, int pixel_format) {
    range = c.full_range == 1 || pixel_format == AV_PIX_FMT_YUVJ420P ? AVCOL_RANGE_JPEG
            : c.full_range == 0                                      ? AVCOL_RANGE_MPEG
                                                                     : AVCOL_RANGE_UNSPECIFIED;
    matrix = c.matrix;
    transfer = c.transfer;
    primaries = c.primaries;
    chroma_location = c.chroma_location;
  }
};

// Spare bytes past a picture we allocate ourselves: SIMD reads run a little over.
constexpr size_t kTailPadding = 256;

enum class SlotKind { Downstream, Own, System };

// One picture's memory as libavcodec holds it (the opaque of its AVBufferRef).
struct Slot {
  SlotKind kind;
  uint8_t *data;
  size_t size;
  guint32 paddr;      // 0 for system memory
  GstBuffer *buffer;  // Downstream: the pool buffer, mapped for as long as we hold it
  GstMapInfo map;
  HwBuffer *hw;  // Own
};

// Slots alive in the process, so a picture's memory is recognised as ours. Slots can
// outlive the element (downstream may hold the last picture), hence process-wide.
std::mutex slots_lock;
std::unordered_set<Slot *> &live_slots() {
  static auto *set = new std::unordered_set<Slot *>;
  return *set;
}

void slot_free(void *opaque, uint8_t *) {
  auto *slot = static_cast<Slot *>(opaque);
  {
    std::lock_guard<std::mutex> l(slots_lock);
    live_slots().erase(slot);
  }
  switch (slot->kind) {
    case SlotKind::Downstream:
      gst_buffer_unmap(slot->buffer, &slot->map);
      gst_buffer_unref(slot->buffer);
      break;
    case SlotKind::Own:
      mfw_free_hw_buffer(slot->hw);
      break;
    case SlotKind::System:
      av_free(slot->data);
      break;
  }
  delete slot;
}

Slot *find_slot(const AVFrame *f) {
  if (!f->buf[0]) return nullptr;
  auto *slot = static_cast<Slot *>(av_buffer_get_opaque(f->buf[0]));
  std::lock_guard<std::mutex> l(slots_lock);
  return live_slots().count(slot) ? slot : nullptr;
}

bool is_supported_format(int fmt) {
  return fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P;
}

// Frames of the decoded picture buffer the level allows at this size (H.264 Table
// A-1, MaxDpbMbs); 16 when the level is unknown.
int dpb_frames(int level, int mb_width, int mb_height) {
  static const struct {
    int level, max_dpb_mbs;
  } table[] = {{9, 396},     {10, 396},    {11, 900},    {12, 2376},   {13, 2376},
               {20, 2376},   {21, 4752},   {22, 8100},   {30, 8100},   {31, 18000},
               {32, 20480},  {40, 32768},  {41, 32768},  {42, 34816},  {50, 110400},
               {51, 184320}, {52, 184320}, {60, 696320}, {61, 696320}, {62, 696320}};
  int mbs = mb_width * mb_height;
  if (mbs <= 0) return 16;
  for (const auto &row : table)
    if (row.level == level) return std::clamp(row.max_dpb_mbs / mbs, 1, 16);
  return 16;
}

// The largest picture taken: the frame size of H.264 level 5.1 and above (MaxFS,
// 36864 macroblocks, e.g. 4096 x 2304).
constexpr int kMaxMacroblocks = 36864;
constexpr const char *kSupported =
    "the decoder takes 8-bit 4:2:0 H.264 (Constrained Baseline, Main, High) of at most "
    "36864 macroblocks, e.g. 4096x2304";

// What of the stream the decoder does not take; empty when it takes it (or cannot
// tell yet: the first picture is checked again).
std::string refusal(const SequenceInfo &sps, int width, int height) {
  if (width > 0 && height > 0 && gint64((width + 15) / 16) * ((height + 15) / 16) > kMaxMacroblocks)
    return "a picture of " + std::to_string(width) + "x" + std::to_string(height);
  if (!sps.format_known) return {};
  std::string what;
  static const char *const chroma_names[] = {"4:0:0 (monochrome)", "4:2:0", "4:2:2", "4:4:4"};
  if (sps.chroma_format != 1)
    what = std::string("chroma format ") + chroma_names[std::clamp(sps.chroma_format, 0, 3)];
  if (sps.luma_bits != 8 || sps.chroma_bits != 8) {
    if (!what.empty()) what += ", ";
    what += std::to_string(std::max(sps.luma_bits, sps.chroma_bits)) + "-bit samples";
  }
  return what;
}

}  // namespace

struct _GstVpuDec {
  GstVideoDecoder parent;

  // Properties.
  std::atomic<int> seek_mode;
  int max_threads;

  // Decoding, on the streaming thread.
  AVCodecContext *ctx;
  AVCodecParserContext *parser;  // reads the stream's picture size before decoding
  AVCodecContext *parse_ctx;
  AVCodecContext *layout_ctx;  // asks libavcodec how to pad a picture of a size
  AVPacket *packet;
  AVFrame *frame;
  GstVideoCodecState *input_state;
  gboolean input_has_par;
  std::atomic<int> threads;  // read by "stats" from any thread
  gboolean threads_settled;  // chosen for where the pictures go
  gboolean ctx_used;         // a packet has gone into ctx since it was opened
  gboolean live;             // upstream is live: no decoding thread may hold a frame back
  int latency_frames;        // the delay last reported, in frames; -1 none yet
  StreamColour colour;       // from the latest sequence parameter set
  int length_size;           // of the units in avc packets; 0 for byte-stream
  gboolean byte_stream;      // split into access units by parse
  Geometry out;              // what the current output caps say
  gboolean negotiated;
  gboolean presented;          // seek mode: a picture has been shown since the last flush
  gboolean flushed;            // flushed, and no picture has gone downstream since
  std::atomic<bool> catch_up;  // seek mode was left: packets after the shown picture were skipped
  guint64 packets_sent;
  guint64 pictures_decoded;
  std::atomic<int> unsupported_format;

  // Shared with libavcodec's threads (get_buffer2), under lock.
  std::mutex *lock;
  GstBufferPool *pool;  // downstream's pool, for frames of pool_geom
  Geometry pool_geom;
  gboolean pool_lacks_device_memory;

  // What downstream said it reads in the allocation query (streaming thread).
  gboolean video_meta, crop_meta;

  // Counters, read by the "copies" and "stats" properties.
  std::atomic<guint64> copies;
  std::atomic<guint64> downstream_buffers, own_buffers, system_buffers;
  std::atomic<guint64> pictures_out;
};

G_DEFINE_TYPE(GstVpuDec, gst_vpu_dec, GST_TYPE_VIDEO_DECODER)

GType gst_vpu_dec_seek_mode_get_type(void) {
  static gsize type = 0;
  static const GEnumValue values[] = {
      {0, "Every decoded picture is shown", "normal"},
      {1, "One picture after each flush (trick play)", "trick-play"},
      {0, nullptr, nullptr}};
  if (g_once_init_enter(&type))
    g_once_init_leave(&type, g_enum_register_static("GstVpuDecSeekMode", values));
  return GType(type);
}

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h264, stream-format = (string) { avc, byte-stream }, "
                    "alignment = (string) au"));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE("I420")));

static void gst_vpu_dec_set_property(GObject *object, guint prop_id, const GValue *value,
                                     GParamSpec *pspec);
static void gst_vpu_dec_get_property(GObject *object, guint prop_id, GValue *value,
                                     GParamSpec *pspec);
static void gst_vpu_dec_finalize(GObject *object);
static gboolean gst_vpu_dec_start(GstVideoDecoder *decoder);
static gboolean gst_vpu_dec_stop(GstVideoDecoder *decoder);
static gboolean gst_vpu_dec_set_format(GstVideoDecoder *decoder, GstVideoCodecState *state);
static GstFlowReturn gst_vpu_dec_handle_frame(GstVideoDecoder *decoder, GstVideoCodecFrame *frame);
static gboolean gst_vpu_dec_flush(GstVideoDecoder *decoder);
static GstFlowReturn gst_vpu_dec_finish(GstVideoDecoder *decoder);
static GstFlowReturn gst_vpu_dec_drain(GstVideoDecoder *decoder);
static GstFlowReturn gst_vpu_dec_parse(GstVideoDecoder *decoder, GstVideoCodecFrame *frame,
                                       GstAdapter *adapter, gboolean at_eos);
static gboolean gst_vpu_dec_decide_allocation(GstVideoDecoder *decoder, GstQuery *query);
static GstCaps *gst_vpu_dec_getcaps(GstVideoDecoder *decoder, GstCaps *filter);
static void report_latency(GstVpuDec *self);

static int get_buffer2(AVCodecContext *ctx, AVFrame *f, int flags);

// libavcodec's log, the process's, goes into our debug category at the matching
// level, one message a line, attributed to the element whose decoder said it. It is
// called on libavcodec's decoding threads too: everything here is per thread.
static void log_libavcodec(void *avcl, int level, const char *fmt, va_list args) {
  GstDebugLevel gst_level = level <= AV_LOG_ERROR     ? GST_LEVEL_ERROR
                            : level <= AV_LOG_WARNING ? GST_LEVEL_WARNING
                            : level <= AV_LOG_INFO    ? GST_LEVEL_INFO
                            : level <= AV_LOG_VERBOSE ? GST_LEVEL_DEBUG
                            : level <= AV_LOG_DEBUG   ? GST_LEVEL_LOG
                                                      : GST_LEVEL_TRACE;
  if (gst_level > gst_debug_category_get_threshold(gst_vpu_dec_debug)) return;
  thread_local int print_prefix = 1;
  thread_local std::string pending;  // a line libavcodec writes in pieces
  char piece[1024];
  av_log_format_line2(avcl, level, fmt, args, piece, sizeof piece, &print_prefix);
  pending += piece;
  if (pending.empty() || pending.back() != '\n') return;
  pending.pop_back();
  GObject *object = nullptr;
  const AVClass *klass = avcl ? *static_cast<const AVClass *const *>(avcl) : nullptr;
  if (klass && strcmp(klass->class_name, "AVCodecContext") == 0) {
    auto *ctx = static_cast<AVCodecContext *>(avcl);
    if (ctx->get_buffer2 == get_buffer2) object = G_OBJECT(ctx->opaque);
  }
  gst_debug_log(gst_vpu_dec_debug, gst_level, "libavcodec", "", 0, object, "%s", pending.c_str());
  pending.clear();
}

// A context of ours: its pictures come from get_buffer2, and its log names us.
static void mark_ours(GstVpuDec *self, AVCodecContext *ctx) {
  ctx->opaque = self;
  ctx->get_buffer2 = get_buffer2;
}

static void gst_vpu_dec_class_init(GstVpuDecClass *klass) {
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstVideoDecoderClass *decoder_class = GST_VIDEO_DECODER_CLASS(klass);

  gobject_class->set_property = gst_vpu_dec_set_property;
  gobject_class->get_property = gst_vpu_dec_get_property;
  gobject_class->finalize = gst_vpu_dec_finalize;

  g_object_class_install_property(
      gobject_class, PROP_SEEK_MODE,
      g_param_spec_enum(
          "seek_mode", "seek_mode",
          "Trick play: after each flush show the first decoded picture and drop "
          "the others",
          GST_TYPE_VPU_DEC_SEEK_MODE, DEFAULT_SEEK_MODE,
          // not a canonical name (underscore), so the name is copied
          GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_NICK | G_PARAM_STATIC_BLURB)));
  g_object_class_install_property(
      gobject_class, PROP_MAX_THREADS,
      g_param_spec_int("max-threads", "Maximum threads",
                       "Decoding threads (0: one per core, at most 8)", 0, 64, DEFAULT_MAX_THREADS,
                       GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      gobject_class, PROP_COPIES,
      g_param_spec_uint64("copies", "Picture copies",
                          "Pictures the CPU has copied since the element was made", 0, G_MAXUINT64,
                          0, GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      gobject_class, PROP_STATS,
      g_param_spec_boxed("stats", "Statistics",
                         "Where the pictures were decoded: downstream-buffers, "
                         "own-buffers, system-buffers; pictures out; copies; decoding "
                         "threads",
                         GST_TYPE_STRUCTURE,
                         GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "VPU video decoder", "Codec/Decoder/Video",
                                        "Decodes H.264 into device-memory frame buffers",
                                        "mediaplayer");

  decoder_class->start = GST_DEBUG_FUNCPTR(gst_vpu_dec_start);
  decoder_class->stop = GST_DEBUG_FUNCPTR(gst_vpu_dec_stop);
  decoder_class->set_format = GST_DEBUG_FUNCPTR(gst_vpu_dec_set_format);
  decoder_class->handle_frame = GST_DEBUG_FUNCPTR(gst_vpu_dec_handle_frame);
  decoder_class->flush = GST_DEBUG_FUNCPTR(gst_vpu_dec_flush);
  decoder_class->finish = GST_DEBUG_FUNCPTR(gst_vpu_dec_finish);
  decoder_class->drain = GST_DEBUG_FUNCPTR(gst_vpu_dec_drain);
  decoder_class->parse = GST_DEBUG_FUNCPTR(gst_vpu_dec_parse);
  decoder_class->decide_allocation = GST_DEBUG_FUNCPTR(gst_vpu_dec_decide_allocation);
  decoder_class->getcaps = GST_DEBUG_FUNCPTR(gst_vpu_dec_getcaps);

  GST_DEBUG_CATEGORY_INIT(gst_vpu_dec_debug, "vpudec", 0, "VPU decoder");
  av_log_set_callback(log_libavcodec);
}

static void gst_vpu_dec_init(GstVpuDec *self) {
  new (&self->seek_mode) std::atomic<int>(DEFAULT_SEEK_MODE);
  new (&self->catch_up) std::atomic<bool>(false);
  new (&self->unsupported_format) std::atomic<int>(AV_PIX_FMT_NONE);
  new (&self->threads) std::atomic<int>(0);
  new (&self->out) Geometry();
  new (&self->colour) StreamColour();
  new (&self->pool_geom) Geometry();
  for (auto *c : {&self->copies, &self->downstream_buffers, &self->own_buffers,
                  &self->system_buffers, &self->pictures_out})
    new (c) std::atomic<guint64>(0);
  self->lock = new std::mutex;
  self->max_threads = DEFAULT_MAX_THREADS;

  GstVideoDecoder *decoder = GST_VIDEO_DECODER(self);
  gst_video_decoder_set_packetized(decoder, TRUE);
  gst_video_decoder_set_needs_format(decoder, TRUE);
  gst_video_decoder_set_max_errors(decoder, DEFAULT_MAX_ERRORS);
}

static void gst_vpu_dec_finalize(GObject *object) {
  GstVpuDec *self = GST_VPU_DEC(object);
  delete self->lock;
  G_OBJECT_CLASS(gst_vpu_dec_parent_class)->finalize(object);
}

static void gst_vpu_dec_set_property(GObject *object, guint prop_id, const GValue *value,
                                     GParamSpec *pspec) {
  GstVpuDec *self = GST_VPU_DEC(object);
  switch (prop_id) {
    case PROP_SEEK_MODE:
      if (self->seek_mode.exchange(g_value_get_enum(value)) && !self->seek_mode)
        self->catch_up = true;
      break;
    case PROP_MAX_THREADS:
      GST_OBJECT_LOCK(self);
      self->max_threads = g_value_get_int(value);
      GST_OBJECT_UNLOCK(self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
}

static void gst_vpu_dec_get_property(GObject *object, guint prop_id, GValue *value,
                                     GParamSpec *pspec) {
  GstVpuDec *self = GST_VPU_DEC(object);
  switch (prop_id) {
    case PROP_SEEK_MODE:
      g_value_set_enum(value, self->seek_mode);
      break;
    case PROP_MAX_THREADS:
      GST_OBJECT_LOCK(self);
      g_value_set_int(value, self->max_threads);
      GST_OBJECT_UNLOCK(self);
      break;
    case PROP_COPIES:
      g_value_set_uint64(value, self->copies);
      break;
    case PROP_STATS:
      g_value_take_boxed(
          value, gst_structure_new("vpudec-stats", "downstream-buffers", G_TYPE_UINT64,
                                   guint64(self->downstream_buffers), "own-buffers", G_TYPE_UINT64,
                                   guint64(self->own_buffers), "system-buffers", G_TYPE_UINT64,
                                   guint64(self->system_buffers), "pictures", G_TYPE_UINT64,
                                   guint64(self->pictures_out), "copies", G_TYPE_UINT64,
                                   guint64(self->copies), "threads", G_TYPE_UINT64,
                                   guint64(self->threads.load()), NULL));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
}

// --- Geometry --------------------------------------------------------------------

// Stride and rows for pictures of libavcodec's size: what its SIMD code needs (row
// alignment for both luma and the half-width chroma rows, rows it reads past the
// picture), so that its pictures can live in one I420 block of our caps.
static void layout_for(GstVpuDec *self, int coded_width, int coded_height, Geometry *g) {
  int w = coded_width, h = coded_height;
  int align[AV_NUM_DATA_POINTERS] = {0};
  avcodec_align_dimensions2(self->layout_ctx, &w, &h, align);
  int row_align = 16;
  for (int i = 0; i < 3; i++) row_align = std::max(row_align, align[i]);
  row_align = std::max(row_align, int(av_cpu_max_align()));
  g->coded_width = coded_width;
  g->coded_height = coded_height;
  g->stride = FFALIGN(w, 2 * row_align);  // chroma rows are half as long
  g->rows = FFALIGN(h, 2);
}

// The output geometry of a decoded picture (cropping left to downstream).
static Geometry geometry_of_frame(GstVpuDec *self, const AVFrame *f) {
  Geometry g;
  layout_for(self, f->width, f->height, &g);
  g.crop_left = int(f->crop_left);
  g.crop_top = int(f->crop_top);
  g.crop_right = g.stride - f->width + int(f->crop_right);
  g.crop_bottom = g.rows - f->height + int(f->crop_bottom);
  // As read ahead of decoding, so the caps set before the first picture still hold.
  g.take_colour(self->colour, f->format);
  if (self->input_has_par) {
    g.par_n = GST_VIDEO_INFO_PAR_N(&self->input_state->info);
    g.par_d = GST_VIDEO_INFO_PAR_D(&self->input_state->info);
  } else if (f->sample_aspect_ratio.num > 0 && f->sample_aspect_ratio.den > 0) {
    g.par_n = f->sample_aspect_ratio.num;
    g.par_d = f->sample_aspect_ratio.den;
  }
  return g;
}

// The caps' colour description: what the stream says, else what upstream's caps say,
// else the defaults for the picture's size; chroma sited as H.264 has it by default.
static void describe_colour(GstVpuDec *self, const Geometry &g, GstVideoInfo *info) {
  GstVideoInfo defaults;
  gst_video_info_set_format(&defaults, GST_VIDEO_FORMAT_I420, guint(g.visible_width()),
                            guint(g.visible_height()));
  GstVideoColorimetry c = defaults.colorimetry;
  GstVideoChromaSite site = GST_VIDEO_CHROMA_SITE_MPEG2;
  const GstStructure *in = gst_caps_get_structure(self->input_state->caps, 0);
  if (gst_structure_has_field(in, "colorimetry")) {
    const GstVideoColorimetry &up = self->input_state->info.colorimetry;
    if (up.range != GST_VIDEO_COLOR_RANGE_UNKNOWN) c.range = up.range;
    if (up.matrix != GST_VIDEO_COLOR_MATRIX_UNKNOWN) c.matrix = up.matrix;
    if (up.transfer != GST_VIDEO_TRANSFER_UNKNOWN) c.transfer = up.transfer;
    if (up.primaries != GST_VIDEO_COLOR_PRIMARIES_UNKNOWN) c.primaries = up.primaries;
  }
  if (gst_structure_has_field(in, "chroma-site") &&
      self->input_state->info.chroma_site != GST_VIDEO_CHROMA_SITE_UNKNOWN)
    site = self->input_state->info.chroma_site;

  if (g.range == AVCOL_RANGE_JPEG) c.range = GST_VIDEO_COLOR_RANGE_0_255;
  if (g.range == AVCOL_RANGE_MPEG) c.range = GST_VIDEO_COLOR_RANGE_16_235;
  if (g.matrix != AVCOL_SPC_UNSPECIFIED) {
    GstVideoColorMatrix m = gst_video_color_matrix_from_iso(guint(g.matrix));
    if (m != GST_VIDEO_COLOR_MATRIX_UNKNOWN) c.matrix = m;
  }
  if (g.transfer != AVCOL_TRC_UNSPECIFIED) {
    GstVideoTransferFunction t = gst_video_transfer_function_from_iso(guint(g.transfer));
    if (t != GST_VIDEO_TRANSFER_UNKNOWN) c.transfer = t;
  }
  if (g.primaries != AVCOL_PRI_UNSPECIFIED) {
    GstVideoColorPrimaries p = gst_video_color_primaries_from_iso(guint(g.primaries));
    if (p != GST_VIDEO_COLOR_PRIMARIES_UNKNOWN) c.primaries = p;
  }
  switch (g.chroma_location) {
    case AVCHROMA_LOC_LEFT:
      site = GST_VIDEO_CHROMA_SITE_MPEG2;
      break;
    case AVCHROMA_LOC_CENTER:
      site = GST_VIDEO_CHROMA_SITE_JPEG;
      break;
    case AVCHROMA_LOC_TOPLEFT:
      site = GST_VIDEO_CHROMA_SITE_COSITED;
      break;
    case AVCHROMA_LOC_TOP:
      site = GST_VIDEO_CHROMA_SITE_V_COSITED;
      break;
    default:
      break;
  }
  info->colorimetry = c;
  info->chroma_site = site;
}

// Sets the output caps for g (the visible picture, in standard fields only) and runs
// the allocation query; the pool it yields is taken in decide_allocation.
static gboolean ensure_output(GstVpuDec *self, const Geometry &g) {
  if (self->negotiated && self->out == g &&
      !gst_pad_check_reconfigure(GST_VIDEO_DECODER_SRC_PAD(self)))
    return TRUE;
  GstVideoDecoder *decoder = GST_VIDEO_DECODER(self);
  CodecStateRef state(
      gst_video_decoder_set_output_state(decoder, GST_VIDEO_FORMAT_I420, guint(g.visible_width()),
                                         guint(g.visible_height()), self->input_state));
  if (!state) return FALSE;
  GST_VIDEO_INFO_PAR_N(&state->info) = g.par_n;
  GST_VIDEO_INFO_PAR_D(&state->info) = g.par_d;
  if (GST_VIDEO_INFO_FPS_N(&state->info) == 0 && self->ctx && self->ctx->framerate.num > 0) {
    GST_VIDEO_INFO_FPS_N(&state->info) = self->ctx->framerate.num;
    GST_VIDEO_INFO_FPS_D(&state->info) = self->ctx->framerate.den;
  }
  describe_colour(self, g, &state->info);

  Geometry previous = self->out;
  self->out = g;
  if (!gst_video_decoder_negotiate(decoder)) {
    self->out = previous;
    self->negotiated = FALSE;
    return FALSE;
  }
  GST_INFO_OBJECT(self, "output %dx%d in frames of %dx%d, %s", g.visible_width(),
                  g.visible_height(), g.stride, g.rows,
                  self->crop_meta    ? "described by video and crop metas"
                  : self->video_meta ? "described by a video meta"
                                     : "copied out");
  self->negotiated = TRUE;
  return TRUE;
}

// The stream formats we take, with what downstream fixes of size, rate and aspect;
// fields downstream only bounds stay out, so that a caps filter in front of us can
// fixate on what it asked for.
static GstCaps *gst_vpu_dec_getcaps(GstVideoDecoder *decoder, GstCaps *filter) {
  GstCaps *caps = gst_video_decoder_proxy_getcaps(decoder, nullptr, nullptr);
  caps = gst_caps_make_writable(caps);
  for (guint i = 0; i < gst_caps_get_size(caps); i++) {
    GstStructure *s = gst_caps_get_structure(caps, i);
    for (const char *field : {"width", "height", "framerate", "pixel-aspect-ratio"}) {
      const GValue *v = gst_structure_get_value(s, field);
      if (v && !gst_value_is_fixed(v)) gst_structure_remove_field(s, field);
    }
  }
  caps = gst_caps_simplify(caps);
  if (filter) {
    GstCaps *filtered = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = filtered;
  }
  return caps;
}

// The frame buffers decoding holds at once: the pictures the stream may keep for
// reference, one per decoding thread, and the one downstream shows.
static guint buffers_needed(GstVpuDec *self) {
  const Geometry &g = self->out;
  const int level = self->parse_ctx ? self->parse_ctx->level : 0;
  return guint(dpb_frames(level, g.coded_width / 16, g.coded_height / 16) + self->threads + 1);
}

// Downstream's pool learns how many of its buffers we hold at once (min-buffers) and,
// when it takes it, how our frames are padded around the picture the caps give.
static gboolean gst_vpu_dec_decide_allocation(GstVideoDecoder *decoder, GstQuery *query) {
  GstVpuDec *self = GST_VPU_DEC(decoder);
  self->video_meta = gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
  self->crop_meta = self->video_meta &&
                    gst_query_find_allocation_meta(query, GST_VIDEO_CROP_META_API_TYPE, nullptr);
  if (gst_query_get_n_allocation_pools(query) > 0) {
    GstBufferPool *offered = nullptr;
    guint size = 0, min = 0, max = 0;
    gst_query_parse_nth_allocation_pool(query, 0, &offered, &size, &min, &max);
    min = std::max(min, buffers_needed(self));
    if (max && min > max) min = max;  // all downstream has
    gst_query_set_nth_allocation_pool(query, 0, offered, size, min, max);
    if (offered) gst_object_unref(offered);
  }
  if (!GST_VIDEO_DECODER_CLASS(gst_vpu_dec_parent_class)->decide_allocation(decoder, query))
    return FALSE;
  GstBufferPool *pool = nullptr;
  if (gst_query_get_n_allocation_pools(query) > 0)
    gst_query_parse_nth_allocation_pool(query, 0, &pool, nullptr, nullptr, nullptr);
  if (pool) {
    // The caps give the visible picture; a frame holds libavcodec's padding too.
    GstStructure *config = gst_buffer_pool_get_config(pool);
    GstCaps *caps = nullptr;
    guint size = 0, min = 0, max = 0;
    gst_buffer_pool_config_get_params(config, &caps, &size, &min, &max);
    mp::CapsRef held(caps ? gst_caps_ref(caps) : nullptr);  // set_config takes the config
    bool changed = false;
    if (size < self->out.frame_bytes()) {
      size = guint(self->out.frame_bytes());
      gst_buffer_pool_config_set_params(config, caps, size, min, max);
      changed = true;
    }
    if (gst_buffer_pool_has_option(pool, GST_BUFFER_POOL_OPTION_VIDEO_ALIGNMENT)) {
      GstVideoAlignment align;
      gst_video_alignment_reset(&align);
      align.padding_left = guint(self->out.crop_left);
      align.padding_top = guint(self->out.crop_top);
      align.padding_right = guint(self->out.crop_right);
      align.padding_bottom = guint(self->out.crop_bottom);
      gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_ALIGNMENT);
      gst_buffer_pool_config_set_video_alignment(config, &align);
      changed = true;
    }
    if (changed) {
      if (!gst_buffer_pool_set_config(pool, config)) {
        config = gst_buffer_pool_get_config(pool);
        if (!gst_buffer_pool_config_validate_params(config, caps, size, min, max) ||
            !gst_buffer_pool_set_config(pool, config))
          GST_INFO_OBJECT(self, "downstream's pool cannot hold our frames");
      }
      gst_query_set_nth_allocation_pool(query, 0, pool, size, min, max);
    } else {
      gst_structure_free(config);
    }
  }
  PoolRef old;
  {
    std::lock_guard<std::mutex> l(*self->lock);
    old.reset(self->pool);
    self->pool = pool;  // takes the query's reference
    self->pool_geom = self->out;
    self->pool_lacks_device_memory = FALSE;
  }
  GST_DEBUG_OBJECT(self, "downstream pool %" GST_PTR_FORMAT, pool);
  return TRUE;
}

// --- Frame buffers for libavcodec --------------------------------------------------

// A buffer of downstream's pool that we may decode into, or null. Called with the
// lock held; never waits for a buffer to come back.
static Slot *take_downstream_buffer(GstVpuDec *self, const Geometry &g) {
  if (!self->pool || self->pool_lacks_device_memory || self->pool_geom.stride != g.stride ||
      self->pool_geom.rows != g.rows)
    return nullptr;
  GstBufferPoolAcquireParams params = {};
  params.flags = GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT;
  GstBuffer *buffer = nullptr;
  if (gst_buffer_pool_acquire_buffer(self->pool, &buffer, &params) != GST_FLOW_OK || !buffer)
    return nullptr;
  BufferRef held(buffer);
  GstBufMeta *meta = gst_buffer_get_buf_meta(buffer);
  if (!meta || meta->type != gst_buffer_meta_get_type()) {
    // A pool's buffers are all alike: stop asking this one.
    GST_INFO_OBJECT(self, "downstream buffers carry no device address; using our own");
    self->pool_lacks_device_memory = TRUE;
    return nullptr;
  }
  auto *slot = new Slot{SlotKind::Downstream, nullptr, 0, meta->paddr, nullptr, {}, nullptr};
  if (!gst_buffer_map(buffer, &slot->map, GST_MAP_READWRITE)) {
    delete slot;
    return nullptr;
  }
  if (slot->map.size < g.frame_bytes() ||
      reinterpret_cast<uintptr_t>(slot->map.data) % av_cpu_max_align()) {
    GST_WARNING_OBJECT(self, "downstream buffer of %zu bytes at %p does not fit the frame",
                       slot->map.size, slot->map.data);
    gst_buffer_unmap(buffer, &slot->map);
    delete slot;
    return nullptr;
  }
  slot->data = slot->map.data;
  slot->size = slot->map.size;
  slot->buffer = held.release();
  return slot;
}

// Whether the pictures will be decoded into device memory of downstream's pool.
static bool downstream_lends_device_memory(GstVpuDec *self, const Geometry &g) {
  Slot *slot;
  {
    std::lock_guard<std::mutex> l(*self->lock);
    slot = take_downstream_buffer(self, g);
  }
  if (!slot) return false;
  slot_free(slot, nullptr);  // back to the pool
  return true;
}

static Slot *take_own_buffer(const Geometry &g) {
  uint32_t paddr = 0;
  void *vaddr = nullptr;
  HwBuffer *hw = mfw_new_hw_buffer(int(g.frame_bytes() + kTailPadding), &paddr, &vaddr, 0);
  if (!hw) return nullptr;
  return new Slot{
      SlotKind::Own, static_cast<uint8_t *>(vaddr), g.frame_bytes(), paddr, nullptr, {}, hw};
}

static Slot *take_system_buffer(const Geometry &g) {
  auto *data = static_cast<uint8_t *>(av_malloc(g.frame_bytes() + kTailPadding));
  if (!data) return nullptr;
  return new Slot{SlotKind::System, data, g.frame_bytes(), 0, nullptr, {}, nullptr};
}

static void fill_planes(AVFrame *f, uint8_t *base, const Geometry &g) {
  size_t luma = size_t(g.stride) * g.rows;
  f->data[0] = base;
  f->data[1] = base + luma;
  f->data[2] = base + luma + luma / 4;
  f->linesize[0] = g.stride;
  f->linesize[1] = f->linesize[2] = g.stride / 2;
  f->extended_data = f->data;
}

static int get_buffer2(AVCodecContext *ctx, AVFrame *f, int flags) {
  GstVpuDec *self = static_cast<GstVpuDec *>(ctx->opaque);
  if (!is_supported_format(f->format)) return avcodec_default_get_buffer2(ctx, f, flags);
  Geometry g;
  layout_for(self, f->width, f->height, &g);

  Slot *slot;
  {
    std::lock_guard<std::mutex> l(*self->lock);
    slot = take_downstream_buffer(self, g);
  }
  std::atomic<guint64> *counter = &self->downstream_buffers;
  if (!slot) {
    slot = take_own_buffer(g);
    counter = &self->own_buffers;
  }
  if (!slot) {
    slot = take_system_buffer(g);
    counter = &self->system_buffers;
  }
  if (!slot) return AVERROR(ENOMEM);

  f->buf[0] = av_buffer_create(slot->data, int(slot->size), slot_free, slot, 0);
  if (!f->buf[0]) {
    slot_free(slot, nullptr);
    return AVERROR(ENOMEM);
  }
  {
    std::lock_guard<std::mutex> l(slots_lock);
    live_slots().insert(slot);
  }
  fill_planes(f, slot->data, g);
  ++*counter;
  return 0;
}

static enum AVPixelFormat get_format(AVCodecContext *ctx, const enum AVPixelFormat *fmts) {
  GstVpuDec *self = static_cast<GstVpuDec *>(ctx->opaque);
  for (const enum AVPixelFormat *p = fmts; *p != AV_PIX_FMT_NONE; p++)
    if (is_supported_format(*p)) return *p;
  self->unsupported_format = fmts[0];
  return AV_PIX_FMT_NONE;
}

// --- Decoder life ------------------------------------------------------------------

static void close_codec(GstVpuDec *self) {
  avcodec_free_context(&self->ctx);
  av_parser_close(self->parser);
  self->parser = nullptr;
  avcodec_free_context(&self->parse_ctx);
}

static gboolean gst_vpu_dec_start(GstVideoDecoder *decoder) {
  GstVpuDec *self = GST_VPU_DEC(decoder);
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) {
    GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("libavcodec has no H.264 decoder"), (nullptr));
    return FALSE;
  }
  self->layout_ctx = avcodec_alloc_context3(codec);
  self->packet = av_packet_alloc();
  self->frame = av_frame_alloc();
  if (!self->layout_ctx || !self->packet || !self->frame) {
    GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("Out of memory"), (nullptr));
    return FALSE;
  }
  self->layout_ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  self->negotiated = FALSE;
  self->presented = self->flushed = FALSE;
  self->latency_frames = -1;
  self->packets_sent = self->pictures_decoded = 0;
  self->unsupported_format = AV_PIX_FMT_NONE;
  return TRUE;
}

static gboolean gst_vpu_dec_stop(GstVideoDecoder *decoder) {
  GstVpuDec *self = GST_VPU_DEC(decoder);
  close_codec(self);
  avcodec_free_context(&self->layout_ctx);
  av_packet_free(&self->packet);
  av_frame_free(&self->frame);
  if (self->input_state) gst_video_codec_state_unref(self->input_state);
  self->input_state = nullptr;
  PoolRef old;
  {
    std::lock_guard<std::mutex> l(*self->lock);
    old.reset(self->pool);
    self->pool = nullptr;
  }
  self->negotiated = FALSE;
  return TRUE;
}

// Decoding threads: the property's count, else one per core, at most 8. When the
// pictures go to device memory downstream lends, the display work that follows each
// picture takes cores of its own, so half the cores decode; each thread fewer is a
// frame buffer and a decoding context less.
static int thread_count(GstVpuDec *self, bool display_follows) {
  GST_OBJECT_LOCK(self);
  int n = self->max_threads;
  GST_OBJECT_UNLOCK(self);
  if (n > 0) return n;
  int cores = int(std::thread::hardware_concurrency());
  return std::clamp(display_follows ? cores / 2 : cores, 1, 8);
}

// (Re)opens self->ctx with the stream's parameters and the given thread count.
static bool open_decoder(GstVpuDec *self, int threads) {
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  if (!ctx) return false;
  const AVCodecContext *from = self->parse_ctx;  // holds the stream's extradata
  if (from->extradata_size > 0) {
    ctx->extradata = static_cast<uint8_t *>(
        av_mallocz(size_t(from->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (ctx->extradata) {
      memcpy(ctx->extradata, from->extradata, size_t(from->extradata_size));
      ctx->extradata_size = from->extradata_size;
    }
  }
  self->threads = threads;
  mark_ours(self, ctx);
  ctx->get_format = get_format;
  ctx->thread_count = threads;
  // Frame threads hold a picture back per thread: a live stream is decoded on slice
  // threads, which add no delay.
  ctx->thread_type = self->live ? FF_THREAD_SLICE : FF_THREAD_FRAME | FF_THREAD_SLICE;
#if LIBAVCODEC_VERSION_MAJOR < 60
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  ctx->thread_safe_callbacks = 1;  // get_buffer2 takes its own lock
  G_GNUC_END_IGNORE_DEPRECATIONS
#endif
  ctx->apply_cropping = 0;  // pictures stay whole in their buffers; caps carry the crop
  ctx->width = GST_VIDEO_INFO_WIDTH(&self->input_state->info);
  ctx->height = GST_VIDEO_INFO_HEIGHT(&self->input_state->info);
  int ret = avcodec_open2(ctx, codec, nullptr);
  if (ret < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(ret, text, sizeof text);
    GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("Could not open the H.264 decoder"), ("%s", text));
    avcodec_free_context(&ctx);
    return false;
  }
  avcodec_free_context(&self->ctx);
  self->ctx = ctx;
  self->ctx_used = FALSE;
  GST_INFO_OBJECT(self, "%d %s threads", threads,
                  ctx->active_thread_type & FF_THREAD_FRAME ? "frame" : "slice");
  report_latency(self);
  return true;
}

// The delay decoding adds, for the latency query: a frame per frame thread past the
// first, the pictures the stream reorders, and in a byte-stream the access unit
// held until the next one starts.
static void report_latency(GstVpuDec *self) {
  if (!self->ctx) return;
  int frames = self->ctx->has_b_frames + (self->byte_stream ? 1 : 0);
  if (self->ctx->active_thread_type & FF_THREAD_FRAME) frames += self->threads - 1;
  if (frames == self->latency_frames) return;
  self->latency_frames = frames;
  int fps_n = GST_VIDEO_INFO_FPS_N(&self->input_state->info);
  int fps_d = GST_VIDEO_INFO_FPS_D(&self->input_state->info);
  if (fps_n <= 0 || fps_d <= 0) {
    fps_n = self->ctx->framerate.num > 0 ? self->ctx->framerate.num : 25;
    fps_d = self->ctx->framerate.num > 0 ? self->ctx->framerate.den : 1;
  }
  GstClockTime latency =
      gst_util_uint64_scale(guint64(frames) * GST_SECOND, guint64(fps_d), guint64(fps_n));
  GST_INFO_OBJECT(self, "latency %d frames, %" GST_TIME_FORMAT, frames, GST_TIME_ARGS(latency));
  gst_video_decoder_set_latency(GST_VIDEO_DECODER(self), latency, latency);
}

// Whether upstream is a live source, by its latency query.
static gboolean upstream_is_live(GstVpuDec *self) {
  GstQuery *query = gst_query_new_latency();
  gboolean live = FALSE;
  if (gst_pad_peer_query(GST_VIDEO_DECODER_SINK_PAD(self), query))
    gst_query_parse_latency(query, &live, nullptr, nullptr);
  gst_query_unref(query);
  return live;
}

static GstFlowReturn drain_decoder(GstVpuDec *self);

static gboolean gst_vpu_dec_set_format(GstVideoDecoder *decoder, GstVideoCodecState *state) {
  GstVpuDec *self = GST_VPU_DEC(decoder);
  if (self->ctx) {
    drain_decoder(self);
    close_codec(self);
  }
  if (self->input_state) gst_video_codec_state_unref(self->input_state);
  self->input_state = gst_video_codec_state_ref(state);
  self->input_has_par =
      gst_structure_has_field(gst_caps_get_structure(state->caps, 0), "pixel-aspect-ratio");

  // The stream's first sequence parameter set, when the caps carry it: what is not
  // decoded is refused at once, before any data, so the player says why the file does
  // not play; its colour description goes into the caps.
  SequenceInfo sequence;
  self->colour = StreamColour();
  self->length_size = 0;
  if (state->codec_data) {
    GstMapInfo map;
    if (!gst_buffer_map(state->codec_data, &map, GST_MAP_READ)) return FALSE;
    if (avcc_sps(map.data, map.size, &sequence)) self->colour = sequence.colour;
    self->length_size = avcc_length_size(map.data, map.size);
    gst_buffer_unmap(state->codec_data, &map);
  }
  const std::string refused =
      refusal(sequence, GST_VIDEO_INFO_WIDTH(&state->info), GST_VIDEO_INFO_HEIGHT(&state->info));
  if (!refused.empty()) {
    GST_ELEMENT_ERROR(self, STREAM, CODEC_NOT_FOUND,
                      ("H.264 with %s is not supported; %s", refused.c_str(), kSupported),
                      (nullptr));
    return FALSE;
  }

  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  self->parse_ctx = avcodec_alloc_context3(codec);
  self->parser = av_parser_init(AV_CODEC_ID_H264);
  if (!self->parse_ctx || !self->parser) {
    GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("Out of memory"), (nullptr));
    close_codec(self);
    return FALSE;
  }
  mark_ours(self, self->parse_ctx);
  self->parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;

  // A byte-stream's buffers need not hold one access unit each, whatever the caps
  // say (a file read in blocks): it is split here, an access unit going on once the
  // next one starts.
  const char *format =
      gst_structure_get_string(gst_caps_get_structure(state->caps, 0), "stream-format");
  self->byte_stream = format && strcmp(format, "byte-stream") == 0;
  gst_video_decoder_set_packetized(decoder, !self->byte_stream);
  if (state->codec_data) {
    GstMapInfo map;
    if (!gst_buffer_map(state->codec_data, &map, GST_MAP_READ)) return FALSE;
    AVCodecContext *c = self->parse_ctx;
    c->extradata = static_cast<uint8_t *>(av_mallocz(map.size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (c->extradata) {
      memcpy(c->extradata, map.data, map.size);
      c->extradata_size = int(map.size);
    }
    gst_buffer_unmap(state->codec_data, &map);
  }

  self->live = upstream_is_live(self);
  if (!open_decoder(self, thread_count(self, false))) {
    close_codec(self);
    return FALSE;
  }
  self->threads_settled = FALSE;
  self->presented = self->flushed = FALSE;
  return TRUE;
}

// --- Output --------------------------------------------------------------------------

static void release_frame_memory(gpointer data) {
  AVFrame *f = static_cast<AVFrame *>(data);
  av_frame_free(&f);
}

static void release_device_frame(GstBufMeta *meta) {
  release_frame_memory(meta->priv);
  gst_buffer_meta_free(meta);
}

// A buffer over the picture's own memory that holds the picture (and so its memory)
// until downstream lets go of it.
static GstBuffer *wrap_picture(const AVFrame *f, const Slot *slot) {
  AVFrame *keep = av_frame_clone(f);
  if (!keep) return nullptr;
  if (slot->paddr) {
    GstBufMeta *meta = gst_buffer_meta_new();
    meta->paddr = slot->paddr;
    meta->priv = keep;
    return gst_buffer_new_with_buf_meta(slot->data, slot->size, meta, release_device_frame);
  }
  return gst_buffer_new_wrapped_full(GstMemoryFlags(0), slot->data, slot->size, 0, slot->size, keep,
                                     release_frame_memory);
}

// A picture not in device memory: copied once into a device buffer of downstream's
// pool when one is free, so what follows still reads it by its device address;
// otherwise sent on as it is.
static GstBuffer *picture_in_system_memory(GstVpuDec *self, const AVFrame *f, const Slot *slot,
                                           const Geometry &g) {
  Slot *target;
  {
    std::lock_guard<std::mutex> l(*self->lock);
    target = take_downstream_buffer(self, g);
  }
  if (!target) {
    if (slot) return wrap_picture(f, slot);
    target = take_system_buffer(g);  // memory libavcodec allocated: copy into our layout
    if (!target) return nullptr;
  }
  AVFrame *dst = av_frame_alloc();
  if (!dst) {
    slot_free(target, nullptr);
    return nullptr;
  }
  fill_planes(dst, target->data, g);
  av_image_copy(dst->data, dst->linesize, const_cast<const uint8_t **>(f->data), f->linesize,
                AVPixelFormat(f->format), f->width, f->height);
  av_frame_free(&dst);
  ++self->copies;

  GstBuffer *buffer;
  if (target->kind == SlotKind::Downstream) {
    gst_buffer_unmap(target->buffer, &target->map);
    buffer = target->buffer;
    delete target;
  } else {
    buffer = gst_buffer_new_wrapped_full(GstMemoryFlags(0), target->data, target->size, 0,
                                         target->size, target->data, av_free);
    delete target;
  }
  return buffer;
}

static void drop_layout_metas(GstBuffer *buffer) {
  gst_buffer_foreach_meta(
      buffer,
      [](GstBuffer *, GstMeta **meta, gpointer) -> gboolean {
        GType api = (*meta)->info->api;
        if (api == GST_VIDEO_META_API_TYPE || api == GST_VIDEO_CROP_META_API_TYPE)
          *meta = nullptr;  // removes it
        return TRUE;
      },
      nullptr);
}

// The picture as downstream reads it: its frame described by a video meta (and the
// visible area by a crop meta) when downstream takes them, else the visible picture
// copied into a buffer of the caps' plain layout.
static GstBuffer *present(GstVpuDec *self, GstBuffer *buffer, const Geometry &g) {
  const gsize luma = gsize(g.stride) * g.rows;
  gsize offset[GST_VIDEO_MAX_PLANES] = {0, luma, luma + luma / 4};
  gint stride[GST_VIDEO_MAX_PLANES] = {g.stride, g.stride / 2, g.stride / 2};
  // Crop offsets are even in 4:2:0, so the chroma origin is a whole sample.
  const gsize chroma_origin = gsize(g.crop_top / 2) * (g.stride / 2) + g.crop_left / 2;
  const gsize origin[3] = {gsize(g.crop_top) * g.stride + g.crop_left, chroma_origin,
                           chroma_origin};
  const int w = g.visible_width(), h = g.visible_height();
  if (self->video_meta) {
    drop_layout_metas(buffer);
    if (self->crop_meta) {
      gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420,
                                     guint(g.coded_width), guint(g.coded_height), 3, offset,
                                     stride);
      GstVideoCropMeta *crop = gst_buffer_add_video_crop_meta(buffer);
      crop->x = guint(g.crop_left);
      crop->y = guint(g.crop_top);
      crop->width = guint(w);
      crop->height = guint(h);
    } else {
      for (int i = 0; i < 3; i++) offset[i] += origin[i];
      gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420,
                                     guint(w), guint(h), 3, offset, stride);
    }
    return buffer;
  }

  BufferRef in(buffer);
  GstVideoInfo info;
  gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, guint(w), guint(h));
  GstBuffer *out = gst_buffer_new_allocate(nullptr, info.size, nullptr);
  if (!out) return nullptr;
  GstMapInfo src, dst;
  if (!gst_buffer_map(in.get(), &src, GST_MAP_READ)) {
    gst_buffer_unref(out);
    return nullptr;
  }
  gst_buffer_map(out, &dst, GST_MAP_WRITE);
  for (int p = 0; p < 3; p++) {
    const int rows = p ? (h + 1) / 2 : h, bytes = p ? (w + 1) / 2 : w;
    const guint8 *from = src.data + offset[p] + origin[p];
    guint8 *to = dst.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, p);
    for (int r = 0; r < rows; r++)
      memcpy(to + gsize(r) * GST_VIDEO_INFO_PLANE_STRIDE(&info, p), from + gsize(r) * stride[p],
             gsize(bytes));
  }
  gst_buffer_unmap(out, &dst);
  gst_buffer_unmap(in.get(), &src);
  ++self->copies;
  return out;
}

// Frames the base class still holds that libavcodec will never give back (a damaged
// packet, pictures before the first key frame), older than any reordering can delay.
static void release_stale_frames(GstVpuDec *self, guint32 newest) {
  GList *frames = gst_video_decoder_get_frames(GST_VIDEO_DECODER(self));
  const guint32 window = 64;
  for (GList *l = frames; l; l = l->next) {
    auto *f = static_cast<GstVideoCodecFrame *>(l->data);
    if (f->system_frame_number + window < newest)
      gst_video_decoder_release_frame(GST_VIDEO_DECODER(self), gst_video_codec_frame_ref(f));
  }
  g_list_free_full(frames, reinterpret_cast<GDestroyNotify>(gst_video_codec_frame_unref));
}

static GstFlowReturn unsupported(GstVpuDec *self, int fmt) {
  const char *name = av_get_pix_fmt_name(AVPixelFormat(fmt));
  GST_ELEMENT_ERROR(
      self, STREAM, FORMAT,
      ("H.264 with pixel format %s is not supported; %s", name ? name : "unknown", kSupported),
      (nullptr));
  return GST_FLOW_NOT_NEGOTIATED;
}

static GstFlowReturn output_picture(GstVpuDec *self, AVFrame *f) {
  GstVideoDecoder *decoder = GST_VIDEO_DECODER(self);
  self->pictures_decoded++;
  CodecFrameRef frame(f->pts != AV_NOPTS_VALUE ? gst_video_decoder_get_frame(decoder, int(f->pts))
                                               : gst_video_decoder_get_oldest_frame(decoder));
  if (!frame) {
    GST_DEBUG_OBJECT(self, "picture %" G_GINT64_FORMAT " has no frame", f->pts);
    return GST_FLOW_OK;
  }
  release_stale_frames(self, frame->system_frame_number);
  report_latency(self);  // reordering shows as the stream goes

  if (self->seek_mode) {
    bool damaged = f->decode_error_flags || (f->flags & AV_FRAME_FLAG_CORRUPT);
    if (self->presented || damaged) {
      gst_video_decoder_release_frame(decoder, frame.release());
      return GST_FLOW_OK;
    }
    self->presented = TRUE;
  }

  if (!is_supported_format(f->format)) return unsupported(self, f->format);
  Geometry g = geometry_of_frame(self, f);
  if (!ensure_output(self, g)) {
    if (GST_PAD_IS_FLUSHING(GST_VIDEO_DECODER_SRC_PAD(self))) return GST_FLOW_FLUSHING;
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Downstream refused the decoded format"),
                      ("%dx%d I420", g.visible_width(), g.visible_height()));
    return GST_FLOW_NOT_NEGOTIATED;
  }

  Slot *slot = find_slot(f);
  GstBuffer *buffer =
      slot && slot->paddr ? wrap_picture(f, slot) : picture_in_system_memory(self, f, slot, g);
  if (buffer) buffer = present(self, buffer, g);
  if (!buffer) {
    GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, ("Out of memory for a picture"), (nullptr));
    return GST_FLOW_ERROR;
  }
  frame->output_buffer = buffer;
  ++self->pictures_out;
  self->flushed = FALSE;
  return gst_video_decoder_finish_frame(decoder, frame.release());
}

static GstFlowReturn decode_error(GstVpuDec *self, int ret) {
  char text[AV_ERROR_MAX_STRING_SIZE];
  av_strerror(ret, text, sizeof text);
  GstFlowReturn flow = GST_FLOW_OK;
  GST_VIDEO_DECODER_ERROR(self, 1, STREAM, DECODE, ("Could not decode the H.264 stream"),
                          ("libavcodec: %s", text), flow);
  return flow;
}

// Takes every picture libavcodec has ready.
static GstFlowReturn receive_pictures(GstVpuDec *self) {
  for (;;) {
    int ret = avcodec_receive_frame(self->ctx, self->frame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return GST_FLOW_OK;
    if (ret < 0) {
      GstFlowReturn flow = decode_error(self, ret);
      if (flow != GST_FLOW_OK) return flow;
      continue;
    }
    GstFlowReturn flow = output_picture(self, self->frame);
    av_frame_unref(self->frame);
    if (flow != GST_FLOW_OK) return flow;
  }
}

// Sends every picture still inside libavcodec on, then readies it for new packets.
static GstFlowReturn drain_decoder(GstVpuDec *self) {
  if (!self->ctx) return GST_FLOW_OK;
  GstFlowReturn flow = GST_FLOW_OK;
  if (avcodec_send_packet(self->ctx, nullptr) == 0) flow = receive_pictures(self);
  avcodec_flush_buffers(self->ctx);
  return flow;
}

// Reads the picture size from a packet's headers, so the caps and downstream's pool
// are in place before libavcodec asks for the first frame buffer.
static GstFlowReturn prepare_output(GstVpuDec *self, const uint8_t *data, int size) {
  SequenceInfo sequence;
  if (packet_sps(data, size_t(size), self->length_size, &sequence)) self->colour = sequence.colour;
  uint8_t *out = nullptr;
  int out_size = 0;
  av_parser_parse2(self->parser, self->parse_ctx, &out, &out_size, data, size, AV_NOPTS_VALUE,
                   AV_NOPTS_VALUE, 0);
  AVCodecParserContext *p = self->parser;
  if (p->coded_width <= 0 || p->coded_height <= 0 || p->format == AV_PIX_FMT_NONE)
    return GST_FLOW_OK;  // no parameter sets yet: negotiate at the first picture
  if (!is_supported_format(p->format)) return unsupported(self, p->format);
  Geometry g;
  layout_for(self, p->coded_width, p->coded_height, &g);
  if (self->negotiated && g.stride == self->out.stride && g.rows == self->out.rows &&
      g.coded_width == self->out.coded_width && g.coded_height == self->out.coded_height)
    return GST_FLOW_OK;
  // A new size: pictures of the old one leave first, under the old caps.
  if (self->negotiated) {
    GstFlowReturn flow = drain_decoder(self);
    if (flow != GST_FLOW_OK) return flow;
  }
  g.crop_right = g.stride - p->width;
  g.crop_bottom = g.rows - p->height;
  g.take_colour(self->colour, p->format);
  if (self->input_has_par) {
    g.par_n = GST_VIDEO_INFO_PAR_N(&self->input_state->info);
    g.par_d = GST_VIDEO_INFO_PAR_D(&self->input_state->info);
  }
  if (!ensure_output(self, g)) {
    if (GST_PAD_IS_FLUSHING(GST_VIDEO_DECODER_SRC_PAD(self))) return GST_FLOW_FLUSHING;
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Downstream refused the decoded format"),
                      ("%dx%d I420", g.visible_width(), g.visible_height()));
    return GST_FLOW_NOT_NEGOTIATED;
  }
  // Nothing has been decoded yet: the decoder can still be reopened with the
  // threads that suit where the pictures go.
  if (!self->threads_settled && !self->ctx_used) {
    self->threads_settled = TRUE;
    int threads = thread_count(self, true);
    if (threads != self->threads && downstream_lends_device_memory(self, g)) {
      GST_INFO_OBJECT(self, "%d decoding threads", threads);
      if (!open_decoder(self, threads)) return GST_FLOW_ERROR;
    }
  }
  return GST_FLOW_OK;
}

static GstFlowReturn send_packet(GstVpuDec *self, AVPacket *packet) {
  for (;;) {
    int ret = avcodec_send_packet(self->ctx, packet);
    if (ret == AVERROR(EAGAIN)) {
      GstFlowReturn flow = receive_pictures(self);
      if (flow != GST_FLOW_OK) return flow;
      continue;
    }
    if (self->unsupported_format != AV_PIX_FMT_NONE)
      return unsupported(self, self->unsupported_format);
    if (ret < 0 && ret != AVERROR_EOF) {
      GstFlowReturn flow = decode_error(self, ret);
      if (flow != GST_FLOW_OK) return flow;
    }
    self->packets_sent++;
    self->ctx_used = TRUE;
    return receive_pictures(self);
  }
}

static GstFlowReturn gst_vpu_dec_handle_frame(GstVideoDecoder *decoder,
                                              GstVideoCodecFrame *frame_in) {
  GstVpuDec *self = GST_VPU_DEC(decoder);
  CodecFrameRef frame(frame_in);
  if (!self->ctx) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("No stream format before data"), (nullptr));
    return GST_FLOW_NOT_NEGOTIATED;
  }
  // The player switches seek mode from its own thread: one packet sees one mode, or a
  // packet sent in seek mode may miss the drain that gets its picture out.
  const bool seek = self->seek_mode;
  // Seek mode: once this flush's picture is out, the rest is not even decoded.
  if (seek && self->presented) {
    gst_video_decoder_release_frame(decoder, frame.release());
    return GST_FLOW_OK;
  }
  // Just out of seek mode with packets skipped: nothing decodes before the next key
  // frame, whose picture is shown at once, since the player waits for a picture to
  // pause on before it seeks back to normal play.
  bool catching_up = !seek && self->catch_up && self->presented;
  if (!catching_up) self->catch_up = false;
  // The first key frame after a flush is shown at once too: behind the frame threads'
  // delay its picture would wait for more packets than a paused player lets in.
  bool first_key =
      !seek && self->flushed && !catching_up && GST_VIDEO_CODEC_FRAME_IS_SYNC_POINT(frame.get());
  if (catching_up && !GST_VIDEO_CODEC_FRAME_IS_SYNC_POINT(frame.get())) {
    gst_video_decoder_release_frame(decoder, frame.release());
    return GST_FLOW_OK;
  }

  GstMapInfo map;
  if (!gst_buffer_map(frame->input_buffer, &map, GST_MAP_READ)) {
    GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Could not read the input buffer"), (nullptr));
    return GST_FLOW_ERROR;
  }
  AVPacket *packet = self->packet;
  int ret = av_new_packet(packet, int(map.size));  // zeroed padding libavcodec reads past
  if (ret == 0) memcpy(packet->data, map.data, map.size);
  gst_buffer_unmap(frame->input_buffer, &map);
  if (ret < 0) {
    GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, ("Out of memory for a packet"), (nullptr));
    return GST_FLOW_ERROR;
  }
  packet->pts = frame->system_frame_number;
  if (GST_VIDEO_CODEC_FRAME_IS_SYNC_POINT(frame.get())) packet->flags |= AV_PKT_FLAG_KEY;
  guint32 number = frame->system_frame_number;
  frame.reset();  // the base class keeps it until its picture comes out

  GstFlowReturn flow = GST_FLOW_OK;
  if (!self->negotiated || (packet->flags & AV_PKT_FLAG_KEY))
    flow = prepare_output(self, packet->data, packet->size);
  if (flow == GST_FLOW_OK) flow = send_packet(self, packet);
  // The drain below forgets the key frame that the next packets refer to: it is
  // decoded once more afterwards, its second picture having no frame to go to.
  bool restart = catching_up || first_key;
  bool key = packet->flags & AV_PKT_FLAG_KEY;
  AvPacketRef again((restart || (seek && key)) && flow == GST_FLOW_OK ? av_packet_clone(packet)
                                                                      : nullptr);
  av_packet_unref(packet);
  if (flow != GST_FLOW_OK) return flow;

  if (catching_up) self->catch_up = false;
  if ((seek && !self->presented) || restart) {
    // Get this packet's picture out now instead of after the threads' delay, and
    // start clean for the next packet should it not have made one.
    flow = drain_decoder(self);
    // Seek mode left while this key frame was in work: normal play goes on from it,
    // so it is decoded again and nothing counts as skipped.
    if (seek && !self->seek_mode && again) {
      restart = true;
      self->catch_up = false;
    }
    if (flow == GST_FLOW_OK && again && restart) flow = send_packet(self, again.get());
    GList *frames = gst_video_decoder_get_frames(decoder);
    for (GList *l = frames; l; l = l->next) {
      auto *f = static_cast<GstVideoCodecFrame *>(l->data);
      if (f->system_frame_number <= number)
        gst_video_decoder_release_frame(decoder, gst_video_codec_frame_ref(f));
    }
    g_list_free_full(frames, reinterpret_cast<GDestroyNotify>(gst_video_codec_frame_unref));
  }
  return flow;
}

static GstFlowReturn gst_vpu_dec_parse(GstVideoDecoder *decoder, GstVideoCodecFrame *frame,
                                       GstAdapter *adapter, gboolean at_eos) {
  const gsize available = gst_adapter_available(adapter);
  if (available == 0) return GST_VIDEO_DECODER_FLOW_NEED_DATA;
  const auto *data = static_cast<const uint8_t *>(gst_adapter_map(adapter, available));
  bool key = false;
  gsize length = first_access_unit(data, available, &key);
  gst_adapter_unmap(adapter);
  if (length == 0 && !at_eos) return GST_VIDEO_DECODER_FLOW_NEED_DATA;
  if (length == 0) length = available;
  if (key) GST_VIDEO_CODEC_FRAME_SET_SYNC_POINT(frame);
  gst_video_decoder_add_to_frame(decoder, int(length));
  return gst_video_decoder_have_frame(decoder);
}

static gboolean gst_vpu_dec_flush(GstVideoDecoder *decoder) {
  GstVpuDec *self = GST_VPU_DEC(decoder);
  if (self->ctx) avcodec_flush_buffers(self->ctx);
  self->presented = FALSE;
  self->flushed = TRUE;
  return TRUE;
}

static GstFlowReturn gst_vpu_dec_drain(GstVideoDecoder *decoder) {
  return drain_decoder(GST_VPU_DEC(decoder));
}

static GstFlowReturn gst_vpu_dec_finish(GstVideoDecoder *decoder) {
  GstVpuDec *self = GST_VPU_DEC(decoder);
  GstFlowReturn flow = drain_decoder(self);
  if (flow != GST_FLOW_OK) return flow;
  if (self->packets_sent > 0 && self->pictures_decoded == 0) {
    GST_ELEMENT_ERROR(self, STREAM, DECODE, ("No picture could be decoded from the stream"),
                      ("%" G_GUINT64_FORMAT " packets gave nothing", self->packets_sent));
    return GST_FLOW_ERROR;
  }
  return GST_FLOW_OK;
}

GST_ELEMENT_REGISTER_DEFINE(vpudec, "vpudec", GST_RANK_PRIMARY, GST_TYPE_VPU_DEC);
