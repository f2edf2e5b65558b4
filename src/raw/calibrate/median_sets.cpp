// Median of eight for many scattered photosites at once: their rings are
// gathered into eight arrays and run through one sorting network.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "raw/calibrate/median_sets.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "raw/calibrate/kernels.h"

HWY_BEFORE_NAMESPACE();
namespace halvorn::raw::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void MedianSets(const std::uint16_t* HWY_RESTRICT rings, std::size_t count,
                std::uint16_t* HWY_RESTRICT median, std::uint16_t* HWY_RESTRICT top) {
  const hn::ScalableTag<std::uint16_t> d;
  const std::size_t lanes = hn::Lanes(d);
  constexpr std::size_t s = kRingStride;
  // kRingStride is a multiple of every lane count, so whole vectors fit.
  for (std::size_t k = 0; k < count; k += lanes) {
    auto a0 = hn::Load(d, rings + k), a1 = hn::Load(d, rings + s + k);
    auto a2 = hn::Load(d, rings + 2 * s + k), a3 = hn::Load(d, rings + 3 * s + k);
    auto b0 = hn::Load(d, rings + 4 * s + k), b1 = hn::Load(d, rings + 5 * s + k);
    auto b2 = hn::Load(d, rings + 6 * s + k), b3 = hn::Load(d, rings + 7 * s + k);
    auto sort2 = [](auto& p, auto& q) {
      const auto lo = hn::Min(p, q);
      q = hn::Max(p, q);
      p = lo;
    };
    sort2(a0, a1), sort2(a2, a3), sort2(a0, a2), sort2(a1, a3), sort2(a1, a2);
    sort2(b0, b1), sort2(b2, b3), sort2(b0, b2), sort2(b1, b3), sort2(b1, b2);
    const auto s3 = hn::Min(
        hn::Min(hn::Min(b3, hn::Max(a0, b2)), hn::Min(hn::Max(a1, b1), hn::Max(a2, b0))), a3);
    const auto s4 = hn::Min(hn::Min(hn::Max(a0, b3), hn::Max(a1, b2)),
                            hn::Min(hn::Max(a2, b1), hn::Max(a3, b0)));
    hn::Store(hn::AverageRound(s3, s4), d, median + k);
    hn::Store(hn::Max(a3, b3), d, top + k);
  }
}

}  // namespace halvorn::raw::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace halvorn::raw::detail {
HWY_EXPORT(MedianSets);

void median_sets(const std::uint16_t* rings, std::size_t count, std::uint16_t* median,
                 std::uint16_t* top) {
  HWY_DYNAMIC_DISPATCH(MedianSets)(rings, count, median, top);
}
}  // namespace halvorn::raw::detail
#endif
