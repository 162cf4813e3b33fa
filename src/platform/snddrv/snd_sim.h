/*
 * Test-facing controls of the simulated PCM device behind the sound driver calls:
 * its capability space, injected faults, and what it was asked to do. Code above
 * the driver calls never uses this; tests do, and MEDIAPLAYER_SND_SPACE can set
 * the space for a whole process ("formats=0x4,rate=8000:48000,channels=1:2,
 * buffer-time=1000:2000000,period-time=1000:500000", any subset;
 * a range is MIN:MAX, a single value N means N:N).
 *
 * The device "default" is the only one. Its ownership is a flock on
 * <rundir>/snd-default.lock, so a second open, in this or any other process,
 * gets E_OBJ until the owner closes it or dies.
 */
#ifndef MEDIAPLAYER_SND_SIM_H
#define MEDIAPLAYER_SND_SIM_H

#include <stddef.h>
#include <stdint.h>

#include "tkse.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Format codes: one bit each, so a format mask is their union. */
#define SND_FMT_S8 0x1
#define SND_FMT_U8 0x2
#define SND_FMT_S16_LE 0x4
#define SND_FMT_S16_BE 0x8
#define SND_FMT_U16_LE 0x10
#define SND_FMT_U16_BE 0x20
#define SND_FMT_S24_LE 0x40 /* 24 bits in the low bytes of 32 */
#define SND_FMT_S24_BE 0x80
#define SND_FMT_U24_LE 0x100
#define SND_FMT_U24_BE 0x200
#define SND_FMT_S32_LE 0x400
#define SND_FMT_S32_BE 0x800
#define SND_FMT_U32_LE 0x1000
#define SND_FMT_U32_BE 0x2000
#define SND_FMT_S24_3LE 0x4000 /* packed, 3 bytes */
#define SND_FMT_S24_3BE 0x8000
#define SND_FMT_U24_3LE 0x10000
#define SND_FMT_U24_3BE 0x20000

/* What the device reports; values are reported as set, odd ones included. */
typedef struct {
  UW formats;
  W rate_min, rate_max; /* Hz */
  W channels_min, channels_max;
  W buffer_time_min, buffer_time_max; /* µs */
  W period_time_min, period_time_max; /* µs */
} snd_sim_space;

/* 16- and 32-bit signed and 24-in-32, 8000–48000 Hz, 1–8 channels. */
void snd_sim_default_space(snd_sim_space *space);
void snd_sim_set_space(const snd_sim_space *space);

/* Default space, no faults, counters and records cleared; an open device stays open. */
void snd_sim_reset(void);

/* Calls of function No. `no` answer `code` instead of running: the first `skip`
 * calls run normally, then `times` calls fail (times < 0: every later call). A wait
 * answered with E_TMOUT still sleeps its time-out. */
void snd_sim_fail(int no, ER code, int skip, int times);

/* The next `times` writei calls take at most max_frames frames each. */
void snd_sim_limit_writei(UW max_frames, int times);

/* Keep every byte writei accepts (off by default). */
void snd_sim_capture_writes(int on);
size_t snd_sim_written(void *buf, size_t max); /* returns the total kept */

/* How often function No. `no` was called since the last reset. */
unsigned snd_sim_calls(int no);

/* Device states. */
enum {
  SND_SIM_CLOSED,
  SND_SIM_OPEN,
  SND_SIM_SETUP,
  SND_SIM_PREPARED,
  SND_SIM_RUNNING,
  SND_SIM_XRUN
};

/* Bits of snd_sim_status.times_set. */
#define SND_SIM_BUFFER_TIME_SET 1
#define SND_SIM_PERIOD_TIME_SET 2

typedef struct {
  int state;
  W format, channels, rate;
  W buffer_time, period_time; /* granted µs */
  UW times_set;
  UW buffer_size, period_size; /* frames */
  UW start_threshold, avail_min;
  W last_wait_timeout; /* ms, -1 before any wait */
  unsigned prepares, underruns;
  uint64_t frames_written, frames_played;
  uint64_t frames_silent; /* silence played between sounds (starving, a quick reopen) */
} snd_sim_status;

/* State of the device as this process sees it (closed unless this process opened it). */
void snd_sim_get_status(snd_sim_status *st);

#ifdef __cplusplus
}
#endif

#endif
