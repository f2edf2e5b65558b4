// The sorting network of the median of eight, on vectors of 16-bit lanes,
// for the kernels compiled once per target (included after highway.h
// inside each target's pass, hence the toggled guard).

#if defined(HALVORN_RAW_CALIBRATE_MEDIAN8_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef HALVORN_RAW_CALIBRATE_MEDIAN8_INL_H_
#undef HALVORN_RAW_CALIBRATE_MEDIAN8_INL_H_
#else
#define HALVORN_RAW_CALIBRATE_MEDIAN8_INL_H_
#endif

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace halvorn::raw::detail::HWY_NAMESPACE {

template <class V>
struct MedianAndTop {
  V median;  // mean of the 4th and 5th smallest, rounded up
  V top;     // the largest
};

// The k-th smallest of two sorted runs of four is the least, over the ways
// of taking k from both, of the largest taken.
template <class V>
HWY_INLINE MedianAndTop<V> median_and_top(V a0, V a1, V a2, V a3, V b0, V b1, V b2, V b3) {
  namespace hn = hwy::HWY_NAMESPACE;
  auto sort2 = [](V& p, V& q) {
    const V lo = hn::Min(p, q);
    q = hn::Max(p, q);
    p = lo;
  };
  sort2(a0, a1), sort2(a2, a3), sort2(a0, a2), sort2(a1, a3), sort2(a1, a2);
  sort2(b0, b1), sort2(b2, b3), sort2(b0, b2), sort2(b1, b3), sort2(b1, b2);
  const V s3 =
      hn::Min(hn::Min(hn::Min(b3, hn::Max(a0, b2)), hn::Min(hn::Max(a1, b1), hn::Max(a2, b0))), a3);
  const V s4 =
      hn::Min(hn::Min(hn::Max(a0, b3), hn::Max(a1, b2)), hn::Min(hn::Max(a2, b1), hn::Max(a3, b0)));
  return {hn::AverageRound(s3, s4), hn::Max(a3, b3)};
}

}  // namespace halvorn::raw::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
