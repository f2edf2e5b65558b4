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
// decode's. A band starts at the data after a restart marker or, in a
// sequential Huffman-coded file without them, at data rebuilt from where a
// quick run through the file found its rows. False, with `out` in any state,
// when the file does not suit (progressive or multi-scan, CMYK, arithmetic
// coding, too few rows or restart markers, a DC value the file's table cannot
// code) or the run or a band met damage: the caller then decodes in one
// pass, which also words the error. A file without restart markers costs a
// run through its data besides the decode; with `need_idle_thread` its bands
// are given up early (false) when no other thread of the pool is free to
// take one.
[[nodiscard]] bool decode_jpeg_bands(std::span<const unsigned char> data, unsigned bands,
                                     std::uint16_t* out, bool need_idle_thread = true);

}  // namespace halvorn::formats::picture_detail
