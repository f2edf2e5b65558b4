// Row kernel of the spark candidate search: the median of the eight
// photosites at distance 2 and the excess of the centre over it.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "raw/calibrate/spark_rows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "raw/calibrate/kernels.h"
#include "raw/calibrate/median8_inl.h"

HWY_BEFORE_NAMESPACE();
namespace halvorn::raw::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

inline bool candidate_at(const std::uint16_t* up, const std::uint16_t* mid,
                         const std::uint16_t* down, std::size_t x, const SparkRow& levels) {
  const MiddleAndTop m = middle_and_top(up[x - 2], up[x], up[x + 2], mid[x - 2], mid[x + 2],
                                        down[x - 2], down[x], down[x + 2]);
  if (std::int32_t{m.s7} > levels.max_ok[x & 1]) return false;
  const std::int32_t median = (std::int32_t{m.s3} + m.s4 + 1) >> 1;
  return std::int32_t{mid[x]} - median >= levels.min_excess;
}

std::size_t SparkCandidatesRow(const std::uint16_t* HWY_RESTRICT up,
                               const std::uint16_t* HWY_RESTRICT mid,
                               const std::uint16_t* HWY_RESTRICT down, std::size_t width,
                               const SparkRow& levels, std::uint32_t* HWY_RESTRICT out) {
  std::size_t count = 0;
  if (width < 5) return 0;
  const std::size_t end = width - 2;
  std::size_t x = 2;
  const hn::ScalableTag<std::uint16_t> d;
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
    HWY_ALIGN std::uint16_t flags[hn::MaxLanes(d)];
    for (; x + lanes <= end; x += lanes) {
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
      const auto excess = positive ? hn::Eq(hn::Max(hn::SaturatedSub(value, median), k),
                                            hn::SaturatedSub(value, median))
                                   : hn::Eq(hn::Min(hn::SaturatedSub(median, value), k),
                                            hn::SaturatedSub(median, value));
      const auto hit = hn::And(usable, excess);
      if (hn::AllFalse(d, hit)) continue;
      hn::Store(hn::VecFromMask(d, hit), d, flags);
      for (std::size_t j = 0; j < lanes; ++j) {
        if (flags[j] != 0) out[count++] = static_cast<std::uint32_t>(x + j);
      }
    }
  }
  for (; x < end; ++x) {
    if (candidate_at(up, mid, down, x, levels)) out[count++] = static_cast<std::uint32_t>(x);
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
                                 const SparkRow& levels, std::uint32_t* out) {
  return HWY_DYNAMIC_DISPATCH(SparkCandidatesRow)(up, mid, down, width, levels, out);
}
}  // namespace halvorn::raw::detail
#endif
