// A client process for the server tests, speaking the message layer directly so
// it can pipeline commands and send what the client library would refuse.
//   control_client NAME pipeline N     N commands in windows of 32 outstanding
//   control_client NAME malformed      a body of 100 bytes; expects no completion
//   control_client NAME nonul          a file_path without a NUL; expects completion
//   control_client NAME hang           sends a play, says "sent", never waits
//   control_client NAME status         sends a status query, says "sent", waits
//   control_client NAME stray N        N messages of types other than 25, no waiting
//   control_client NAME flood N        N status queries, never waits, never reads a reply
//   control_client NAME slow N         N plays without waiting, reading the replies as
//                                      they come; prints how many were refused as busy
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "emf_message.h"
#include "tkse.h"

namespace {

ID g_service, g_flag;

int die(const char *what, long v = 0) {
  printf("control_client: %s (%ld)\n", what, v);
  return 1;
}

// A command completed through our flag's `pattern`.
EmfMessage command(uint32_t code, UW pattern, int32_t body = EMF_MSG_BODY_SIZE) {
  EmfMessage m;
  memset(&m, 0, sizeof m);
  m.msg_type = MS_TYPE1;
  m.msg_size = body;
  m.command = code;
  m.flag_id = g_flag;
  m.flag_pattern = pattern;
  return m;
}

ER send(uint32_t code, UW pattern, int32_t body = EMF_MSG_BODY_SIZE, bool nonul = false) {
  EmfMessage m = command(code, pattern, body);
  if (nonul) memset(m.file_path, 'a', sizeof m.file_path);
  return tkse_snd_msg(g_service, reinterpret_cast<MESSAGE *>(&m), 0);
}

// Sends as given; a full queue is waited out, as a sender that insists would.
ER send_insisting(const EmfMessage &m) {
  for (;;) {
    ER er = tkse_snd_msg(g_service, reinterpret_cast<const MESSAGE *>(&m), 0);
    if (er != E_LIMIT) return er;
    usleep(1000);
  }
}

int stray(int n) {
  EmfMessage m;
  memset(&m, 0, sizeof m);
  m.msg_size = EMF_MSG_BODY_SIZE;
  m.command = emf_c_GetPlayerStatus;
  for (int i = 0; i < n; i++) {
    m.msg_type = i % 10 == 9 ? MS_TYPE_REPLY : 7;
    if (send_insisting(m) < 0) return die("send failed", i);
  }
  printf("sent %d\n", n);
  return 0;
}

int flood(int n) {
  const EmfMessage m = command(emf_c_GetPlayerStatus, 1);
  for (int i = 0; i < n; i++)
    if (send_insisting(m) < 0) return die("send failed", i);
  printf("flooded %d\n", n);
  pause();  // and still never reads
  return 0;
}

int slow(int n) {
  int busy = 0;
  auto drain = [&] {
    EmfMessage r;
    while (tkse_rcv_msg(EMF_MSG_MASK_REPLY, reinterpret_cast<MESSAGE *>(&r), sizeof r, MS_NOWAIT) >
           0)
      busy += r.result == EMF_RESULT_BUSY;
  };
  const EmfMessage m = command(emf_c_Play, 1);
  for (int i = 0; i < n; i++) {
    if (send_insisting(m) < 0) return die("send failed", i);
    drain();
  }
  // The refusals come at once; the commands taken run for as long as they run.
  for (int i = 0; i < 200 && busy < n - 64; i++) {
    usleep(10000);
    drain();
  }
  printf("busy %d\n", busy);
  pause();
  return 0;
}

int pipeline(int n) {
  int sent = 0;
  while (sent < n) {
    int window = n - sent < 32 ? n - sent : 32;
    for (int j = 0; j < window; j++) {
      // Queries and plain commands mixed.
      uint32_t code = (sent + j) % 3 == 0 ? emf_c_Stop : emf_c_GetPlayerStatus;
      if (send(code, UW(1) << j) < 0) return die("send failed", sent + j);
    }
    for (int j = 0; j < window; j++) {
      // Every command answers, in the order sent.
      uint32_t code = (sent + j) % 3 == 0 ? emf_c_Stop : emf_c_GetPlayerStatus;
      EmfMessage r;
      if (tkse_rcv_msg(EMF_MSG_MASK_REPLY, reinterpret_cast<MESSAGE *>(&r), sizeof r, 0) < 0)
        return die("no reply", sent + j);
      if (r.flag_pattern != (UW(1) << j) || r.command != code)
        return die("reply out of order", sent + j);
      UW got = 0;
      if (tkse_wai_flg(g_flag, UW(1) << j, TWF_ORW | TWF_BITCLR, &got, 20000) != E_OK)
        return die("no completion", sent + j);
    }
    T_RFLG info;
    if (tkse_ref_flg(g_flag, &info) != E_OK || info.flgptn != 0)
      return die("extra completion bits", info.flgptn);
    sent += window;
  }
  printf("ok %d\n", n);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 3) return die("usage");
  TC name[TKSE_NAME_MAX + 1];
  eucstotcs_n(name, argv[1], TKSE_NAME_MAX);
  if (tkse_get_nam(name, &g_service) != E_OK) return die("service not found");
  g_flag = tkse_cre_flg(0, 0);
  if (g_flag <= 0) return die("no flag", g_flag);
  const std::string mode = argv[2];
  UW got = 0;
  if (mode == "pipeline") return pipeline(argc > 3 ? atoi(argv[3]) : 100);
  if (mode == "stray") return stray(argc > 3 ? atoi(argv[3]) : 100);
  if (mode == "flood") return flood(argc > 3 ? atoi(argv[3]) : 100);
  if (mode == "slow") return slow(argc > 3 ? atoi(argv[3]) : 100);
  if (mode == "malformed") {
    if (send(emf_c_GetPlayerStatus, 1, 100) < 0) return die("send failed");
    printf("sent\n");
    ER er = tkse_wai_flg(g_flag, 1, TWF_ORW, &got, 3000);
    if (er == E_OK) return die("a malformed message was completed");
    printf("no completion\n");
    return 0;
  }
  if (mode == "nonul") {
    if (send(emf_c_SetVideoFile, 1, EMF_MSG_BODY_SIZE, true) < 0) return die("send failed");
    if (tkse_wai_flg(g_flag, 1, TWF_ORW, &got, 20000) != E_OK) return die("no completion");
    printf("completed\n");
    return 0;
  }
  if (mode == "hang" || mode == "status") {
    const bool query = mode == "status";
    if (send(query ? emf_c_GetPlayerStatus : emf_c_Play, 1) < 0) return die("send failed");
    printf("sent\n");
    if (!query) pause();
    if (tkse_wai_flg(g_flag, 1, TWF_ORW, &got, 20000) != E_OK) return die("no completion");
    EmfMessage r;
    if (tkse_rcv_msg(EMF_MSG_MASK_REPLY, reinterpret_cast<MESSAGE *>(&r), sizeof r, 0) < 0)
      return die("no reply");
    printf("status %d\n", r.params[0]);
    return 0;
  }
  return die("unknown mode");
}
