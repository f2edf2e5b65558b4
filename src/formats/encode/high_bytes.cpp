#include "formats/encode/high_bytes.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstddef>

namespace halvorn::formats {

[[gnu::target_clones("arch=x86-64-v3", "default")]] void reduce_to_high_bytes(
    std::span<const std::uint16_t> in, std::span<std::uint8_t> out) {
  const std::uint16_t* src = in.data();
  std::uint8_t* dst = out.data();
  const std::size_t n = in.size();
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i] >> 8);
}

void reduce_to_high_bytes_parallel(std::span<const std::uint16_t> in, std::span<std::uint8_t> out) {
  constexpr std::size_t chunk = 1 << 18;
  const std::size_t chunks = (in.size() + chunk - 1) / chunk;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks), [&](const auto& r) {
    for (std::size_t c = r.begin(); c != r.end(); ++c) {
      const std::size_t begin = c * chunk;
      const std::size_t len = std::min(chunk, in.size() - begin);
      reduce_to_high_bytes(in.subspan(begin, len), out.subspan(begin, len));
    }
  });
}

[[gnu::target_clones("arch=x86-64-v3", "default")]] void samples_to_big_endian(
    std::span<const std::uint16_t> in, std::span<std::uint8_t> out) {
  const std::uint16_t* src = in.data();
  std::uint8_t* dst = out.data();
  const std::size_t n = in.size();
  for (std::size_t i = 0; i < n; ++i) {
    dst[2 * i] = static_cast<std::uint8_t>(src[i] >> 8);
    dst[2 * i + 1] = static_cast<std::uint8_t>(src[i]);
  }
}

}  // namespace halvorn::formats
