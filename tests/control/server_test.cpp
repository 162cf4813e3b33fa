// The command server and the loop-play relay in one process: the server thread
// runs over the real message layer and a recording double of the engine, and the
// test talks to it through the client library as any client would.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "emf_client.h"
#include "emf_double.h"
#include "msg_server.h"
#include "test_support.h"

namespace {

using Calls = std::vector<std::string>;
using testsupport::TempDir;

TempDir *g_dir;
EmfClient *g_client;

struct CtlGuard {
  CtlGuard() { pthread_mutex_lock(&g_ctl_lock); }
  ~CtlGuard() { pthread_mutex_unlock(&g_ctl_lock); }
};

// One server thread for the process, as in the service.
void start_server_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_dir = &testsupport::process_dir("control");
    g_dir->make_current();
    register_program_name("/usr/bin/mediaplayer");
    std::thread(GST_Msg_Main, nullptr).detach();
    ASSERT_TRUE(emf_double::wait_calls(1, 10000));
    ASSERT_EQ(emf_client_open(&g_client, "mediaplayer"), EMF_CLIENT_OK);
  });
}

class Server : public testing::Test {
 protected:
  void SetUp() override {
    start_server_once();
    ASSERT_NE(g_client, nullptr);
    // A completion of a no-op command means everything sent before it is handled.
    sync();
    set_state(0, 0, 0, 0, 0, 0, "");
    emf_double::reset();
  }

  static void set_state(int32_t loop, int32_t total, int32_t x, int32_t y, int32_t w, int32_t h,
                        const char *file) {
    CtlGuard lock;
    gst_loop_flg = loop;
    gst_movie_totaltime = total;
    g_area[0] = x, g_area[1] = y, g_area[2] = w, g_area[3] = h;
    g_rot = g_auto = 0;
    snprintf(fname, sizeof fname, "%s", file);
  }

  static void sync() {
    ASSERT_EQ(emf_client_command(g_client, 0, nullptr, nullptr, nullptr), EMF_CLIENT_OK);
  }

  static int send(int32_t code, std::vector<int32_t> p = {}, const char *path = nullptr,
                  int32_t *res = nullptr) {
    int32_t params[6] = {0};
    for (size_t i = 0; i < p.size() && i < 6; i++) params[i] = p[i];
    return emf_client_command(g_client, code, params, path, res);
  }
};

constexpr int32_t R = EMF_RESULT_REFUSED;

struct Row {
  const char *name;
  emf_double::Answers answers;
  int32_t cache_before;
  int32_t code;
  std::vector<int32_t> params;
  Calls calls;
  std::vector<int32_t> results;  // empty: not a query
  int32_t cache_after;
  int rc = EMF_CLIENT_OK;  // the player's result as the client returns it
};

emf_double::Answers with(int status, int incomplete, int current, int total) {
  emf_double::Answers a;
  a.status = status, a.incomplete = incomplete, a.current = current, a.total = total;
  return a;
}

emf_double::Answers refusing() {
  emf_double::Answers a;
  a.refuse_current = a.refuse_total = a.refuse_resized = true;
  return a;
}

TEST_F(Server, EveryCodeMapsToItsCalls) {
  const emf_double::Answers d;
  emf_double::Answers resized = d;
  resized.resized = {0, 40, 1280, 720};
  const std::vector<Row> rows = {
      {"0 does nothing", d, 0, 0, {}, {}, {}, 0},
      {"2 plays", d, 0, 2, {0}, {"EMF_Play()"}, {}, 0},
      {"3 plays at", d, 0, 3, {7}, {"EMF_PlayAt(7)"}, {}, 0},
      {"4 stops", d, 0, 4, {}, {"EMF_Stop()"}, {}, 0},
      {"5 pauses", d, 0, 5, {}, {"EMF_Pause()"}, {}, 0},
      {"6 rewinds", d, 0, 6, {-4}, {"EMF_FastRewind(-4)"}, {}, 0},
      {"7 forwards", d, 0, 7, {8}, {"EMF_FastFoward(8)"}, {}, 0},
      {"8 terminates", d, 0, 8, {}, {"EMF_Terminate()"}, {}, 0},
      {"17 terminates", d, 0, 17, {}, {"EMF_Terminate()"}, {}, 0},
      {"9 sets the area",
       d,
       0,
       9,
       {0, 40, 1280, 720, 90, 1},
       {"EMF_SetDisplayArea(0,40,1280,720,90,1)"},
       {},
       0},
      {"9 passes negatives as unsigned",
       d,
       0,
       9,
       {-1, 0, 64, 8, 0, 0},
       {"EMF_SetDisplayArea(4294967295,0,64,8,0,0)"},
       {},
       0},
      {"10 resized area", resized, 0, 10, {}, {"EMF_GetResizedArea()"}, {0, 40, 1280, 720}, 0},
      {"10 refused",
       refusing(),
       0,
       10,
       {},
       {"EMF_GetResizedArea()"},
       {R, R, R, R},
       0,
       EMF_RESULT_STATE},
      {"11 current time", with(2, 0, 12, 58), 0, 11, {}, {"EMF_GetCurrentPlayTime()"}, {12}, 0},
      {"11 refused", refusing(), 0, 11, {}, {"EMF_GetCurrentPlayTime()"}, {R}, 0, EMF_RESULT_STATE},
      {"12 total leaves the cache",
       with(2, 0, 12, 58),
       0,
       12,
       {},
       {"EMF_GetTotalPlayTime()"},
       {58},
       0},
      {"12 refused", refusing(), 0, 12, {}, {"EMF_GetTotalPlayTime()"}, {R}, 0, EMF_RESULT_STATE},
      {"13 status, low 8 bits of the set",
       with(3, 0x103, 0, 0),
       0,
       13,
       {},
       {"EMF_GetPlayerStatus()"},
       {3, 3},
       0},
      {"13 status 4 and incomplete 255",
       with(4, 0xff, 0, 0),
       0,
       13,
       {},
       {"EMF_GetPlayerStatus()"},
       {4, 255},
       0},
      {"14 nothing", d, 0, 14, {}, {}, {}, 0},
      {"15 nothing", d, 0, 15, {}, {}, {}, 0},
      {"16 nothing", d, 0, 16, {}, {}, {}, 0},
      {"19 stops and terminates", d, 0, 19, {}, {"EMF_Stop()", "EMF_Terminate()"}, {}, 0},
      {"20 restarts", d, 0, 20, {}, {"EMF_Pause()", "EMF_PlayAt(0)"}, {}, 0},
      {"21 clamps to the cached total",
       with(2, 0, 55, 58),
       58,
       21,
       {},
       {"EMF_Pause()", "EMF_GetCurrentPlayTime()", "EMF_PlayAt(58)"},
       {},
       58},
      {"21 without a cache",
       with(2, 0, 55, 58),
       0,
       21,
       {},
       {"EMF_Pause()", "EMF_GetCurrentPlayTime()", "EMF_PlayAt(65)"},
       {},
       0},
      {"21 when the position is refused",
       refusing(),
       0,
       21,
       {},
       {"EMF_Pause()", "EMF_GetCurrentPlayTime()", "EMF_PlayAt(10)"},
       {},
       0},
      {"22 clamps at 0",
       with(2, 0, 4, 0),
       0,
       22,
       {},
       {"EMF_Pause()", "EMF_GetCurrentPlayTime()", "EMF_PlayAt(0)"},
       {},
       0},
      {"22 goes back ten",
       with(2, 0, 30, 0),
       0,
       22,
       {},
       {"EMF_Pause()", "EMF_GetCurrentPlayTime()", "EMF_PlayAt(20)"},
       {},
       0},
      {"23 pauses", d, 0, 23, {}, {"EMF_Pause()"}, {}, 0},
      {"24 fills the cache",
       with(2, 0, 12, 58),
       0,
       24,
       {},
       {"EMF_GetTotalPlayTime()", "EMF_GetCurrentPlayTime()"},
       {58, 12},
       58},
      {"24 answers from the cache",
       with(2, 0, 12, 99),
       58,
       24,
       {},
       {"EMF_GetCurrentPlayTime()"},
       {58, 12},
       58},
      {"24 refused keeps the cache empty",
       refusing(),
       0,
       24,
       {},
       {"EMF_GetTotalPlayTime()", "EMF_GetCurrentPlayTime()"},
       {0, R},
       0,
       EMF_RESULT_STATE},
      {"26 clamps negative to 0", d, 0, 26, {-5}, {"EMF_Pause()", "EMF_PlayAt(0)"}, {}, 0},
      {"26 clamps to the cached total",
       d,
       58,
       26,
       {500},
       {"EMF_Pause()", "EMF_PlayAt(58)"},
       {},
       58},
      {"26 without a cache", d, 0, 26, {500}, {"EMF_Pause()", "EMF_PlayAt(500)"}, {}, 0},
      {"27 frame buffer", d, 0, 27, {3}, {"EMF_SetFrameBuffer(3)"}, {}, 0},
      {"28 IPU", d, 0, 28, {1}, {"EMF_SetIPU(1)"}, {}, 0},
      {"29 nothing, refused as unknown", d, 0, 29, {}, {}, {}, 0, EMF_RESULT_PARAM},
      {"1000 nothing, refused as unknown", d, 0, 1000, {}, {}, {}, 0, EMF_RESULT_PARAM},
      {"-1 nothing, refused as unknown", d, 0, -1, {}, {}, {}, 0, EMF_RESULT_PARAM},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    set_state(0, row.cache_before, 0, 0, 0, 0, "");
    emf_double::reset(row.answers);
    int32_t res[6];
    for (int32_t &r : res) r = 777;
    ASSERT_EQ(send(row.code, row.params, nullptr, res), row.rc);
    EXPECT_EQ(emf_double::calls(), row.calls);
    for (size_t i = 0; i < row.results.size(); i++)
      EXPECT_EQ(res[i], row.results[i]) << "result " << i;
    if (row.results.empty()) {
      for (int i = 0; i < 6; i++) EXPECT_EQ(res[i], 0) << "a command answers no values";
    }
    EXPECT_EQ(gst_movie_totaltime, row.cache_after);
  }
}

TEST_F(Server, LoopFlagCommands) {
  struct {
    int32_t before, code, param, after;
  } rows[] = {
      {0, 2, 0, 0},  {0, 2, 1, 1},  {1, 2, 0, 1},  {1, 8, 0, 0},  {1, 17, 0, 0},
      {1, 19, 0, 1}, {0, 25, 1, 1}, {1, 25, 0, 0}, {1, 25, 2, 1}, {0, 25, 2, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message()
                 << "code " << r.code << " param " << r.param << " loop " << r.before);
    set_state(r.before, 0, 0, 0, 0, 0, "");
    // A value that is neither on nor off changes nothing and says so.
    const int rc = r.code == 25 && r.param != 0 && r.param != 1 ? EMF_RESULT_PARAM : EMF_CLIENT_OK;
    ASSERT_EQ(send(r.code, {r.param}), rc);
    EXPECT_EQ(gst_loop_flg, r.after);
  }
}

TEST_F(Server, FileCommandResolvesPlaylistsAndKeepsThePath) {
  TempDir media("media");
  const std::string a = media.file("a.mp4"), b = media.file("b.m4a"), list = media.file("list.m3u");
  testsupport::write_file(a, "");
  testsupport::write_file(b, "");
  testsupport::write_file(list, "a.mp4\nb.m4a\n");
  ASSERT_EQ(send(1, {}, a.c_str()), EMF_CLIENT_OK);
  ASSERT_EQ(send(1, {}, list.c_str()), EMF_CLIENT_OK);
  EXPECT_STREQ(fname, list.c_str());
  ASSERT_EQ(send(1, {}, list.c_str()), EMF_CLIENT_OK);
  // A missing file still reaches the player, as an empty name it refuses.
  ASSERT_EQ(send(1, {}, media.file("gone.mp4").c_str()), EMF_CLIENT_OK);
  EXPECT_EQ(emf_double::calls(),
            (Calls{"EMF_SetVideoFile(" + a + ")", "EMF_SetVideoFile(" + a + ")",
                   "EMF_SetVideoFile(" + b + ")", "EMF_SetVideoFile()"}));
  EXPECT_EQ(std::string(fname), media.file("gone.mp4"));
}

TEST_F(Server, StartPlayDependsOnTheStatus) {
  TempDir media("media");
  const std::string f = media.file("clip.mp4");
  testsupport::write_file(f, "");
  const std::vector<int32_t> area = {0, 40, 1280, 720, 90, 1};
  const std::string set_area = "EMF_SetDisplayArea(0,40,1280,720,90,1)";

  emf_double::reset(with(EMF_STATUS_PAUSED, 0, 0, 0));
  set_state(0, 58, 0, 0, 0, 0, "");
  ASSERT_EQ(send(18, area, f.c_str()), EMF_CLIENT_OK);
  EXPECT_EQ(emf_double::calls(), (Calls{"EMF_GetPlayerStatus()", "EMF_Play()"}));
  EXPECT_EQ(gst_movie_totaltime, 58);

  emf_double::reset(with(EMF_STATUS_PLAYING, 0, 0, 0));
  ASSERT_EQ(send(18, area, f.c_str()), EMF_CLIENT_OK);
  EXPECT_EQ(emf_double::calls(), (Calls{"EMF_GetPlayerStatus()"}));

  for (auto a : {with(EMF_STATUS_STOPPED, 0, 0, 0), with(EMF_STATUS_PAUSED, 1, 0, 0),
                 with(EMF_STATUS_TRICK_PLAY, 0, 0, 0)}) {
    emf_double::reset(a);
    set_state(0, 58, 0, 0, 0, 0, "");
    ASSERT_EQ(send(18, area, f.c_str()), EMF_CLIENT_OK);
    EXPECT_EQ(emf_double::calls(), (Calls{"EMF_GetPlayerStatus()", "EMF_SetVideoFile(" + f + ")",
                                          set_area, "EMF_Play()"}));
    EXPECT_EQ(gst_movie_totaltime, 0);
    EXPECT_EQ(g_area[2], 1280);
    EXPECT_EQ(g_rot, 90);
    EXPECT_EQ(g_auto, 1);
  }
}

// Each command answers the player's result for it: the last operation of a
// compound command, the play of a code 18.
TEST_F(Server, AnswersThePlayersResult) {
  TempDir media("media");
  const std::string f = media.file("clip.mp4");
  testsupport::write_file(f, "");
  struct {
    int32_t code;
    std::vector<int32_t> params;
  } rows[] = {{1, {}},  {2, {0}},  {3, {4}},  {4, {}},
              {5, {}},  {6, {-2}}, {7, {3}},  {9, {0, 0, 64, 8, 45, 0}},
              {18, {}}, {19, {}},  {20, {}},  {21, {}},
              {22, {}}, {23, {}},  {26, {9}}, {27, {9}},
              {28, {5}}};
  for (int result : {EMF_ERR_FAIL, EMF_ERR_PARAM, EMF_ERR_STATE}) {
    for (const auto &r : rows) {
      SCOPED_TRACE(testing::Message() << "code " << r.code << " result " << result);
      emf_double::Answers a;
      a.result = result;
      emf_double::reset(a);
      // Code 19 ends in the terminate, which always succeeds.
      EXPECT_EQ(send(r.code, r.params, f.c_str()), r.code == 19 ? EMF_CLIENT_OK : result);
    }
  }
}

// A file change empties the cached total, whichever command makes it: under
// loop play over a playlist the relay's code 1 changes the file.
TEST_F(Server, AnyFileChangeClearsTheTotalTimeCache) {
  TempDir media("media");
  testsupport::write_file(media.file("one.mp4"), "");
  testsupport::write_file(media.file("two.mp4"), "");
  int32_t res[6];
  emf_double::reset(with(2, 0, 5, 58));
  ASSERT_EQ(send(24, {}, nullptr, res), EMF_CLIENT_OK);
  EXPECT_EQ(res[0], 58);
  emf_double::set(with(1, 0, 5, 30));
  ASSERT_EQ(send(1, {}, media.file("two.mp4").c_str()), EMF_CLIENT_OK);
  EXPECT_EQ(gst_movie_totaltime, 0);
  ASSERT_EQ(send(24, {}, nullptr, res), EMF_CLIENT_OK);
  EXPECT_EQ(res[0], 30);
  // A refused file is a change all the same: the old total is no longer the file's.
  emf_double::Answers refused = with(1, 1, 5, 30);
  refused.result = EMF_ERR_PARAM;
  emf_double::set(refused);
  ASSERT_EQ(send(1, {}, media.file("gone.txt").c_str()), EMF_RESULT_PARAM);
  EXPECT_EQ(gst_movie_totaltime, 0);
  // A playing player makes code 18 do nothing, so the cache stays.
  emf_double::set(with(2, 0, 5, 30));
  ASSERT_EQ(send(24, {}, nullptr, res), EMF_CLIENT_OK);
  ASSERT_EQ(send(18, {0, 0, 1280, 800, 0, 0}, media.file("two.mp4").c_str()), EMF_CLIENT_OK);
  EXPECT_EQ(gst_movie_totaltime, 30);
}

// End of stream with loop play: the relay queues commands 9 (with a cached
// area), 1 and 2 for the service itself; the server then carries them out.
TEST_F(Server, LoopPlayRelay) {
  TempDir media("media");
  const std::string f = media.file("clip.m4a");
  testsupport::write_file(f, "");
  const std::string set_file = "EMF_SetVideoFile(" + f + ")";

  struct {
    const char *name;
    int32_t loop, area_w, area_h;
    int event;
    Calls expected;
  } rows[] = {
      {"area cached",
       1,
       640,
       480,
       EMF_EVENT_EOS,
       {"EMF_SetDisplayArea(10,20,640,480,0,0)", set_file, "EMF_Play()"}},
      {"no area since start", 1, 0, 0, EMF_EVENT_EOS, {set_file, "EMF_Play()"}},
      {"a zero height is no area", 1, 640, 0, EMF_EVENT_EOS, {set_file, "EMF_Play()"}},
      {"rejected area is sent again",
       1,
       5000,
       480,
       EMF_EVENT_EOS,
       {"EMF_SetDisplayArea(10,20,5000,480,0,0)", set_file, "EMF_Play()"}},
      {"loop off", 0, 640, 480, EMF_EVENT_EOS, {}},
      {"error event", 1, 640, 480, EMF_EVENT_ERROR, {}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    set_state(r.loop, 0, 10, 20, r.area_w, r.area_h, f.c_str());
    emf_double::reset();
    emf_double::fire_event(r.event);
    sync();  // handled after whatever the relay queued
    EXPECT_EQ(emf_double::calls(), r.expected);
  }
}

TEST_F(Server, LoopPlayWalksAPlaylist) {
  TempDir media("media");
  for (const char *n : {"a.mp4", "b.mp4", "c.m4a"}) testsupport::write_file(media.file(n), "");
  const std::string list = media.file("list.m3u");
  testsupport::write_file(list, "a.mp4\nb.mp4\nc.m4a\n");
  ASSERT_EQ(send(25, {1}), EMF_CLIENT_OK);
  ASSERT_EQ(send(1, {}, list.c_str()), EMF_CLIENT_OK);
  ASSERT_EQ(send(2, {0}), EMF_CLIENT_OK);
  for (int i = 0; i < 3; i++) {
    emf_double::fire_event(EMF_EVENT_EOS);
    sync();
  }
  Calls expected = {"EMF_SetVideoFile(" + media.file("a.mp4") + ")", "EMF_Play()"};
  for (const char *n : {"b.mp4", "c.m4a", "a.mp4"}) {
    expected.push_back("EMF_SetVideoFile(" + media.file(n) + ")");
    expected.push_back("EMF_Play()");
  }
  EXPECT_EQ(emf_double::calls(), expected);
}

}  // namespace
