#pragma once

// Buffers the size of a picture or a sensor mosaic. Frames are hundreds of
// megabytes of fresh memory; these ask for huge pages before the first
// touch, which on Linux costs a fraction of 4 KiB page faults.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvorn::core {

// Zero-filled.
std::vector<std::uint16_t> large_buffer16(std::size_t n);
std::vector<std::uint8_t> large_buffer8(std::size_t n);

// An empty buffer with room for n samples and the same hint, for a producer
// that grows it (resize) just ahead of writing each part, so that the
// zero-fill lands in cache right before the samples overwrite it.
std::vector<std::uint16_t> large_buffer16_reserved(std::size_t n);

// n copies of `value` (accumulators start from a fixed value); defined for
// 16-, 32- and 64-bit integers and floats.
template <class T>
std::vector<T> large_filled(std::size_t n, T value);

// n samples whose values are left over from an earlier frame (or zero): for
// a producer that writes every sample at once. A stack decodes one frame
// after another of the same size, and a spent frame's buffer handed back
// through recycle_frame_buffer() saves both the page faults of fresh memory
// and the pass that would zero it only to be overwritten.
std::vector<std::uint16_t> overwritable_buffer16(std::size_t n);

// Keeps a spent large buffer for the next overwritable_buffer16() of its
// size. At most a couple are kept (about the frames a stack has in flight);
// small buffers and any beyond that are freed.
void recycle_frame_buffer(std::vector<std::uint16_t>&& buffer);

// Frees the kept buffers: for the end of a stack (once its picture is
// finished), when the memory is wanted for writing instead.
void release_recycled_buffers();

}  // namespace halvorn::core
