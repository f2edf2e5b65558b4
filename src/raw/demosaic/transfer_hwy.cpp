// Vectorised sRGB encoding. The linear part is the formula itself. Above it,
// with vectors of eight lanes or more, a polynomial gives the scaled value to
// within a few hundredths of a code; lanes that land that close to a rounding
// point are settled afterwards against the exact threshold of the code. With
// shorter vectors, one lookup by the float's high bits gives the code of the
// bucket and the point where it rises by one.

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

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using VF = hn::Vec<DF>;
using VI = hn::Vec<DI>;

// The linear part: the formula, rounded half away from zero (exactly: the
// fraction after truncation is exact).
HWY_INLINE VI linear_codes(VF s) {
  const DF df;
  const DI di;
  const auto full = hn::Set(df, 65535.0f);
  const auto scaled = hn::Mul(hn::Mul(hn::Set(df, 12.92f), s), full);
  const auto whole = hn::Trunc(scaled);
  const auto round_up = hn::RebindMask(di, hn::Ge(hn::Sub(scaled, whole), hn::Set(df, 0.5f)));
  const auto clipped = hn::Min(hn::Max(whole, hn::Zero(df)), full);
  return hn::Add(hn::ConvertTo(di, clipped), hn::IfThenElseZero(round_up, hn::Set(di, 1)));
}

// Clamps to 0..65535 (NaN to 0) and stores.
HWY_INLINE void store_codes(VF s, VI code, std::uint16_t* HWY_RESTRICT out) {
  const DI di;
  const hn::Rebind<std::uint16_t, DF> du16;
  code = hn::Min(code, hn::Set(di, 65535));
  code = hn::IfThenZeroElse(hn::RebindMask(di, hn::IsNaN(s)), code);
  hn::StoreU(hn::DemoteTo(du16, code), du16, out);
}

// How close (in codes) to a rounding point the polynomial's scaled value
// must be for the lane to be settled against the threshold. Between the
// polynomial and the formula's own single-precision steps the two scaled
// values differ by less than 0.012 for every float (found by the dense sweep
// in the tests, which fails below that); this is twice as wide. About one
// lane in twenty is settled.
constexpr float kUnsure = 0.025f;

// Samples per call of the settling pass: positions of unsure lanes are
// collected for this many, then settled while still in cache.
constexpr std::size_t kChunk = 1024;

std::size_t EncodeChunkByCurve(const float* HWY_RESTRICT in, std::uint16_t* HWY_RESTRICT out,
                               std::size_t n, const SrgbCurve& curve,
                               const float* HWY_RESTRICT thresholds) {
  const DF df;
  const DI di;
  const std::size_t lanes = hn::Lanes(df);
  HWY_ALIGN std::int32_t unsure[kChunk + hn::MaxLanes(di)];
  std::size_t unsure_count = 0;

  VF c[5];
  for (int k = 0; k < 5; ++k) c[k] = hn::Load(df, curve.coefficient[k]);
  const VF octaves = hn::Load(df, curve.octave);
  const VF top_octave = hn::Set(df, curve.top_octave);
  const auto knee = hn::Set(df, 0.00304f);
  const auto one_f = hn::Set(df, 1.0f);
  const auto seven = hn::Set(di, 7);
  const auto one = hn::Set(di, 1);

  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    const auto s = hn::LoadU(df, in + i);
    const auto bits = hn::BitCast(di, s);

    // s = 2^e m; lane indices stay in 0..7 whatever the float.
    const auto octave = hn::Sub(hn::ShiftRight<23>(bits), hn::Set(di, 127 - 9));
    const auto segment = hn::And(hn::ShiftRight<20>(bits), seven);
    const auto m =
        hn::BitCast(df, hn::Or(hn::And(bits, hn::Set(di, 0x7FFFFF)), hn::Set(di, 0x3F800000)));
    // Both in [1, 2): the difference is exact.
    const auto t = hn::Sub(
        m, hn::MulAdd(hn::ConvertTo(df, segment), hn::Set(df, 0.125f), hn::Set(df, 1.0625f)));
    const auto by_segment = hn::IndicesFromVec(df, segment);
    auto poly = hn::TableLookupLanes(c[4], by_segment);
    for (int k = 3; k >= 0; --k) poly = hn::MulAdd(poly, t, hn::TableLookupLanes(c[k], by_segment));
    const auto factor = hn::IfThenElse(
        hn::RebindMask(df, hn::Eq(octave, hn::Set(di, 8))), top_octave,
        hn::TableLookupLanes(octaves, hn::IndicesFromVec(df, hn::And(octave, seven))));
    // 65535 (1.055 p - 0.055).
    const auto scaled =
        hn::MulAdd(hn::Mul(poly, factor), hn::Set(df, 69139.425f), hn::Set(df, -3604.425f));
    const auto floor = hn::Floor(scaled);
    const auto fraction = hn::Sub(scaled, floor);
    const auto in_curve = hn::And(hn::Gt(s, knee), hn::Lt(s, one_f));
    const auto is_unsure = hn::And(
        in_curve, hn::Lt(hn::Abs(hn::Sub(fraction, hn::Set(df, 0.5f))), hn::Set(df, kUnsure)));
    const auto round_up =
        hn::RebindMask(di, hn::AndNot(is_unsure, hn::Ge(fraction, hn::Set(df, 0.5f))));
    auto curved = hn::Add(hn::ConvertTo(di, floor), hn::IfThenElseZero(round_up, one));
    curved = hn::IfThenElse(hn::RebindMask(di, hn::Ge(s, one_f)), hn::Set(di, 65535), curved);

    const auto code = hn::IfThenElse(hn::RebindMask(di, hn::Gt(s, knee)), curved, linear_codes(s));
    store_codes(s, code, out + i);
    // An unsure lane holds the code below the rounding point for now.
    unsure_count += hn::CompressStore(hn::Add(hn::Iota(di, 0), hn::Set(di, static_cast<int>(i))),
                                      hn::RebindMask(di, is_unsure), di, unsure + unsure_count);
  }
  for (std::size_t k = 0; k < unsure_count; ++k) {
    const auto at = static_cast<std::size_t>(unsure[k]);
    const std::uint32_t above = std::uint32_t{out[at]} + 1;  // thresholds has 65537 entries
    out[at] = static_cast<std::uint16_t>(in[at] >= thresholds[above] ? above : above - 1);
  }
  return i;
}

void EncodeSrgbRow(const float* HWY_RESTRICT in, std::uint16_t* HWY_RESTRICT out, std::size_t n,
                   const SrgbBuckets& buckets, const SrgbCurve& curve,
                   const float* HWY_RESTRICT thresholds) {
  const DF df;
  const DI di;
  const std::size_t lanes = hn::Lanes(df);
  std::size_t i = 0;
  if constexpr (hn::MaxLanes(DF()) >= 8) {
    if (lanes >= 8) {
      for (; i < n;) {
        const std::size_t done =
            EncodeChunkByCurve(in + i, out + i, std::min(kChunk, n - i), curve, thresholds);
        i += done;
        if (done < kChunk) break;  // the rest is shorter than a vector
      }
    }
  }
  const auto* table = reinterpret_cast<const std::int32_t*>(buckets.entries.data());
  const auto knee = hn::Set(df, 0.00304f);
  const auto first = hn::Set(di, static_cast<std::int32_t>(buckets.first));
  const auto last = hn::Set(di, static_cast<std::int32_t>(buckets.entries.size() - 1));
  const auto low_bits = hn::Set(di, (1 << SrgbBuckets::kShift) - 1);
  const auto rise_bits = hn::Set(di, 0xFFFF);
  const auto one = hn::Set(di, 1);
  const auto zero = hn::Zero(di);
  for (; i + lanes <= n; i += lanes) {
    const auto s = hn::LoadU(df, in + i);
    const auto bits = hn::BitCast(di, s);
    // Above the knee: the bucket's code, plus one past its rise.
    const auto index =
        hn::Min(hn::Max(hn::Sub(hn::ShiftRight<SrgbBuckets::kShift>(bits), first), zero), last);
    const auto entry = hn::GatherIndex(di, table, index);
    const auto before_rise = hn::Gt(hn::And(entry, rise_bits), hn::And(bits, low_bits));
    const auto curved = hn::Add(hn::And(hn::ShiftRight<16>(entry), rise_bits),
                                hn::IfThenZeroElse(before_rise, one));
    store_codes(s, hn::IfThenElse(hn::RebindMask(di, hn::Gt(s, knee)), curved, linear_codes(s)),
                out + i);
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
                              const SrgbBuckets& buckets, const SrgbCurve& curve,
                              const float* thresholds) {
  HWY_DYNAMIC_DISPATCH(EncodeSrgbRow)(in, out, n, buckets, curve, thresholds);
}
}  // namespace halvorn::raw::detail
#endif
