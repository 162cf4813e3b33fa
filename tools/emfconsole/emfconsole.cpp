// emfconsole: the debug console on standard input, over the EMF engine.
//   emfconsole < commands     or interactively: emfconsole
// MEDIAPLAYER_CLIPS names the directory of the file menu's six clips.
#include <cstdio>

#include "dbg_console.h"

// The engine says what it missed at start-up; an engine without it links too.
extern "C" const char *emf_startup_problem(void) __attribute__((weak));

int main() {
  int r = GST_Dbg_Main();
  if (emf_startup_problem) {
    if (const char *why = emf_startup_problem()) fputs(why, stdout);
  }
  return r;
}
