// The real `mediaplayer` in a private run directory, driven by emfctl over the
// message layer, as a user would: status, times, seeking, loop play, playlists, the
// recorded audio.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <regex>
#include <thread>

#include "clips.h"
#include "test_support.h"

namespace {

using testsupport::Child;
using testsupport::eventually;
using testsupport::read_file;
using testsupport::TempDir;

const std::string kBin = testsupport::build_dir();
const std::string kService = kBin + "/src/main/mediaplayer";
const std::string kEmfctl = kBin + "/tools/emfctl/emfctl";

std::string clip(const std::string &name) { return testclips::path(name); }

// The PCM part of a WAV file as the sound driver records it.
struct Wav {
  int channels = 0, rate = 0, bits = 0;
  std::string data;
  double seconds() const { return channels && rate && bits ? double(data.size()) / (channels * rate * bits / 8) : 0; }
  // Frequency of the first channel from its rising zero crossings, frames [from, to).
  double frequency(size_t from, size_t to) const {
    if (bits != 16 || channels == 0) return 0;
    const size_t frame = size_t(channels) * 2;
    to = std::min(to, data.size() / frame);
    int crossings = 0;
    int16_t prev = 0;
    for (size_t i = from; i < to; i++) {
      int16_t s;
      memcpy(&s, data.data() + i * frame, 2);
      if (i > from && prev < 0 && s >= 0) crossings++;
      prev = s;
    }
    return to > from ? crossings * double(rate) / double(to - from) : 0;
  }
};

Wav read_wav(const std::string &path) {
  Wav w;
  const std::string f = read_file(path);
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
      w.data = f.substr(at + 8, std::min<size_t>(size, f.size() - at - 8));
      break;
    }
    at += 8 + size + (size & 1);
  }
  return w;
}

class Service : public testing::Test {
 protected:
  TempDir dir{"mp-service"};

  void SetUp() override {
    dir.make_current();
    service_ = std::make_unique<Child>(kService, std::vector<std::string>{}, dir.file("service.out"),
                                       std::vector<std::string>{"MEDIAPLAYER_AUDIO_WAV=" + wav_path()},
                                       dir.path() + "/mediaplayer");
    ASSERT_TRUE(eventually([&] { return run({"status"}) == 0 || !service_->running(); }, 30000));
    ASSERT_TRUE(service_->running()) << read_file(dir.file("service.out"));
  }

  void TearDown() override {
    EXPECT_TRUE(service_->running()) << read_file(dir.file("service.out"));
  }

  std::string wav_path() const { return dir.file("audio.wav"); }

  int run(const std::vector<std::string> &args, std::string *out = nullptr) {
    const std::string file = dir.file("emfctl." + std::to_string(++runs_));
    Child c(kEmfctl, args, file);
    const int rc = c.wait(60000);
    if (out) *out = read_file(file);
    return rc;
  }

  void ok(const std::vector<std::string> &args) {
    std::string out;
    ASSERT_EQ(run(args, &out), 0) << args[0] << ": " << out;
  }

  // One value of a --json query, -1000 when it is not there.
  int query(const std::string &verb, const std::string &key) {
    std::string out;
    if (run({"--json", verb}, &out) != 0) return -1000;
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("\"" + key + "\":(-?[0-9]+)"))) return -1000;
    return std::stoi(m[1]);
  }
  int status() { return query("status", "status"); }
  int position() { return query("position", "position"); }

  std::unique_ptr<Child> service_;
  int runs_ = 0;
};

TEST_F(Service, PlaysAnM4aAsAUserDrivesIt) {
  EXPECT_EQ(status(), 1);
  EXPECT_EQ(query("status", "incomplete"), 1);
  ok({"set-file", EPLAY_LONG_CLIP});
  EXPECT_EQ(query("status", "incomplete"), 0);
  ok({"play"});
  EXPECT_EQ(status(), 2);
  const int total = query("times", "total");
  EXPECT_GE(total, 24);
  EXPECT_LE(total, 25);
  EXPECT_EQ(query("duration", "duration"), total);
  EXPECT_LE(query("times", "current"), 1);

  ok({"pause"});
  EXPECT_EQ(status(), 3);
  const int paused_at = position();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(position(), paused_at);
  ok({"play"});
  EXPECT_EQ(status(), 2);

  struct {
    std::vector<std::string> args;
    int lo, hi;
  } moves[] = {
      {{"play-at", "10"}, 10, 11}, {{"skip-forward"}, 20, 21}, {{"skip-back"}, 10, 11},
      {{"seek", "5"}, 5, 6},       {{"skip-back"}, 0, 1},      {{"seek", "-3"}, 0, 1},
  };
  for (const auto &m : moves) {
    // Play from a second needs a paused or stopped player; the others pause first.
    if (m.args[0] == "play-at") ok({"pause"});
    ok(m.args);
    EXPECT_EQ(status(), 2) << m.args[0];
    const int p = position();
    EXPECT_GE(p, m.lo) << m.args[0];
    EXPECT_LE(p, m.hi) << m.args[0];
  }
  ok({"stop"});
  EXPECT_EQ(status(), 1);
}

TEST_F(Service, RecordsTheToneAndStopsAtTheEnd) {
  ok({"set-file", clip("tone440-3s.m4a")});
  ok({"play"});
  EXPECT_EQ(status(), 2);
  ASSERT_TRUE(eventually([&] { return status() == 1; }, 30000));
  const Wav w = read_wav(wav_path());
  ASSERT_EQ(w.bits, 16);
  EXPECT_GT(w.seconds(), 2.5);
  EXPECT_LT(w.seconds(), 3.6);
  // Leave out the edges, where the decoder's priming sits.
  EXPECT_NEAR(w.frequency(size_t(w.rate) / 2, size_t(w.rate) * 5 / 2), 440.0, 10.0);
}

TEST_F(Service, LoopPlayStartsTheFileAgainAndWalksAPlaylist) {
  ok({"area", "0", "0", "1280", "800", "0", "0"});
  ok({"set-file", clip("tone440-1s.m4a")});
  ok({"play", "--loop"});
  // Three plays of the 1 s file without another command.
  ASSERT_TRUE(eventually([&] { return read_wav(wav_path()).seconds() > 2.8; }, 30000));
  EXPECT_EQ(read_file(dir.file("service.out")).find("gst resent"), std::string::npos);

  // A playlist: each end of stream plays the next entry, wrapping at the end.
  testsupport::write_file(dir.file("one.m4a"), read_file(clip("tone440-1s.m4a")));
  testsupport::write_file(dir.file("three.m4a"), read_file(clip("tone440-3s.m4a")));
  testsupport::write_file(dir.file("list.m3u"), "one.m4a\nthree.m4a\n");
  ok({"stop"});
  ok({"set-file", dir.file("list.m3u")});
  ok({"play"});
  std::vector<int> seen;
  eventually([&] {
    const int d = query("duration", "duration");
    if (d >= 0 && (seen.empty() || seen.back() != d)) seen.push_back(d);
    return seen.size() >= 3;
  }, 30000);
  // The 1 s clip reads 0 whole seconds, the 3 s one 2.
  EXPECT_EQ(seen, (std::vector<int>{0, 2, 0}));
  ok({"loop", "off"});
}

TEST_F(Service, BadFilesReportAndTheServiceGoesOn) {
  for (const char *bad : {"garbage.m4a", "truncated.m4a"}) {
    ok({"set-file", clip(bad)});
    ok({"play"});
    EXPECT_EQ(status(), 1) << bad;
  }
  ok({"set-file", "/nonexistent/file.m4a"});
  EXPECT_EQ(query("status", "incomplete"), 1);
  ok({"play"});
  EXPECT_EQ(status(), 1);
  ok({"set-file", clip("tone440-3s.m4a")});
  ok({"play"});
  EXPECT_EQ(status(), 2);
  EXPECT_GE(query("times", "total"), 2);
}

// Without the framework's plugin packages the service says what to install and
// stays up.
TEST(ServiceStartup, MissingFactoryNamesTheDebianPackage) {
  TempDir dir{"mp-startup"};
  dir.make_current();
  Child service(kService, {}, dir.file("service.out"),
                {"GST_PLUGIN_SYSTEM_PATH=" + dir.file("no-plugins"), "GST_REGISTRY=" + dir.file("registry.bin")},
                dir.path() + "/mediaplayer");
  ASSERT_TRUE(eventually([&] { return read_file(dir.file("service.out")).find("volume") != std::string::npos; }, 30000))
      << read_file(dir.file("service.out"));
  const std::string out = read_file(dir.file("service.out"));
  EXPECT_NE(out.find("Error EMF_Init() 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\"qtdemux\" (plugin \"isomp4\") is missing: install the Debian package gstreamer1.0-plugins-good"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"faad\" (plugin \"faad\") is missing: install the Debian package gstreamer1.0-plugins-bad"),
            std::string::npos)
      << out;
  EXPECT_TRUE(service.running());
}

}  // namespace
