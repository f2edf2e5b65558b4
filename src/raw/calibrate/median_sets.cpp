// Median of eight for many scattered photosites at once: their rings are
// gathered into eight arrays and run through one sorting network.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "raw/calibrate/median_sets.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "raw/calibrate/kernels.h"
#include "raw/calibrate/median8_inl.h"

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
    const auto m = median_and_top(hn::Load(d, rings + k), hn::Load(d, rings + s + k),
                                  hn::Load(d, rings + 2 * s + k), hn::Load(d, rings + 3 * s + k),
                                  hn::Load(d, rings + 4 * s + k), hn::Load(d, rings + 5 * s + k),
                                  hn::Load(d, rings + 6 * s + k), hn::Load(d, rings + 7 * s + k));
    hn::Store(m.median, d, median + k);
    hn::Store(m.top, d, top + k);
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
