// The PNG row filters, compiled once per processor target through Highway's
// dispatch and picked at run time. The byte loops are left to the compiler's
// vectoriser for each target: the neighbour reads at i - bpp do not map onto
// whole vectors for every pixel size.

#include "formats/encode/png_filter.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "formats/encode/png_filter.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace halvorn::formats {
namespace HWY_NAMESPACE {

using u8 = std::uint8_t;

// Each kernel writes the filtered bytes to `out` (without the type byte) and
// returns the sum of their absolute signed values. The left neighbour of the
// first `bpp` bytes is zero, as is the upper-left one.

std::uint64_t FilterUp(const u8* row, const u8* prior, std::size_t n, u8* out) {
  std::uint32_t sum = 0;
  std::uint64_t total = 0;
  std::size_t i = 0;
  // Sums are gathered in 32-bit pieces so the loop vectorises.
  while (i < n) {
    const std::size_t end = std::min(n, i + (1u << 20));
    sum = 0;
    for (; i < end; ++i) {
      const u8 v = static_cast<u8>(row[i] - prior[i]);
      out[i] = v;
      sum += v < 128 ? v : 256u - v;
    }
    total += sum;
  }
  return total;
}

std::uint64_t FilterSub(const u8* row, std::size_t n, unsigned bpp, u8* out) {
  std::uint64_t total = 0;
  std::size_t i = 0;
  for (; i < n && i < bpp; ++i) {
    out[i] = row[i];
    total += row[i] < 128 ? row[i] : 256u - row[i];
  }
  while (i < n) {
    const std::size_t end = std::min(n, i + (1u << 20));
    std::uint32_t sum = 0;
    for (; i < end; ++i) {
      const u8 v = static_cast<u8>(row[i] - row[i - bpp]);
      out[i] = v;
      sum += v < 128 ? v : 256u - v;
    }
    total += sum;
  }
  return total;
}

std::uint64_t FilterAverage(const u8* row, const u8* prior, std::size_t n, unsigned bpp, u8* out) {
  std::uint64_t total = 0;
  std::size_t i = 0;
  for (; i < n && i < bpp; ++i) {
    const u8 v = static_cast<u8>(row[i] - (prior[i] >> 1));
    out[i] = v;
    total += v < 128 ? v : 256u - v;
  }
  while (i < n) {
    const std::size_t end = std::min(n, i + (1u << 20));
    std::uint32_t sum = 0;
    for (; i < end; ++i) {
      const unsigned avg = (unsigned{row[i - bpp]} + unsigned{prior[i]}) >> 1;
      const u8 v = static_cast<u8>(row[i] - avg);
      out[i] = v;
      sum += v < 128 ? v : 256u - v;
    }
    total += sum;
  }
  return total;
}

HWY_INLINE u8 paeth_predictor(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<u8>(a);
  return static_cast<u8>(pb <= pc ? b : c);
}

std::uint64_t FilterPaeth(const u8* row, const u8* prior, std::size_t n, unsigned bpp, u8* out) {
  std::uint64_t total = 0;
  std::size_t i = 0;
  // With a and c both zero the predictor is the byte above.
  for (; i < n && i < bpp; ++i) {
    const u8 v = static_cast<u8>(row[i] - prior[i]);
    out[i] = v;
    total += v < 128 ? v : 256u - v;
  }
  while (i < n) {
    const std::size_t end = std::min(n, i + (1u << 20));
    std::uint32_t sum = 0;
    for (; i < end; ++i) {
      const u8 v =
          static_cast<u8>(row[i] - paeth_predictor(row[i - bpp], prior[i], prior[i - bpp]));
      out[i] = v;
      sum += v < 128 ? v : 256u - v;
    }
    total += sum;
  }
  return total;
}

}  // namespace HWY_NAMESPACE
}  // namespace halvorn::formats
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <utility>

namespace halvorn::formats {

HWY_EXPORT(FilterUp);
HWY_EXPORT(FilterSub);
HWY_EXPORT(FilterAverage);
HWY_EXPORT(FilterPaeth);

using u8 = std::uint8_t;

PngRowFilter::PngRowFilter(std::size_t row_bytes, unsigned bpp)
    : row_bytes_(row_bytes), bpp_(bpp), best_(row_bytes + 1), trial_(row_bytes + 1) {}

std::span<const std::uint8_t> PngRowFilter::apply(std::span<const std::uint8_t> row,
                                                  std::span<const std::uint8_t> prior) {
  const std::size_t n = row_bytes_;
  std::uint64_t best_sum = 0;
  bool have_best = false;
  for (PngFilter f : {PngFilter::up, PngFilter::sub, PngFilter::average, PngFilter::paeth}) {
    u8* out = trial_.data() + 1;
    trial_[0] = static_cast<u8>(f);
    std::uint64_t sum = 0;
    switch (f) {
      case PngFilter::up:
        sum = HWY_DYNAMIC_DISPATCH(FilterUp)(row.data(), prior.data(), n, out);
        break;
      case PngFilter::sub:
        sum = HWY_DYNAMIC_DISPATCH(FilterSub)(row.data(), n, bpp_, out);
        break;
      case PngFilter::average:
        sum = HWY_DYNAMIC_DISPATCH(FilterAverage)(row.data(), prior.data(), n, bpp_, out);
        break;
      case PngFilter::paeth:
        sum = HWY_DYNAMIC_DISPATCH(FilterPaeth)(row.data(), prior.data(), n, bpp_, out);
        break;
      case PngFilter::none:
        break;
    }
    if (sum == 0) {
      std::swap(best_, trial_);
      return best_;
    }
    if (!have_best || sum <= best_sum) {
      best_sum = sum;
      have_best = true;
      std::swap(best_, trial_);
    }
  }
  return best_;
}

}  // namespace halvorn::formats
#endif  // HWY_ONCE
