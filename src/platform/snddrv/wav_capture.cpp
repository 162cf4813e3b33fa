/*
 * Records the PCM frames handed to it in one WAV file per process, at the path in
 * MEDIAPLAYER_AUDIO_WAV. wav_capture_configure has to come first: its first call fixes the file's
 * format, channels and rate, and later calls only tell whether a configuration matches.
 * wav_capture_append and wav_capture_silence then add data behind the 44-byte header and bring its
 * size fields up to date. They share one Capture with no locking of its own, so calls must not
 * overlap.
 */
#include "wav_capture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "snd_sim.h"

namespace snddrv {
namespace {

struct Capture {
  // Set by the first configure call whether or not it succeeds, so the environment is read once
  // and no later call truncates the recording.
  bool tried = false;
  int fd = -1;
  uint32_t format = 0;
  int channels = 0, rate = 0;
  int in_bytes = 0;   // per sample, as played
  int out_bytes = 0;  // per sample, in the file
  // Doubles as the write position: the next sample goes to file offset 44 + data_bytes.
  uint64_t data_bytes = 0;
  bool warned = false;
};

Capture cap;

// WAV keeps PCM little-endian and signed, except 8 bits which are unsigned.
bool sample_sizes(uint32_t format, int *in, int *out) {
  switch (format) {
    case SND_FMT_S8:
      *in = *out = 1;
      return true;
    case SND_FMT_S16_LE:
      *in = *out = 2;
      return true;
    case SND_FMT_S24_3LE:
      *in = *out = 3;
      return true;
    case SND_FMT_S24_LE:
      *in = *out = 4;
      return true;  // widened to 32 bits
    case SND_FMT_S32_LE:
      *in = *out = 4;
      return true;
    // Big-endian formats, and unsigned ones including SND_FMT_U8, end here and are refused.
    default:
      return false;
  }
}

void put16(uint8_t *p, uint32_t v) {
  p[0] = v & 0xff;
  p[1] = (v >> 8) & 0xff;
}
void put32(uint8_t *p, uint32_t v) {
  put16(p, v & 0xffff);
  put16(p + 2, v >> 16);
}

// The RIFF size leaves out the file's first 8 bytes, hence 36 header bytes plus data: 1000 data
// bytes give 1036 at offset 4 and 1000 at offset 40. Totals beyond 32 bits are pinned at
// 0xffffffff instead of wrapping.
void write_sizes() {
  uint8_t b[4];
  uint64_t riff = 36 + cap.data_bytes;
  put32(b, riff > 0xffffffffu ? 0xffffffffu : (uint32_t)riff);
  (void)!pwrite(cap.fd, b, 4, 4);
  put32(b, cap.data_bytes > 0xffffffffu ? 0xffffffffu : (uint32_t)cap.data_bytes);
  (void)!pwrite(cap.fd, b, 4, 40);
}

bool create_file(const char *path) {
  cap.fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (cap.fd < 0) {
    fprintf(stderr, "snddrv: cannot create %s: %s; not recording\n", path, strerror(errno));
    return false;
  }
  uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  // For 16-bit stereo at 48000 Hz, block is 4 and the byte rate 192000.
  int block = cap.out_bytes * cap.channels;
  put32(h + 16, 16);
  put16(h + 20, 1);  // PCM
  put16(h + 22, cap.channels);
  put32(h + 24, cap.rate);
  put32(h + 28, cap.rate * block);
  put16(h + 32, block);
  put16(h + 34, cap.out_bytes * 8);
  memcpy(h + 36, "data", 4);
  if (write(cap.fd, h, sizeof h) != (ssize_t)sizeof h) {
    fprintf(stderr, "snddrv: cannot write %s: %s; not recording\n", path, strerror(errno));
    close(cap.fd);
    cap.fd = -1;
    return false;
  }
  write_sizes();
  return true;
}

// A write failed after `written` more bytes reached the file (a full disk takes part
// of a write): keep whole frames of them, cut the rest, and make the header count
// exactly what the file holds.
void stop_recording(size_t written, int error) {
  const size_t frame = size_t(cap.out_bytes) * size_t(cap.channels);
  cap.data_bytes += written / frame * frame;
  (void)!ftruncate(cap.fd, off_t(44 + cap.data_bytes));
  write_sizes();
  fprintf(stderr, "snddrv: recording stopped: %s\n", strerror(error));
  close(cap.fd);
  cap.fd = -1;
}

}  // namespace

bool wav_capture_configure(uint32_t format, int channels, int rate) {
  if (!cap.tried) {
    cap.tried = true;
    const char *path = getenv("MEDIAPLAYER_AUDIO_WAV");
    if (!path || !*path) return false;
    if (!sample_sizes(format, &cap.in_bytes, &cap.out_bytes)) {
      fprintf(stderr, "snddrv: format 0x%x cannot be recorded to %s\n", format, path);
      return false;
    }
    cap.format = format;
    cap.channels = channels;
    cap.rate = rate;
    // The result can be ignored: failure leaves fd at -1, which the next check catches.
    create_file(path);
  }
  if (cap.fd < 0) return false;
  if (format == cap.format && channels == cap.channels && rate == cap.rate) return true;
  if (!cap.warned) {
    cap.warned = true;
    fprintf(stderr,
            "snddrv: configuration 0x%x/%d ch/%d Hz differs from the recording's; not recorded\n",
            format, channels, rate);
  }
  // The file stays open here, so the caller must hold back frames of this configuration; going
  // back to the first one resumes the recording where it ended.
  return false;
}

void wav_capture_append(const uint8_t *frames, size_t count) {
  if (cap.fd < 0 || count == 0) return;
  size_t samples = count * cap.channels;
  uint8_t out[4096];
  size_t per = sizeof out / cap.out_bytes;
  for (size_t done = 0; done < samples;) {
    size_t n = samples - done < per ? samples - done : per;
    const uint8_t *in = frames + done * cap.in_bytes;
    if (cap.format == SND_FMT_S8) {
      // Flipping the top bit adds 128: -128 becomes 0, 0 becomes 0x80, 127 becomes 0xff.
      for (size_t i = 0; i < n; i++) out[i] = in[i] ^ 0x80;
    } else if (cap.format == SND_FMT_S24_LE) {
      for (size_t i = 0; i < n; i++) {
        // Moves the 24 bits to the top of the 32-bit word and drops the input's fourth byte:
        // 0x123456 becomes 0x12345600.
        out[4 * i] = 0;
        memcpy(out + 4 * i + 1, in + 4 * i, 3);
      }
    } else {
      memcpy(out, in, n * cap.in_bytes);
    }
    size_t bytes = n * cap.out_bytes;
    size_t written = 0;
    int error = 0;
    while (written < bytes) {
      ssize_t w =
          pwrite(cap.fd, out + written, bytes - written, off_t(44 + cap.data_bytes + written));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A return of 0 sets no errno, so ENOSPC stands in; error must be non-zero for the stop
        // below.
        error = w < 0 ? errno : ENOSPC;
        break;
      }
      written += size_t(w);
    }
    if (error) {
      stop_recording(written, error);
      return;
    }
    cap.data_bytes += bytes;
    done += n;
  }
  write_sizes();
}

void wav_capture_silence(size_t count) {
  if (cap.fd < 0 || count == 0) return;
  uint8_t out[4096];
  // The file's 8-bit samples are unsigned: their silence is the middle value.
  memset(out, cap.format == SND_FMT_S8 ? 0x80 : 0, sizeof out);
  const size_t block = (size_t)cap.out_bytes * cap.channels;
  // Whole frames per write: 4-byte frames go out 1024 at a time.
  const size_t per = sizeof out / block;
  for (size_t done = 0; done < count;) {
    size_t n = count - done < per ? count - done : per;
    size_t bytes = n * block;
    if (pwrite(cap.fd, out, bytes, 44 + cap.data_bytes) != (ssize_t)bytes) {
      fprintf(stderr, "snddrv: recording stopped: %s\n", strerror(errno));
      close(cap.fd);
      cap.fd = -1;
      return;
    }
    cap.data_bytes += bytes;
    done += n;
  }
  write_sizes();
}

}  // namespace snddrv
