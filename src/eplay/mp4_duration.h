// The length of a fragmented MP4 read from its fragment headers.
#pragma once

#include <cstdint>

// Nanoseconds to the end of the longest fragmented track of the file at path; -1
// when the file cannot be read or has no fragments (the demuxer's duration holds).
int64_t emf_mp4_fragmented_duration(const char *path);
