/*
 * play_clip FILE: plays one file on the whole panel through the mediaplayer service,
 * prints the playing time as it goes and the times at the end.
 *
 *   cc play_clip.c $(pkg-config --cflags --libs emfclient) -o play_clip
 */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "emf_client.h"

enum { STOPPED = 1, PLAYING = 2, PAUSED = 3, TRICK_PLAY = 4 };

static int check(int rc, const char *what) {
  if (rc != EMF_CLIENT_OK) fprintf(stderr, "play_clip: %s: %s\n", what, emf_client_strerror(rc));
  return rc == EMF_CLIENT_OK;
}

/* A query: only a missing answer is an error; a refused one answers EMF_RESULT_REFUSED. */
static int query(EmfClient *c, int32_t command, int32_t results[6], const char *what) {
  for (int i = 0; i < 6; i++) results[i] = EMF_RESULT_REFUSED;
  int rc = emf_client_command(c, command, NULL, NULL, results);
  return rc >= 0 || check(rc, what);
}

static void nap(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: play_clip FILE\n");
    return 2;
  }
  EmfClient *c;
  if (!check(emf_client_open(&c, NULL), "open")) return 1;

  /* The whole panel, fitted, not turned. */
  int32_t area[6] = {0, 0, 1280, 800, 0, 1};
  int ok = check(emf_client_command(c, emf_c_SetDisplayArea, area, NULL, NULL), "display area") &&
           check(emf_client_command(c, emf_c_SetVideoFile, NULL, argv[1], NULL), "set file") &&
           check(emf_client_command(c, emf_c_Play, NULL, NULL, NULL), "play");

  int32_t total = 0, last = -1;
  while (ok) {
    int32_t status[6], times[6];
    if (!(ok = query(c, emf_c_GetPlayerStatus, status, "status"))) break;
    if (status[0] != PLAYING && status[0] != PAUSED && status[0] != TRICK_PLAY) {
      if (last < 0) {
        fprintf(stderr, "play_clip: the service did not play %s (status %d)\n", argv[1], status[0]);
        ok = 0;
      }
      break;
    }
    if (!(ok = query(c, emf_c_GetPlayTimes, times, "times"))) break;
    if (times[0] != EMF_RESULT_REFUSED) total = times[0];
    if (times[1] != EMF_RESULT_REFUSED && times[1] != last) {
      last = times[1];
      printf("playing: %d of %d s\n", last, total);
      fflush(stdout);
    }
    nap(100);
  }
  if (ok) printf("finished: total %d s, last position %d s\n", total, last);
  emf_client_close(c);
  return ok ? 0 : 1;
}
