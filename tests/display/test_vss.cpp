// Display device registry over small configuration files, and the device handles.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "devices.h"
#include "mfw_gst_vss_common.h"
#include "test_support.h"
#include "vss_host.h"

namespace {

using testsupport::read_file;
using testsupport::write_file;

// What one process saw: the results of queries 0..6, the answers, the raw block
// and what it printed.
struct Seen {
  // The registry holds six records, so query 6 is there to show that the first index past the end
  // fails.
  int result[7];
  VideoDeviceDesc desc[7];
  VSControl block;
  // Must stay the last member: the child saves the bytes in front of it as a raw image, and a
  // std::string cannot be carried between processes that way.
  std::string out;
};

// Queries the registry from a fresh child process, as another panel program would.
Seen query_in_child(const testsupport::TempDir &dir, const std::string &tag) {
  // The child hands its findings back through two files, one for the raw bytes of Seen and one for
  // the printed text. The tag keeps the files of separate runs apart.
  std::string res = dir.file("seen." + tag), out = dir.file("out." + tag);
  testsupport::Child child([&] {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Sends standard output to the file, so that the messages printed while the registry is filled
    // can be checked by the parent.
    dup2(o, 1);
    Seen s{};
    for (int i = 0; i < 7; i++) s.result[i] = queryVideoDevice(i, &s.desc[i]);
    char name[PATH_MAX];
    vss_shmem_name(name, sizeof name);
    // Maps the block independently of the query code, read-only. If it cannot be opened or mapped,
    // s.block keeps its zeros, so init reads 0.
    int fd = open(name, O_RDONLY | O_NOFOLLOW);
    if (fd >= 0) {
      void *p = mmap(nullptr, VSS_SHMEM_SIZE, PROT_READ, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) memcpy(&s.block, p, sizeof s.block);
    }
    // Output to a file may still sit in the stdio buffer; it has to reach the file before the
    // child ends.
    fflush(stdout);
    FILE *f = fopen(res.c_str(), "wb");
    fwrite(static_cast<void *>(&s), offsetof(Seen, out), 1, f);
    fclose(f);
    return 0;
  });
  EXPECT_EQ(child.wait(), 0);
  Seen s{};
  std::string raw = read_file(res);
  EXPECT_EQ(raw.size(), offsetof(Seen, out));
  // Copies only a complete image, and only the part in front of out, so the string object in s is
  // never overwritten.
  if (raw.size() == offsetof(Seen, out)) memcpy(static_cast<void *>(&s), raw.data(), raw.size());
  s.out = read_file(out);
  return s;
}

class Registry : public ::testing::Test {
 protected:
  // Points the registry at a run directory and a configuration file of this test's own. TearDown
  // then removes the registry's files, as a filled block would otherwise outlast the processes
  // that used it.
  void SetUp() override {
    dir_.make_current();
    setenv("MEDIAPLAYER_VSSCONFIG", dir_.file("vssconfig").c_str(), 1);
  }
  void TearDown() override { vss_unlink(); }
  // Passing nullptr leaves the configuration file as it is, whether present or not. The registry
  // is not reset here: a caller that wants a new filling calls vss_unlink first.
  Seen run(const char *config) {
    if (config) write_file(dir_.file("vssconfig"), config);
    return query_in_child(dir_, std::to_string(runs_++));
  }
  testsupport::TempDir dir_{"mp-vss"};
  int runs_ = 0;
};

struct Mode {
  int w, h, rate, interlaced;
};
struct Expected {
  const char *name;
  int devid;
  std::vector<Mode> modes;
  // Zero is expected when the size is not queried, as for a device on its own framebuffer with a
  // mode. Without a mode, or with main_fb_num naming another framebuffer, the panel's 1280x800 is
  // expected. An out-of-range main_fb_num leaves zero.
  int max_w = 0, max_h = 0;
};
struct Case {
  const char *what;
  const char *config;  // nullptr: no file
  // Listed in query order; each query past the end of this list must return -1.
  std::vector<Expected> devices;
  // Lines printed about the file: "LINE: text", the file's path before each.
  std::vector<std::string> printed = {};
};

// Builds a comment line of exactly length characters that ends in tail. For 230 and "fb_num=2"
// that is 1 + 221 + 8. The length must be at least one more than the tail, or the unsigned
// subtraction wraps.
std::string long_line(size_t length, const std::string &tail) {
  return "#" + std::string(length - 1 - tail.size(), 'x') + tail;
}

// Two lines are over the limit. The 230-character comment ends in a field that would complete
// [LONG] if the rest of the line were read as a new one. The mode1 line is 19 + 181 = 200
// characters, one too many, so [OK] keeps mode0 alone.
const std::string too_long_config = "[LONG]\nformat=NV12\n" + long_line(230, "fb_num=2") +
                                    "\n[OK]\nfb_num=3\nformat=RGBP\n"
                                    "mode0=U:1280x800p-60\n" +
                                    std::string("mode1=U:640x480p-30") + std::string(181, ' ') +
                                    "\n";
// The mode text has 19 characters and is padded with 180 spaces, giving 199, the longest line that
// is still read.
const std::string limit_config =
    "[EDGE]\nfb_num=0\nformat=UYVY\n" + ("mode0=U:800x600p-60" + std::string(199 - 19, ' ')) + "\n";

// The table is built on the first call, after the namespace-scope strings above have been
// constructed, because two entries keep pointers into them.
const std::vector<Case> &cases() {
  // A missing mode key ends the search, so mode0 and mode2 without mode1 give one mode. A key
  // whose value is malformed is only skipped: in the interlaced case mode0, mode2 and mode3 are
  // dropped, while mode1, mode4 and mode5 are kept. Three modes are kept at most.
  static const std::vector<Case> c = {
      {"LcdAndFormatOnlySection",
       "# panel\n[LCD]\nfb_num = 1\nformat = RGBP\n[ONLYFMT]\nformat=NV12\n",
       {{"LCD", 1, {}, 1280, 800}}},
      {"NameCutToSevenCharacters",
       "[ABCDEFGHIJ]\nfb_num=2\nformat=UYVY\nmode0=U:1280x800p-60\n",
       {{"ABCDEFG", 2, {{1280, 800, 60, 0}}}}},
      {"ModeKeysStopAtGap",
       "[TV]\nfb_num=0\nformat=NV12\nmode0=U:1920x1080p-60\nmode2=U:1280x720p-50\n",
       {{"TV", 0, {{1920, 1080, 60, 0}}}}},
      {"FourModesKeepThree",
       "[TV]\nfb_num=0\nformat=NV12\nmode0=U:1920x1080p-60\nmode1=1280x720p-50\n"
       "mode2=V:720x576i-25\nmode3=U:640x480p-60\n",
       {{"TV", 0, {{1920, 1080, 60, 0}, {1280, 720, 50, 0}, {720, 576, 25, 1}}}}},
      // Text after a whole mode leaves the mode as it is: kept, and said.
      {"InterlacedKeptMalformedSkipped",
       "[TV]\nfb_num=0\nformat=NV12\nmode0=U:720x480-30\nmode1=U:720x480i-30\n"
       "mode2=U:0x480p-30\nmode3=U:720x480p-\nmode4=U:720x480p-30junk\nmode5=U:640x480p-60\n",
       {{"TV", 0, {{720, 480, 30, 1}, {720, 480, 30, 0}, {640, 480, 60, 0}}}},
       {"4: mode0 \"U:720x480-30\" is not WIDTHxHEIGHT{p|i}-RATE; skipped",
        "6: mode2 \"U:0x480p-30\" is not", "7: mode3",
        "8: text after the rate of mode4 \"U:720x480p-30junk\" ignored"}},
      // A header without its "]" still names its section: the fields below it are
      // not given to the section before.
      {"HeaderWithoutBracketKept",
       "[LCD\nfb_num=1\nformat=RGBP\n[TV # the television\nfb_num=0\nformat=NV12\n[X] "
       "y\nfb_num=2\nformat=a\n",
       {{"LCD", 1, {}, 1280, 800}, {"TV", 0, {}, 1280, 800}, {"X", 2, {}, 1280, 800}},
       {"1: section header without \"]\" read as [LCD]",
        "4: section header without \"]\" read as [TV]",
        "7: text after the section header ignored"}},
      {"LinesNotTakenAreSaid",
       "x=1\n[A]\nfb_num=2 3\nformat=NV12\njunk line\nkey=\nname=\"open\nfb num=4\n",
       {{"A", 2, {}, 1280, 800}},
       {"1: field before the first section ignored",
        "3: text after the value of \"fb_num\" ignored",
        "5: no \"key = value\" in the line; ignored", "6: field \"key\" without a value ignored",
        "7: value without its closing quote ignored",
        "8: text between the key \"fb\" and \"=\" ignored"}},
      {"MissingFile", nullptr, {}},
      {"SkippedSectionsTakeNoRecord",
       "x=1\n[A]\nfb_num=-1\nformat=NV12\n[B]\nfb_num=abc\nformat=NV12\n[EMPTY]\n# nothing\n"
       "[  ]\nfb_num=3\nformat=\"RG B\"  # quoted\nkey=\n[C]\nfb_num=1\nformat=NV12\n"
       "main_fb_num=0\nmode0=U:640x480p-60\n",
       {{"DISP0", 3, {}, 1280, 800}, {"C", 1, {{640, 480, 60, 0}}, 1280, 800}}},
      {"MainFramebufferOutOfRange",
       "[X]\nfb_num=1\nformat=NV12\nmain_fb_num=9\n",
       {{"X", 1, {}, 0, 0}}},
      {"SixRecordsAtMost",
       "[D1]\nfb_num=0\nformat=a\nmode0=1x1p-1\n[D2]\nfb_num=0\nformat=a\nmode0=1x1p-1\n"
       "[D3]\nfb_num=0\nformat=a\nmode0=1x1p-1\n[D4]\nfb_num=0\nformat=a\nmode0=1x1p-1\n"
       "[D5]\nfb_num=0\nformat=a\nmode0=1x1p-1\n[D6]\nfb_num=0\nformat=a\nmode0=1x1p-1\n"
       "[D7]\nfb_num=0\nformat=a\nmode0=1x1p-1\n",
       {{"D1", 0, {{1, 1, 1, 0}}},
        {"D2", 0, {{1, 1, 1, 0}}},
        {"D3", 0, {{1, 1, 1, 0}}},
        {"D4", 0, {{1, 1, 1, 0}}},
        {"D5", 0, {{1, 1, 1, 0}}},
        {"D6", 0, {{1, 1, 1, 0}}}}},
      // A fragment of an overlong line must not read as a field of its own.
      {"LineLongerThan199Ignored", too_long_config.c_str(), {{"OK", 3, {{1280, 800, 60, 0}}}}},
      {"LineOf199Read", limit_config.c_str(), {{"EDGE", 0, {{800, 600, 60, 0}}}}},
  };
  return c;
}

TEST_F(Registry, ConfigurationFiles) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.what);
    // Without this the block filled for the previous case would answer, and the new configuration
    // would not be read.
    vss_unlink();
    // run(nullptr) does not touch the file, so the one left by the case before has to be removed
    // here.
    if (!c.config) unlink(dir_.file("vssconfig").c_str());
    Seen s = run(c.config);
    if (!c.config) {
      EXPECT_NE(s.out.find("can not open"), std::string::npos) << s.out;
    }
    for (const std::string &line : c.printed)
      EXPECT_NE(s.out.find(dir_.file("vssconfig") + ":" + line), std::string::npos)
          << line << " in:\n"
          << s.out;
    for (int i = 0; i < 7; i++) {
      SCOPED_TRACE("query " + std::to_string(i));
      if (i >= static_cast<int>(c.devices.size())) {
        EXPECT_EQ(s.result[i], -1);
        continue;
      }
      const Expected &e = c.devices[i];
      // Stops the test on a failed query, since the description checked below would not have been
      // filled.
      ASSERT_EQ(s.result[i], 0);
      EXPECT_STREQ(s.desc[i].name, e.name);
      EXPECT_EQ(s.desc[i].devid, e.devid);
      EXPECT_EQ(s.desc[i].max_width, e.max_w);
      EXPECT_EQ(s.desc[i].max_height, e.max_h);
      // Fatal, because the count bounds the loop that follows: an equal count means each expected
      // mode has a counterpart to compare.
      ASSERT_EQ(s.desc[i].mode_count, static_cast<int>(e.modes.size()));
      for (size_t k = 0; k < e.modes.size(); k++) {
        EXPECT_EQ(s.desc[i].modes[k].width, e.modes[k].w);
        EXPECT_EQ(s.desc[i].modes[k].height, e.modes[k].h);
        EXPECT_EQ(s.desc[i].modes[k].rate, e.modes[k].rate);
        EXPECT_EQ(s.desc[i].modes[k].interlaced, e.modes[k].interlaced);
      }
    }
    // Holds for the missing file too: the block is marked as filled even when it ends up without
    // devices.
    EXPECT_EQ(s.block.init, 1);
  }
}

TEST_F(Registry, BlockLayoutAndDefaults) {
  Seen s =
      run("[LCD]\nfb_num=1\nformat=RGBP\nmode0=U:1280x800p-60\n"
          "[TV]\nfb_num=2\nformat=RG\nclose=0\nvsmax=2\nmain_fb_num=1\n");
  // The fields are read by byte offset rather than by member name, so a change to the struct that
  // moves one is noticed here.
  const uint8_t *raw = reinterpret_cast<const uint8_t *>(&s.block);
  // Copies the four bytes out, which avoids reading an int32_t through a pointer to raw bytes.
  auto word = [&](size_t off) {
    int32_t v;
    memcpy(&v, raw + off, 4);
    return v;
  };
  // The block starts with eight records of 316 bytes, each opening with its number counted from 1.
  // They end at 8 * 316 = 2528, where the device records begin.
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(word(316 * i), i + 1);
    EXPECT_EQ(word(316 * i + 96), 0);
  }
  // Device records are 320 bytes apart, so [TV] starts at 2848 and the six of them end at 2528 + 6
  // * 320 = 4448, the offset of the last word checked.
  const size_t lcd = 2528, tv = 2528 + 320;
  EXPECT_EQ(word(lcd + 4), 1);
  EXPECT_EQ(word(lcd + 8), 1);  // main_fb_num defaults to fb_num
  EXPECT_EQ(memcmp(raw + lcd + 32, "RGBP", 4), 0);
  EXPECT_EQ(word(lcd + 52), 0);  // own framebuffer with a mode: not queried
  EXPECT_EQ(word(lcd + 60), 1);
  // [LCD] sets neither vsmax nor close, so 4 here and 1 at offset 260 are the defaults; [TV]
  // overrides them with 2 and 0.
  EXPECT_EQ(word(lcd + 244), 4);
  EXPECT_EQ(word(lcd + 252), 1);
  EXPECT_EQ(word(lcd + 260), 1);
  EXPECT_EQ(word(lcd + 264), 1280);
  // The name takes the last eight bytes of the 320-byte record, room for seven characters and the
  // terminator. That is why the longer name in the cases above is cut to ABCDEFG.
  EXPECT_STREQ(reinterpret_cast<const char *>(raw + lcd + 312), "LCD");
  // A format shorter than four characters is padded with zero bytes.
  EXPECT_EQ(memcmp(raw + tv + 32, "RG\0\0", 4), 0);
  EXPECT_EQ(word(tv + 8), 1);
  // [TV] has no mode and names framebuffer 1 as its main one, so its size comes from a query
  // instead of staying 0.
  EXPECT_EQ(word(tv + 52), 1280);
  EXPECT_EQ(word(tv + 56), 800);
  EXPECT_EQ(word(tv + 244), 2);
  EXPECT_EQ(word(tv + 260), 0);
  // Unused records carry framebuffer number -1, because 0 is a valid number, and they still keep
  // their own number counted from 1.
  for (int i = 2; i < 6; i++) {
    EXPECT_EQ(word(2528 + 320 * i + 4), -1);
    EXPECT_EQ(word(2528 + 320 * i + 60), i + 1);
  }
  EXPECT_EQ(word(4448), 1);
  EXPECT_NE(s.out.find("MAX resolution 1280x800"), std::string::npos);
}

TEST_F(Registry, FilledByFirstProcessOnly) {
  write_file(dir_.file("vssconfig"), "[FIRST]\nfb_num=1\nformat=NV12\n");
  // Several processes at once: one fills, every one reads the same.
  std::vector<std::unique_ptr<testsupport::Child>> kids;
  // All four children are started before the first wait, so that their queries can overlap and
  // compete to fill the block.
  for (int i = 0; i < 4; i++) {
    std::string race = dir_.file("race." + std::to_string(i));
    kids.push_back(std::make_unique<testsupport::Child>([race] {
      int o = open(race.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      VideoDeviceDesc d;
      int r = queryVideoDevice(0, &d);
      printf("result %d %s\n", r, r == 0 ? d.name : "-");
      fflush(stdout);
      return 0;
    }));
  }
  int fills = 0;
  for (size_t i = 0; i < kids.size(); i++) {
    EXPECT_EQ(kids[i]->wait(), 0);
    std::string out = read_file(dir_.file("race." + std::to_string(i)));
    EXPECT_NE(out.find("result 0 FIRST"), std::string::npos) << out;
    // The device has no mode, so filling the registry queries the panel and prints this text.
    // Counting the outputs that contain it counts the processes that did the filling.
    if (out.find("MAX resolution") != std::string::npos) fills++;
  }
  EXPECT_EQ(fills, 1);
  // A later process with another file still sees the first filling.
  Seen s = run("[SECOND]\nfb_num=2\nformat=NV12\n");
  ASSERT_EQ(s.result[0], 0);
  EXPECT_STREQ(s.desc[0].name, "FIRST");
  EXPECT_EQ(s.out.find("MAX resolution"), std::string::npos);
}

TEST_F(Registry, BadArgumentsDoNotTouchRegistry) {
  write_file(dir_.file("vssconfig"), "[LCD]\nfb_num=1\nformat=NV12\n");
  VideoDeviceDesc d;
  // Index 6 is the first past the six records. These calls must fail before the registry is set
  // up, which the access check below confirms by finding no block.
  EXPECT_EQ(queryVideoDevice(6, &d), -1);
  EXPECT_EQ(queryVideoDevice(-1, &d), -1);
  EXPECT_EQ(queryVideoDevice(0, nullptr), -1);
  char name[PATH_MAX];
  ASSERT_EQ(vss_shmem_name(name, sizeof name), 0);
  EXPECT_EQ(access(name, F_OK), -1);  // never created
  // A valid query from the same process then works, so the rejected calls left nothing behind that
  // hinders it.
  EXPECT_EQ(queryVideoDevice(0, &d), 0);
  EXPECT_EQ(d.devid, 1);
}

// The lock and the block live in the user's 0700 run directory: another user can
// neither plant them there nor, if one was found there anyway (root can give a
// file away), have it trusted or waited on. Planted FIFOs and links are refused
// without blocking.
TEST_F(Registry, PlantedLockAndBlockAreRefused) {
  write_file(dir_.file("vssconfig"), "[LCD]\nfb_num=1\nformat=NV12\n");
  char lock[PATH_MAX], block[PATH_MAX];
  ASSERT_EQ(vss_lock_name(lock, sizeof lock), 0);
  ASSERT_EQ(vss_shmem_name(block, sizeof block), 0);
  // Only root can switch to another user, so this part is left out for an ordinary one.
  if (getuid() == 0) {
    testsupport::Child other_user([&] {
      // The group is changed first, as the process no longer has the right to do so once setuid
      // has given up root. Exit code 2 tells a failed switch from code 1, a failed check.
      if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
      int a = open(lock, O_RDWR | O_CREAT, 0666), b = open(block, O_RDWR | O_CREAT, 0666);
      return a < 0 && b < 0 && errno == EACCES ? 0 : 1;
    });
    EXPECT_EQ(other_user.wait(), 0) << "another user could create the registry's files";
  }
  // A forged, already filled block owned by someone else (root only), a FIFO as the
  // lock, a link as the block.
  VSControl forged{};
  // The forged block looks filled and holds a plausible device. If it were accepted, query 0 would
  // succeed with this name, so the -1 expected below shows that it was turned down.
  forged.init = 1;
  forged.devices[0].fb_num = 3;
  memcpy(forged.devices[0].name, "EVIL", 5);
  struct Plant {
    const char *what;
    std::function<bool()> make;
  } plants[] = {
      {"block of another user",
       [&] {
         write_file(block, std::string(reinterpret_cast<const char *>(&forged), sizeof forged));
         // Returns false for an ordinary user, which makes the loop skip this plant; the file
         // already written is removed by the next vss_unlink.
         return getuid() == 0 && chown(block, 65534, 65534) == 0;
       }},
      {"FIFO as the lock", [&] { return mkfifo(lock, 0600) == 0; }},
      {"link as the block", [&] { return symlink(dir_.file("vssconfig").c_str(), block) == 0; }},
  };
  for (const Plant &p : plants) {
    SCOPED_TRACE(p.what);
    // Clears the previous plant, since mkfifo and symlink fail when the name is already taken.
    vss_unlink();
    if (!p.make()) continue;  // not root: nobody can give us a file
    // nullptr keeps the valid configuration in place, so a failed query can only come from the
    // plant and not from a missing device.
    Seen s = run(nullptr);
    EXPECT_EQ(s.result[0], -1);
    EXPECT_NE(s.out.find("; refused"), std::string::npos) << s.out;
  }
  // The planted link pointed at this file; unchanged contents show that nothing was written
  // through it.
  EXPECT_EQ(read_file(dir_.file("vssconfig")), "[LCD]\nfb_num=1\nformat=NV12\n");
  vss_unlink();
  // With the plants gone the same configuration fills normally.
  Seen s = run(nullptr);
  EXPECT_EQ(s.result[0], 0);
  EXPECT_EQ(s.desc[0].devid, 1);
}

TEST_F(Registry, RunDirectoriesHaveTheirOwnNames) {
  char here[PATH_MAX] = "", there[PATH_MAX] = "";
  testsupport::TempDir other("mp-vss-other");
  // A child's environment and memory are its own, so the name it computes has to come back through
  // a pipe.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The run directory is fixed per process once read: ask a child first.
  testsupport::Child child([&] {
    setenv("MEDIAPLAYER_RUNDIR", other.path().c_str(), 1);
    char n[PATH_MAX] = "";
    vss_lock_name(n, sizeof n);
    // Sends the whole buffer, terminator and padding included, so the parent can expect a fixed
    // number of bytes.
    return write(fds[1], n, sizeof n) == sizeof n ? 0 : 1;
  });
  // The parent must drop its own write end, or the read below would wait forever if the child
  // ended without writing.
  close(fds[1]);
  EXPECT_EQ(read(fds[0], there, sizeof there), static_cast<ssize_t>(sizeof there));
  close(fds[0]);
  EXPECT_EQ(child.wait(), 0);
  // Eight bytes cannot hold the path, and the call must report that instead of returning a
  // shortened name.
  EXPECT_EQ(vss_lock_name(here, 8), -1);  // too small a buffer
  ASSERT_EQ(vss_lock_name(here, sizeof here), 0);
  EXPECT_EQ(std::string(here), dir_.path() + "/vss_lock");
  EXPECT_EQ(std::string(there), other.path() + "/vss_lock");
}

// --- device handles ---

class Handles : public ::testing::Test {
 protected:
  void SetUp() override { dir_.make_current(); }
  testsupport::TempDir dir_{"mp-vss-h"};
};

TEST_F(Handles, FramebufferOpenedOnceWithAddressAndSize) {
  // Asking for the address does not open the device: it stays 0 until _get_framebuf_fd has been
  // called. This needs a process in which framebuffer 1 has not been opened that way before.
  EXPECT_EQ(_get_framebuf_adr(1), 0u);
  int fd = _get_framebuf_fd(1);
  ASSERT_GT(fd, 0);
  // The second call must return the stored descriptor instead of opening the device again.
  EXPECT_EQ(_get_framebuf_fd(1), fd);
  uint32_t addr = _get_framebuf_adr(1);
  EXPECT_NE(addr, 0u);
  EXPECT_EQ(gFBDescs[1].fd, fd);
  EXPECT_EQ(g_fb_size, 1280u * 800u * 3u);
  // g_fb_area is the processor's view of the same memory whose physical address is in addr.
  EXPECT_EQ(g_fb_area, dev_phys_to_cpu(addr));
  uint32_t direct = 0;
  // Asks the driver directly, to show that the stored address is the one the device itself
  // reports.
  ASSERT_EQ(dev_ioctl(fd, 0x490053, &direct), 0);
  EXPECT_EQ(direct, addr);
  EXPECT_EQ(_get_framebuf_fd(0) > 0 && _get_framebuf_adr(0) != addr, true);
}

TEST_F(Handles, NumbersOutsideTablesGiveZero) {
  // Framebuffer numbers run from 0 to 3, so 4 is the first one outside. Failure is reported as 0
  // rather than -1, which is why valid descriptors are tested with greater than 0.
  for (int n : {-1, 4, 100, 1 << 30}) {
    EXPECT_EQ(_get_framebuf_fd(n), 0) << n;
    EXPECT_EQ(_get_framebuf_adr(n), 0u) << n;
  }
  // Only 0 and 1 are valid here, so 2 is the first number refused.
  for (int n : {-1, 2, 1000}) EXPECT_EQ(_getIPUid(n), 0) << n;
  int ipu = _getIPUid(0);
  ASSERT_GT(ipu, 0);
  // Each number keeps a descriptor of its own, and repeated calls return the same one.
  EXPECT_EQ(_getIPUid(0), ipu);
  EXPECT_NE(_getIPUid(1), ipu);
}

TEST_F(Handles, UnopenableFramebuffer) {
  testing::internal::CaptureStdout();
  // An arbitrary nonzero value, so that the check below can tell whether a failed open wrote to
  // the address.
  uint32_t addr = 7;
  EXPECT_EQ(_fbufopen("/dev/fbz", &addr), -1);
  // Pushes buffered text out while the capture is still active; otherwise it could be missing from
  // the captured string.
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to open /dev/fbz\n");
  EXPECT_EQ(addr, 7u);
  // An IPU is not a framebuffer: its screen record request fails and it is closed.
  testing::internal::CaptureStdout();
  EXPECT_EQ(_fbufopen("/dev/mxc_ipua", &addr), -1);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "fbufopen: Get FB var info failed!\n");
}

}  // namespace
