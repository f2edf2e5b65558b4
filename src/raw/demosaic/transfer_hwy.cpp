// Vectorised sRGB encoding. A fast estimate of the code (Highway's log and
// exp) is within half a code of the exact one, so the exact code is either
// the rounded estimate or its neighbour on the side the estimate leans to;
// one comparison with the table of smallest floats per code decides.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "raw/demosaic/transfer_hwy.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
// Highway's per-target headers must follow foreach_target.h.
#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include "raw/demosaic/transfer.h"

HWY_BEFORE_NAMESPACE();
namespace halvorn::raw::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void EncodeSrgbRow(const float* HWY_RESTRICT in, std::uint16_t* HWY_RESTRICT out, std::size_t n,
                   const float* HWY_RESTRICT thresholds) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<std::uint16_t, decltype(df)> du16;
  const std::size_t lanes = hn::Lanes(df);

  const auto knee = hn::Set(df, 0.00304f);
  const auto linear_scale = hn::Set(df, 12.92f * 65535.0f);
  const auto exponent = hn::Set(df, 0.41666666f);
  const auto a = hn::Set(df, 1.055f);
  const auto b = hn::Set(df, 0.055f);
  const auto full = hn::Set(df, 65535.0f);
  const auto low = hn::Set(df, -1.0f);
  const auto high = hn::Set(df, 65536.0f);
  const auto log_cap = hn::Set(df, 4.0f);
  const auto zero_i = hn::Zero(di);
  const auto one_i = hn::Set(di, 1);
  const auto max_code = hn::Set(di, 65535);

  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    auto s = hn::LoadU(df, in + i);
    s = hn::IfThenZeroElse(hn::IsNaN(s), s);  // NaN encodes as 0, like 0
    const auto in_power = hn::Gt(s, knee);
    // Keep log's argument finite and positive in every lane.
    const auto p = hn::Min(hn::Max(s, knee), log_cap);
    const auto curved = hn::Exp(df, hn::Mul(exponent, hn::Log(df, p)));
    const auto power = hn::Mul(hn::Sub(hn::Mul(a, curved), b), full);
    auto est = hn::IfThenElse(in_power, power, hn::Mul(s, linear_scale));
    est = hn::Min(hn::Max(est, low), high);

    auto k = hn::Min(hn::Max(hn::NearestInt(est), zero_i), max_code);
    const auto leans_up = hn::RebindMask(di, hn::Ge(est, hn::ConvertTo(df, k)));
    const auto idx = hn::Add(k, hn::IfThenElseZero(leans_up, one_i));
    const auto t = hn::GatherIndex(df, thresholds, idx);
    const auto reach_up = hn::And(leans_up, hn::RebindMask(di, hn::Ge(s, t)));
    const auto fall_down = hn::AndNot(leans_up, hn::RebindMask(di, hn::Lt(s, t)));
    k = hn::Add(k, hn::IfThenElseZero(reach_up, one_i));
    k = hn::Sub(k, hn::IfThenElseZero(fall_down, one_i));
    hn::StoreU(hn::DemoteTo(du16, k), du16, out + i);
  }
  for (; i < n; ++i) out[i] = srgb_code(in[i]);
}

}  // namespace HWY_NAMESPACE
}  // namespace halvorn::raw::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace halvorn::raw::detail {
HWY_EXPORT(EncodeSrgbRow);

void encode_srgb_row_dispatch(const float* in, std::uint16_t* out, std::size_t n,
                              const float* thresholds) {
  HWY_DYNAMIC_DISPATCH(EncodeSrgbRow)(in, out, n, thresholds);
}
}  // namespace halvorn::raw::detail
#endif
