// Clips as cameras, phones and other encoders write them, through the real
// `mediaplayer`: what plays shows and sounds right (orientation, pixel aspect,
// colour, the whole length of a fragmented file), a stream without a decoder is
// left out with a line saying so, and what cannot play fails with a printed reason.
// A second client asks for the status all along: every case leaves it answered.
#include <atomic>
#include <mutex>
#include <thread>

#include "panel_fixture.h"

namespace {

using namespace servicetest;

struct Pixel {
  int x, y;
  Rgb colour;
  int tol;
};

struct Rect {
  int x, y, w, h;
};

struct Case {
  const char *clip;
  std::vector<std::string> area;  // "area" arguments; empty: the whole screen
  bool plays;
  int total;                         // `times` total while playing
  Rect resized;                      // w 0: not checked
  std::vector<Pixel> pixels;         // on the panel while it plays
  double wav_seconds;                // recorded by the end (-1: not checked)
  std::vector<std::string> printed;  // in the service's output
  int seek = -1;                     // seek there once playing; the position must follow
};

constexpr int kSharp = 8;  // single-colour clips: the conversion's own error only

// Quadrants of a 320 x 180 source (red, green / blue, white) at the fitted rectangle.
std::vector<Pixel> quadrants(Rect r, Rgb tl, Rgb tr, Rgb bl, Rgb br) {
  const int x0 = r.x + r.w / 4, x1 = r.x + 3 * r.w / 4, y0 = r.y + r.h / 4, y1 = r.y + 3 * r.h / 4;
  return {{x0, y0, tl, 40}, {x1, y0, tr, 40}, {x0, y1, bl, 40}, {x1, y1, br, 40}};
}

const std::vector<Case> &cases() {
  static const Rect upright{480, 310, 320, 180};
  // The container's "rotate 90": shown turned clockwise, 180 x 320 (x and width
  // aligned down to 8).
  static const Rect turned{544, 240, 176, 320};
  // 720 x 576 at a pixel aspect of 64:45 is 1024 x 576 on the panel.
  static const Rect widescreen{128, 112, 1024, 576};
  static const std::vector<Case> c = {
      {"rw-rotate90.mp4",
       {},
       true,
       3,
       turned,
       quadrants(turned, kBlue, kRed, kWhite, kGreen),
       -1,
       {}},
      // The area's quarter turn on top of the clip's: upside down, at its own size.
      {"rw-rotate90.mp4",
       {"0", "0", "1280", "800", "90", "0"},
       true,
       3,
       upright,
       quadrants(upright, kWhite, kBlue, kGreen, kRed),
       -1,
       {}},
      {"rw-sar.mp4",
       {},
       true,
       2,
       widescreen,
       [] {
         auto p = quadrants(widescreen, kRed, kGreen, kBlue, kWhite);
         p.push_back({140, 256, kRed, 40});  // past where a 720-wide fit would end
         p.push_back({120, 256, kBlack, 10});
         return p;
       }(),
       -1,
       {}},
      // 8.08 s in fragments of 2 s and no index: the demuxer alone knows 2 s.
      {"rw-fragmented.mp4", {}, true, 8, upright, {}, 8.0, {}, 7},
      {"rw-video-only.mp4",
       {},
       true,
       2,
       upright,
       quadrants(upright, kRed, kGreen, kBlue, kWhite),
       0,
       {}},
      // Plays like an ".m4a"; the first AAC frame's sound is in the recording too.
      {"rw-audio-only.mp4", {}, true, 2, {0, 0, 1280, 800}, {}, 2.0, {}},
      {"rw-mp3.mp4",
       {},
       true,
       2,
       upright,
       quadrants(upright, kRed, kGreen, kBlue, kWhite),
       0,
       {"the audio stream (MPEG-1", "left out"}},
      {"rw-ac3.mp4",
       {},
       true,
       2,
       upright,
       quadrants(upright, kRed, kGreen, kBlue, kWhite),
       0,
       {"the audio stream (AC-3", "left out"}},
      {"rw-mp3-only.mp4", {}, false, 0, {}, {}, 0, {"nothing in", "rw-mp3-only.mp4 can be played"}},
      {"rw-h264-422.mp4",
       {},
       false,
       0,
       {},
       {},
       0,
       {"H.264 with chroma format 4:2:2 is not supported", "takes 8-bit 4:2:0"}},
      {"rw-h264-10bit.mp4",
       {},
       false,
       0,
       {},
       {},
       0,
       {"H.264 with 10-bit samples is not supported"}},
      // HD coded with BT.709, unlabelled: GStreamer's default for its size.
      {"rw-bt709.mp4", {}, true, 2, {0, 40, 1280, 720}, {{640, 400, {0, 200, 0}, kSharp}}, -1, {}},
      // Full range, labelled in the stream.
      {"rw-bt709-full.mp4",
       {},
       true,
       2,
       {0, 40, 1280, 720},
       {{640, 400, {64, 128, 192}, kSharp}},
       -1,
       {}},
  };
  return c;
}

class RealWorld : public VideoService {
 protected:
  // Asks for the status, as another client would, until stopped; counts the
  // questions that got no answer.
  void start_polling() {
    poller_ = std::thread([this] {
      for (int n = 0; !stop_; n++) {
        const std::string out = dir.file("poll." + std::to_string(n % 4));
        testsupport::Child c(kEmfctl, {"--timeout", "10", "status"}, out);
        const int rc = c.wait(20000);
        if (rc != 0) {
          std::lock_guard<std::mutex> l(m_);
          failures_ += "exit " + std::to_string(rc) + ": " + read_file(out) + "\n";
          unanswered_++;
        }
        asked_++;
      }
    });
  }
  void stop_polling() {
    stop_ = true;
    if (poller_.joinable()) poller_.join();
  }
  void TearDown() override {
    stop_polling();
    VideoService::TearDown();
  }

  bool pixels_shown(const std::vector<Pixel> &want, std::string *seen) {
    const Picture p = snapshot();
    if (p.width != 1280 || p.height != 800) return false;
    seen->clear();
    bool all = true;
    for (const Pixel &w : want) {
      const Rgb got = p.at(w.x, w.y);
      *seen += "(" + std::to_string(w.x) + "," + std::to_string(w.y) + ") " + text(got) +
               " wants " + text(w.colour) + "; ";
      all = all && near(got, w.colour, w.tol);
    }
    return all;
  }

  size_t wav_frames() {
    const Wav w = read_wav(wav_path());
    return w.channels && w.bits ? w.data.size() / (size_t(w.channels) * w.bits / 8) : 0;
  }

  std::thread poller_;
  std::atomic<bool> stop_{false};
  std::atomic<int> asked_{0}, unanswered_{0};
  std::mutex m_;
  std::string failures_;
};

TEST_F(RealWorld, PlaysWhatCanBePlayedAndSaysWhyNot) {
  start_polling();
  for (const Case &c : cases()) {
    SCOPED_TRACE(std::string(c.clip) + (c.area.empty() ? "" : " rotation " + c.area[4]));
    // "start", as a client plays a file: it also clears the service's cached total.
    std::vector<std::string> start = {"start", clip(c.clip)};
    if (c.area.empty())
      start.insert(start.end(), {"0", "0", "1280", "800", "0", "0"});
    else
      start.insert(start.end(), c.area.begin(), c.area.end());
    const size_t frames_before = wav_frames();
    if (!c.plays) {
      // Refused, at once, and the service's log says why.
      std::string answer;
      EXPECT_EQ(run(start, &answer), 3) << answer;
      EXPECT_NE(answer.find("refused"), std::string::npos) << answer;
      EXPECT_EQ(status(), 1);
    } else {
      ok(start);
      EXPECT_EQ(status(), 2);
      EXPECT_EQ(query("times", "total"), c.total);
      if (c.resized.w) {
        EXPECT_EQ(query("resized", "x"), c.resized.x);
        EXPECT_EQ(query("resized", "y"), c.resized.y);
        EXPECT_EQ(query("resized", "width"), c.resized.w);
        EXPECT_EQ(query("resized", "height"), c.resized.h);
      }
      if (!c.pixels.empty()) {
        std::string seen;
        EXPECT_TRUE(eventually([&] { return pixels_shown(c.pixels, &seen); }, 20000)) << seen;
      }
      if (c.seek >= 0) {
        ok({"seek", std::to_string(c.seek)});
        EXPECT_TRUE(eventually([&] { return position() >= c.seek || status() != 2; }, 20000));
        EXPECT_GE(position(), c.seek);
      }
      EXPECT_TRUE(eventually([&] { return status() == 1; }, 30000)) << "the clip plays to its end";
    }
    if (c.wav_seconds >= 0) {
      const Wav w = read_wav(wav_path());
      const double seconds = w.rate ? double(wav_frames() - frames_before) / w.rate : 0;
      if (c.wav_seconds == 0) {
        EXPECT_EQ(wav_frames(), frames_before)
            << "no sound from a clip without audio the player can decode";
      } else if (c.seek >= 0) {
        // Skipped ahead: what is left after the seek, and never more than the clip.
        EXPECT_GT(seconds, c.wav_seconds - c.seek - 1.0);
        EXPECT_LT(seconds, c.wav_seconds + 0.5);
      } else {
        // All of it, the first frame included (FAAD2 keeps 1024 samples back).
        EXPECT_GE(seconds, c.wav_seconds - 100.0 / 44100);
        EXPECT_LT(seconds, c.wav_seconds + 0.5);
      }
    }
    const std::string out = read_file(dir.file("service.out"));
    for (const std::string &line : c.printed)
      EXPECT_NE(out.find(line), std::string::npos) << line << " in:\n" << out;
    ok({"stop"});
  }
  stop_polling();
  EXPECT_GT(asked_.load(), 0);
  EXPECT_EQ(unanswered_.load(), 0) << "status questions left without an answer:\n" << failures_;
}

}  // namespace
