// The block search on vector lanes: one accumulator per shift of a group, so that every patch
// chunk loaded serves the whole group; the last chunk of a row is masked to the patch.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/restore/block_search_rows.cpp"
#include "core/restore/block_search_rows.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace halvorn::core {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

constexpr int kSide = 97;
constexpr int kShifts = 29;
constexpr int kPatchStride = 104;
constexpr int kWindowStride = 136;

template <int G>
HWY_INLINE void Group(const double* HWY_RESTRICT a, const double* HWY_RESTRICT b,
                      double* HWY_RESTRICT out) {
  const hn::ScalableTag<double> d;
  const int n = static_cast<int>(hn::Lanes(d));
  const int full = kSide / n * n;
  const auto last = hn::FirstN(d, static_cast<std::size_t>(kSide - full));
  hn::Vec<decltype(d)> acc[G];
  for (int k = 0; k < G; ++k) acc[k] = hn::Zero(d);
  for (int r = 0; r < kSide; ++r) {
    const double* ar = a + r * kPatchStride;
    const double* br = b + r * kWindowStride;
    for (int c = 0; c < full; c += n) {
      const auto av = hn::LoadU(d, ar + c);
      for (int k = 0; k < G; ++k) {
        const auto diff = hn::Sub(av, hn::LoadU(d, br + c + k));
        acc[k] = hn::MulAdd(diff, diff, acc[k]);
      }
    }
    if (full < kSide) {
      const auto av = hn::LoadU(d, ar + full);
      for (int k = 0; k < G; ++k) {
        const auto diff = hn::IfThenElseZero(last, hn::Sub(av, hn::LoadU(d, br + full + k)));
        acc[k] = hn::MulAdd(diff, diff, acc[k]);
      }
    }
  }
  for (int k = 0; k < G; ++k) out[k] = hn::GetLane(hn::SumOfLanes(d, acc[k]));
}

void Sums(const double* patch, const double* window, double* out) {
  const hn::ScalableTag<double> d;
  const bool wide = hn::Lanes(d) >= 8;  // 32 registers: 15 accumulators fit
  for (int dy = 0; dy < kShifts; ++dy) {
    const double* b = window + dy * kWindowStride;
    double* o = out + dy * kShifts;
    if (wide) {
      Group<15>(patch, b, o);
      Group<14>(patch, b + 15, o + 15);
    } else {
      Group<10>(patch, b, o);
      Group<10>(patch, b + 10, o + 10);
      Group<9>(patch, b + 20, o + 20);
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace halvorn::core
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace halvorn::core {

HWY_EXPORT(Sums);

void block_search_sums_vector(const double* patch, const double* window, double* out) {
  HWY_DYNAMIC_DISPATCH(Sums)(patch, window, out);
}

}  // namespace halvorn::core
#endif  // HWY_ONCE
