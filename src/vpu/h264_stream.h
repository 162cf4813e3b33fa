// What the decoder reads of an H.264 stream before libavcodec decodes it: the sample
// format and the colour description of a sequence parameter set (to refuse what is
// not decoded, and to put the colour in the caps before the first picture; libavcodec's
// parser reports neither), and where the access units of a byte-stream end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vpu {

// The VUI's colour description, coded as H.264 Annex E (and libavcodec) number it.
struct StreamColour {
  int full_range = -1;                          // -1 when the stream does not say
  int primaries = 2, transfer = 2, matrix = 2;  // 2: unspecified
  int chroma_location = 0;  // libavcodec's: the sample location type + 1; 0 when absent
};

struct SequenceInfo {
  bool format_known = false;  // the sample format was read
  int chroma_format = 1;      // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int luma_bits = 8, chroma_bits = 8;
  StreamColour colour;  // the defaults when the SPS has no VUI or is cut short in it
};

// Parses one sequence parameter set NAL unit (header byte included). False, with info
// untouched, when the unit is not an SPS or is cut short before its sample format.
bool parse_sps(const uint8_t *nal, size_t size, SequenceInfo *info);

// The first SPS of an avcC record (codec_data); false when there is none.
bool avcc_sps(const uint8_t *avcc, size_t size, SequenceInfo *info);

// The length size of an avcC record's units, 0 for none (byte-stream).
int avcc_length_size(const uint8_t *avcc, size_t size);

// The last SPS in a packet, as start-code separated units (length_size 0) or units
// each preceded by a big-endian length of length_size bytes; false when there is none.
bool packet_sps(const uint8_t *data, size_t size, int length_size, SequenceInfo *info);

// The length of the first access unit of byte-stream data (start-code separated
// units): the offset of the start code that begins the next one, or 0 when data holds
// no start of another access unit yet. key tells whether the first one has an IDR
// slice.
size_t first_access_unit(const uint8_t *data, size_t size, bool *key);

}  // namespace vpu
