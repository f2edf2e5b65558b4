// Sample-width kernels of the writers, compiled once per processor target by
// Highway and picked at run time.

#include "formats/encode/high_bytes.h"

#include <cstddef>
#include <cstdint>

#undef HWY_TARGET_INCLUDE
// foreach_target re-includes this file once per enabled target, and each pass compiles the
// HWY_NAMESPACE kernels for that target; the HWY_ONCE part below is compiled only once.
#define HWY_TARGET_INCLUDE "formats/encode/high_bytes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace halvorn::formats {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Example: 0xABCD becomes 0xAB. After the shift every lane is at most 255, so the saturating
// demote never clamps a value.
void HighBytes(const std::uint16_t* HWY_RESTRICT src, std::uint8_t* HWY_RESTRICT dst,
               std::size_t n) {
  const hn::ScalableTag<std::uint16_t> d16;
  const hn::RebindToSigned<decltype(d16)> di16;
  const hn::Rebind<std::uint8_t, decltype(d16)> d8;
  const std::size_t step = hn::Lanes(d16);
  std::size_t i = 0;
  // Whole vectors are processed first; the scalar loop after this one handles the remaining n mod
  // step samples, which is all of them when n is smaller than one vector.
  for (; i + step <= n; i += step) {
    // The high bytes fit a signed 16-bit lane, whose narrowing every target has.
    const auto high = hn::BitCast(di16, hn::ShiftRight<8>(hn::LoadU(d16, src + i)));
    hn::StoreU(hn::DemoteTo(d8, high), d8, dst + i);
  }
  for (; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i] >> 8);
}

// `dst` must hold 2 * n bytes. Example: 0x1234 is swapped to 0x3412, which a little-endian store
// writes as the bytes 0x12, 0x34.
void BigEndian(const std::uint16_t* HWY_RESTRICT src, std::uint8_t* HWY_RESTRICT dst,
               std::size_t n) {
  const hn::ScalableTag<std::uint16_t> d16;
  const std::size_t step = hn::Lanes(d16);
  std::size_t i = 0;
  for (; i + step <= n; i += step) {
    const auto v = hn::LoadU(d16, src + i);
    const auto swapped = hn::Or(hn::ShiftRight<8>(v), hn::ShiftLeft<8>(v));
    // Stored as 16-bit lanes of a little-endian host: high byte first.
    hn::StoreU(swapped, d16, reinterpret_cast<std::uint16_t*>(dst + 2 * i));
  }
  // The scalar tail writes the same byte order explicitly, so it does not depend on how the host
  // stores words.
  for (; i < n; ++i) {
    dst[2 * i] = static_cast<std::uint8_t>(src[i] >> 8);
    dst[2 * i + 1] = static_cast<std::uint8_t>(src[i]);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace halvorn::formats
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>

namespace halvorn::formats {

// Builds a table holding each target's compiled kernel; HWY_DYNAMIC_DISPATCH picks the best entry
// for the running processor.
HWY_EXPORT(HighBytes);
HWY_EXPORT(BigEndian);

void reduce_to_high_bytes(std::span<const std::uint16_t> in, std::span<std::uint8_t> out) {
  HWY_DYNAMIC_DISPATCH(HighBytes)(in.data(), out.data(), in.size());
}

void reduce_to_high_bytes_parallel(std::span<const std::uint16_t> in, std::span<std::uint8_t> out) {
  constexpr std::size_t kChunk = 1 << 18;
  // Chunks are counted by ceiling division, and each chunk is independent because sample i maps to
  // byte i. Example: 600000 samples give 3 chunks, the last one 75712 long. An empty input gives
  // no chunks, so nothing runs.
  const std::size_t chunks = (in.size() + kChunk - 1) / kChunk;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks), [&](const auto& r) {
    for (std::size_t c = r.begin(); c != r.end(); ++c) {
      const std::size_t begin = c * kChunk;
      // The last chunk is shortened to the samples that remain.
      const std::size_t len = std::min(kChunk, in.size() - begin);
      reduce_to_high_bytes(in.subspan(begin, len), out.subspan(begin, len));
    }
  });
}

void samples_to_big_endian(std::span<const std::uint16_t> in, std::span<std::uint8_t> out) {
  HWY_DYNAMIC_DISPATCH(BigEndian)(in.data(), out.data(), in.size());
}

}  // namespace halvorn::formats
#endif  // HWY_ONCE
