/*
 * Turns an asynchronous message exchange into a blocking call. Opening a client looks up the
 * service's process id and creates an event flag; each waited command then sends a message naming
 * that flag and one bit of it, sleeps until the bit is set, and picks its reply from the process's
 * message queue. The flag id separates clients that share the queue, and the bit separates
 * successive commands of one client. Clearing old state must come before the send, and reading the
 * reply after the wait.
 */
#include "emf_client.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "tkse.h"

// Owns the event flag, which emf_client_close deletes. The service id is looked up only at open,
// so a service restarted under another process id needs a new client.
struct EmfClient {
  ID service = 0;
  ID flag = 0;
  int timeout_ms = EMF_CLIENT_DEFAULT_TIMEOUT_MS;
  // Advances on every send that passes the argument checks, waited or not. Unsigned wrap-around
  // keeps the bit rotation even, as 2^32 is a multiple of 32.
  unsigned seq = 0;
  // Success does not reset this, and a time-out is not recorded here.
  ER last_error = E_OK;
};

namespace {

// Refuses an empty or overlong name instead of cutting it. The caller's array needs TKSE_NAME_MAX
// + 1 elements.
int name_to_tc(const char *name, TC *out) {
  if (!name || !*name || strlen(name) > TKSE_NAME_MAX) return -1;
  eucstotcs_n(out, name, TKSE_NAME_MAX);
  return 0;
}

// Replies carry the flag of the command they answer, and each client has a flag of
// its own: clients in other threads of this process share the queue, not replies.
int reply_for_flag(const MESSAGE *msg, ID, void *flag) {
  ID id;
  memcpy(&id, reinterpret_cast<const unsigned char *>(msg) + offsetof(EmfMessage, flag_id),
         sizeof id);
  return id == *static_cast<ID *>(flag);
}

// Does not block: a negative return means no matching reply is queued, which both callers use to
// end their loops.
int take_reply(EmfClient *c, EmfMessage *r) {
  return tkse_rcv_msg_match(EMF_MSG_MASK_REPLY, reinterpret_cast<MESSAGE *>(r), sizeof *r,
                            MS_NOWAIT, nullptr, reply_for_flag, &c->flag);
}

// Replies of this client's earlier commands that timed out must not answer this one.
void drop_stale_replies(EmfClient *c) {
  EmfMessage stale;
  while (take_reply(c, &stale) >= 0) {
  }
}

}  // namespace

extern "C" {

int emf_client_open(EmfClient **out, const char *name) {
  // Once out is known to be valid it is set to null, so a failed open leaves the caller a pointer
  // that emf_client_close accepts.
  if (!out) return EMF_CLIENT_BAD_ARGUMENT;
  *out = nullptr;
  TC tname[TKSE_NAME_MAX + 1];
  if (name_to_tc(name ? name : EMF_CLIENT_DEFAULT_NAME, tname) != 0) return EMF_CLIENT_BAD_ARGUMENT;
  W pid = 0;
  if (tkse_get_nam(tname, &pid) != E_OK || pid <= 0) return EMF_CLIENT_NOT_RUNNING;
  ID flag = tkse_cre_flg(0, 0);
  if (flag <= 0) return EMF_CLIENT_SYSTEM;
  // The nothrow form gives null instead of an exception, which C callers could not handle; the
  // flag just created is then deleted.
  auto *c = new (std::nothrow) EmfClient;
  if (!c) {
    tkse_del_flg(flag);
    return EMF_CLIENT_SYSTEM;
  }
  c->service = pid;
  c->flag = flag;
  *out = c;
  return EMF_CLIENT_OK;
}

void emf_client_close(EmfClient *c) {
  if (!c) return;
  tkse_del_flg(c->flag);
  delete c;
}

void emf_client_set_timeout(EmfClient *c, int timeout_ms) { c->timeout_ms = timeout_ms; }

int emf_client_service_pid(const EmfClient *c) { return c->service; }

int emf_client_last_error(const EmfClient *c) { return c->last_error; }

int emf_client_is_query(int32_t command) {
  switch (command) {
    case emf_c_GetResizedArea:
    case emf_c_GetCurrentPlayTime:
    case emf_c_GetTotalPlayTime:
    case emf_c_GetPlayerStatus:
    case emf_c_GetPlayTimes:
      return 1;
    default:
      return 0;
  }
}

int emf_client_send_raw(EmfClient *c, int32_t command, const int32_t params[6], const char *path,
                        int32_t body_size, int wait, int32_t results[6]) {
  if (!c) return EMF_CLIENT_BAD_ARGUMENT;
  // The longest accepted path is 255 bytes, which with its NUL fills file_path exactly.
  if (path && strlen(path) >= EMF_MSG_PATH_SIZE) return EMF_CLIENT_BAD_ARGUMENT;
  if (body_size < 0 || body_size > TKSE_MSG_MAX_BODY) return EMF_CLIENT_BAD_ARGUMENT;

  EmfMessage m;
  memset(&m, 0, sizeof m);
  m.msg_type = MS_TYPE1;
  m.msg_size = body_size;
  m.command = uint32_t(command);
  if (params) memcpy(m.params, params, sizeof m.params);
  if (path) memcpy(m.file_path, path, strlen(path) + 1);
  // A rotating bit per command, so a late completion of a timed-out command is
  // not taken for the current one.
  const UW bit = UW(1) << (c->seq++ % 32);
  // Without wait, flag_id stays 0 from the memset, which asks the service for no completion and no
  // reply.
  if (wait) {
    m.flag_id = c->flag;
    m.flag_pattern = bit;
    // The mask keeps the other bits and clears only this one. Bits repeat after 32 commands (seq 1
    // and seq 33 both give bit value 2), so a late completion could have left it set and would end
    // the wait at once. Clearing after the send could erase the real completion.
    tkse_clr_flg(c->flag, ~bit);
    drop_stale_replies(c);
  }
  // A body longer than the record is padded with zeros.
  std::vector<unsigned char> wire(
      TKSE_MSG_HEADER + size_t(body_size > EMF_MSG_BODY_SIZE ? body_size : EMF_MSG_BODY_SIZE));
  // The buffer holds a full record even for a small body_size, so this copy fits; msg_size still
  // carries the size the caller asked for.
  memcpy(wire.data(), &m, sizeof m);
  ER er = tkse_snd_msg(c->service, reinterpret_cast<const MESSAGE *>(wire.data()), 0);
  if (er < 0) {
    c->last_error = er;
    return er == E_NOEXS ? EMF_CLIENT_NOT_RUNNING : EMF_CLIENT_SYSTEM;
  }
  if (!wait) return EMF_CLIENT_OK;

  UW got = 0;
  // TWF_BITCLR consumes the bit on waking. After a time-out the command may still complete; its
  // reply is then dropped by the next waited command.
  er = tkse_wai_flg(c->flag, bit, TWF_ORW | TWF_BITCLR, &got,
                    c->timeout_ms > 0 ? c->timeout_ms : TMO_FEVR);
  if (er == E_TMOUT) return EMF_CLIENT_TIMEOUT;
  if (er < 0) {
    c->last_error = er;
    return EMF_CLIENT_SYSTEM;
  }
  // The reply is queued before the flag is set.
  EmfMessage r;
  for (;;) {
    if (take_reply(c, &r) < 0) return EMF_CLIENT_NO_REPLY;
    // A reply to a timed-out command can arrive after the stale ones were dropped and sit in front
    // of this one. Two status queries in a row share command 13, so the bit has to match too.
    if (r.command == m.command && r.flag_pattern == bit) break;
  }
  // Copied for every answered command, refused ones included; the error returns above leave
  // results untouched.
  if (results) memcpy(results, r.params, sizeof r.params);
  // Only the player's own codes; anything else would read as a client error.
  return r.result >= EMF_RESULT_DONE && r.result <= EMF_RESULT_BUSY ? r.result : EMF_RESULT_FAIL;
}

int emf_client_command(EmfClient *c, int32_t command, const int32_t params[6], const char *path,
                       int32_t results[6]) {
  return emf_client_send_raw(c, command, params, path, EMF_MSG_BODY_SIZE, 1, results);
}

// One switch serves both sets of codes because the client's errors are negative, the player's
// refusals positive, and 0 means done in both. The texts are string literals, so callers must not
// free them.
const char *emf_client_strerror(int code) {
  switch (code) {
    case EMF_CLIENT_OK:
      return "done";
    case EMF_CLIENT_NOT_RUNNING:
      return "the service is not running";
    case EMF_CLIENT_TIMEOUT:
      return "no completion from the service within the time-out";
    case EMF_CLIENT_BAD_ARGUMENT:
      return "bad argument";
    case EMF_CLIENT_SYSTEM:
      return "the message layer failed";
    case EMF_CLIENT_NO_REPLY:
      return "the service completed the command without sending its answer";
    case EMF_RESULT_FAIL:
      return "failed: the pipeline did not reach the requested state, or a seek or query failed";
    case EMF_RESULT_PARAM:
      return "argument rejected";
    case EMF_RESULT_STATE:
      return "not allowed in the player's status, or its settings are not all made";
    case EMF_RESULT_BUSY:
      return "not taken: too many of this client's commands were waiting; nothing was done";
    default:
      return "unknown error";
  }
}

}  // extern "C"
