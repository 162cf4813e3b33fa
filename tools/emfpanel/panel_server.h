// emfpanel --serve: one page with the panel live (MJPEG), the player's state and
// controls that send commands through the client library. HTTP is libsoup's, on
// the GLib main loop.
#pragma once

namespace emfpanel {

// where: "PORT" (on 127.0.0.1), "ADDR:PORT" or "[ADDR6]:PORT"; port 0 picks a free
// one. Prints the page's address on standard output, serves until SIGINT or
// SIGTERM and returns the exit status.
int serve(const char *where);

}  // namespace emfpanel
