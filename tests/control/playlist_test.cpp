// The playlist reader over small playlist files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "playlist.h"
#include "test_support.h"

namespace {

using testsupport::TempDir;
using testsupport::write_file;

struct Call {
  std::string
      src;  // playlist or media path, relative to the fixture directory ("@" = absolute as is)
  int result;
  std::string dst;      // expected file to play, relative to the fixture directory ("" = empty)
  std::string message;  // expected output line, "" for none
};

struct Case {
  const char *name;
  std::vector<std::pair<std::string, std::string>> files;  // name -> content ("" touches)
  std::vector<Call> calls;
};

std::string run(const std::string &src, char *dst, int *result) {
  testing::internal::CaptureStdout();
  *result = get_playlist_data(src.c_str(), dst);
  return testing::internal::GetCapturedStdout();
}

const char *kAccess = "gst_playlist: can not access playlist.\n";
const char *kFormat = "gst_playlist: playlist format error.\n";
const char *kNotRegular = "gst_playlist: not a regular file; refused.\n";

TEST(Playlist, Table) {
  const std::string long_line = std::string(256, 'x') + "Q" + "b.mp4\n";
  const std::string long_rel = std::string(240, 'n') + ".mp4";
  const std::vector<Case> cases = {
      {"media path passes through", {{"a.mp4", ""}}, {{"a.mp4", 0, "a.mp4", ""}}},
      {"missing media path", {}, {{"a.mp4", -1, "", kAccess}}},
      {"upper-case suffix is no playlist", {{"L.M3U", "a.mp4\n"}}, {{"L.M3U", 0, "L.M3U", ""}}},
      {"three entries wrap around",
       {{"a.mp4", ""}, {"b.mp4", ""}, {"c.m4a", ""}, {"list.m3u", "a.mp4\nb.mp4\nc.m4a\n"}},
       {{"list.m3u", 0, "a.mp4", ""},
        {"list.m3u", 0, "b.mp4", ""},
        {"list.m3u", 0, "c.m4a", ""},
        {"list.m3u", 0, "a.mp4", ""}}},
      {"skipped lines",
       {{"a.mp4", ""},
        {"c.avi", ""},
        {"d.mp4", ""},
        {"list.m3u", "#EXTM3U\n./a.mp4\n../b.mp4\nc.avi\n\nmissing.mp4\nd.mp4\n"}},
       {{"list.m3u", 0, "d.mp4", ""}, {"list.m3u", 0, "d.mp4", ""}}},
      {"last line without LF and CR LF ends",
       {{"a.mp4", ""}, {"b.m4a", ""}, {"list.m3u", "a.mp4\r\nb.m4a"}},
       {{"list.m3u", 0, "a.mp4", ""}, {"list.m3u", 0, "b.m4a", ""}}},
      {"empty playlist", {{"list.m3u", ""}}, {{"list.m3u", -4, "", kFormat}}},
      {"no playable entry",
       {{"x.txt", ""}, {"list.m3u", "x.txt\n#c\n"}},
       {{"list.m3u", -4, "#c", kFormat}}},
      {"line of more than 256 bytes: byte 257 is passed over",
       {{"b.mp4", ""}, {"list.m3u", long_line}},
       {{"list.m3u", 0, "b.mp4", ""}}},
      {"relative entry too long for the name is skipped",
       {{"list.m3u", long_rel + "\n"}},
       {{"list.m3u", -4, "", kFormat}}},
      {"another playlist resets the position",
       {{"a.mp4", ""}, {"b.mp4", ""}, {"one.m3u", "a.mp4\nb.mp4\n"}, {"two.m3u", "b.mp4\n"}},
       {{"one.m3u", 0, "a.mp4", ""},
        {"two.m3u", 0, "b.mp4", ""},
        {"one.m3u", 0, "a.mp4", ""},
        {"one.m3u", 0, "b.mp4", ""}}},
  };

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("playlist");
    for (const auto &f : c.files) write_file(dir.file(f.first), f.second);
    for (const Call &call : c.calls) {
      char dst[256];
      memset(dst, 'Z', sizeof dst);
      int result = 99;
      std::string out = run(dir.file(call.src), dst, &result);
      EXPECT_EQ(result, call.result) << call.src;
      EXPECT_EQ(std::string(dst), call.dst.empty() ? "" : dir.file(call.dst)) << call.src;
      EXPECT_EQ(out, call.message) << call.src;
    }
  }
}

// Absolute entries must begin with the playlist's directory, compared as a string
// prefix without the final '/'.
TEST(Playlist, AbsoluteEntryPrefixRule) {
  TempDir root("playlist");
  const std::string sdc = root.file("sdc"), sdcard = root.file("sdcard"), usb = root.file("usb");
  for (const auto &d : {sdc, sdcard, usb}) mkdir(d.c_str(), 0700);
  for (const auto &d : {sdc, sdcard, usb}) write_file(d + "/x.mp4", "");
  write_file(sdc + "/list.m3u", usb + "/x.mp4\n" + sdc + "/x.mp4\n" + sdcard + "/x.mp4\n");
  char dst[256];
  int result;
  run(sdc + "/list.m3u", dst, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(std::string(dst), sdc + "/x.mp4");
  run(sdc + "/list.m3u", dst, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(std::string(dst), sdcard + "/x.mp4");
  run(sdc + "/list.m3u", dst, &result);  // wraps past /usb/x.mp4
  EXPECT_EQ(std::string(dst), sdc + "/x.mp4");
}

TEST(Playlist, ErrorsOfAPlaylistFile) {
  TempDir dir("playlist");
  char dst[256];
  int result;
  // An unreadable playlist: exists, cannot be opened (not as root, who reads anything).
  write_file(dir.file("locked.m3u"), "a.mp4\n");
  chmod(dir.file("locked.m3u").c_str(), 0);
  if (geteuid() != 0) {
    EXPECT_EQ(run(dir.file("locked.m3u"), dst, &result), "gst_playlist: can not open playlist.\n");
    EXPECT_EQ(result, -2);
    EXPECT_STREQ(dst, "");
  }
  // A directory named like a playlist is no file to read.
  mkdir(dir.file("dir.m3u").c_str(), 0700);
  write_file(dir.file("a.mp4"), "");
  std::string out = run(dir.file("dir.m3u"), dst, &result);
  EXPECT_EQ(result, -2);
  EXPECT_EQ(out, std::string(kNotRegular) + "gst_playlist: can not open playlist.\n");
  // A path filling the whole field without a terminator is refused, not read past.
  char unterminated[256];
  memset(unterminated, 'a', sizeof unterminated);
  testing::internal::CaptureStdout();
  result = get_playlist_data(unterminated, dst);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kAccess);
  EXPECT_EQ(result, -1);
}

// A FIFO would block an open for ever (no writer comes); as the file, as the
// playlist or as an entry it is refused at once, and a playable entry after it
// is still found.
TEST(Playlist, FifosAreRefusedWithoutBlocking) {
  TempDir dir("playlist");
  for (const char *name : {"pipe.mp4", "pipe.m3u"})
    ASSERT_EQ(mkfifo(dir.file(name).c_str(), 0600), 0);
  write_file(dir.file("b.mp4"), "");
  write_file(dir.file("list.m3u"), "pipe.mp4\nb.mp4\n");
  char dst[256];
  int result;
  EXPECT_EQ(run(dir.file("pipe.mp4"), dst, &result), kNotRegular);
  EXPECT_EQ(result, -1);
  EXPECT_STREQ(dst, "");
  EXPECT_EQ(run(dir.file("pipe.m3u"), dst, &result),
            std::string(kNotRegular) + "gst_playlist: can not open playlist.\n");
  EXPECT_EQ(result, -2);
  EXPECT_EQ(run(dir.file("list.m3u"), dst, &result), kNotRegular);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(std::string(dst), dir.file("b.mp4"));
}

// A playlist named without a directory lists names relative to the current directory.
TEST(Playlist, PathWithoutSlash) {
  TempDir dir("playlist");
  write_file(dir.file("a.mp4"), "");
  write_file(dir.file("list.m3u"), "a.mp4\n");
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  char dst[256];
  int result;
  run("list.m3u", dst, &result);
  EXPECT_EQ(chdir(cwd), 0);
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(dst, "a.mp4");
}

}  // namespace
