// The real `mediaplayer` in a private run directory, with emfctl to drive it and
// readers for what it leaves behind (the recorded WAV).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "clips.h"
#include "test_support.h"

namespace servicetest {

using testsupport::Child;
using testsupport::eventually;
using testsupport::read_file;
using testsupport::TempDir;

// Defined first because the two program paths below are built from it during static
// initialization.
inline const std::string kBin = testsupport::build_dir();
inline const std::string kService = kBin + "/src/main/mediaplayer";
inline const std::string kEmfctl = kBin + "/tools/emfctl/emfctl";

inline std::string clip(const std::string &name) { return testclips::path(name); }

// The PCM part of a WAV file as the sound driver records it.
struct Wav {
  int channels = 0, rate = 0, bits = 0;
  std::string data;
  double seconds() const {
    // Bytes held over bytes per second: 88200 bytes of mono 16-bit sound at 44100 Hz are 88200 /
    // (1 * 44100 * 16 / 8) = 1 s. A header field still at 0 gives 0 instead of a division by zero.
    return channels && rate && bits ? double(data.size()) / (channels * rate * bits / 8) : 0;
  }
  // Frequency of the first channel from its rising zero crossings, frames [from, to).
  double frequency(size_t from, size_t to) const {
    if (bits != 16 || channels == 0) return 0;
    const size_t frame = size_t(channels) * 2;
    // A window running past the recording is cut to the frames there are; if nothing is left, the
    // result is 0.
    to = std::min(to, data.size() / frame);
    int crossings = 0;
    int16_t prev = 0;
    for (size_t i = from; i < to; i++) {
      int16_t s;
      memcpy(&s, data.data() + i * frame, 2);
      // Only a step from below zero to zero or above counts, once per period. The first frame has
      // no predecessor, so it cannot count.
      if (i > from && prev < 0 && s >= 0) crossings++;
      prev = s;
    }
    // Crossings per frame times frames per second: 880 crossings in 88200 frames at 44100 Hz give
    // 440.
    return to > from ? crossings * double(rate) / double(to - from) : 0;
  }
};

inline Wav read_wav(const std::string &path) {
  Wav w;
  const std::string f = read_file(path);
  // A missing or foreign file yields an empty Wav, whose seconds() is 0, so callers can poll
  // before anything is recorded.
  if (f.size() < 12 || f.compare(0, 4, "RIFF") != 0) return w;
  for (size_t at = 12; at + 8 <= f.size();) {
    uint32_t size;
    memcpy(&size, f.data() + at + 4, 4);
    const std::string id = f.substr(at, 4);
    if (id == "fmt " && at + 24 <= f.size()) {
      uint16_t ch, b;
      uint32_t r;
      memcpy(&ch, f.data() + at + 10, 2);
      memcpy(&r, f.data() + at + 12, 4);
      memcpy(&b, f.data() + at + 22, 2);
      w.channels = ch, w.rate = int(r), w.bits = b;
    } else if (id == "data") {
      // The stated size is capped at the bytes really present, since tests also read the file
      // while it is being recorded.
      w.data = f.substr(at + 8, std::min<size_t>(size, f.size() - at - 8));
      break;
    }
    // RIFF pads chunks to even lengths: a 5-byte chunk takes 8 + 5 + 1 = 14 bytes.
    at += 8 + size + (size & 1);
  }
  return w;
}

class Service : public testing::Test {
 protected:
  TempDir dir{"mp-service"};

  void SetUp() override {
    dir.make_current();
    service_ =
        std::make_unique<Child>(kService, service_args(), dir.file("service.out"),
                                std::vector<std::string>{"MEDIAPLAYER_AUDIO_WAV=" + wav_path()},
                                dir.path() + "/mediaplayer");
    // Ready means a status query exits with 0. A service that has died ends the wait early too,
    // and the next assertion then prints its output.
    ASSERT_TRUE(eventually([&] { return run({"status"}) == 0 || !service_->running(); }, 30000));
    ASSERT_TRUE(service_->running()) << read_file(dir.file("service.out"));
  }

  // A stopped service leaves nothing behind: stop it as an operator would.
  void TearDown() override {
    // A service that ended during the test fails here, even if the test body did not notice.
    EXPECT_TRUE(service_->running()) << read_file(dir.file("service.out"));
    service_->kill_now(SIGTERM);
    EXPECT_EQ(service_->wait(60000), 0) << read_file(dir.file("service.out"));
  }

  std::string wav_path() const { return dir.file("audio.wav"); }
  virtual std::vector<std::string> service_args() const { return {}; }

  int run(const std::vector<std::string> &args, std::string *out = nullptr) {
    // Every call gets its own output file. The counter is a plain int, so another thread should
    // start its own Child, as RealWorld's poller does.
    const std::string file = dir.file("emfctl." + std::to_string(++runs_));
    Child c(kEmfctl, args, file);
    const int rc = c.wait(60000);
    if (out) *out = read_file(file);
    return rc;
  }

  void ok(const std::vector<std::string> &args) {
    std::string out;
    // A fatal assertion in a helper leaves only the helper: the test is marked failed but carries
    // on with its next line.
    ASSERT_EQ(run(args, &out), 0) << args[0] << ": " << out;
  }

  // One value of a --json query, -1000 when it is not there.
  int query(const std::string &verb, const std::string &key) {
    std::string out;
    if (run({"--json", verb}, &out) != 0) return -1000;
    std::smatch m;
    // Only integers match: "status":2 gives 2, while a quoted value counts as not there.
    if (!std::regex_search(out, m, std::regex("\"" + key + "\":(-?[0-9]+)"))) return -1000;
    return std::stoi(m[1]);
  }
  int status() { return query("status", "status"); }
  int position() { return query("position", "position"); }

  std::unique_ptr<Child> service_;
  int runs_ = 0;
};

}  // namespace servicetest
