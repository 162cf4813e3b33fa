/*
 * Serves a web page that shows the panel live and drives the player. The main loop thread handles
 * HTTP and composes, encodes and sends pictures, while a single pool thread makes the calls to the
 * player's client library, which may block. A state poll or command becomes a Job: its message is
 * paused, the pool thread fills in the answer, and the job goes back to the main context to be
 * sent and freed. Stream viewers share one encoded picture, renewed by a timer that lasts only
 * while there are viewers.
 */
#include "panel_server.h"

#include <glib-unix.h>
#include <gst/gst.h>
#include <libsoup/soup.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emf_client.h"
#include "jpeg_encoder.h"
#include "mp_ref.h"
#include "panel_image.h"

namespace emfpanel {
namespace {

#include "page_html.h"  // kPage

constexpr int kFrameMs = 33;           // at most 30 pictures a second
constexpr int kQueryTimeoutMs = 5000;  // a state poll may wait behind a state change
constexpr size_t kMaxBody = 4096;
constexpr const char *kBoundary = "emfpanelframe";
// Indexed by the player's status number; the 0 to 4 check in state_json() must change together
// with this list.
const char *const kStatusNames[] = {"not ready", "stopped", "playing", "paused", "trick play"};

using TableRef = mp::Ref<GHashTable, g_hash_table_unref>;
using BytesRef = mp::Ref<GBytes, g_bytes_unref>;

std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += char(ch);
    } else if (ch < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", ch);
      out += esc;
    } else {
      out += char(ch);
    }
  }
  return out + "\"";
}

// A refused value becomes null, so the page can tell it from a real number: 12 gives 12,
// EMF_RESULT_REFUSED gives null.
std::string json_value(int32_t v) { return v == EMF_RESULT_REFUSED ? "null" : std::to_string(v); }

// Accepts a decimal number only if it ends the string and fits 32 bits: "12" passes, "12x" stops
// at x and fails, and 2147483648 parses as long long but fails the range check. On failure *out is
// left alone.
bool parse_int(const char *s, int32_t *out) {
  if (!s || !*s) return false;
  // strtoll reports overflow only through errno and never clears it, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  char *end = nullptr;
  long long v = strtoll(s, &end, 10);
  if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
  *out = int32_t(v);
  return true;
}

// The controls of the page: one command code each, with the form fields that fill
// its parameters in order.
struct Verb {
  const char *name;
  int32_t code;
  // At most six names, because command_request() writes them to Job::params by index; "area" uses
  // all six.
  std::vector<const char *> fields;
  bool path;
};

const Verb kVerbs[] = {
    {"play", emf_c_Play, {}, false},
    {"pause", emf_c_Pause, {}, false},
    {"stop", emf_c_Stop, {}, false},
    {"skip-forward", emf_c_SkipForward, {}, false},
    {"skip-back", emf_c_SkipBackward, {}, false},
    {"forward", emf_c_FastFoward, {"speed"}, false},
    {"rewind", emf_c_FastRewind, {"speed"}, false},
    {"loop", emf_c_SetLoop, {"on"}, false},
    {"seek", emf_c_SeekTo, {"sec"}, false},
    {"area", emf_c_SetDisplayArea, {"x", "y", "width", "height", "rotation", "fit"}, false},
    {"set-file", emf_c_SetVideoFile, {}, true},
};

class Server;

// A request waiting for the client thread: a state poll or a command.
struct Job {
  Server *server;
  SoupServerMessage *msg;  // one reference, kept until answered
  bool command = false;
  std::string verb;
  int32_t code = 0;
  int32_t params[6] = {0};
  std::string path;
  unsigned http_status = SOUP_STATUS_OK;
  std::string answer;  // JSON
  // Main thread only: the browser went away before the answer.
  bool gone = false;
  gulong finished = 0;
};

// A browser watching /stream.mjpg.
struct Viewer {
  Server *server;
  SoupServerMessage *msg;
  // Set when a chunk is queued and cleared by on_wrote_chunk(), so a viewer has at most one chunk
  // under way.
  bool writing = false;  // its last picture is not yet written out
  uint64_t shown = 0;    // number of the picture it has
  gulong wrote = 0, finished = 0;
};

// Viewers, timer, pixel buffers and encoder belong to the main thread. client_, file_ and loop_on_
// belong to the client thread while it runs, so they need no lock; pictures_made_ is read across
// threads and is therefore atomic.
class Server {
 public:
  Server() : encoder_(kWidth, kHeight, 80) {}
  ~Server();

  bool start(GSocketAddress *address);
  void run();

 private:
  static void on_request(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *query,
                         gpointer self);
  void route(SoupServerMessage *msg, const std::string &path);
  void command_request(SoupServerMessage *msg);
  void queue(std::unique_ptr<Job> job);
  static void run_job(gpointer job, gpointer self);
  static gboolean finish_job(gpointer job);

  // Client thread only.
  EmfClient *client();
  void drop_client();
  std::string state_json();
  void carry_out(Job *job);

  void add_viewer(SoupServerMessage *msg);
  void drop_viewers();
  static void on_wrote_chunk(SoupServerMessage *, gpointer viewer);
  static void on_finished(SoupServerMessage *, gpointer viewer);
  static gboolean on_tick(gpointer self);
  void refresh_picture();
  void send_picture(Viewer *v);

  SoupServer *soup_ = nullptr;
  GMainLoop *loop_ = nullptr;
  GThreadPool *pool_ = nullptr;
  EmfClient *client_ = nullptr;
  // Client thread only: what was last set through this page (the service has no query for them).
  std::string file_;
  bool loop_on_ = false;
  JpegEncoder encoder_;
  std::vector<std::unique_ptr<Viewer>> viewers_;
  guint tick_ = 0;
  std::vector<uint8_t> rgb_, scratch_;
  std::string jpeg_;
  uint64_t picture_ = 0;                    // number of the picture in jpeg_
  std::atomic<uint64_t> pictures_made_{0};  // also read by the client thread, for /state
};

void reply(SoupServerMessage *msg, unsigned status, const char *type, const std::string &body) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control",
                               "no-store");
  soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
}

void refuse(SoupServerMessage *msg, unsigned status, const std::string &why) {
  reply(msg, status, "application/json", "{\"ok\":false,\"answer\":" + json_string(why) + "}");
}

Server::~Server() {
  drop_viewers();
  if (soup_) g_object_unref(soup_);
  // run() has waited for the client thread by now, so nothing else is using client_.
  if (client_) emf_client_close(client_);
  if (loop_) g_main_loop_unref(loop_);
}

// Called from run() and again from the destructor; the second call finds no timer and no viewers
// and does nothing.
void Server::drop_viewers() {
  if (tick_) g_source_remove(tick_);
  tick_ = 0;
  for (auto &v : viewers_) {
    // The handlers hold raw Viewer pointers, so they must be gone before clear() frees the
    // viewers.
    g_signal_handler_disconnect(v->msg, v->wrote);
    g_signal_handler_disconnect(v->msg, v->finished);
    g_object_unref(v->msg);
  }
  viewers_.clear();
}

bool Server::start(GSocketAddress *address) {
  if (!encoder_.ready()) {
    fprintf(stderr, "emfpanel: %s\n", encoder_.why().c_str());
    return false;
  }
  // The trailing space makes libsoup add its own name and version to the header.
  soup_ = soup_server_new("server-header", "emfpanel ", nullptr);
  // With no path given the handler gets every request, so route() also has to answer unknown
  // pages.
  soup_server_add_handler(soup_, nullptr, on_request, this, nullptr);
  GError *error = nullptr;
  if (!soup_server_listen(soup_, address, SoupServerListenOptions(0), &error)) {
    fprintf(stderr, "emfpanel: cannot listen: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  // One client thread: the client library is for one thread at a time, and a command
  // that waits for a state change must not stop the pictures.
  pool_ = g_thread_pool_new(run_job, this, 1, FALSE, nullptr);
  loop_ = g_main_loop_new(nullptr, FALSE);
  // Asking the server for its addresses shows the port really in use, which matters when port 0
  // was requested.
  GSList *uris = soup_server_get_uris(soup_);
  for (GSList *u = uris; u; u = u->next) {
    char *text = g_uri_to_string(static_cast<GUri *>(u->data));
    printf("emfpanel: the panel at %s\n", text);
    g_free(text);
  }
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  // Standard output is buffered when it is not a terminal, so a program waiting for the address
  // would not see it yet.
  fflush(stdout);
  return true;
}

void Server::run() {
  auto quit = [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    // The source must survive its own signal, because run() removes it by id after the loop ends.
    return G_SOURCE_CONTINUE;
  };
  guint term = g_unix_signal_add(SIGTERM, quit, loop_);
  guint intr = g_unix_signal_add(SIGINT, quit, loop_);
  g_main_loop_run(loop_);
  g_source_remove(term);
  g_source_remove(intr);
  // No new requests and no more pictures; connections close, so pending answers go
  // nowhere. The client thread finishes what it holds, then its answers are let go.
  drop_viewers();
  soup_server_disconnect(soup_);
  // FALSE lets queued jobs run rather than dropping them, which would leak each job and its
  // message; TRUE waits for the thread to end.
  g_thread_pool_free(pool_, FALSE, TRUE);
  pool_ = nullptr;
  // Runs any finish_job() calls still waiting on the main context, so their jobs and message
  // references are released; it stops as soon as nothing is ready.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void Server::on_request(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *,
                        gpointer self) {
  static_cast<Server *>(self)->route(msg, path ? path : "");
}

// The Host a browser sent: an address or "localhost". A page of another site whose
// name was pointed at this machine (DNS rebinding) names its own host here.
bool host_is_address(const char *host) {
  if (!host) return true;  // not from a browser
  std::string h = host;
  if (!h.empty() && h.front() == '[') {
    // Takes what is between the brackets: in "[::1]:8080" the closing one is at index 4, so three
    // characters from index 1 give "::1". Without a closing bracket the rest of the string is
    // tested.
    h = h.substr(1, h.find(']') == std::string::npos ? std::string::npos : h.find(']') - 1);
  } else if (h.find(':') != std::string::npos) {
    h = h.substr(0, h.find(':'));
  }
  return h == "localhost" || g_hostname_is_ip_address(h.c_str());
}

void Server::route(SoupServerMessage *msg, const std::string &path) {
  const std::string method = soup_server_message_get_method(msg);
  const char *host =
      soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host");
  if (!host_is_address(host)) {
    // host is not null here, since host_is_address() accepts a null one.
    refuse(msg, SOUP_STATUS_FORBIDDEN,
           std::string("open the page by the server's address, not as ") + host);
    return;
  }
  const bool get = method == "GET" || method == "HEAD";
  // Sends the 405 reply itself, so a caller that gets false just stops. A PUT to /state is
  // answered with "Allow: GET, HEAD".
  auto only = [&](bool allowed, const char *allow) {
    if (allowed) return true;
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", allow);
    refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "method " + method + " is not allowed here");
    return false;
  };
  if (path == "/") {
    if (only(get, "GET, HEAD")) reply(msg, SOUP_STATUS_OK, "text/html; charset=utf-8", kPage);
  } else if (path == "/stream.mjpg") {
    if (only(method == "GET", "GET")) add_viewer(msg);
  } else if (path == "/frame.jpg") {
    if (!only(get, "GET, HEAD")) return;
    // The timer runs only for stream viewers, so a single frame has to bring the picture up to
    // date itself.
    refresh_picture();
    reply(msg, SOUP_STATUS_OK, "image/jpeg", jpeg_);
  } else if (path == "/state") {
    if (!only(get, "GET, HEAD")) return;
    auto job = std::make_unique<Job>();
    job->msg = msg;
    queue(std::move(job));
  } else if (path == "/command") {
    if (only(method == "POST", "POST")) command_request(msg);
  } else {
    refuse(msg, SOUP_STATUS_NOT_FOUND, "no such page: " + path);
  }
}

void Server::command_request(SoupServerMessage *msg) {
  SoupMessageHeaders *in = soup_server_message_get_request_headers(msg);
  // A page of another site may post here too: only our own page may drive the player.
  const char *origin = soup_message_headers_get_one(in, "Origin");
  const char *host = soup_message_headers_get_one(in, "Host");
  // Origin must equal the http scheme plus the Host header, port included: a page on port 8081 of
  // the same host is refused by a server on 8080. A request with no Origin skips this test.
  if (origin && (!host || std::string("http://") + host != origin)) {
    refuse(msg, SOUP_STATUS_FORBIDDEN,
           std::string("commands only come from this page, not from ") + origin);
    return;
  }
  BytesRef body(soup_message_body_flatten(soup_server_message_get_request_body(msg)));
  gsize size = 0;
  const char *data = static_cast<const char *>(g_bytes_get_data(body.get(), &size));
  if (size > kMaxBody) {
    refuse(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "the form is too large");
    return;
  }
  // The copy adds the terminating NUL that soup_form_decode() needs and turns an empty body, whose
  // data may be null, into an empty string.
  const std::string text(data ? data : "", size);
  TableRef form(soup_form_decode(text.c_str()));
  // Returned strings belong to form and end with this function, so whatever the job keeps is
  // copied into it.
  auto field = [&](const char *name) {
    return form ? static_cast<const char *>(g_hash_table_lookup(form.get(), name)) : nullptr;
  };
  const char *cmd = field("cmd");
  const Verb *verb = nullptr;
  for (const Verb &v : kVerbs)
    if (cmd && !strcmp(cmd, v.name)) verb = &v;
  if (!verb) {
    refuse(msg, SOUP_STATUS_BAD_REQUEST,
           cmd ? std::string("no command ") + cmd : "the form has no cmd");
    return;
  }
  auto job = std::make_unique<Job>();
  job->msg = msg;
  job->command = true;
  job->verb = verb->name;
  job->code = verb->code;
  for (size_t i = 0; i < verb->fields.size(); i++) {
    const char *value = field(verb->fields[i]);
    // A missing field arrives as null and is refused like a malformed one. For "forward" with
    // speed "fast" the reply reads: forward needs a whole number speed, not "fast". Parameters the
    // verb does not name stay 0.
    if (!parse_int(value, &job->params[i])) {
      refuse(msg, SOUP_STATUS_BAD_REQUEST,
             std::string(verb->name) + " needs a whole number " + verb->fields[i] +
                 (value ? std::string(", not \"") + value + "\"" : ""));
      return;
    }
  }
  if (verb->path) {
    const char *path = field("path");
    if (!path || !*path || strlen(path) >= EMF_MSG_PATH_SIZE) {
      refuse(msg, SOUP_STATUS_BAD_REQUEST,
             std::string(verb->name) + " needs a path of 1 to " +
                 std::to_string(EMF_MSG_PATH_SIZE - 1) + " bytes");
      return;
    }
    job->path = path;
  }
  queue(std::move(job));
}

// The reference, the "finished" handler and the pause must all be in place before the push, as the
// client thread may complete the job at once.
void Server::queue(std::unique_ptr<Job> job) {
  job->server = this;
  g_object_ref(job->msg);
  job->finished = g_signal_connect(
      job->msg, "finished",
      G_CALLBACK(+[](SoupServerMessage *, gpointer j) { static_cast<Job *>(j)->gone = true; }),
      job.get());
  // Without the pause libsoup would send the response as soon as the request handler returns,
  // before there is an answer.
  soup_server_message_pause(job->msg);
  g_thread_pool_push(pool_, job.release(), nullptr);
}

void Server::run_job(gpointer data, gpointer self) {
  auto *job = static_cast<Job *>(data);
  auto *server = static_cast<Server *>(self);
  if (job->command) {
    server->carry_out(job);
  } else {
    job->answer = server->state_json();
  }
  // While the main loop runs, this queues finish_job() on its thread, where the message may be
  // touched. The job may be freed at any moment afterwards, so it must not be used here again.
  g_main_context_invoke(nullptr, finish_job, job);
}

gboolean Server::finish_job(gpointer data) {
  std::unique_ptr<Job> job(static_cast<Job *>(data));
  // The handler points into the job, which is freed on return, so it goes first, even when the
  // browser has already left.
  g_signal_handler_disconnect(job->msg, job->finished);
  if (!job->gone) {
    reply(job->msg, job->http_status, "application/json", job->answer);
    soup_server_message_unpause(job->msg);
  }
  g_object_unref(job->msg);
  return G_SOURCE_REMOVE;
}

// Opens the connection on first use and keeps it. A failed open leaves null, so the next job tries
// again and a service started later is found.
EmfClient *Server::client() {
  if (!client_ && emf_client_open(&client_, nullptr) != EMF_CLIENT_OK) client_ = nullptr;
  return client_;
}

void Server::drop_client() {
  if (client_) emf_client_close(client_);
  client_ = nullptr;
}

std::string Server::state_json() {
  EmfClient *c = client();
  if (!c)
    return "{\"service\":false,\"error\":" +
           json_string(emf_client_strerror(EMF_CLIENT_NOT_RUNNING)) + "}";
  // The timeout stays with the shared client, so state_json() and carry_out() each set their own
  // before asking.
  emf_client_set_timeout(c, kQueryTimeoutMs);
  int32_t st[6], times[6], area[6];
  // A query the player refuses still answers, with EMF_RESULT_REFUSED in its slots;
  // only a negative code means no answer.
  auto ask = [&](int32_t code, int32_t *out) {
    // Slots that the reply does not fill keep this value and come out as null in the JSON.
    for (int i = 0; i < 6; i++) out[i] = EMF_RESULT_REFUSED;
    const int rc = emf_client_command(c, code, nullptr, nullptr, out);
    return rc > 0 ? EMF_CLIENT_OK : rc;
  };
  int rc = ask(emf_c_GetPlayerStatus, st);
  // The first query without an answer ends the chain, so an unresponsive service costs one timeout
  // instead of three.
  if (rc == EMF_CLIENT_OK) rc = ask(emf_c_GetPlayTimes, times);
  if (rc == EMF_CLIENT_OK) rc = ask(emf_c_GetResizedArea, area);
  if (rc != EMF_CLIENT_OK) {
    // A service that was restarted has a new process id: look it up again next time.
    if (rc == EMF_CLIENT_NOT_RUNNING) drop_client();
    return "{\"service\":" + std::string(rc == EMF_CLIENT_NOT_RUNNING ? "false" : "true") +
           ",\"error\":" + json_string(emf_client_strerror(rc)) + "}";
  }
  const int32_t s = st[0];
  return "{\"service\":true,\"pid\":" + std::to_string(emf_client_service_pid(c)) +
         ",\"status\":" + json_value(s) +
         ",\"status_text\":" + json_string(s >= 0 && s <= 4 ? kStatusNames[s] : "unknown") +
         ",\"incomplete\":" + json_value(st[1]) + ",\"total\":" + json_value(times[0]) +
         ",\"current\":" + json_value(times[1]) + ",\"area\":{\"x\":" + json_value(area[0]) +
         ",\"y\":" + json_value(area[1]) + ",\"width\":" + json_value(area[2]) +
         ",\"height\":" + json_value(area[3]) + "},\"file\":" + json_string(file_) +
         ",\"loop\":" + (loop_on_ ? "true" : "false") +
         ",\"pictures\":" + std::to_string(pictures_made_) + "}";
}

void Server::carry_out(Job *job) {
  EmfClient *c = client();
  if (!c) {
    job->http_status = SOUP_STATUS_SERVICE_UNAVAILABLE;
    job->answer =
        "{\"ok\":false,\"answer\":" + json_string(emf_client_strerror(EMF_CLIENT_NOT_RUNNING)) +
        "}";
    return;
  }
  emf_client_set_timeout(c, EMF_CLIENT_DEFAULT_TIMEOUT_MS);
  const int rc = emf_client_command(c, job->code, job->params,
                                    job->path.empty() ? nullptr : job->path.c_str(), nullptr);
  // c is dangling after this; state_json() below calls client() again instead of reusing it.
  if (rc == EMF_CLIENT_NOT_RUNNING) drop_client();
  // Remembered only once the player has accepted the command, so /state does not report a loop
  // setting or file that was refused.
  if (rc == EMF_CLIENT_OK && job->code == emf_c_SetLoop) loop_on_ = job->params[0] != 0;
  if (rc == EMF_CLIENT_OK && job->code == emf_c_SetVideoFile) file_ = job->path;
  // A command the player refuses is still HTTP 200 with "ok" false; only an absent service gives
  // 503.
  job->http_status =
      rc == EMF_CLIENT_NOT_RUNNING ? SOUP_STATUS_SERVICE_UNAVAILABLE : SOUP_STATUS_OK;
  job->answer = "{\"ok\":" + std::string(rc == EMF_CLIENT_OK ? "true" : "false") +
                ",\"command\":" + json_string(job->verb) +
                ",\"answer\":" + json_string(emf_client_strerror(rc)) +
                ",\"state\":" + state_json() + "}";
}

void Server::add_viewer(SoupServerMessage *msg) {
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  SoupMessageHeaders *out = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(
      out, "Content-Type",
      (std::string("multipart/x-mixed-replace; boundary=") + kBoundary).c_str());
  soup_message_headers_replace(out, "Cache-Control", "no-store");
  soup_message_headers_set_encoding(out, SOUP_ENCODING_CHUNKED);
  // The stream has no end, so keeping the chunks already sent would grow memory for as long as
  // someone watches.
  soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
  auto v = std::make_unique<Viewer>();
  v->server = this;
  v->msg = static_cast<SoupServerMessage *>(g_object_ref(msg));
  v->wrote = g_signal_connect(msg, "wrote-chunk", G_CALLBACK(on_wrote_chunk), v.get());
  v->finished = g_signal_connect(msg, "finished", G_CALLBACK(on_finished), v.get());
  // Each picture is followed by a boundary, so the one before the first picture has to be sent
  // here.
  const std::string opening = std::string("--") + kBoundary + "\r\n";
  soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY,
                           opening.data(), opening.size());
  // The opening boundary is a chunk too; once it is written the flag clears, and the next tick
  // sends the current picture even if the panel is still, because shown is 0.
  v->writing = true;
  // Moving the pointer leaves the Viewer where it is, so the handlers connected above stay valid
  // even when the vector grows.
  viewers_.push_back(std::move(v));
  // Pictures are made only while someone watches.
  if (!tick_) tick_ = g_timeout_add(kFrameMs, on_tick, this);
}

void Server::on_wrote_chunk(SoupServerMessage *, gpointer viewer) {
  static_cast<Viewer *>(viewer)->writing = false;
}

void Server::on_finished(SoupServerMessage *msg, gpointer viewer) {
  Server *self = static_cast<Viewer *>(viewer)->server;
  for (auto it = self->viewers_.begin(); it != self->viewers_.end(); ++it) {
    if (it->get() != viewer) continue;
    g_signal_handler_disconnect(msg, (*it)->wrote);
    g_signal_handler_disconnect(msg, (*it)->finished);
    g_object_unref((*it)->msg);
    // This frees the Viewer and invalidates the iterator, so the loop must end right after it.
    self->viewers_.erase(it);
    break;
  }
}

gboolean Server::on_tick(gpointer data) {
  auto *self = static_cast<Server *>(data);
  if (self->viewers_.empty()) {
    // Clearing the id lets add_viewer() start a new timer and keeps drop_viewers() from removing a
    // source that no longer exists.
    self->tick_ = 0;
    return G_SOURCE_REMOVE;
  }
  bool wanted = false;
  // Viewers still busy are passed over, not queued for: a slow one may go from picture 7 straight
  // to 10 while the others get each one.
  for (auto &v : self->viewers_) wanted |= !v->writing;
  if (!wanted) return G_SOURCE_CONTINUE;  // every viewer is still taking the last picture
  self->refresh_picture();
  for (auto &v : self->viewers_)
    if (!v->writing && v->shown != self->picture_) self->send_picture(v.get());
  return G_SOURCE_CONTINUE;
}

// A new picture only when the panel changed: a paused clip costs one composition a tick.
void Server::refresh_picture() {
  if (!compose(scratch_)) scratch_.assign(size_t(kWidth) * kHeight * 3, 0);
  if (picture_ && scratch_ == rgb_) return;
  // Encoding goes to a local string, so after a failure jpeg_ and rgb_ still match each other, and
  // the next call sees the difference and tries again.
  std::string jpeg;
  if (!encoder_.encode(scratch_, &jpeg)) {
    fprintf(stderr, "emfpanel: the JPEG encoder failed\n");
    return;
  }
  // Swapping keeps both pixel buffers allocated; the old pixels left in scratch_ are overwritten
  // by the next composition.
  rgb_.swap(scratch_);
  jpeg_.swap(jpeg);
  picture_++;
  pictures_made_++;
}

void Server::send_picture(Viewer *v) {
  // The boundary goes right after each picture, so a browser shows it without waiting
  // for the next one.
  std::string part =
      "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg_.size()) + "\r\n\r\n";
  part += jpeg_;
  part += std::string("\r\n--") + kBoundary + "\r\n";
  // Header, picture and boundary go out as a single chunk, so one "wrote-chunk" signal means the
  // whole picture is written. The copy is needed because part ends with this function.
  soup_message_body_append(soup_server_message_get_response_body(v->msg), SOUP_MEMORY_COPY,
                           part.data(), part.size());
  // libsoup stops writing when the body has no further chunk, so each append has to wake it.
  soup_server_message_unpause(v->msg);
  v->writing = true;
  v->shown = picture_;
}

// "PORT", "ADDR:PORT", "[ADDR6]:PORT".
GSocketAddress *parse_where(const char *where) {
  std::string text = where, host = "127.0.0.1", port = text;
  // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080", and the brackets are then removed. Without a colon the whole
  // text is the port.
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
  }
  int32_t number;
  // number is set only when parse_int() succeeds, so that test has to come first.
  if (!parse_int(port.c_str(), &number) || number < 0 || number > 65535) return nullptr;
  mp::GRef<GInetAddress> address(g_inet_address_new_from_string(host.c_str()));
  if (!address) return nullptr;
  return g_inet_socket_address_new(address.get(), guint16(number));
}

}  // namespace

// Returns 2 for an unusable address, 1 when the encoder or the listening socket fails, and 0 after
// a signal ended the loop.
int serve(const char *where) {
  mp::GRef<GSocketAddress> address(parse_where(where));
  if (!address) {
    fprintf(stderr, "emfpanel: --serve takes [ADDR:]PORT with a numeric address, not %s\n", where);
    return 2;
  }
  // Must come before Server, whose encoder_ member builds its pipeline during construction.
  gst_init(nullptr, nullptr);
  Server server;
  if (!server.start(address.get())) return 1;
  server.run();
  return 0;
}

}  // namespace emfpanel
