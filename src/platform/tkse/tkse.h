/*
 * Host implementation of the kernel services the media player uses: process
 * messages, event flags, global names, task delay, the memory allocator and the
 * EUC to TRON-code conversion. Calls and codes are the kernel's; everything works
 * between separate processes, with its state under the run directory
 * (MEDIAPLAYER_RUNDIR).
 */
#ifndef MEDIAPLAYER_TKSE_H
#define MEDIAPLAYER_TKSE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t W;
typedef uint32_t UW;
typedef int16_t H;
typedef uint16_t UH;
typedef int8_t B;
typedef uint8_t UB;
typedef int32_t ID;
typedef int32_t ER;
typedef int32_t WER;
typedef int32_t TMO;
typedef uint32_t RELTIM;
typedef uint16_t TC; /* one TRON-code character */
typedef void *VP;

/* Error codes: main code in the upper 16 bits, sub-code in the lower 16. */
#define ERCD(mer, ser) ((ER)(((uint32_t)(mer) << 16) | ((uint32_t)(ser)&0xffff)))
#define MERCD(er) ((ER)(er) >> 16)
#define SERCD(er) ((H)(er))

#define E_OK 0
#define E_PAR ERCD(-17, 0)
#define E_NOMEM ERCD(-33, 0)
#define E_LIMIT ERCD(-34, 0)
#define E_OBJ ERCD(-41, 0)
#define E_NOEXS ERCD(-42, 0)
#define E_TMOUT ERCD(-50, 0)
#define E_IO ERCD(-57, 0)
#define E_BUSY ERCD(-65, 0)

#define TMO_POL 0
#define TMO_FEVR (-1)

/* ---- Process messages ---------------------------------------------------- */

/* A message: type (1..31), body size, then the body. */
typedef struct {
  W msg_type;
  W msg_size;
  UB msg_body[];
} MESSAGE;

#define TKSE_MSG_HEADER 8
#define TKSE_MSG_MAX_BODY 4096

/* Type n is bit n - 1 of a type mask. */
#define MS_TYPE_MASK(n) ((UW)1 << ((n)-1))
#define MS_ALL_TYPES 0x7fffffff

/* tkse_rcv_msg option: return E_NOEXS at once when nothing matching is queued.
 * tkse_snd_msg option: return E_LIMIT at once when the receiver's queue is full. */
#define MS_NOWAIT 0x0001
/* tkse_rcv_msg option (host extension): take the first matching message of the
 * sender whose messages were taken longest ago, so that one sender filling the
 * queue cannot keep the others waiting behind all of its messages. */
#define MS_FAIR 0x0100

/*
 * Queues a copy of msg (header plus msg_size bytes) for process pid.
 * E_NOEXS: no such process or it has no queue. E_LIMIT: its queue stayed full
 * (for the send time-out, or at once with MS_NOWAIT). E_PAR: bad type or size.
 */
ER tkse_snd_msg(ID pid, const MESSAGE *msg, W opt);

/*
 * Takes the first queued message whose type bit is in t_mask, keeping the others
 * in order, and copies at most msgsz bytes of it (header included) into msg. A
 * longer message is cut to the buffer; its header keeps the size it was sent with.
 * Blocks until one arrives unless opt has MS_NOWAIT. Returns the body size.
 */
WER tkse_rcv_msg(W t_mask, MESSAGE *msg, W msgsz, W opt);

/*
 * As tkse_rcv_msg, and also gives the sender's process id as the kernel reported
 * it (host extension). tkse_rcv_msg records the same for tkse_msg_sender().
 */
WER tkse_rcv_msg_from(W t_mask, MESSAGE *msg, W msgsz, W opt, ID *sender);

/*
 * As tkse_rcv_msg_from, taking only a message for which match(message, its sender,
 * ctx) is non-zero (host extension). match runs with the queue locked: it must
 * only look.
 */
typedef int (*TkseMsgMatch)(const MESSAGE *msg, ID sender, void *ctx);
WER tkse_rcv_msg_match(W t_mask, MESSAGE *msg, W msgsz, W opt, ID *sender, TkseMsgMatch match,
                       void *ctx);

/*
 * Takes back what ended processes of the run directory left (host extension, for a
 * service starting after others were killed): queue sockets no process is bound to,
 * and their names and event flags (waiters of such a flag wake with E_NOEXS).
 * Returns how many objects were removed.
 */
W tkse_reclaim_dead(void);

/* Sender of the last message the calling thread received; 0 before any. */
ID tkse_msg_sender(void);

/*
 * Discards queued messages whose type bit is in t_mask, scanning from the oldest and
 * stopping at the first one whose type is in last_mask but not in t_mask. On this
 * host only messages from the sender of the calling thread's last received message
 * are discarded, so that one client's malformed message never costs another client
 * its queued command. Returns the number discarded.
 */
ER tkse_clr_msg(W t_mask, W last_mask);

/* ---- Event flags --------------------------------------------------------- */

#define TWF_ANDW 0x00
#define TWF_ORW 0x01
#define TWF_CLR 0x10
#define TWF_BITCLR 0x20

typedef struct {
  VP exinf;
  ID wtsk;   /* a waiting process's id, 0 if none */
  UW flgptn; /* current pattern */
  ID owner;  /* host extension: process that created the flag */
} T_RFLG;

/* Creates a flag owned by the calling process. Returns its id (> 0) or E_LIMIT. */
ID tkse_cre_flg(UW iflgptn, UW opt);
ER tkse_del_flg(ID flgid);
ER tkse_set_flg(ID flgid, UW setptn);
ER tkse_clr_flg(ID flgid, UW clrptn); /* pattern &= clrptn */
/*
 * Waits until all (TWF_ANDW) or any (TWF_ORW) bits of waiptn are set; TWF_CLR clears
 * the whole pattern, TWF_BITCLR the waited bits, on release. tmout in ms, TMO_POL or
 * TMO_FEVR. E_TMOUT on time-out, E_NOEXS when the flag is or becomes deleted.
 */
ER tkse_wai_flg(ID flgid, UW waiptn, UW wfmode, UW *p_flgptn, TMO tmout);
ER tkse_ref_flg(ID flgid, T_RFLG *pk_rflg);

/* ---- Global names -------------------------------------------------------- */

#define TKSE_NAME_MAX 255 /* characters, without the terminator */

/*
 * Registers name (a TC string ending in 0) with its data for the calling process.
 * A name stops resolving when its process has ended. E_OBJ: the name is held by a
 * live process. Every option value behaves alike on this host.
 */
ER tkse_cre_nam(const TC *name, W data, UW opt);
ER tkse_get_nam(const TC *name, W *data);
ER tkse_del_nam(const TC *name);

/* ---- Other services ------------------------------------------------------ */

/*
 * EUC-JP to TRON code: ASCII is kept, a two-byte character becomes its JIS X 0208
 * code, a single-shift-2 half-width katakana becomes its JIS X 0201 byte. Writes a terminating 0;
 * returns the number of characters written.
 */
W eucstotcs(TC *dst, const char *src);
/* The same, writing at most max characters before the terminator. */
W eucstotcs_n(TC *dst, const char *src, W max);

/* Sleeps the calling thread for dlytim milliseconds (0 yields). */
ER tkse_dly_tsk(RELTIM dlytim);

void *Smalloc(size_t size);
void Sfree(void *p);

#ifdef __cplusplus
}
#endif

#endif
