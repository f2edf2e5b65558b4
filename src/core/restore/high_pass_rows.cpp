// The luminance and row means of the high-pass filter on vector lanes. Every lane repeats the
// scalar evaluation operation for operation (the file is built without contraction into fused
// multiply-adds): every luminance is a multiple of 2^-27 below 2^16, so the sum of nine of them
// is exact in double precision whatever the order, and the mean is rounded once either way.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/restore/high_pass_rows.cpp"
#include "core/restore/high_pass_rows.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>

HWY_BEFORE_NAMESPACE();
namespace halvorn::core {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

constexpr std::size_t kRadius = 4;

float Luminance(std::uint16_t r, std::uint16_t g, std::uint16_t b) {
  return 0.2126f * static_cast<float>(r) + 0.7152f * static_cast<float>(g) +
         0.0722f * static_cast<float>(b);
}

void LuminanceRowMeans(const std::uint16_t* rgb, std::size_t w, float* lum, float* means) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<std::uint16_t, decltype(df)> d16;
  const hn::Rebind<std::uint32_t, decltype(df)> d32;
  const std::size_t nf = hn::Lanes(df);
  std::size_t x = 0;
  const auto kr = hn::Set(df, 0.2126f);
  const auto kg = hn::Set(df, 0.7152f);
  const auto kb = hn::Set(df, 0.0722f);
  for (; x + nf <= w; x += nf) {
    hn::Vec<decltype(d16)> r, g, b;
    hn::LoadInterleaved3(d16, rgb + 3 * x, r, g, b);
    const auto fr = hn::ConvertTo(df, hn::PromoteTo(d32, r));
    const auto fg = hn::ConvertTo(df, hn::PromoteTo(d32, g));
    const auto fb = hn::ConvertTo(df, hn::PromoteTo(d32, b));
    hn::StoreU(hn::Add(hn::Add(hn::Mul(kr, fr), hn::Mul(kg, fg)), hn::Mul(kb, fb)), df, lum + x);
  }
  for (; x < w; ++x) lum[x] = Luminance(rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2]);

  const auto edge = [&](std::size_t i) {
    const std::size_t lo = i >= kRadius ? i - kRadius : 0;
    const std::size_t hi = std::min(i + kRadius, w - 1);
    double sum = 0;
    for (std::size_t k = lo; k <= hi; ++k) sum += lum[k];
    means[i] = static_cast<float>(sum / static_cast<double>(hi - lo + 1));
  };
  const std::size_t inner_end = w > kRadius ? w - kRadius : 0;
  x = 0;
  for (; x < std::min(kRadius, w); ++x) edge(x);
  const hn::ScalableTag<double> dd;
  const hn::Rebind<float, decltype(dd)> dh;
  const std::size_t nd = hn::Lanes(dd);
  const auto nine = hn::Set(dd, 9.0);
  const auto at = [&](std::size_t i) { return hn::PromoteTo(dd, hn::LoadU(dh, lum + i)); };
  for (; x + nd <= inner_end; x += nd) {
    const std::size_t s = x - kRadius;
    const auto sum =
        hn::Add(hn::Add(hn::Add(hn::Add(at(s), at(s + 1)), hn::Add(at(s + 2), at(s + 3))),
                        hn::Add(hn::Add(at(s + 4), at(s + 5)), hn::Add(at(s + 6), at(s + 7)))),
                at(s + 8));
    hn::StoreU(hn::DemoteTo(dh, hn::Div(sum, nine)), dh, means + x);
  }
  for (; x < inner_end; ++x) {
    const float* c = lum + x - kRadius;
    const double sum = ((double{c[0]} + double{c[1]}) + (double{c[2]} + double{c[3]})) +
                       ((double{c[4]} + double{c[5]}) + (double{c[6]} + double{c[7]})) +
                       double{c[8]};
    means[x] = static_cast<float>(sum / 9.0);
  }
  for (; x < w; ++x) edge(x);
}

}  // namespace HWY_NAMESPACE
}  // namespace halvorn::core
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace halvorn::core {

HWY_EXPORT(LuminanceRowMeans);

void luminance_row_means(const std::uint16_t* rgb, std::size_t width, float* lum, float* means) {
  HWY_DYNAMIC_DISPATCH(LuminanceRowMeans)(rgb, width, lum, means);
}

}  // namespace halvorn::core
#endif  // HWY_ONCE
