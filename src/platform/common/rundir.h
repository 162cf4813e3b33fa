// The one directory that holds all host IPC and simulated-device state.
#pragma once

#include <string>

namespace platform {

// MEDIAPLAYER_RUNDIR, else $XDG_RUNTIME_DIR/mediaplayer, else /tmp/mediaplayer-<uid>.
// Created with mode 0700 on first use. Returns the empty string (and prints why on
// stderr, once) when the directory cannot be made or is not safe: owned by another
// user, or writable by group or others.
const std::string &run_dir();

// run_dir() + "/" + name, or the empty string when there is no usable run directory.
std::string run_path(const char *name);

// run_path(name) for a socket: when that is too long for a socket address, the same
// file named through a descriptor of the run directory that the process keeps open.
// Empty when there is no usable run directory or the name itself is too long.
std::string socket_path(const char *name);

// Process identity that survives pid reuse: the kernel's start time of the process
// (field 22 of /proc/<pid>/stat), 0 when the process does not exist.
unsigned long long process_start_time(int pid);

// True while the process with that pid and start time is alive. A start time of 0
// checks only that the pid exists.
bool process_alive(int pid, unsigned long long start_time);

}  // namespace platform
