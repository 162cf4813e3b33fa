/*
 * The command message of the media-player service: a 520-byte process message of
 * type 25 with a 512-byte body. Clients fill one, send it to the service's queue and
 * wait for the completion bits in their event flag.
 *
 * Every command that asks for a completion report (flag_id not 0) is answered
 * with a reply of type 26 with the same layout, queued to the sender before the
 * flag is set: command, flag_id and flag_pattern copied from the command, `result`
 * the player's return code for it (EMF_RESULT_* below), and for the queries (10,
 * 11, 12, 13, 24) their values in params. A client that only waits for its flag
 * can ignore the reply. A message with a body size other than 512 gets neither.
 */
#ifndef EMF_MESSAGE_H
#define EMF_MESSAGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MS_TYPE1 25      /* command */
#define MS_TYPE_REPLY 26 /* query results, back to the sender */
#define EMF_MSG_BODY_SIZE 512
#define EMF_MSG_SIZE 520
#define EMF_MSG_PATH_SIZE 256

#define EMF_MSG_MASK_COMMAND 0x1000000 /* type 25 */
#define EMF_MSG_MASK_REPLY 0x2000000   /* type 26 */
#define EMF_MSG_MASK_ALL 0x7fffffff

typedef struct {
  int32_t msg_type;                  /* 0: 25 (command) or 26 (reply) */
  int32_t msg_size;                  /* 4: body size, 512 */
  uint32_t command;                  /* 8: emf_c_* code */
  int32_t result;                    /* 12: reserved in a command; the return code in a reply */
  int32_t params[6];                 /* 16 */
  uint8_t reserved1[216];            /* 40 */
  int32_t flag_id;                   /* 256: event flag to set when done; 0 = none */
  uint32_t flag_pattern;             /* 260 */
  char file_path[EMF_MSG_PATH_SIZE]; /* 264: NUL-terminated */
} EmfMessage;

#ifdef __cplusplus
static_assert(sizeof(EmfMessage) == EMF_MSG_SIZE, "EmfMessage is a wire format");
#else
_Static_assert(sizeof(EmfMessage) == EMF_MSG_SIZE, "EmfMessage is a wire format");
#endif

enum {
  emf_c_SetVideoFile = 1,
  emf_c_Play = 2,
  emf_c_PlayAt = 3,
  emf_c_Stop = 4,
  emf_c_Pause = 5,
  emf_c_FastRewind = 6,
  emf_c_FastFoward = 7,
  emf_c_Terminate = 8,
  emf_c_SetDisplayArea = 9,
  emf_c_GetResizedArea = 10,
  emf_c_GetCurrentPlayTime = 11,
  emf_c_GetTotalPlayTime = 12,
  emf_c_GetPlayerStatus = 13,
  emf_c_IsSettingIncomplete = 14,
  emf_c_Terminate2 = 17,
  emf_c_StartPlay = 18,
  emf_c_StopAndTerminate = 19,
  emf_c_Restart = 20,
  emf_c_SkipForward = 21,
  emf_c_SkipBackward = 22,
  emf_c_Pause2 = 23,
  emf_c_GetPlayTimes = 24,
  emf_c_SetLoop = 25,
  emf_c_SeekTo = 26,
  emf_c_SetFrameBuffer = 27,
  emf_c_SetIPU = 28,
  emf_c_Count = 29
};

/* The result field of a reply: the player's return codes. */
#define EMF_RESULT_DONE 0 /* done */
#define EMF_RESULT_FAIL \
  1 /* the pipeline did not reach the requested state, or a seek or query failed */
#define EMF_RESULT_PARAM \
  2 /* an argument was rejected: file, position, speed, area, device number, code */
#define EMF_RESULT_STATE                                                   \
  3 /* not allowed in the current status, or the settings are not all made \
     */
#define EMF_RESULT_BUSY \
  4 /* not taken, nothing done: 64 of the sender's commands (or 256 in all) were waiting */

/* A query the player refused answers this in each result slot: no real status,
 * time or coordinate can have this value. */
#define EMF_RESULT_REFUSED INT32_MIN

#ifdef __cplusplus
}
#endif

#endif
