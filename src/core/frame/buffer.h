#pragma once

// Zero-filled buffers the size of a picture or a sensor mosaic. Frames are
// hundreds of megabytes of fresh memory; these ask for huge pages before the
// first touch, which on Linux costs a fraction of 4 KiB page faults.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvorn::core {

std::vector<std::uint16_t> large_buffer16(std::size_t n);
std::vector<std::uint8_t> large_buffer8(std::size_t n);

// An empty buffer with room for n samples and the same hint, for a producer
// that grows it (resize) just ahead of writing each part, so that the
// zero-fill lands in cache right before the samples overwrite it.
std::vector<std::uint16_t> large_buffer16_reserved(std::size_t n);

}  // namespace halvorn::core
