// The length of a fragmented MP4 from its boxes: the demuxer knows only the
// fragments it has read so far when the file has no fragment index at its end.
#include "mp4_duration.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

uint32_t be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t be64(const uint8_t *p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

struct Track {
  uint32_t timescale = 0;
  uint64_t moov_duration = 0;     // samples in the moov itself, in the track's timescale
  uint32_t default_duration = 0;  // from trex
  uint64_t end = 0;               // end of the last fragment's samples
  bool fragmented = false;
  bool absolute = false;  // end counts from the track's start (a tfdt was seen)
};

// Calls fn(type, body, size) for each box in [p, p + n); false on a box running past n.
template <class Fn>
bool each_box(const uint8_t *p, size_t n, Fn fn) {
  // Fewer than 8 bytes cannot hold a box header; such a rest is ignored and the walk still counts
  // as complete.
  while (n >= 8) {
    uint64_t size = be32(p);
    size_t header = 8;
    // A size of 1 puts the real size in the 8 bytes after the type, which makes the header 16
    // bytes long; a size of 0 means the box reaches the end of the range.
    if (size == 1) {
      if (n < 16) return false;
      size = be64(p + 8);
      header = 16;
    } else if (size == 0) {
      size = n;
    }
    // A size below the header would wrap the body size, and a size of nothing would keep p in
    // place for good.
    if (size < header || size > n) return false;
    fn(std::string(reinterpret_cast<const char *>(p + 4), 4), p + header, size_t(size - header));
    p += size;
    n -= size_t(size);
  }
  return true;
}

void parse_moov(const uint8_t *p, size_t n, std::map<uint32_t, Track> &tracks) {
  each_box(p, n, [&](const std::string &type, const uint8_t *b, size_t s) {
    if (type == "trak") {
      uint32_t id = 0;
      Track t;
      each_box(b, s, [&](const std::string &ty, const uint8_t *c, size_t cs) {
        // Version 1 has 64-bit times, which move the track id from 4 + 4 + 4 = 12 to 4 + 8 + 8 =
        // 20; 24 bytes cover both.
        if (ty == "tkhd" && cs >= 24) id = be32(c + (c[0] == 1 ? 20 : 12));
        if (ty != "mdia") return;
        each_box(c, cs, [&](const std::string &m, const uint8_t *d, size_t ds) {
          if (m != "mdhd") return;
          if (d[0] == 1 && ds >= 32) {
            t.timescale = be32(d + 20);
            t.moov_duration = be64(d + 24);
          } else if (ds >= 20) {
            t.timescale = be32(d + 12);
            t.moov_duration = be32(d + 16);
          }
        });
      });
      // All ones stands for an unknown duration; taken as a number it would swamp the sum.
      if (t.moov_duration == 0xffffffffu || t.moov_duration == ~uint64_t(0)) t.moov_duration = 0;
      if (id) tracks[id] = t;
    } else if (type == "mvex") {
      each_box(b, s, [&](const std::string &ty, const uint8_t *c, size_t cs) {
        if (ty == "trex" && cs >= 16) tracks[be32(c + 4)].default_duration = be32(c + 12);
      });
    }
  });
}

// Sums the sample durations of each traf and moves its track's end. The tfhd has to come before
// the trun boxes: it picks the track and the default duration they multiply.
void parse_moof(const uint8_t *p, size_t n, std::map<uint32_t, Track> &tracks) {
  each_box(p, n, [&](const std::string &type, const uint8_t *b, size_t s) {
    if (type != "traf") return;
    Track *t = nullptr;
    uint32_t default_duration = 0;
    bool have_base = false;
    uint64_t base = 0, total = 0;
    each_box(b, s, [&](const std::string &ty, const uint8_t *c, size_t cs) {
      if (ty == "tfhd" && cs >= 8) {
        const uint32_t flags = be32(c) & 0xffffff;
        auto it = tracks.find(be32(c + 4));
        // For a track the moov did not name, t stays null and the whole traf is left out.
        if (it == tracks.end()) return;
        t = &it->second;
        default_duration = t->default_duration;
        // The optional fields stand in flag order before the duration: flags 0x9 put it at 8 + 8 =
        // 16.
        size_t at = 8 + ((flags & 0x1) ? 8 : 0) + ((flags & 0x2) ? 4 : 0);
        if ((flags & 0x8) && cs >= at + 4) default_duration = be32(c + at);
      } else if (ty == "tfdt" && cs >= 8) {
        have_base = true;
        base = c[0] == 1 && cs >= 12 ? be64(c + 4) : be32(c + 4);
      } else if (ty == "trun" && cs >= 8) {
        const uint32_t flags = be32(c) & 0xffffff;
        const uint32_t count = be32(c + 4);
        size_t at = 8 + ((flags & 0x1) ? 4 : 0) + ((flags & 0x4) ? 4 : 0);
        if (!(flags & 0x100)) {
          total += uint64_t(count) * default_duration;
          return;
        }
        // A sample entry has 4 bytes for each of its flags, the duration first. Flags 0x301 give
        // at = 12 and entry = 8.
        const size_t entry = 4 * (1 + !!(flags & 0x200) + !!(flags & 0x400) + !!(flags & 0x800));
        // The count comes from the file, so the box's size bounds the loop as well.
        for (uint32_t i = 0; i < count && at + 4 <= cs; i++, at += entry) total += be32(c + at);
      }
    });
    if (!t) return;
    t->fragmented = true;
    if (have_base) t->absolute = true;
    // A tfdt base replaces the running end, so gaps count; without one the fragments are laid end
    // to end. Base 180000 and total 90000 give 270000.
    t->end = (have_base ? base : t->end) + total;
  });
}

}  // namespace

int64_t emf_mp4_fragmented_duration(const char *path) {
  FILE *f = fopen(path, "rb");
  if (!f) return -1;
  std::map<uint32_t, Track> tracks;
  std::vector<uint8_t> body;
  // Only the moov and each moof are read; the media data is stepped over.
  for (;;) {
    uint8_t h[16];
    if (fread(h, 1, 8, f) != 8) break;
    uint64_t size = be32(h);
    size_t header = 8;
    if (size == 1) {
      if (fread(h + 8, 1, 8, f) != 8) break;
      size = be64(h + 8);
      header = 16;
    }
    if (size == 0 || size < header) break;  // to the end of the file, or broken
    const std::string type(reinterpret_cast<const char *>(h + 4), 4);
    const uint64_t left = size - header;
    // A moov or moof of 64 MiB or more is not loaded but stepped over like other boxes.
    if ((type == "moov" || type == "moof") && left < (64u << 20)) {
      body.resize(size_t(left));
      // A truncated box ends the walk; the fragments parsed so far still count.
      if (fread(body.data(), 1, body.size(), f) != body.size()) break;
      if (type == "moov")
        parse_moov(body.data(), body.size(), tracks);
      else
        parse_moof(body.data(), body.size(), tracks);
    } else if (fseeko(f, off_t(left), SEEK_CUR) != 0) {
      break;
    }
  }
  fclose(f);
  int64_t longest = -1;
  for (auto &[id, t] : tracks) {
    if (!t.fragmented || t.timescale == 0) continue;
    // Times from a tfdt already include the samples in the moov; sums without one start after
    // them.
    const uint64_t units = t.absolute ? t.end : t.moov_duration + t.end;
    // The product is made in double because it could overflow 64 bits: 270000 units at 90000 per
    // second are 3000000000 ns.
    const int64_t ns = int64_t(double(units) * 1e9 / t.timescale);
    if (ns > longest) longest = ns;
  }
  return longest;
}
