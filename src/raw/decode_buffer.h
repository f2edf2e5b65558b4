#pragma once

// Picture-sized buffers. A 24-megapixel frame is 144 MB; faulting it in
// 4 KiB pages costs far more than filling it, so on Linux the buffer asks
// for transparent huge pages before its first touch.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvorn::raw::detail {

// n zero values.
std::vector<std::uint16_t> large_buffer16(std::size_t n);
std::vector<std::uint8_t> large_buffer8(std::size_t n);

}  // namespace halvorn::raw::detail
