/*
 * Client library of the media-player service: finds the service by its global
 * name, sends command messages and waits for their completion.
 *
 *   EmfClient *c;
 *   if (emf_client_open(&c, NULL) == EMF_CLIENT_OK) {
 *     int32_t p[6] = {0};
 *     emf_client_command(c, emf_c_Play, p, NULL, NULL);
 *     emf_client_close(c);
 *   }
 *
 * One EmfClient is for one thread at a time. Threads of one process may each open
 * their own EmfClient and use it at the same time: every client has its own event
 * flag, and each one receives only the replies to its own commands.
 */
#ifndef EMF_CLIENT_H
#define EMF_CLIENT_H

#include <stdint.h>

#include "emf_message.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EMF_CLIENT_DEFAULT_NAME "mediaplayer"
/* A state change of the player may take 30 s; the default wait allows for it. */
#define EMF_CLIENT_DEFAULT_TIMEOUT_MS 35000

#define EMF_CLIENT_OK 0
#define EMF_CLIENT_NOT_RUNNING (-1) /* no service under that name */
#define EMF_CLIENT_TIMEOUT (-2)     /* no completion within the wait */
#define EMF_CLIENT_BAD_ARGUMENT (-3)
#define EMF_CLIENT_SYSTEM (-4)   /* the message layer failed (see emf_client_last_error) */
#define EMF_CLIENT_NO_REPLY (-5) /* completion came without the query's results */

typedef struct EmfClient EmfClient;

/* name: the service's global name, NULL for "mediaplayer". */
int emf_client_open(EmfClient **out, const char *name);
void emf_client_close(EmfClient *c);

/* Time-out for every later wait, in ms; <= 0 waits forever. */
void emf_client_set_timeout(EmfClient *c, int timeout_ms);

/* The service's process id. */
int emf_client_service_pid(const EmfClient *c);

/* The last error code of the message layer (a kernel error code). */
int emf_client_last_error(const EmfClient *c);

/*
 * Sends one command and waits for its completion and answer. params: six values
 * (NULL for zeros). path: file_path (NULL for none; 256 bytes or more is
 * refused). results: NULL, or six values that receive the values of a query
 * command (10, 11, 12, 13, 24): x, y, width, height / seconds / seconds /
 * status, incomplete / total, current. A refused query answers
 * EMF_RESULT_REFUSED in its slots.
 *
 * Returns EMF_CLIENT_OK (0) when the service did the command; the player's
 * refusal, a positive EMF_RESULT_FAIL (1), EMF_RESULT_PARAM (2),
 * EMF_RESULT_STATE (3) or EMF_RESULT_BUSY (4, emf_message.h: the service
 * had too many of this client's commands waiting), when it did not; a negative
 * EMF_CLIENT_* code when the client could not get an answer.
 */
int emf_client_command(EmfClient *c, int32_t command, const int32_t params[6], const char *path,
                       int32_t results[6]);

/*
 * Sends a message as given: any command, and a body size other than 512 (the
 * service answers such a message with nothing). wait: 0 returns after sending;
 * otherwise it returns as emf_client_command.
 */
int emf_client_send_raw(EmfClient *c, int32_t command, const int32_t params[6], const char *path,
                        int32_t body_size, int wait, int32_t results[6]);

/* Whether a command code answers with results. */
int emf_client_is_query(int32_t command);

/* A one-line text for a result code, the client's or the player's. */
const char *emf_client_strerror(int code);

#ifdef __cplusplus
}
#endif

#endif
