// Row kernel of the spark candidate search: the median of the eight
// photosites at distance 2 and the excess of the centre over it.

#include <algorithm>
#include <bit>
#include <cstring>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "raw/calibrate/spark_rows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "raw/calibrate/kernels.h"
#include "raw/calibrate/median8_inl.h"

HWY_BEFORE_NAMESPACE();
namespace halvorn::raw::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// value - median of a candidate at x, or -1 for none (candidates with
// min_excess <= 0 report 0).
inline std::int32_t candidate_at(const std::uint16_t* up, const std::uint16_t* mid,
                                 const std::uint16_t* down, std::size_t x, const SparkRow& levels) {
  const MiddleAndTop m = middle_and_top(up[x - 2], up[x], up[x + 2], mid[x - 2], mid[x + 2],
                                        down[x - 2], down[x], down[x + 2]);
  if (std::int32_t{m.s7} > levels.max_ok[x & 1]) return -1;
  const std::int32_t median = (std::int32_t{m.s3} + m.s4 + 1) >> 1;
  const std::int32_t excess = std::int32_t{mid[x]} - median;
  return excess < levels.min_excess ? -1 : std::max(excess, 0);
}

std::size_t SparkCandidatesRow(const std::uint16_t* HWY_RESTRICT up,
                               const std::uint16_t* HWY_RESTRICT mid,
                               const std::uint16_t* HWY_RESTRICT down, std::size_t width,
                               const SparkRow& levels, std::uint32_t* HWY_RESTRICT out,
                               std::uint16_t* HWY_RESTRICT excess_out) {
  std::size_t count = 0;
  if (width < 5) return 0;
  const std::size_t end = width - 2;
  std::size_t x = 2;
  // Half-line vectors: the loads sit at odd offsets, and a 64-byte one always
  // straddles two cache lines.
  const hn::CappedTag<std::uint16_t, 16> d;
  const std::size_t lanes = hn::Lanes(d);
  const bool none_usable = levels.max_ok[0] < 0 && levels.max_ok[1] < 0;
  if (none_usable || levels.min_excess > 65535) return 0;
  if (lanes % 2 == 0 && levels.max_ok[0] >= 0 && levels.max_ok[1] >= 0) {
    const auto max_ok = hn::OddEven(hn::Set(d, static_cast<std::uint16_t>(levels.max_ok[1])),
                                    hn::Set(d, static_cast<std::uint16_t>(levels.max_ok[0])));
    // Excess test on unsigned lanes: value - median >= k is
    // (value -sat median) >= k for k > 0, and (median -sat value) <= -k otherwise.
    const bool positive = levels.min_excess > 0;
    const std::int32_t bound = positive ? levels.min_excess : -levels.min_excess;
    const auto k = hn::Set(d, static_cast<std::uint16_t>(bound > 65535 ? 65535 : bound));
    static_assert(hn::MaxLanes(d) <= 64, "the hits of a vector fit one word");
    for (; x + lanes <= end; x += lanes) {
      // The row two below is read only where a vector is not rejected early,
      // and would wait for memory at each: fetch it as the row goes (it is
      // read in full two rows later anyway).
      if (x + 64 < width) __builtin_prefetch(down + x + 64);
      const auto a0 = hn::LoadU(d, up + x - 2), a1 = hn::LoadU(d, up + x);
      const auto a2 = hn::LoadU(d, up + x + 2), a3 = hn::LoadU(d, mid + x - 2);
      const auto b0 = hn::LoadU(d, mid + x + 2);
      const auto value = hn::LoadU(d, mid + x);
      if (positive) {
        // At most three of the eight lie below the least of any five, so
        // that least is at most the median: most of the sky is rejected
        // before the sorting network.
        const auto least5 = hn::Min(hn::Min(hn::Min(a0, a1), hn::Min(a2, a3)), b0);
        const auto over = hn::SaturatedSub(value, least5);
        if (hn::AllTrue(d, hn::Lt(over, k))) continue;
      }
      const auto m = median_and_top(a0, a1, a2, a3, b0, hn::LoadU(d, down + x - 2),
                                    hn::LoadU(d, down + x), hn::LoadU(d, down + x + 2));
      const auto median = m.median, s7 = m.top;
      const auto usable = hn::Eq(hn::Min(s7, max_ok), s7);
      const auto above = hn::SaturatedSub(value, median);
      const auto excess = positive ? hn::Eq(hn::Max(above, k), above)
                                   : hn::Eq(hn::Min(hn::SaturatedSub(median, value), k),
                                            hn::SaturatedSub(median, value));
      const auto hit = hn::And(usable, excess);
      if (hn::AllFalse(d, hit)) continue;
      std::uint8_t bits[8] = {};
      hn::StoreMaskBits(d, hit, bits);
      std::uint64_t set;
      std::memcpy(&set, bits, sizeof set);
      HWY_ALIGN std::uint16_t amounts[hn::MaxLanes(d)];
      hn::Store(above, d, amounts);
      for (; set != 0; set &= set - 1) {
        const auto j = static_cast<std::size_t>(std::countr_zero(set));
        if (excess_out != nullptr) excess_out[count] = amounts[j];
        out[count++] = static_cast<std::uint32_t>(x + j);
      }
    }
  }
  for (; x < end; ++x) {
    const std::int32_t excess = candidate_at(up, mid, down, x, levels);
    if (excess < 0) continue;
    if (excess_out != nullptr) excess_out[count] = static_cast<std::uint16_t>(excess);
    out[count++] = static_cast<std::uint32_t>(x);
  }
  return count;
}

}  // namespace halvorn::raw::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace halvorn::raw::detail {
HWY_EXPORT(SparkCandidatesRow);

std::size_t spark_candidates_row(const std::uint16_t* up, const std::uint16_t* mid,
                                 const std::uint16_t* down, std::size_t width,
                                 const SparkRow& levels, std::uint32_t* out,
                                 std::uint16_t* excess) {
  return HWY_DYNAMIC_DISPATCH(SparkCandidatesRow)(up, mid, down, width, levels, out, excess);
}
}  // namespace halvorn::raw::detail
#endif
