// The capability probe: the device's format mask, rate range and channel counts
// turned into caps, each step releasing its input on every path.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gstesnd.h"
#include "snd_sim.h"
#include "snddrv_svc.h"
#include "test_support.h"

// Runs the sink's capability probe against a simulated sound device and compares the resulting
// caps with a table. Each row edits a small baseline device; the fixture installs it, opens the
// device and hands the probe the caps of the sink's pad template. Two further tests make single
// driver calls fail and run two of the probe's steps directly on chosen caps. The plugin must be
// registered after gst_init and before the tests run, because the fixture finds the template
// through the esndsink factory.
extern "C" void gst_plugin_rodi_register(void);

namespace {

// Adjacent literals join into one caps string, so both fragments end with a comma and a space and
// a row must add the channels itself. S16 R8_48 "channels=2" reads as format S16LE, interleaved,
// rate 8000 to 48000, two channels.
#define S16 "audio/x-raw, format=S16LE, layout=interleaved, "
#define R8_48 "rate=[8000,48000], "

struct ProbeCase {
  const char *name;
  // Edits the baseline that probe() prepares; an empty function keeps it as it is.
  std::function<void(snd_sim_space &)> space;
  const char *want;  // caps as a string, in order
};

// The test framework finds this by argument-dependent lookup, so it must stay in the namespace of
// ProbeCase. Failures then show the row's name.
void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.name; }

class Probe : public ::testing::TestWithParam<ProbeCase> {
 protected:
  void SetUp() override {
    // Also clears the call counts, so the table test counts the driver calls of its own row alone.
    snd_sim_reset();
    GstElementFactory *f = gst_element_factory_find("esndsink");
    ASSERT_NE(f, nullptr);
    for (const GList *l = gst_element_factory_get_static_pad_templates(f); l; l = l->next)
      templ = gst_static_pad_template_get_caps(static_cast<GstStaticPadTemplate *>(l->data));
    // The template caps hold their own reference and outlive the factory; TearDown gives that
    // reference back.
    gst_object_unref(f);
    ASSERT_NE(templ, nullptr);
  }
  void TearDown() override {
    // Zero means that no device is open. A test that closes the handle itself must set it to zero,
    // or it would be closed twice.
    if (handle) snddrv_pcm_close(handle);
    gst_caps_unref(templ);
  }
  // The caller owns the returned caps, which may be null, and the handle stays open for TearDown.
  // The probe leaves templ to the fixture, unlike the single steps, which take over the caps they
  // are given. Rates stay at the simulator's default, which is why most rows expect 8000 to 48000.
  GstCaps *probe(const std::function<void(snd_sim_space &)> &change) {
    snd_sim_space space;
    snd_sim_default_space(&space);
    space.formats = SND_FMT_S16_LE;
    space.channels_min = 1;
    space.channels_max = 2;
    change(space);
    snd_sim_set_space(&space);
    EXPECT_EQ(snddrv_pcm_open(&handle, "default", 1, 0), E_OK);
    return gst_rodi_probe_supported_formats(nullptr, handle, templ);
  }

  GstCaps *templ = nullptr;
  UW handle = 0;
};

TEST_P(Probe, NarrowsTheTemplateToTheDevice) {
  const ProbeCase &c = GetParam();
  GstCaps *got = probe(c.space);
  ASSERT_NE(got, nullptr);
  GstCaps *want = gst_caps_from_string(c.want);
  ASSERT_NE(want, nullptr) << c.want;
  // Structure by structure, so the order counts too.
  ASSERT_EQ(gst_caps_get_size(got), gst_caps_get_size(want)) << gst_caps_to_string(got);
  for (guint i = 0; i < gst_caps_get_size(want); i++)
    EXPECT_TRUE(
        gst_structure_is_equal(gst_caps_get_structure(got, i), gst_caps_get_structure(want, i)))
        << i << ": " << gst_structure_to_string(gst_caps_get_structure(got, i));
  gst_caps_unref(want);
  gst_caps_unref(got);
  EXPECT_EQ(snd_sim_calls(3), 1u) << "one read of the configuration space per probe";
}

// Formats follow the template's order, not the mask's. A minimum rate of 0 becomes 4000 and a
// maximum of 0 means no limit. One and two channels share a structure, and each larger layout gets
// its own with a channel mask. A negative channel minimum opens the whole range from 1 to 8,
// although the baseline maximum is 2.
INSTANTIATE_TEST_SUITE_P(
    Table, Probe,
    ::testing::Values(
        ProbeCase{"s16_mono_stereo", [](snd_sim_space &) {}, S16 R8_48 "channels=[1,2]"},
        ProbeCase{"default_mask_in_template_order",
                  [](snd_sim_space &s) { s.formats = SND_FMT_S16_LE | SND_FMT_S32_LE | SND_FMT_S24_LE; },
                  "audio/x-raw, format=S32LE, layout=interleaved, " R8_48 "channels=[1,2];"
                  "audio/x-raw, format=S24_32LE, layout=interleaved, " R8_48 "channels=[1,2];" S16 R8_48
                  "channels=[1,2]"},
        ProbeCase{"packed_24_code", [](snd_sim_space &s) { s.formats = 0x4000; },
                  "audio/x-raw, format=S24LE, layout=interleaved, " R8_48 "channels=[1,2]"},
        ProbeCase{"24_in_32_code", [](snd_sim_space &s) { s.formats = 0x40; },
                  "audio/x-raw, format=S24_32LE, layout=interleaved, " R8_48 "channels=[1,2]"},
        ProbeCase{"8_bit_has_both_byte_orders", [](snd_sim_space &s) { s.formats = SND_FMT_S8 | SND_FMT_S16_LE; },
                  S16 R8_48 "channels=[1,2]; audio/x-raw, format=S8, layout=interleaved, " R8_48 "channels=[1,2]"},
        ProbeCase{"no_known_code_is_empty", [](snd_sim_space &s) { s.formats = SND_FMT_U8 | SND_FMT_S16_BE; },
                  "EMPTY"},
        ProbeCase{"rate_min_0", [](snd_sim_space &s) { s.rate_min = 0; },
                  S16 "rate=[4000,48000], channels=[1,2]"},
        ProbeCase{"rate_max_0", [](snd_sim_space &s) { s.rate_max = 0; },
                  S16 "rate=[8000,2147483647], channels=[1,2]"},
        ProbeCase{"rate_max_below_4000",
                  [](snd_sim_space &s) {
                    // A maximum below 4000 is not taken as the other end of a swapped pair: the
                    // result is 8000 alone, not 2000 to 8000.
                    s.rate_min = 8000;
                    s.rate_max = 2000;
                  },
                  S16 "rate=8000, channels=[1,2]"},
        ProbeCase{"rates_swapped",
                  [](snd_sim_space &s) {
                    // Both values are usable here, so the pair is put in order and gives the full
                    // range.
                    s.rate_min = 48000;
                    s.rate_max = 8000;
                  },
                  S16 R8_48 "channels=[1,2]"},
        ProbeCase{"equal_rates_fixed", [](snd_sim_space &s) { s.rate_min = s.rate_max = 44100; },
                  S16 "rate=44100, channels=[1,2]"},
        ProbeCase{"channels_min_negative", [](snd_sim_space &s) { s.channels_min = -1; },
                  S16 R8_48 "channels=[1,2];" S16 R8_48 "channels=3, channel-mask=(bitmask)0xb;" S16 R8_48
                  "channels=4, channel-mask=(bitmask)0x33;" S16 R8_48 "channels=6, channel-mask=(bitmask)0x3f;" S16
                  R8_48 "channels=8, channel-mask=(bitmask)0xc3f"},
        ProbeCase{"channels_2_to_6",
                  [](snd_sim_space &s) {
                    // One channel is outside the range, so the first structure holds exactly 2
                    // instead of 1 to 2. Five is inside it but left out; it is offered only when
                    // the device has exactly 5.
                    s.channels_min = 2;
                    s.channels_max = 6;
                  },
                  S16 R8_48 "channels=2;" S16 R8_48 "channels=3, channel-mask=(bitmask)0xb;" S16 R8_48
                  "channels=4, channel-mask=(bitmask)0x33;" S16 R8_48 "channels=6, channel-mask=(bitmask)0x3f"},
        ProbeCase{"channels_swapped",
                  [](snd_sim_space &s) {
                    // Gives the same four structures as the range from 2 to 6.
                    s.channels_min = 6;
                    s.channels_max = 2;
                  },
                  S16 R8_48 "channels=2;" S16 R8_48 "channels=3, channel-mask=(bitmask)0xb;" S16 R8_48
                  "channels=4, channel-mask=(bitmask)0x33;" S16 R8_48 "channels=6, channel-mask=(bitmask)0x3f"},
        ProbeCase{"channels_exactly_5", [](snd_sim_space &s) { s.channels_min = s.channels_max = 5; },
                  S16 R8_48 "channels=5, channel-mask=(bitmask)0x37"},
        ProbeCase{"channels_exactly_1", [](snd_sim_space &s) { s.channels_min = s.channels_max = 1; },
                  S16 R8_48 "channels=1"},
        ProbeCase{"channels_exactly_2", [](snd_sim_space &s) { s.channels_min = s.channels_max = 2; },
                  S16 R8_48 "channels=2"},
        ProbeCase{"channels_above_8_capped", [](snd_sim_space &s) { s.channels_max = 10; },
                  S16 R8_48 "channels=[1,2];" S16 R8_48 "channels=3, channel-mask=(bitmask)0xb;" S16 R8_48
                  "channels=4, channel-mask=(bitmask)0x33;" S16 R8_48 "channels=6, channel-mask=(bitmask)0x3f;" S16
                  R8_48 "channels=8, channel-mask=(bitmask)0xc3f"},
        ProbeCase{"pro_card_10_to_12",
                  [](snd_sim_space &s) {
                    // The whole range lies above 8 channels, so the maximum, 12, is offered alone.
                    // A mask of 0 marks channels without speaker positions.
                    s.channels_min = 10;
                    s.channels_max = 12;
                  },
                  S16 R8_48 "channels=12, channel-mask=(bitmask)0x0"}),
    [](const ::testing::TestParamInfo<ProbeCase> &i) { return std::string(i.param.name); });

// A failing driver read yields null; every step still releases the caps it was given
// (the leak checker of the sanitised build watches these paths).
TEST_F(Probe, DriverFailuresGiveNull) {
  // Numbers of the driver calls that fail in turn; 3 is the read of the configuration space.
  for (int no : {3, 4, 5, 7, 8}) {
    SCOPED_TRACE(no);
    snd_sim_reset();
    // Skips no call and fails one, so the first call with this number fails. It is set before
    // probe(), which opens the device and makes the calls.
    snd_sim_fail(no, E_IO, 0, 1);
    GstCaps *c = probe([](snd_sim_space &) {});
    EXPECT_EQ(c, nullptr);
    // The device refuses a second open in the same process, so it is closed before the next round,
    // and the zero keeps TearDown from closing it again.
    snddrv_pcm_close(handle);
    handle = 0;
  }
}

TEST_F(Probe, StepsSkipWhatTheyCannotUse) {
  alignas(8) UB hw[SNDDRV_HW_PARAMS_SIZE] = {};
  ASSERT_EQ(snddrv_pcm_open(&handle, "default", 1, 0), E_OK);
  ASSERT_EQ(snddrv_pcm_get_hw_params(handle, hw), E_OK);
  // Only the last structure can pass: the first is not raw audio, the second names no format, and
  // the device does not offer F32LE.
  GstCaps *in = gst_caps_from_string(
      "video/x-raw, format=I420; audio/x-raw, layout=interleaved; audio/x-raw, format=F32LE; "
      "audio/x-raw, format=S16LE, channels=7");
  // The step takes over the input caps, so they are not released here. The same holds for the
  // channel step below, which consumes out and returns its replacement.
  GstCaps *out = gst_rodi_detect_formats(nullptr, hw, in);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(gst_caps_get_size(out), 1u) << gst_caps_to_string(out);
  // A fixed channel count keeps itself; the device (1-8 by default) has 7.
  out = gst_rodi_detect_channels(nullptr, hw, out);
  ASSERT_NE(out, nullptr);
  // The mask has one bit for each channel: 0x3f gives six and 0x400 the seventh. Rate and layout
  // are absent because the input structure had neither and these two steps do not add them.
  GstCaps *want =
      gst_caps_from_string("audio/x-raw, format=S16LE, channels=7, channel-mask=(bitmask)0x43f");
  EXPECT_TRUE(gst_caps_is_equal(out, want)) << gst_caps_to_string(out);
  gst_caps_unref(want);
  gst_caps_unref(out);
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  testsupport::TempDir dir("mp-rodi");
  dir.make_current();
  gst_init(&argc, &argv);
  gst_plugin_rodi_register();
  return RUN_ALL_TESTS();
}
