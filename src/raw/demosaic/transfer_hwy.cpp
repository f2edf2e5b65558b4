// Vectorised sRGB encoding. The linear part is the formula itself; above it,
// one lookup by the float's high bits gives the code of the bucket and the
// point where it rises by one, so no power is computed at all.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "raw/demosaic/transfer_hwy.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
// Highway's per-target headers must follow foreach_target.h.
#include <hwy/highway.h>

#include "raw/demosaic/transfer.h"

HWY_BEFORE_NAMESPACE();
namespace halvorn::raw::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void EncodeSrgbRow(const float* HWY_RESTRICT in, std::uint16_t* HWY_RESTRICT out, std::size_t n,
                   const SrgbBuckets& buckets) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<std::uint16_t, decltype(df)> du16;
  const std::size_t lanes = hn::Lanes(df);
  const auto* table = reinterpret_cast<const std::int32_t*>(buckets.entries.data());

  const auto knee = hn::Set(df, 0.00304f);
  const auto slope = hn::Set(df, 12.92f);
  const auto full = hn::Set(df, 65535.0f);
  const auto half = hn::Set(df, 0.5f);
  const auto first = hn::Set(di, static_cast<std::int32_t>(buckets.first));
  const auto last = hn::Set(di, static_cast<std::int32_t>(buckets.entries.size() - 1));
  const auto low_bits = hn::Set(di, (1 << SrgbBuckets::kShift) - 1);
  const auto rise_bits = hn::Set(di, 0xFFFF);
  const auto one = hn::Set(di, 1);
  const auto zero = hn::Zero(di);
  const auto max_code = hn::Set(di, 65535);

  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    const auto s = hn::LoadU(df, in + i);
    const auto bits = hn::BitCast(di, s);

    // Linear part: the formula, rounded half away from zero (exactly: the
    // fraction after truncation is exact).
    const auto scaled = hn::Mul(hn::Mul(slope, s), full);
    const auto whole = hn::Trunc(scaled);
    const auto round_up = hn::RebindMask(di, hn::Ge(hn::Sub(scaled, whole), half));
    const auto clipped = hn::Min(hn::Max(whole, hn::Zero(df)), full);
    const auto linear = hn::Add(hn::ConvertTo(di, clipped), hn::IfThenElseZero(round_up, one));

    // Above the knee: the bucket's code, plus one past its rise.
    const auto index =
        hn::Min(hn::Max(hn::Sub(hn::ShiftRight<SrgbBuckets::kShift>(bits), first), zero), last);
    const auto entry = hn::GatherIndex(di, table, index);
    const auto before_rise = hn::Gt(hn::And(entry, rise_bits), hn::And(bits, low_bits));
    const auto curved = hn::Add(hn::And(hn::ShiftRight<16>(entry), rise_bits),
                                hn::IfThenZeroElse(before_rise, one));

    auto code = hn::IfThenElse(hn::RebindMask(di, hn::Gt(s, knee)), curved, linear);
    code = hn::Min(code, max_code);
    code = hn::IfThenZeroElse(hn::RebindMask(di, hn::IsNaN(s)), code);
    hn::StoreU(hn::DemoteTo(du16, code), du16, out + i);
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
                              const SrgbBuckets& buckets) {
  HWY_DYNAMIC_DISPATCH(EncodeSrgbRow)(in, out, n, buckets);
}
}  // namespace halvorn::raw::detail
#endif
