// The common brightness and change of a measured pair, half-resolution pixel by pixel on vector
// lanes: the even and odd columns of each row are split apart so that a lane holds one
// half-resolution pixel and adds its samples in the same order as one at a time.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/restore/pair_sums_rows.cpp"
#include "core/restore/pair_sums_rows.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <utility>

HWY_BEFORE_NAMESPACE();
namespace halvorn::core {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void PairSumsRow(const float* a0, const float* a1, const float* b0, const float* b1,
                 std::size_t width, float* common, float* change) {
  const hn::ScalableTag<float> d;
  const std::size_t n = hn::Lanes(d);
  const auto zero = hn::Zero(d);
  const std::size_t pairs = width / 2;
  std::size_t x = 0;
  for (; x + n <= pairs; x += n) {
    auto c = zero;
    auto g = zero;
    const auto add = [&](const float* a, const float* b) {
      hn::Vec<decltype(d)> ae, ao, be, bo;
      hn::LoadInterleaved2(d, a + 2 * x, ae, ao);
      hn::LoadInterleaved2(d, b + 2 * x, be, bo);
      c = hn::Add(c, hn::Min(hn::Max(ae, zero), hn::Max(be, zero)));
      g = hn::Add(g, hn::Abs(hn::Sub(ae, be)));
      c = hn::Add(c, hn::Min(hn::Max(ao, zero), hn::Max(bo, zero)));
      g = hn::Add(g, hn::Abs(hn::Sub(ao, bo)));
    };
    add(a0, b0);
    if (a1) add(a1, b1);
    hn::StoreU(c, d, common + x);
    hn::StoreU(g, d, change + x);
  }
  const std::size_t half = width - width / 2;
  for (; x < half; ++x) {
    float c = 0.0f;
    float g = 0.0f;
    for (const auto& [a, b] : {std::pair{a0, b0}, std::pair{a1, b1}}) {
      if (!a) continue;
      for (std::size_t k = 2 * x; k < std::min(2 * x + 2, width); ++k) {
        c += std::min(std::max(a[k], 0.0f), std::max(b[k], 0.0f));
        g += std::abs(a[k] - b[k]);
      }
    }
    common[x] = c;
    change[x] = g;
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace halvorn::core
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace halvorn::core {

HWY_EXPORT(PairSumsRow);

void pair_sums_row(const float* a0, const float* a1, const float* b0, const float* b1,
                   std::size_t width, float* common, float* change) {
  HWY_DYNAMIC_DISPATCH(PairSumsRow)(a0, a1, b0, b1, width, common, change);
}

}  // namespace halvorn::core
#endif  // HWY_ONCE
