#pragma once

// One JPEG decoded on several cores: the picture is cut into horizontal
// bands of whole MCU rows and each band has a decompressor of its own.

#include <cstdint>
#include <span>

namespace halvorn::formats::picture_detail {

// Pictures below this many pixels decode faster in one pass than the bands'
// set-up costs.
inline constexpr std::uint64_t kBandedJpegMinPixels = std::uint64_t{1} << 20;

// Decodes the JPEG in `data` into `out` (width * height * 3 16-bit RGB
// samples of the header's size, each 8-bit sample times 257) in up to
// `bands` bands on the process-wide pool. The samples equal a one-pass
// decode's. A band must start at its own data, so only files with restart
// markers are cut. False, with `out` in any state, when the file does not
// suit (no or too few restart markers, progressive or multi-scan, CMYK) or
// a band failed: the caller then decodes in one pass, which also words the
// error.
[[nodiscard]] bool decode_jpeg_bands(std::span<const unsigned char> data, unsigned bands,
                                     std::uint16_t* out);

}  // namespace halvorn::formats::picture_detail
