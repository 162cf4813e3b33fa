// The sound driver calls against the simulated PCM device: configuration inside
// the capability space, real-time consumption, underrun, drop, busy opens.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

#include <cstring>
#include <sys/resource.h>

#include "snd_sim.h"
#include "wav_capture.h"
#include "snddrv_svc.h"
#include "svc.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

testsupport::TempDir *g_dir;

class Driver : public ::testing::Test {
 protected:
  void SetUp() override { snd_sim_reset(); }
  void TearDown() override {
    if (handle) snddrv_pcm_close(handle);
  }

  // S16 mono at `rate`, buffer and period times as given, start at `threshold`.
  void configure(UW rate, UW buffer_us, UW period_us, UW threshold) {
    ASSERT_EQ(snddrv_pcm_open(&handle, "default", 1, 0), E_OK);
    alignas(8) UB hw[SNDDRV_HW_PARAMS_SIZE] = {};
    ASSERT_EQ(snddrv_pcm_get_hw_params(handle, hw), E_OK);
    ASSERT_EQ(
        snddrv_pcm_hw_params_set_format(handle, hw, snddrv_pcm_build_linear_format(16, 16, 0, 0)),
        E_OK);
    ASSERT_EQ(snddrv_pcm_hw_params_set_channels(handle, hw, 1), E_OK);
    UW r = rate, b = buffer_us, p = period_us;
    ASSERT_EQ(snddrv_pcm_hw_params_set_rate_near(handle, hw, &r, nullptr), E_OK);
    ASSERT_EQ(snddrv_pcm_hw_params_set_buffer_time_near(handle, hw, &b, nullptr), E_OK);
    ASSERT_EQ(snddrv_pcm_hw_params_set_period_time_near(handle, hw, &p, nullptr), E_OK);
    ASSERT_EQ(snddrv_pcm_set_hw_params(handle, hw), E_OK);
    ASSERT_EQ(snddrv_pcm_hw_params_get_buffer_size(hw, &buffer_size), E_OK);
    ASSERT_EQ(snddrv_pcm_hw_params_get_period_size(hw, &period_size, nullptr), E_OK);
    alignas(8) UB sw[SNDDRV_SW_PARAMS_SIZE] = {};
    ASSERT_EQ(snddrv_pcm_get_sw_params(handle, sw), E_OK);
    ASSERT_EQ(snddrv_pcm_sw_params_set_start_threshold(handle, sw, threshold), E_OK);
    ASSERT_EQ(snddrv_pcm_sw_params_set_avail_min(handle, sw, period_size), E_OK);
    ASSERT_EQ(snddrv_pcm_set_sw_params(handle, sw), E_OK);
  }

  ER write_frames(UW n) {
    std::vector<int16_t> pcm(n, 1000);
    return snddrv_pcm_writei(handle, pcm.data(), n);
  }

  static snd_sim_status status() {
    snd_sim_status st;
    snd_sim_get_status(&st);
    return st;
  }

  W delay() {
    W d = -1;
    EXPECT_EQ(snddrv_pcm_get_delay(handle, &d), E_OK);
    return d;
  }

  UW handle = 0;
  UW buffer_size = 0, period_size = 0;
};

TEST(SndCall, FunctionCodesAndPacketsAreChecked) {
  UW packet[8] = {};
  // No. 2 (close) takes one argument: a packet announced with two is refused.
  EXPECT_EQ(svc_call(SVC_FNCD(2, 2, SVC_SUBSYS_SNDDRV), packet), E_PAR);
  EXPECT_EQ(svc_call(SVC_FNCD(29, 1, SVC_SUBSYS_SNDDRV), packet), E_RSFN);
  EXPECT_EQ(svc_call(SVC_FNCD(2, 1, 0x16), packet), E_RSFN);
  // Build codes follow the format table; test never matches code 0.
  EXPECT_EQ(snddrv_pcm_build_linear_format(24, 32, 0, 0), 0x40);
  EXPECT_EQ(snddrv_pcm_build_linear_format(24, 24, 0, 0), 0x4000);
  EXPECT_EQ(snddrv_pcm_build_linear_format(32, 32, 0, 0), 0x400);
  UW mask = 0xffffffff;
  EXPECT_EQ(snddrv_pcm_hw_params_test_format_mask(&mask, 0), 0);
  EXPECT_NE(snddrv_pcm_hw_params_test_format_mask(&mask, 0x4), 0);
}

TEST_F(Driver, ConfigurationIsGrantedInsideTheSpace) {
  snd_sim_space space;
  snd_sim_default_space(&space);
  space.buffer_time_max = 100000;
  snd_sim_set_space(&space);
  configure(44100, 200000, 10000, 4410);
  EXPECT_EQ(buffer_size, 4410u);  // 100 ms, the device's most
  EXPECT_EQ(period_size, 441u);
  snd_sim_status st = status();
  EXPECT_EQ(st.state, SND_SIM_PREPARED);
  EXPECT_EQ(st.rate, 44100);
  EXPECT_EQ(st.start_threshold, 4410u);

  // Outside the space: refused.
  alignas(8) UB hw[SNDDRV_HW_PARAMS_SIZE] = {};
  ASSERT_EQ(snddrv_pcm_get_hw_params(handle, hw), E_OK);
  EXPECT_LT(snddrv_pcm_hw_params_set_format(handle, hw, 0x1), 0);  // S8 not in the default mask
  EXPECT_LT(snddrv_pcm_hw_params_set_channels(handle, hw, 9), 0);
  UW rate = 96000;
  ASSERT_EQ(snddrv_pcm_hw_params_set_rate_near(handle, hw, &rate, nullptr), E_OK);
  EXPECT_EQ(rate, 48000u);
}

TEST_F(Driver, ConsumesInRealTimeFromTheStartThreshold) {
  configure(8000, 100000, 10000, 800);  // 800-frame buffer, 80-frame periods
  ASSERT_EQ(buffer_size, 800u);
  ASSERT_EQ(write_frames(400), 400);
  EXPECT_EQ(status().state, SND_SIM_PREPARED) << "nothing is played below the start threshold";
  EXPECT_EQ(delay(), 400);

  ASSERT_EQ(write_frames(600), 400) << "only the room left is taken";
  // Full buffer: the wait returns once a period has been played.
  ASSERT_EQ(snddrv_pcm_wait(handle, 1000), E_OK);
  EXPECT_GE(status().frames_played, 80u);
  W d = delay();
  EXPECT_LE(d, 800 - 80);
  EXPECT_GT(d, 0);

  // Starved: underrun, reported until prepare.
  ASSERT_TRUE(testsupport::eventually([&] { return status().state == SND_SIM_XRUN; }, 5000));
  EXPECT_EQ(write_frames(80), E_BUSY);
  W dummy;
  EXPECT_EQ(snddrv_pcm_get_delay(handle, &dummy), E_BUSY);
  ASSERT_EQ(snddrv_pcm_prepare(handle), E_OK);
  EXPECT_EQ(write_frames(80), 80);
  snd_sim_status st = status();
  EXPECT_EQ(st.underruns, 1u);
  EXPECT_EQ(st.frames_played, 800u);
}

TEST_F(Driver, WaitTimesOutWhileTheDeviceIsStopped) {
  configure(8000, 100000, 10000, 1000);  // threshold above the buffer: never starts
  ASSERT_EQ(write_frames(800), 800);
  EXPECT_EQ(snddrv_pcm_wait(handle, 30), E_TMOUT);
  snd_sim_status st = status();
  EXPECT_EQ(st.last_wait_timeout, 30);
  EXPECT_EQ(st.state, SND_SIM_PREPARED);
  EXPECT_EQ(delay(), 800);
}

TEST_F(Driver, DropDiscardsAtOnceAndPrepareReadies) {
  configure(8000, 100000, 10000, 80);
  ASSERT_EQ(write_frames(800), 800);
  ASSERT_EQ(snddrv_pcm_drop(handle), E_OK);
  EXPECT_EQ(write_frames(80), E_BUSY);
  ASSERT_EQ(snddrv_pcm_prepare(handle), E_OK);
  EXPECT_EQ(delay(), 0);
  EXPECT_EQ(write_frames(80), 80);
}

TEST_F(Driver, InjectedFaultsAnswerInsteadOfTheCall) {
  configure(8000, 100000, 10000, 800);
  snd_sim_fail(26, SNDDRV_E_IO_RETRY, 1, 2);
  EXPECT_EQ(write_frames(10), 10);
  EXPECT_EQ(write_frames(10), (ER)0xFFC70001);
  EXPECT_EQ(write_frames(10), SNDDRV_E_IO_RETRY);
  EXPECT_EQ(write_frames(10), 10);
  EXPECT_EQ(snd_sim_calls(26), 4u);
  snd_sim_limit_writei(3, 1);
  EXPECT_EQ(write_frames(10), 3);
  EXPECT_EQ(write_frames(10), 10);
}

// What the speaker played, as 16-bit mono samples: the recording's data part.
std::vector<int16_t> recorded() {
  const std::string f = testsupport::read_file(g_dir->file("driver.wav"));
  std::vector<int16_t> out(f.size() > 44 ? (f.size() - 44) / 2 : 0);
  if (!out.empty()) memcpy(out.data(), f.data() + 44, out.size() * 2);
  return out;
}

TEST_F(Driver, StarvingAndReopeningAreRecordedAsSilence) {
  // The device plays silence from its last frame until it plays again: after
  // running dry (underrun), and across a close and a quick new open (one player
  // handing over to the next). After a long stop the recording goes on where it
  // was, as a stopped player is no gap.
  const size_t before = recorded().size();
  configure(8000, 100000, 10000, 80);
  snd_sim_status st;
  auto played = [&](uint64_t n) {
    return testsupport::eventually([&] { return snd_sim_get_status(&st), st.frames_played >= n; },
                                   5000);
  };
  ASSERT_EQ(write_frames(400), 400);
  ASSERT_TRUE(played(400));
  std::this_thread::sleep_for(100ms);  // starving
  ASSERT_EQ(snddrv_pcm_prepare(handle), E_OK);
  ASSERT_EQ(write_frames(400), 400);
  ASSERT_TRUE(played(800));
  const uint64_t silent_starving = st.frames_silent;
  ASSERT_EQ(snddrv_pcm_close(handle), E_OK);
  handle = 0;
  std::this_thread::sleep_for(100ms);  // closed
  configure(8000, 100000, 10000, 80);
  ASSERT_EQ(write_frames(400), 400);
  ASSERT_TRUE(played(1200));
  const uint64_t silent_reopened = st.frames_silent - silent_starving;
  ASSERT_EQ(snddrv_pcm_close(handle), E_OK);
  handle = 0;
  std::this_thread::sleep_for(300ms);  // stopped
  configure(8000, 100000, 10000, 80);
  ASSERT_EQ(write_frames(400), 400);
  ASSERT_TRUE(played(1600));
  EXPECT_EQ(st.frames_silent, silent_starving + silent_reopened) << "the long stop is no gap";

  const std::string head = testsupport::read_file(g_dir->file("driver.wav")).substr(0, 44);
  uint32_t file_rate = 0;
  if (head.size() == 44) memcpy(&file_rate, head.data() + 24, 4);
  // The recording keeps the first configuration of the process (ctest runs each
  // case in a process of its own).
  if (file_rate != 8000) GTEST_SKIP() << "this process recorded another format first";
  const std::vector<int16_t> all = recorded();
  ASSERT_GT(all.size(), before);
  const std::vector<int16_t> pcm(all.begin() + long(before), all.end());
  // Runs of tone and of silence, in order.
  std::vector<std::pair<int16_t, size_t>> runs;
  for (int16_t v : pcm) {
    if (runs.empty() || runs.back().first != v) runs.push_back({v, 0});
    runs.back().second++;
  }
  ASSERT_EQ(runs.size(), 5u);
  for (int i : {0, 2, 4}) EXPECT_EQ(runs[i].first, 1000);
  EXPECT_EQ(runs[0].second, 400u);
  EXPECT_EQ(runs[2].second, 400u);
  EXPECT_EQ(runs[4].second, 800u) << "no silence for the long stop";
  for (int i : {1, 3}) EXPECT_EQ(runs[i].first, 0);
  // Each silence is as long as the device says it played silence.
  EXPECT_GT(silent_starving, 0u);
  EXPECT_GT(silent_reopened, 0u);
  EXPECT_EQ(runs[1].second, silent_starving);
  EXPECT_EQ(runs[3].second, silent_reopened);
}

TEST_F(Driver, BusyOpenAcrossProcesses) {
  UW other = 0;
  {
    testsupport::Child holder(testsupport::build_dir() + "/tests/rodi/snd_hold", {},
                              g_dir->file("hold.out"));
    ASSERT_TRUE(testsupport::eventually(
        [&] { return testsupport::read_file(g_dir->file("hold.out")) == "open\n"; }, 5000));
    EXPECT_EQ(snddrv_pcm_open(&other, "default", 1, 0), E_OBJ);
    holder.kill_now(SIGKILL);
    holder.wait(5000);
  }
  // The owner's death frees the device.
  ASSERT_EQ(snddrv_pcm_open(&handle, "default", 1, 0), E_OK);
  EXPECT_EQ(snddrv_pcm_open(&other, "default", 1, 0), E_OBJ) << "busy within the process too";
  EXPECT_EQ(snddrv_pcm_open(&other, "hw:1", 1, 0), E_NOEXS);
}

// A file that cannot grow (a full disk, here a file size limit) stops the recording
// with the real reason, and the header counts exactly the whole frames the file holds.
TEST(WavRecording, FailedWriteSaysWhyAndTheHeaderMatchesTheFile) {
  testsupport::TempDir dir("wav-full");
  const std::string path = dir.file("rec.wav");
  const std::string err = dir.file("stderr");
  testsupport::Child child([&] {
    setenv("MEDIAPLAYER_AUDIO_WAV", path.c_str(), 1);
    freopen(err.c_str(), "w", stderr);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {44 + 1001, 44 + 1001};  // not a whole number of stereo frames
    setrlimit(RLIMIT_FSIZE, &limit);
    if (!snddrv::wav_capture_configure(SND_FMT_S16_LE, 2, 48000)) return 1;
    std::vector<uint8_t> frames(4 * 1000, 0x11);
    snddrv::wav_capture_append(frames.data(), 1000);
    snddrv::wav_capture_append(frames.data(), 1000);  // after the stop: nothing more
    fflush(stderr);
    return 0;
  });
  ASSERT_EQ(child.wait(), 0);
  EXPECT_EQ(testsupport::read_file(err), "snddrv: recording stopped: File too large\n");
  const std::string wav = testsupport::read_file(path);
  ASSERT_GE(wav.size(), 44u);
  uint32_t riff, data;
  memcpy(&riff, wav.data() + 4, 4);
  memcpy(&data, wav.data() + 40, 4);
  EXPECT_EQ(data, 1000u);  // 250 whole frames of the 1001 bytes that fitted
  EXPECT_EQ(wav.size(), 44u + data);
  EXPECT_EQ(riff, 36u + data);
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  testsupport::TempDir dir("mp-rodi");
  dir.make_current();
  g_dir = &dir;
  setenv("MEDIAPLAYER_AUDIO_WAV", dir.file("driver.wav").c_str(), 1);
  return RUN_ALL_TESTS();
}
