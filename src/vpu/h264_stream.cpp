/*
 * Reads H.264 headers just far enough to learn the sample format, the colour and where a picture's
 * data ends, decoding no picture. An avcC record and a packet are cut into units that go to
 * parse_sps, which walks the fields in stream order because what follows a variable-length field
 * can be found no other way. Its bit reader hands out zeros past the end and remembers the
 * overrun, so the parser checks where a result is settled, not after each read. first_access_unit
 * works apart from this, on start codes and the bytes just after them.
 */
#include "h264_stream.h"

#include <vector>

namespace vpu {

namespace {

// Exp-Golomb bit reader over the unit's payload with emulation prevention removed.
class Bits {
 public:
  Bits(const uint8_t *nal, size_t size) {
    rbsp_.reserve(size);
    int zeros = 0;
    for (size_t i = 0; i < size; i++) {
      // A 3 after two zero bytes is stuffing that keeps payload from looking like a start code: 00
      // 00 03 01 is kept as 00 00 01.
      if (zeros >= 2 && nal[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = nal[i] == 0 ? zeros + 1 : 0;
      rbsp_.push_back(nal[i]);
    }
  }
  // Reading up to the very last bit still counts as good; one bit more makes this false for the
  // rest of the parse.
  bool ok() const { return pos_ <= rbsp_.size() * 8; }
  unsigned u(int n) {
    unsigned v = 0;
    for (int i = 0; i < n; i++) v = (v << 1) | bit();
    return v;
  }
  // Counts leading zeros, then reads that many bits: 00101 has two zeros, so the value is 3 + 1 =
  // 4.
  unsigned ue() {
    int zeros = 0;
    while (!bit() && ok() && zeros < 32) zeros++;
    if (zeros >= 32) {
      pos_ = rbsp_.size() * 8 + 1;  // not a number: mark cut short
      return 0;
    }
    return (1u << zeros) - 1 + u(zeros);
  }
  // Odd codes are positive, even ones negative or zero: 1, 2, 3, 4 give 1, -1, 2, -2.
  int se() {
    unsigned v = ue();
    return v & 1 ? int((v + 1) / 2) : -int(v / 2);
  }

 private:
  unsigned bit() {
    size_t byte = pos_ / 8;
    unsigned b = byte < rbsp_.size() ? (rbsp_[byte] >> (7 - pos_ % 8)) & 1 : 0;
    pos_++;
    return b;
  }
  std::vector<uint8_t> rbsp_;
  size_t pos_ = 8;  // past the NAL header byte
};

void skip_scaling_list(Bits &b, int size) {
  int last = 8, next = 8;
  for (int i = 0; i < size && b.ok(); i++) {
    // Once next is 0 the list holds no more deltas, and reading on would eat the fields behind it.
    // A first delta of -8 does so at once: (8 - 8 + 256) % 256 = 0.
    if (next != 0) next = (last + b.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

}  // namespace

bool parse_sps(const uint8_t *nal, size_t size, SequenceInfo *info) {
  if (size < 4 || (nal[0] & 0x1f) != 7) return false;
  Bits b(nal, size);
  SequenceInfo s;
  const unsigned profile = b.u(8);
  b.u(16);  // constraint flags, level
  b.ue();   // sps id
  static const unsigned high[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  bool is_high = false;
  for (unsigned p : high) is_high |= profile == p;
  // Other profiles do not carry these fields and keep the defaults, 4:2:0 with 8 bits.
  if (is_high) {
    s.chroma_format = int(b.ue());
    if (s.chroma_format == 3) b.u(1);
    s.luma_bits = 8 + int(b.ue());
    s.chroma_bits = 8 + int(b.ue());
    b.u(1);
    if (b.u(1)) {  // scaling matrices
      for (int i = 0; i < (s.chroma_format == 3 ? 12 : 8); i++)
        if (b.u(1)) skip_scaling_list(b, i < 6 ? 16 : 64);
    }
  }
  // The last point of failure: from here on a short unit costs the colour, not the format.
  if (!b.ok()) return false;
  s.format_known = true;
  b.ue();  // log2 max frame num
  const unsigned poc_type = b.ue();
  if (poc_type == 0) {
    b.ue();
  } else if (poc_type == 1) {
    b.u(1);
    b.se();
    b.se();
    const unsigned cycle = b.ue();
    for (unsigned i = 0; i < cycle && i < 256 && b.ok(); i++) b.se();
  }
  b.ue();  // reference frames
  b.u(1);
  b.ue();  // width, height in macroblocks
  b.ue();
  if (!b.u(1)) b.u(1);  // frame_mbs_only, else mb_adaptive
  b.u(1);
  if (b.u(1)) {  // cropping
    for (int i = 0; i < 4; i++) b.ue();
  }
  StreamColour c;
  if (b.u(1)) {    // VUI
    if (b.u(1)) {  // aspect ratio
      if (b.u(8) == 255) b.u(32);
    }
    if (b.u(1)) b.u(1);  // overscan
    if (b.u(1)) {        // video signal type
      b.u(3);
      c.full_range = int(b.u(1));
      if (b.u(1)) {
        c.primaries = int(b.u(8));
        c.transfer = int(b.u(8));
        c.matrix = int(b.u(8));
      }
    }
    if (b.u(1)) {  // chroma location
      c.chroma_location = int(b.ue()) + 1;
      b.ue();
    }
  }
  // One overrun anywhere above drops the whole colour, since zeros read past the end would pass
  // for real values.
  if (b.ok()) s.colour = c;
  *info = s;
  return true;
}

bool avcc_sps(const uint8_t *avcc, size_t size, SequenceInfo *info) {
  if (size < 8 || avcc[0] != 1 || (avcc[5] & 0x1f) == 0) return false;
  // Bytes 6 and 7 hold the length of the first SPS: 00 19 means 25 bytes from offset 8, so the
  // record needs at least 33.
  const size_t len = size_t(avcc[6]) << 8 | avcc[7];
  return 8 + len <= size && parse_sps(avcc + 8, len, info);
}

int avcc_length_size(const uint8_t *avcc, size_t size) {
  if (size < 7 || avcc[0] != 1) return 0;
  return (avcc[4] & 3) + 1;
}

bool packet_sps(const uint8_t *data, size_t size, int length_size, SequenceInfo *info) {
  bool found = false;
  if (length_size > 0) {
    size_t at = 0;
    while (at + size_t(length_size) <= size) {
      size_t len = 0;
      for (int i = 0; i < length_size; i++) len = len << 8 | data[at + i];
      at += size_t(length_size);
      if (len > size - at) break;
      // Units of other types return false and leave info alone, so a later SPS replaces an earlier
      // one and nothing else does.
      found |= parse_sps(data + at, len, info);
      at += len;
    }
    return found;
  }
  // Start codes: each unit runs to the next 00 00 01 (or 00 00 00 01).
  size_t start = SIZE_MAX;
  for (size_t i = 0; i + 2 < size; i++) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != SIZE_MAX) {
        // Zeros before the start code are trimmed, as they belong to a longer start code or to
        // padding.
        size_t end = i;
        while (end > start && data[end - 1] == 0) end--;
        found |= parse_sps(data + start, end - start, info);
      }
      start = i + 3;
      i += 2;
    }
  }
  if (start != SIZE_MAX && start < size) found |= parse_sps(data + start, size - start, info);
  return found;
}

size_t first_access_unit(const uint8_t *data, size_t size, bool *key) {
  bool seen_slice = false;
  *key = false;
  for (size_t i = 0; i + 3 < size; i++) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const size_t start = i > 0 && data[i - 1] == 0 ? i - 1 : i;  // four-byte start code
    const uint8_t type = data[i + 3] & 0x1f;
    const bool slice = type == 1 || type == 2 || type == 5;
    // A slice whose first macroblock is 0 (its first bit set) starts a picture.
    const bool first_slice = slice && i + 4 < size && (data[i + 4] & 0x80);
    const bool opens_unit = (type >= 6 && type <= 9) || (type >= 13 && type <= 18);
    // Parameter sets ahead of the first slice belong to its own unit, so a boundary counts only
    // after a slice was seen.
    if (seen_slice && (opens_unit || first_slice)) return start;
    if (slice) {
      seen_slice = true;
      *key |= type == 5;
    }
    i += 2;
  }
  return 0;
}

}  // namespace vpu
