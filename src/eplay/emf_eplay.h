/*
 * The EMF player engine: one process-wide player with a flat call interface. Every
 * call is synchronous, serialised by the player lock, and returns a small result
 * code. End of stream and errors are reported through the event callback.
 */
#ifndef EMF_EPLAY_H
#define EMF_EPLAY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define EMF_OK 0
#define EMF_ERR_FAIL 1
#define EMF_ERR_PARAM 2
#define EMF_ERR_STATE 3

/* Player status. */
#define EMF_STATUS_NOT_READY 0
#define EMF_STATUS_STOPPED 1
#define EMF_STATUS_PLAYING 2
#define EMF_STATUS_PAUSED 3
#define EMF_STATUS_TRICK_PLAY 4

/* Setting identifiers, used as bit numbers of the incomplete-settings set. */
#define EMF_SETTING_FILE_PATH 0
#define EMF_SETTING_DISPLAY_AREA 1
#define EMF_SETTING_ALL 3

/* Event codes passed to the event callback. */
#define EMF_EVENT_EOS 0
#define EMF_EVENT_ERROR 1

/* Media types. */
#define EMF_MEDIA_NONE 0
#define EMF_MEDIA_MP4 1
#define EMF_MEDIA_M4A 2

/* The screen. */
#define EMF_SCREEN_WIDTH 1280
#define EMF_SCREEN_HEIGHT 800

typedef void (*EmfEventCallback)(int event);

typedef struct {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
  int32_t rotation; /* degrees: 0, 90, 180 or 270 */
  int32_t auto_fit; /* 0 or 1 */
} EmfDisplayArea;

typedef struct {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
} EmfRect;

int EMF_Init(void);
int _EMF_Init(EmfEventCallback callback);
int EMF_Terminate(void);
int EMF_SetVideoFile(const char *path);
int EMF_Play(void);
int EMF_PlayAt(int seconds);
int EMF_Pause(void);
int EMF_Stop(void);
int EMF_FastFoward(int speed);
int EMF_FastRewind(int speed);
int EMF_SetDisplayArea(uint32_t x, uint32_t y, uint32_t width, uint32_t height, int rotation,
                       uint32_t auto_fit);
int EMF_GetResizedArea(EmfRect *out);
int EMF_GetCurrentPlayTime(int *out);
int EMF_GetTotalPlayTime(int *out);
void EMF_GetPlayerStatus(uint8_t *status, int *incomplete);
int EMF_IsSettingIncomplete(int incomplete, unsigned int setting);

/* The player as it stood when its lock was last released, read without waiting for
 * the lock: for queries that must be answered while another operation (a preroll,
 * a state change) is still running. status and incomplete as EMF_GetPlayerStatus
 * gives them; resized, total (seconds) and current (seconds) as the getters would
 * give them, each -1 where the getter would refuse. */
typedef struct {
  uint8_t status;
  int incomplete;
  EmfRect resized;
  int resized_valid;
  int total;
  int current;
} EmfPeek;
void EMF_PeekPlayer(EmfPeek *out);
/* 0, or 2 when the display device registry has no such device (nothing changes). */
int EMF_SetFrameBuffer(int index);
int EMF_SetIPU(int index);
void EMF_NotifyAsyncEvent(void);

/* Loop play without a gap. Called on the player thread once a pass at normal
 * speed has been read to its end, while its last second still plays: fill path
 * (256 bytes) and area with what plays next and return 1, or return 0 to let the
 * pass end with the usual end-of-stream notice. An area of width or height 0
 * keeps the player's. `how` says what is asked:
 *   EMF_LOOP_NEXT    what follows the pass;
 *   EMF_LOOP_FAILED  path, the previous answer, could not be played: what follows it;
 *   EMF_LOOP_AGAIN   what loop play restarts with changed (EMF_LoopSettingsChanged)
 *                    after path was given for the pass about to start: the answer
 *                    for that same pass, as things are now. */
enum { EMF_LOOP_NEXT = 0, EMF_LOOP_FAILED = 1, EMF_LOOP_AGAIN = 2 };
typedef int (*EmfLoopCallback)(int how, char *path, EmfDisplayArea *area);
void EMF_SetLoopCallback(EmfLoopCallback callback);
/* What the loop callback answers has changed (loop play on or off, the file, the
 * area): a next pass decided before is asked for again before it starts. Takes
 * no lock; safe from any thread. */
void EMF_LoopSettingsChanged(void);

/* Read by the video sink: the engine's display area (NULL until the first
 * computation), and the frame buffer (default 1) and IPU (default 0) it uses. */
extern EmfDisplayArea *g_rect;
extern int g_fb_num;
extern int g_ipu_num;
/* Set by the engine while it closes a video sink between two passes of loop play
 * (or one prepared for a pass that does not come): the close leaves the panel as
 * it is, the picture shown for the next sink's first frame to replace. */
extern int g_fb_keep_shown;

/* Why the last failed EMF_Init could not start the media framework (one line per
 * problem, naming what to install), or NULL. */
const char *emf_startup_problem(void);

/* The first error the pipeline posted since it was last built, as one line
 * ("element: message"), copied into buf (size bytes, may be 0). Returns a number
 * that changes with each new error text, so a caller can tell a fresh one. */
unsigned emf_error_text(char *buf, size_t size);

/* The control service's event callback, installed by EMF_Init. */
void msg_cb(int event);
/* The control service's loop callback, which its command server installs. */
int msg_loop_cb(int how, char *path, EmfDisplayArea *area);

#ifdef __cplusplus
}
#endif

#endif
