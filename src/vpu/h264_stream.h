// What the decoder reads of an H.264 stream before libavcodec decodes it: the colour
// description in the VUI of a sequence parameter set, so that the caps carry it
// before the first picture (libavcodec's parser does not report it), and where the
// access units of a byte-stream end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vpu {

// Codes as H.264 Annex E (and libavcodec) number them; 2 ("unspecified") when absent.
// chroma_location is libavcodec's: the sample location type + 1, 0 when absent.
struct StreamColour {
  int full_range = -1;  // -1 when the stream does not say
  int primaries = 2, transfer = 2, matrix = 2;
  int chroma_location = 0;
};

// Parses one sequence parameter set NAL unit (header byte included). False when the
// unit is not an SPS or is cut short; colour is then untouched.
bool parse_sps_colour(const uint8_t *nal, size_t size, StreamColour *colour);

// Finds the last SPS in an avcC record (codec_data); false when there is none.
bool avcc_sps_colour(const uint8_t *avcc, size_t size, StreamColour *colour);

// Finds the last SPS in a packet, as start-code separated units (length_size 0) or
// units each preceded by a big-endian length of length_size bytes.
bool packet_sps_colour(const uint8_t *data, size_t size, int length_size, StreamColour *colour);

// The length size of an avcC record's units, 0 for none (byte-stream).
int avcc_length_size(const uint8_t *avcc, size_t size);

// The length of the first access unit of byte-stream data (start-code separated
// units): the offset of the start code that begins the next one, or 0 when data holds
// no start of another access unit yet. key tells whether the first one has an IDR
// slice.
size_t first_access_unit(const uint8_t *data, size_t size, bool *key);

}  // namespace vpu
