/* The engine's and the video sink's shared state. */
#include "emf_shared.h"

#include <pthread.h>

/* NULL until an area is set. Changes to it belong under display_lock. */
EmfDisplayArea *g_rect = 0;
int g_fb_num = 1;
int g_ipu_num = 0;
int g_fb_keep_shown = 0;

static pthread_mutex_t display_lock = PTHREAD_MUTEX_INITIALIZER;

void emf_display_lock(void) { pthread_mutex_lock(&display_lock); }

void emf_display_unlock(void) { pthread_mutex_unlock(&display_lock); }

int emf_display_area_copy(EmfDisplayArea *out) {
  int have = 0;
  pthread_mutex_lock(&display_lock);
  /* The area is copied whole inside the lock, so the caller's copy cannot mix two changes. */
  if (g_rect) {
    *out = *g_rect;
    have = 1;
  }
  pthread_mutex_unlock(&display_lock);
  return have;
}
