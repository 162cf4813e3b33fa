/*
 * The debug console: one-letter commands read from standard input drive the EMF
 * player directly, for bench tests. Not started by the process entry; a program
 * that wants it (emfconsole) calls GST_Dbg_Main.
 */
#ifndef DBG_CONSOLE_H
#define DBG_CONSOLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the console until its input ends; returns 0. */
int GST_Dbg_Main(void);

/* Reads x y width height rotate auto and sets the display area; returns the
 * player's result, or -1 when the input ended first. */
int SetDisplayArea(void);

/* Prints the total play time; returns it in milliseconds, or -1 when refused. */
int64_t GetDuration(void);

/* Directory of the six test clips of the file menu: MEDIAPLAYER_CLIPS, else the
 * "sdc" directory of the build tree (the host's stand-in for the card "/sdc"). */
const char *dbg_clip_dir(void);

#ifdef __cplusplus
}
#endif

#endif
