// The block search on vector lanes: one accumulator per shift of a group, so that every patch
// chunk loaded serves the whole group; the last chunk of a row is masked to the patch. A shift's
// sum is formed the same way whichever group holds it, so a partial search gives exactly the
// sums a whole one would.

#undef HWY_TARGET_INCLUDE
// The path names this file so that foreach_target.h can include it again once per instruction set,
// and the code in HWY_NAMESPACE is compiled once for each target; it must match the file's place
// under the include root.
#define HWY_TARGET_INCLUDE "core/restore/block_search_rows.cpp"
#include "core/restore/block_search_rows.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace halvorn::core {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Row strides are multiples of 8 doubles. With 8 lanes the masked last chunk loads patch columns
// 96..103, within the 104 of a row, and at shift 28 it loads window columns up to 131, within 136.
constexpr int kSide = 97;
constexpr int kShifts = 29;
constexpr int kPatchStride = 104;
constexpr int kWindowStride = 136;

// Same layout at half resolution: with 8 lanes the last chunk loads columns 48..55 of the 56, and
// at shift 14 window columns up to 69 of the 72.
constexpr int kHalfSide = 49;
constexpr int kHalfShifts = 15;
constexpr int kHalfPatchStride = 56;
constexpr int kHalfWindowStride = 72;

// Sums of G consecutive shifts of one search row, `out[k]` taking window offset k. Each
// accumulator lane sees the same values in the same order whatever G is or where the group starts,
// and the lanes are folded the same way at the end, so a shift's sum does not depend on its
// grouping.
template <int G, int Side, int PatchStride, int WindowStride>
HWY_INLINE void Group(const double* HWY_RESTRICT a, const double* HWY_RESTRICT b,
                      double* HWY_RESTRICT out) {
  const hn::ScalableTag<double> d;
  const int n = static_cast<int>(hn::Lanes(d));
  // Example: with 4 or 8 lanes and a side of 97, full is 96 and the mask keeps the one remaining
  // lane.
  const int full = Side / n * n;
  const auto last = hn::FirstN(d, static_cast<std::size_t>(Side - full));
  hn::Vec<decltype(d)> acc[G];
  for (int k = 0; k < G; ++k) acc[k] = hn::Zero(d);
  for (int r = 0; r < Side; ++r) {
    const double* ar = a + r * PatchStride;
    const double* br = b + r * WindowStride;
    for (int c = 0; c < full; c += n) {
      const auto av = hn::LoadU(d, ar + c);
      for (int k = 0; k < G; ++k) {
        const auto diff = hn::Sub(av, hn::LoadU(d, br + c + k));
        acc[k] = hn::MulAdd(diff, diff, acc[k]);
      }
    }
    if (full < Side) {
      const auto av = hn::LoadU(d, ar + full);
      for (int k = 0; k < G; ++k) {
        // Lanes past the patch are zeroed after the subtraction, so the padding and the window
        // columns beyond the patch add nothing.
        const auto diff = hn::IfThenElseZero(last, hn::Sub(av, hn::LoadU(d, br + full + k)));
        acc[k] = hn::MulAdd(diff, diff, acc[k]);
      }
    }
  }
  for (int k = 0; k < G; ++k) out[k] = hn::GetLane(hn::SumOfLanes(d, acc[k]));
}

template <int G>
HWY_INLINE void FullGroup(const double* a, const double* b, double* out) {
  Group<G, kSide, kPatchStride, kWindowStride>(a, b, out);
}

void Sums(const double* patch, const double* window, double* out) {
  const hn::ScalableTag<double> d;
  // With 8 or more lanes a row of 29 shifts takes two groups, 15 and 14; otherwise three, 10, 10
  // and 9.
  const bool wide = hn::Lanes(d) >= 8;  // 32 registers: 15 accumulators fit
  for (int dy = 0; dy < kShifts; ++dy) {
    const double* b = window + dy * kWindowStride;
    double* o = out + dy * kShifts;
    if (wide) {
      FullGroup<15>(patch, b, o);
      FullGroup<14>(patch, b + 15, o + 15);
    } else {
      FullGroup<10>(patch, b, o);
      FullGroup<10>(patch, b + 10, o + 10);
      FullGroup<9>(patch, b + 20, o + 20);
    }
  }
}

// Splits the run into groups of 5 and one last group of 1 to 4, e.g. a count of 12 gives 5, 5, 2;
// a count of 0 or less writes nothing. The sums match Sums() because grouping does not change
// them.
void SumsRun(const double* patch, const double* window, int dy, int dx, int count, double* out) {
  const double* b = window + dy * kWindowStride + dx;
  double* o = out + dy * kShifts + dx;
  while (count > 0) {
    switch (count) {
      case 1:
        FullGroup<1>(patch, b, o);
        return;
      case 2:
        FullGroup<2>(patch, b, o);
        return;
      case 3:
        FullGroup<3>(patch, b, o);
        return;
      case 4:
        FullGroup<4>(patch, b, o);
        return;
      default:
        FullGroup<5>(patch, b, o);
        b += 5;
        o += 5;
        count -= 5;
    }
  }
}

// A half-resolution row has 15 shifts: one group on 8 or more lanes, else 8 and 7.
void HalfSums(const double* patch, const double* window, double* out) {
  const hn::ScalableTag<double> d;
  const bool wide = hn::Lanes(d) >= 8;
  for (int dy = 0; dy < kHalfShifts; ++dy) {
    const double* b = window + dy * kHalfWindowStride;
    double* o = out + dy * kHalfShifts;
    if (wide) {
      Group<15, kHalfSide, kHalfPatchStride, kHalfWindowStride>(patch, b, o);
    } else {
      Group<8, kHalfSide, kHalfPatchStride, kHalfWindowStride>(patch, b, o);
      Group<7, kHalfSide, kHalfPatchStride, kHalfWindowStride>(patch, b + 8, o + 8);
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace halvorn::core
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace halvorn::core {

// Each export builds a table of the per-target versions; HWY_DYNAMIC_DISPATCH calls the one for
// the best target the processor supports.
HWY_EXPORT(Sums);
HWY_EXPORT(SumsRun);
HWY_EXPORT(HalfSums);

void block_search_sums_vector(const double* patch, const double* window, double* out) {
  HWY_DYNAMIC_DISPATCH(Sums)(patch, window, out);
}

void block_search_run_vector(const double* patch, const double* window, int dy, int dx, int count,
                             double* out) {
  HWY_DYNAMIC_DISPATCH(SumsRun)(patch, window, dy, dx, count, out);
}

void half_search_sums_vector(const double* patch, const double* window, double* out) {
  HWY_DYNAMIC_DISPATCH(HalfSums)(patch, window, out);
}

}  // namespace halvorn::core
#endif  // HWY_ONCE
