#pragma once

// Where things sit in a JPEG's headers, for code that cuts and joins JPEG
// streams (decoding and encoding in bands).

#include <cstddef>
#include <optional>
#include <span>

namespace halvorn::formats {

struct JpegSegments {
  std::size_t frame_height_at = 0;  // the frame header's picture height, 2 bytes big-endian
  std::size_t entropy_start = 0;    // first byte after the first scan header
};

// Walks the marker segments from SOI to the first scan header; none when
// the headers are cut short or are not a sequence of segments.
std::optional<JpegSegments> find_jpeg_segments(std::span<const unsigned char> data);

}  // namespace halvorn::formats
