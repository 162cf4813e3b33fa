/*
 * State the engine and the video sink share, defined once in a small library both
 * link: the display area behind g_rect, and the framebuffer and IPU numbers
 * (declared in emf_eplay.h).
 *
 * The area is written by the engine's control calls and read from the sink's and
 * the demuxer's streaming threads, so it is read and written under the display
 * lock. The engine's own record lock cannot serve: the engine holds it while it
 * changes the pipeline's state, which waits for those threads. The display lock is
 * held only for a copy or a computation, never while taking another lock.
 */
#ifndef EMF_SHARED_H
#define EMF_SHARED_H

#include "emf_eplay.h"

#ifdef __cplusplus
extern "C" {
#endif

void emf_display_lock(void);
void emf_display_unlock(void);

/* A copy of the area behind g_rect taken under the display lock. Returns 1, or 0
 * with *out untouched while g_rect is NULL. */
int emf_display_area_copy(EmfDisplayArea *out);

#ifdef __cplusplus
}

/* Holds the display lock for a scope. */
class EmfDisplayLocked {
 public:
  EmfDisplayLocked() { emf_display_lock(); }
  ~EmfDisplayLocked() { emf_display_unlock(); }
  EmfDisplayLocked(const EmfDisplayLocked &) = delete;
  EmfDisplayLocked &operator=(const EmfDisplayLocked &) = delete;
};
#endif

#endif
