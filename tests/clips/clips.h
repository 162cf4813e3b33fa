// Where the build put the test clips (see tests/clips/README.md for the list).
// Link mp_clips_dir and depend on mp_clips to use it.
#pragma once

#include <string>

#ifndef MP_CLIPS_DIR
#error "link the mp_clips_dir target to get MP_CLIPS_DIR"
#endif

namespace testclips {

inline std::string dir() { return MP_CLIPS_DIR; }
// Full path of one clip, e.g. testclips::path("tone440-3s.m4a").
inline std::string path(const std::string &name) { return dir() + "/" + name; }

}  // namespace testclips
