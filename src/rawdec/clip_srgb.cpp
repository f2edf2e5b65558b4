#include "rawdec/clip_srgb.h"

#include <algorithm>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "rawdec/clip_srgb.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace halvorn::rawdec {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#include "raw/demosaic/interleave3_inl.h"

template <class D, class V = hn::Vec<D>>
HWY_INLINE void clip_triples(D d, V& r, V& g, V& b) {
  const V zero = hn::Zero(d);
  const V one = hn::Set(d, 1.0f);
  V lum = hn::MulAdd(hn::Set(d, 0.2126f), r,
                     hn::MulAdd(hn::Set(d, 0.7152f), g, hn::Mul(hn::Set(d, 0.0722f), b)));
  lum = hn::Min(hn::Max(lum, zero), one);
  const V hi = hn::Max(hn::Max(r, g), b);
  const V lo = hn::Min(hn::Min(r, g), b);
  // How far towards the grey each bound allows: t = 1 leaves the pixel as it
  // is, t = 0 makes it the grey. Denominators are positive where selected.
  const auto over = hn::Gt(hi, one);
  const auto under = hn::Lt(lo, zero);
  V t = one;
  // Each bound's division is done only when some pixel of the vector crosses
  // it (dark noise dips below black far more often than stars pass white);
  // a bound no pixel crosses gives t = 1 there, as its division would.
  const V tiny = hn::Set(d, 1e-30f);
  if (!hn::AllFalse(d, over)) {
    t = hn::IfThenElse(over, hn::Div(hn::Sub(one, lum), hn::Max(hn::Sub(hi, lum), tiny)), one);
  }
  if (!hn::AllFalse(d, under)) {
    t = hn::Min(t, hn::IfThenElse(under, hn::Div(lum, hn::Max(hn::Sub(lum, lo), tiny)), one));
  }
  // Rounding may leave a hair outside the range; the final clamp takes it.
  r = hn::Min(hn::Max(hn::MulAdd(t, hn::Sub(r, lum), lum), zero), one);
  g = hn::Min(hn::Max(hn::MulAdd(t, hn::Sub(g, lum), lum), zero), one);
  b = hn::Min(hn::Max(hn::MulAdd(t, hn::Sub(b, lum), lum), zero), one);
}

void ClipRow(float* HWY_RESTRICT rgb, std::size_t pixels) {
  const hn::ScalableTag<float> d;
  const std::size_t n = hn::Lanes(d);
  std::size_t i = 0;
  for (; i + n <= pixels; i += n) {
    hn::Vec<decltype(d)> r, g, b;
    LoadTriples(d, rgb + 3 * i, r, g, b);
    clip_triples(d, r, g, b);
    StoreTriples(r, g, b, d, rgb + 3 * i);
  }
  if (i < pixels) {
    // The tail goes through a full vector of scratch so no lane reads past
    // the caller's row.
    HWY_ALIGN float tail[3 * hn::MaxLanes(d)] = {};
    const std::size_t left = pixels - i;
    std::copy_n(rgb + 3 * i, 3 * left, tail);
    hn::Vec<decltype(d)> r, g, b;
    hn::LoadInterleaved3(d, tail, r, g, b);
    clip_triples(d, r, g, b);
    hn::StoreInterleaved3(r, g, b, d, tail);
    std::copy_n(tail, 3 * left, rgb + 3 * i);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace halvorn::rawdec
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace halvorn::rawdec {

HWY_EXPORT(ClipRow);

void clip_srgb_row(float* rgb, std::size_t pixels) {
  if (rgb == nullptr || pixels == 0) return;
  HWY_DYNAMIC_DISPATCH(ClipRow)(rgb, pixels);
}

}  // namespace halvorn::rawdec
#endif
