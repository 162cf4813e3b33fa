// The command server as a real process (with the engine double), driven by
// separate client processes over the real message layer.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sstream>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "emf_client.h"
#include "test_support.h"

namespace {

using testsupport::Child;
using testsupport::eventually;
using testsupport::read_file;
using testsupport::TempDir;

const std::string kBin = testsupport::build_dir();
const std::string kServer = kBin + "/tests/control/mediaplayer_double";
const std::string kClient = kBin + "/tests/control/control_client";
const std::string kEmfctl = kBin + "/tools/emfctl/emfctl";

size_t count_lines_starting(const std::string &text, const std::string &start) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) n += l.compare(0, start.size(), start) == 0;
  return n;
}

size_t count_lines(const std::string &text, const std::string &line) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

class ServerProcess : public testing::Test {
 protected:
  TempDir dir{"server"};

  void SetUp() override { dir.make_current(); }

  // Starts the server under the program name `name` (what argv[0] says).
  void start(std::vector<std::string> env = {}, const std::string &name = "mediaplayer") {
    env.push_back("EMF_DOUBLE_LOG=" + dir.file("calls.log"));
    server_ = std::make_unique<Child>(kServer, std::vector<std::string>{}, dir.file("server.out"),
                                      env, dir.path() + "/" + name);
    ASSERT_TRUE(eventually(
        [&] { return read_file(dir.file("calls.log")).find("EMF_Init()") != std::string::npos; },
        20000));
  }

  // Runs emfctl to the end; returns its exit status and fills out with stdout+stderr.
  // Exit status of emfctl, or Child::kTimedOut when it has not ended within
  // `bound_ms` (it is killed then).
  int emfctl(const std::vector<std::string> &args, std::string *out = nullptr,
             int bound_ms = 60000) {
    const std::string file = dir.file("emfctl." + std::to_string(++runs_));
    Child c(kEmfctl, args, file);
    int rc = c.wait(bound_ms);
    if (out) *out = read_file(file);
    return rc;
  }

  std::unique_ptr<Child> client(const std::vector<std::string> &args) {
    return std::make_unique<Child>(kClient, args, dir.file("client." + std::to_string(++runs_)));
  }

  std::string client_out(int n) { return read_file(dir.file("client." + std::to_string(n))); }
  std::string server_out() { return read_file(dir.file("server.out")); }
  std::string calls() { return read_file(dir.file("calls.log")); }

  std::unique_ptr<Child> server_;
  int runs_ = 0;
};

TEST_F(ServerProcess, ConcurrentClientsGetOneCompletionEachInOrder) {
  start();
  const int kClients = 8, kEach = 200;
  std::vector<std::unique_ptr<Child>> clients;
  for (int i = 0; i < kClients; i++)
    clients.push_back(client({"mediaplayer", "pipeline", std::to_string(kEach)}));
  for (int i = 0; i < kClients; i++) {
    EXPECT_EQ(clients[i]->wait(120000), 0) << client_out(i + 1);
  }
  const std::string log = calls();
  // Every third command is a stop, the others are status queries.
  const size_t stops = kClients * ((kEach + 2) / 3);
  EXPECT_EQ(count_lines(log, "EMF_Stop()"), stops);
  EXPECT_EQ(count_lines(log, "EMF_GetPlayerStatus()"), size_t(kClients * kEach) - stops);
}

TEST_F(ServerProcess, MalformedMessageSpoilsNoOtherClientsQueuedCommand) {
  start({"EMF_DOUBLE_PLAY_DELAY_MS=2000"});
  // Keep the server busy in a slow play while the other two queue up behind it.
  auto player = client({"mediaplayer", "hang"});
  ASSERT_TRUE(eventually([&] { return calls().find("EMF_Play()") != std::string::npos; }, 20000));
  auto waiting = client({"mediaplayer", "status"});
  ASSERT_TRUE(eventually([&] { return client_out(2).find("sent") != std::string::npos; }, 20000));
  auto bad = client({"mediaplayer", "malformed"});
  EXPECT_EQ(bad->wait(30000), 0) << client_out(3);
  EXPECT_EQ(waiting->wait(30000), 0) << client_out(2);
  EXPECT_NE(client_out(2).find("status 1"), std::string::npos) << client_out(2);
  EXPECT_EQ(count_lines(server_out(), "gst-msg: error! don't know message."), 1u) << server_out();
  // And the server goes on serving.
  EXPECT_EQ(emfctl({"status"}), 0);
}

TEST_F(ServerProcess, OddMessagesStillServed) {
  start();
  for (const char *code : {"15", "0", "14"}) {
    std::string out;
    EXPECT_EQ(emfctl({"raw", code}, &out), 0) << code << ": " << out;
  }
  // Served, and the answer says nothing was done.
  for (const char *code : {"29", "1000", "-1"}) {
    std::string out;
    EXPECT_EQ(emfctl({"raw", code}, &out), 3) << code << ": " << out;
    EXPECT_EQ(out, "refused: argument: no such command code\n") << code;
  }
  // A wrong body size: sent without waiting (it gets no completion), and no
  // answer is made up for it.
  for (const char *size : {"100", "600"}) {
    std::string out;
    EXPECT_EQ(emfctl({"raw", "13", "--body-size", size}, &out), 0);
    EXPECT_NE(out.find("answers a malformed message with nothing"), std::string::npos) << out;
    EXPECT_EQ(out.find("status"), std::string::npos) << out;
  }
  auto nonul = client({"mediaplayer", "nonul"});
  EXPECT_EQ(nonul->wait(30000), 0) << client_out(1);
  std::string out;
  EXPECT_EQ(emfctl({"--json", "status"}, &out), 0);
  EXPECT_EQ(out, "{\"status\":1,\"incomplete\":0}\n");
  const std::string s = server_out();
  EXPECT_EQ(count_lines(s, "gst-msg: error! don't know message."), 2u) << s;
  EXPECT_EQ(count_lines(s, "gst-msg: error! file path is not terminated."), 1u) << s;
  EXPECT_EQ(count_lines(calls(), "EMF_SetVideoFile()"), 1u);
}

TEST_F(ServerProcess, ClientThatDiesWhileWaitingLeavesTheServerServing) {
  start({"EMF_DOUBLE_PLAY_DELAY_MS=500"});
  auto gone = client({"mediaplayer", "hang"});
  ASSERT_TRUE(eventually([&] { return client_out(1).find("sent") != std::string::npos; }, 20000));
  gone->kill_now(SIGKILL);
  gone->wait(10000);
  EXPECT_EQ(emfctl({"status"}), 0);
  EXPECT_TRUE(server_->running());
}

TEST_F(ServerProcess, AnswersAsTextAndJson) {
  start({"EMF_DOUBLE_CURRENT=12", "EMF_DOUBLE_TOTAL=58", "EMF_DOUBLE_STATUS=2"});
  struct {
    std::vector<std::string> args;
    std::string out;
  } rows[] = {
      {{"--json", "times"}, "{\"total\":58,\"current\":12}\n"},
      {{"times"}, "total 58 current 12\n"},
      {{"--json", "position"}, "{\"position\":12}\n"},
      {{"--json", "duration"}, "{\"duration\":58}\n"},
      {{"--json", "resized"}, "{\"x\":0,\"y\":0,\"width\":1280,\"height\":800}\n"},
      {{"status"}, "status 2 (playing), incomplete 0\n"},
      {{"area", "0", "40", "1280", "720", "90", "1"}, ""},
  };
  for (const auto &r : rows) {
    std::string out;
    EXPECT_EQ(emfctl(r.args, &out), 0) << r.args.back();
    EXPECT_EQ(out, r.out) << r.args.back();
  }
  EXPECT_EQ(count_lines(calls(), "EMF_SetDisplayArea(0,40,1280,720,90,1)"), 1u);
}

TEST_F(ServerProcess, ClientErrors) {
  std::string out;
  EXPECT_EQ(emfctl({"status"}, &out), 1);
  EXPECT_NE(out.find("not running"), std::string::npos) << out;
  EXPECT_EQ(emfctl({"bogus"}, &out), 2);
  EXPECT_EQ(emfctl({"area", "1", "2"}, &out), 2);
  start({"EMF_DOUBLE_PLAY_DELAY_MS=3000"});
  auto slow = client({"mediaplayer", "hang"});
  ASSERT_TRUE(eventually([&] { return calls().find("EMF_Play()") != std::string::npos; }, 20000));
  EXPECT_EQ(emfctl({"--timeout", "1", "stop"}, &out), 1);
  EXPECT_NE(out.find("no completion"), std::string::npos) << out;
}

// Messages of other types are taken off the queue and dropped, so 5,000 of them
// (more than a queue holds) leave commands served; one line for the burst.
TEST_F(ServerProcess, StrayTypesAreTakenAndDropped) {
  start();
  auto stray = client({"mediaplayer", "stray", "5000"});
  EXPECT_EQ(stray->wait(120000), 0) << client_out(1);
  EXPECT_EQ(emfctl({"status"}), 0);
  const std::string line = "gst-msg: dropped messages of type 7 from process " +
                           std::to_string(stray->pid()) + "; only type 25 is served.";
  const std::string type26 = "gst-msg: dropped messages of type 26 from process " +
                             std::to_string(stray->pid()) + "; only type 25 is served.";
  // One sender's burst is one line, whatever types it mixes.
  EXPECT_EQ(count_lines(server_out(), line), 1u) << server_out().substr(0, 2000);
  EXPECT_EQ(count_lines(server_out(), type26), 0u);
}

// A client that floods queries and never reads its replies costs only its own
// replies: another client beside it is served, and the drops are counted in a few
// lines rather than one each.
TEST_F(ServerProcess, FlooderThatNeverReadsLeavesOthersServed) {
  start();
  auto flooder = client({"mediaplayer", "flood", "20000"});
  ASSERT_TRUE(
      eventually([&] { return client_out(1).find("flooded") != std::string::npos; }, 120000))
      << client_out(1);
  auto normal = client({"mediaplayer", "pipeline", "300"});
  EXPECT_EQ(normal->wait(120000), 0) << client_out(2);
  std::string out;
  EXPECT_EQ(emfctl({"--timeout", "10000", "status"}, &out), 0) << out;
  EXPECT_TRUE(flooder->running());
  const std::string s = server_out();
  // Depending on how fast the server drains its socket, the flood is cut either
  // as replies the flooder never takes or as commands past its share of the queue.
  const std::string pid = std::to_string(flooder->pid());
  const size_t lines = count_lines_starting(s, "gst-msg: reply to process " + pid + " dropped.") +
                       count_lines_starting(s, "mediaplayer: process " + pid + " holds ");
  EXPECT_GE(lines, 1u) << s.substr(0, 2000);
  EXPECT_LT(lines, 100u);
}

// A client that queues slow commands without waiting has at most 64 taken: the
// rest are refused at once as busy, and the other clients' queries are answered
// meanwhile instead of waiting for room in the queue.
TEST_F(ServerProcess, QueuedSlowCommandsNeverHoldUpOthers) {
  start({"EMF_DOUBLE_PLAY_DELAY_MS=20000"});
  auto slow = client({"mediaplayer", "slow", "300"});
  ASSERT_TRUE(eventually([&] { return client_out(1).find("busy") != std::string::npos; }, 60000))
      << client_out(1);
  // Well inside one play's 20 s: there is no room to wait for.
  std::string out;
  EXPECT_EQ(emfctl({"--timeout", "1000", "status"}, &out, 10000), 0) << out;
  int busy = -1;
  sscanf(client_out(1).c_str(), "busy %d", &busy);
  EXPECT_EQ(busy, 300 - 64) << client_out(1);
  EXPECT_NE(server_out().find("gst-msg: command 2 (emf_c_Play) from process " +
                              std::to_string(slow->pid()) + " refused: 64 of its commands"),
            std::string::npos)
      << server_out().substr(0, 2000);
}

// A status query does not wait behind another client's long command, and times are
// answered from what the player showed last while that command runs.
TEST_F(ServerProcess, StatusAndTimesAnsweredWhileAnotherCommandRuns) {
  start({"EMF_DOUBLE_PLAY_DELAY_MS=60000", "EMF_DOUBLE_CURRENT=12", "EMF_DOUBLE_TOTAL=58"});
  auto player = client({"mediaplayer", "hang"});
  ASSERT_TRUE(eventually([&] { return calls().find("EMF_Play()") != std::string::npos; }, 20000));
  std::string out;
  // Well within the play's minute: these must not be queued behind it.
  EXPECT_EQ(emfctl({"--timeout", "20000", "status"}, &out), 0) << out;
  EXPECT_EQ(out, "status 1 (stopped), incomplete 0\n");
  EXPECT_EQ(emfctl({"--timeout", "20000", "times"}, &out), 0) << out;
  EXPECT_EQ(out, "total 58 current 12\n");
  EXPECT_EQ(count_lines(calls(), "EMF_PeekPlayer()"), 1u);
  EXPECT_EQ(count_lines(calls(), "EMF_Play()"), 1u);
}

// Clients in threads of one process each get their own replies: status and times
// never answer each other, and no query comes back without its results.
TEST_F(ServerProcess, ClientsInThreadsOfOneProcessGetTheirOwnReplies) {
  start({"EMF_DOUBLE_STATUS=2", "EMF_DOUBLE_CURRENT=12", "EMF_DOUBLE_TOTAL=58"});
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      EmfClient *c = nullptr;
      if (emf_client_open(&c, "mediaplayer") != EMF_CLIENT_OK) {
        failed++;
        return;
      }
      emf_client_set_timeout(c, 20000);
      for (int i = 0; i < 300; i++) {
        int32_t r[6] = {0};
        const bool times = i % 2;
        if (emf_client_command(c, times ? emf_c_GetPlayTimes : emf_c_GetPlayerStatus, nullptr,
                               nullptr, r) != EMF_CLIENT_OK)
          failed++;
        else if (times ? (r[0] != 58 || r[1] != 12) : (r[0] != 2 || r[1] != 0))
          wrong++;
      }
      emf_client_close(c);
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

// A run directory too long for a socket address still serves: the queue sockets
// are reached through a descriptor of the directory.
TEST_F(ServerProcess, RunDirectoryLongerThanASocketAddressServes) {
  const std::string path = dir.path() + "/" + std::string(150 - dir.path().size() - 1, 'd');
  ASSERT_EQ(path.size(), 150u);
  // The server and emfctl both inherit it.
  setenv("MEDIAPLAYER_RUNDIR", path.c_str(), 1);
  start();
  std::string out;
  EXPECT_EQ(emfctl({"status"}, &out), 0) << out << server_out();
  EXPECT_NE(out.find("status"), std::string::npos) << out;
}

// However it was started, the service registers its program name; a name of more
// than 255 characters is cut to 255.
TEST_F(ServerProcess, RegistersItsProgramName) {
  const std::string long_name(300, 'x');
  start({}, long_name);
  EXPECT_EQ(emfctl({"--name", long_name.substr(0, 255), "status"}), 0);
  std::string out;
  EXPECT_EQ(emfctl({"status"}, &out), 1) << out;
}

// A player that does not initialise ends the service at once: one line, a
// non-zero exit, and its name no longer held.
TEST_F(ServerProcess, InitFailureIsPrintedAndTheProcessEnds) {
  server_ = std::make_unique<Child>(kServer, std::vector<std::string>{}, dir.file("server.out"),
                                    std::vector<std::string>{"EMF_DOUBLE_INIT=1"},
                                    dir.path() + "/mediaplayer");
  EXPECT_EQ(server_->wait(30000), 1);
  EXPECT_EQ(server_out(), "Error EMF_Init() 1\n");
  std::string out;
  EXPECT_EQ(emfctl({"status"}, &out), 1) << out;
}

}  // namespace
