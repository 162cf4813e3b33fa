// The real `mediaplayer` in a private run directory, driven by emfctl over the
// message layer, as a user would: status, times, seeking, loop play, playlists, the
// recorded audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <regex>
#include <sys/stat.h>
#include <thread>

#include "service_fixture.h"

namespace {

using namespace servicetest;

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
  eventually(
      [&] {
        const int d = query("duration", "duration");
        if (d >= 0 && (seen.empty() || seen.back() != d)) seen.push_back(d);
        return seen.size() >= 3;
      },
      30000);
  // The 1 s clip reads 0 whole seconds, the 3 s one 2.
  EXPECT_EQ(seen, (std::vector<int>{0, 2, 0}));
  ok({"loop", "off"});
}

TEST_F(Service, BadFilesReportAndTheServiceGoesOn) {
  for (const char *bad : {"garbage.m4a", "truncated.m4a", "garbage.mp4", "truncated.mp4"}) {
    ok({"area", "0", "0", "1280", "800", "0", "0"});
    ok({"set-file", clip(bad)});
    std::string out;
    EXPECT_EQ(run({"play"}, &out), 3) << bad;
    EXPECT_NE(out.find("refused: settings incomplete: the file could not be prepared"),
              std::string::npos)
        << out;
    EXPECT_EQ(status(), 1) << bad;
    EXPECT_EQ(query("status", "incomplete"), 3) << bad;
  }
  ok({"area", "0", "0", "1280", "800", "0", "0"});
  EXPECT_EQ(run({"set-file", "/nonexistent/file.m4a"}), 3);
  EXPECT_EQ(query("status", "incomplete"), 1);
  EXPECT_EQ(run({"play"}), 3);
  EXPECT_EQ(status(), 1);
  ok({"set-file", clip("tone440-3s.m4a")});
  ok({"play"});
  EXPECT_EQ(status(), 2);
  EXPECT_GE(query("times", "total"), 2);
  ok({"stop"});
  ok({"area", "0", "0", "1280", "800", "0", "0"});
  ok({"set-file", clip("quad-640x480.mp4")});
  ok({"play"});
  EXPECT_EQ(status(), 2);
  EXPECT_EQ(query("resized", "width"), 640);
}

// A FIFO would block an open for ever: as the file it is refused at once, inside a
// playlist it is passed over for the next entry, and the service goes on serving.
TEST_F(Service, FifosAreRefusedAsFileAndAsPlaylistEntry) {
  ASSERT_EQ(mkfifo(dir.file("pipe.m4a").c_str(), 0600), 0);
  EXPECT_EQ(run({"set-file", dir.file("pipe.m4a")}), 3);  // refused, and at once
  EXPECT_EQ(query("status", "incomplete"), 1);
  EXPECT_EQ(run({"play"}), 3);
  EXPECT_EQ(status(), 1);
  testsupport::write_file(dir.file("three.m4a"), read_file(clip("tone440-3s.m4a")));
  testsupport::write_file(dir.file("list.m3u"), "pipe.m4a\nthree.m4a\n");
  ok({"set-file", dir.file("list.m3u")});
  EXPECT_EQ(query("status", "incomplete"), 0);
  ok({"play"});
  EXPECT_EQ(status(), 2);
  EXPECT_EQ(query("duration", "duration"), 2);
  ok({"stop"});
  EXPECT_NE(read_file(dir.file("service.out")).find("gst_playlist: not a regular file; refused."),
            std::string::npos);
}

// A file whose preroll never ends (its decoder never gets a picture out) is given
// up long before the handshake's limit, and status is answered all the while.
TEST_F(Service, StalledPrerollIsGivenUpWhileStatusIsAnswered) {
  ok({"set-file", clip("stalled.mp4")});
  const std::string play_out = dir.file("play.out");
  Child play(kEmfctl, {"--timeout", "20000", "play"}, play_out);
  int answered_while_playing = 0;
  while (play.running()) {
    std::string out;
    ASSERT_EQ(run({"--timeout", "5000", "status"}, &out), 0) << out;
    if (play.running()) answered_while_playing++;
  }
  EXPECT_GE(answered_while_playing, 1);
  // Refused, not waited out: the 30 s handshake would have outlasted the 20 s
  // time-out.
  EXPECT_EQ(play.wait(1000), 3) << read_file(play_out);
  EXPECT_NE(read_file(play_out).find("refused"), std::string::npos) << read_file(play_out);
  EXPECT_EQ(status(), 1);
  // The failed preparation unmade both settings.
  ok({"area", "0", "0", "1280", "800", "0", "0"});
  ok({"set-file", clip("tone440-3s.m4a")});
  ok({"play"});
  EXPECT_EQ(status(), 2);
  ok({"stop"});
}

// Without the framework's plugin packages the service says what to install and
// ends.
TEST(ServiceStartup, MissingFactoryNamesTheDebianPackage) {
  TempDir dir{"mp-startup"};
  dir.make_current();
  Child service(kService, {}, dir.file("service.out"),
                {"GST_PLUGIN_SYSTEM_PATH=" + dir.file("no-plugins")}, dir.path() + "/mediaplayer");
  EXPECT_EQ(service.wait(60000), 1);
  const std::string out = read_file(dir.file("service.out"));
  EXPECT_EQ(out.rfind("Error EMF_Init() 1\n", 0), 0u) << out;
  EXPECT_NE(out.find("\"qtdemux\" (plugin \"isomp4\") is missing: install the Debian package "
                     "gstreamer1.0-plugins-good"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"faad\" (plugin \"faad\") is missing: install the Debian package "
                     "gstreamer1.0-plugins-bad"),
            std::string::npos)
      << out;
  // Nothing but the reasons: one line for the player, one for each missing factory.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 7) << out;
}

}  // namespace
