// Recording of what the simulated device plays, to MEDIAPLAYER_AUDIO_WAV.
#pragma once

#include <cstddef>
#include <cstdint>

namespace snddrv {

// Called when a configuration is installed. The file is created by the first call
// of the process and keeps that call's format; a later configuration in another
// format is not recorded (said once on stderr). Returns whether frames of this
// configuration go to the file.
bool wav_capture_configure(uint32_t format, int channels, int rate);

// Appends frames played in the configured format; the header is updated after
// every append so the file is readable at any moment.
void wav_capture_append(const uint8_t *frames, size_t count);

// Appends `count` frames of silence.
void wav_capture_silence(size_t count);

}  // namespace snddrv
