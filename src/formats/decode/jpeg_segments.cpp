/*
 * Walks a JPEG's marker segments from SOI to the first scan header, noting where the first frame
 * header's height field sits and where entropy-coded data begins; fails on broken segment
 * structure or a scan before any frame.
 */
#include "formats/decode/jpeg_segments.h"

namespace halvorn::formats {

std::optional<JpegSegments> find_jpeg_segments(std::span<const unsigned char> data) {
  if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return std::nullopt;
  JpegSegments found;
  std::size_t p = 2;
  while (p + 4 <= data.size()) {
    if (data[p] != 0xFF) return std::nullopt;
    const unsigned char m = data[p + 1];
    if (m == 0xFF) {  // fill byte before a marker
      ++p;
      continue;
    }
    const std::size_t length = std::size_t{data[p + 2]} << 8 | data[p + 3];
    if (length < 2 || p + 2 + length > data.size()) return std::nullopt;
    // C4, C8 and CC share the SOF range but are not frame headers.
    const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    // Height follows marker, length and precision bytes; p is at least 2, so zero can mean "none
    // yet".
    if (frame && found.frame_height_at == 0 && length >= 7) found.frame_height_at = p + 5;
    if (m == 0xDA) {
      if (found.frame_height_at == 0) return std::nullopt;
      found.entropy_start = p + 2 + length;
      return found;
    }
    p += 2 + length;
  }
  return std::nullopt;
}

}  // namespace halvorn::formats
