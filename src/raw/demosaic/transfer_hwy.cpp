// Vectorised sRGB encoding; no target computes a power. Targets with 8- or
// 16-lane permutes evaluate the linear part and a polynomial for the curve,
// with coefficients held in registers, and settle the rare lanes near a
// rounding point against the thresholds. The others compute the linear part
// exactly and look up the curve's code by the float's high bits (one gather).

// Products and sums stay unfused unless written as fused steps.
#pragma GCC optimize("fp-contract=off")

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "raw/demosaic/transfer_hwy.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
// Highway's per-target headers must follow foreach_target.h.
#include <hwy/highway.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "raw/demosaic/transfer.h"

HWY_BEFORE_NAMESPACE();
namespace halvorn::raw::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL || HWY_TARGET == HWY_AVX2
using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using VF = hn::Vec<DF>;
using VI = hn::Vec<DI>;
// Samples whose close lanes are settled together.
constexpr std::size_t kBlock = 1024;

#if HWY_TARGET == HWY_AVX2
// The cubic of SrgbCubic: one 8-entry permute per coefficient, and the ten
// octaves' factors from two tables of eight by the exponent's low three
// bits, the table chosen by its fourth.
class Curve {
 public:
  Curve() {
    const SrgbCubic& curve = srgb_cubic();
    for (std::size_t k = 0; k < 4; ++k) coef_[k] = hn::LoadU(DF(), curve.coef[k]);
    scale_[0] = hn::LoadU(DF(), curve.scale);
    scale_[1] = hn::LoadU(DF(), curve.scale + 8);
    offset_ = hn::Set(DF(), curve.offset);
  }

  // u of SrgbCurve for the float with bit pattern `bits`.
  HWY_INLINE VF operator()(VI bits) const {
    const VF low =
        hn::ConvertTo(DF(), hn::And(bits, hn::Set(DI(), (1 << SrgbCubic::kLowBits) - 1)));
    // The permutes read the index's low three bits.
    const __m256i segment = _mm256_srli_epi32(bits.raw, SrgbCubic::kLowBits);
    auto pick = [segment](VF table) { return VF{_mm256_permutevar8x32_ps(table.raw, segment)}; };
    VF q = hn::MulAdd(pick(coef_[3]), low, pick(coef_[2]));
    q = hn::MulAdd(q, low, pick(coef_[1]));
    q = hn::MulAdd(q, low, pick(coef_[0]));
    const __m256i octave = _mm256_srli_epi32(bits.raw, 23);
    // The exponent's fourth bit moved to the sign, which the blend reads.
    const __m256 upper = _mm256_castsi256_ps(_mm256_slli_epi32(bits.raw, 5));
    const VF scale{_mm256_blendv_ps(_mm256_permutevar8x32_ps(scale_[0].raw, octave),
                                    _mm256_permutevar8x32_ps(scale_[1].raw, octave), upper)};
    return hn::MulAdd(scale, q, offset_);
  }

 private:
  VF coef_[4];
  VF scale_[2];
  VF offset_;
};

// Notes the lanes near a rounding point, a block at a time: the vector loop
// only stores each vector's mask; the positions are worked out after the
// block, in scalar code, from the few masks that are not empty (with about
// one lane in forty close, most are). The loop keeps its place in a cursor
// of its own, so that it stays in a register.
class CloseLanes {
 public:
  using Position = std::uint16_t;
  using Cursor = std::size_t;  // vectors noted

  static Cursor Start() { return 0; }

  // Notes the lanes of the next vector where `close` holds.
  HWY_INLINE Cursor Note(hn::Mask<DF> close, Cursor vectors) {
    masks_[vectors] =
        static_cast<std::uint8_t>(_mm256_movemask_ps(hn::VecFromMask(DF(), close).raw));
    return vectors + 1;
  }

  // The block's noted lanes, by their positions in the block. Most masks
  // are empty: those that are not are found 32 at a time.
  HWY_INLINE std::span<const Position> Finish(Cursor vectors) {
    std::size_t count = 0;
    for (std::size_t group = 0; group < vectors; group += 32) {
      const __m256i masks = _mm256_load_si256(reinterpret_cast<const __m256i*>(masks_ + group));
      auto any = ~static_cast<std::uint32_t>(
          _mm256_movemask_epi8(_mm256_cmpeq_epi8(masks, _mm256_setzero_si256())));
      // Masks past the block's last vector are stale.
      if (vectors - group < 32) any &= (std::uint32_t{1} << (vectors - group)) - 1;
      for (; any != 0; any &= any - 1) {
        const std::size_t v = group + static_cast<std::size_t>(std::countr_zero(any));
        const unsigned mask = masks_[v];
        const std::uint64_t first = 8 * v * kEach;  // position of its first lane, in each field
        const std::uint64_t low = kOrder[mask][0] + first, high = kOrder[mask][1] + first;
        std::memcpy(positions_ + count, &low, sizeof low);
        std::memcpy(positions_ + count + 4, &high, sizeof high);
        count += static_cast<std::size_t>(std::popcount(mask));
      }
    }
    return {positions_, count};
  }

 private:
  static constexpr std::uint64_t kEach = 0x0001000100010001;  // 1 in each 16-bit field
  // For each mask, the indices of its set lanes first, four 16-bit fields
  // to a word.
  static constexpr std::array<std::array<std::uint64_t, 2>, 256> kOrder = [] {
    std::array<std::array<std::uint64_t, 2>, 256> order{};
    for (unsigned mask = 0; mask < 256; ++mask) {
      unsigned at = 0;
      for (unsigned lane = 0; lane < 8; ++lane) {
        if ((mask >> lane & 1) == 0) continue;
        order[mask][at / 4] |= std::uint64_t{lane} << (16 * (at % 4));
        ++at;
      }
    }
    return order;
  }();
  alignas(32) std::uint8_t masks_[kBlock / 8] = {};  // read 32 at a time, past the last too
  Position positions_[kBlock + 8];
};

// Whole numbers up to 65535, or negative, infinite or NaN (all of which
// convert to a negative number) for code 0: the narrowing saturates.
HWY_INLINE void StoreCodes(VF whole, std::uint16_t* out) {
  const __m256i code = _mm256_cvttps_epi32(whole.raw);
  _mm_storeu_si128(
      reinterpret_cast<__m128i*>(out),
      _mm_packus_epi32(_mm256_castsi256_si128(code), _mm256_extracti128_si256(code, 1)));
}
#else
// The quadratic of SrgbQuadratic, its coefficients picked from registers
// (32 and 16 entries).
class Curve {
 public:
  Curve() {
    const SrgbQuadratic& curve = srgb_quadratic();
    for (std::size_t k = 0; k < 3; ++k) {
      coef_[k][0] = hn::LoadU(DF(), curve.coef[k]);
      coef_[k][1] = hn::LoadU(DF(), curve.coef[k] + 16);
    }
    scale_ = hn::LoadU(DF(), curve.scale);
    offset_ = hn::Set(DF(), curve.offset);
  }

  // u of SrgbCurve for the float with bit pattern `bits`.
  HWY_INLINE VF operator()(VI bits) const {
    const VF low =
        hn::ConvertTo(DF(), hn::And(bits, hn::Set(DI(), (1 << SrgbQuadratic::kLowBits) - 1)));
    // The index's low five (four) bits pick the entry.
    const __m512i segment = _mm512_srli_epi32(bits.raw, SrgbQuadratic::kLowBits);
    auto pick = [segment](const VF(&table)[2]) {
      return VF{_mm512_permutex2var_ps(table[0].raw, segment, table[1].raw)};
    };
    VF q = hn::MulAdd(pick(coef_[2]), low, pick(coef_[1]));
    q = hn::MulAdd(q, low, pick(coef_[0]));
    const VF scale{_mm512_permutexvar_ps(_mm512_srli_epi32(bits.raw, 23), scale_.raw)};
    return hn::MulAdd(scale, q, offset_);
  }

 private:
  VF coef_[3][2];
  VF scale_;
  VF offset_;
};

// Whole numbers up to 65535, or negative, infinite or NaN (all of which
// convert to a negative number) for code 0: raised to 0, then narrowed.
HWY_INLINE void StoreCodes(VF whole, std::uint16_t* out) {
  const __m512i code = _mm512_max_epi32(_mm512_cvttps_epi32(whole.raw), _mm512_setzero_si512());
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_cvtepi32_epi16(code));
}

// Notes the lanes near a rounding point, a block at a time, by their
// positions in the block, first to last. The loop keeps its place in a
// cursor of its own, so that it stays in registers.
class CloseLanes {
 public:
  using Position = std::int32_t;
  struct Cursor {
    VI index;           // positions of the next vector's lanes
    std::size_t count;  // lanes noted
  };

  static Cursor Start() { return {hn::Iota(DI(), 0), 0}; }

  // Notes the lanes of the next vector where `close` holds.
  HWY_INLINE Cursor Note(hn::Mask<DF> close, Cursor at) {
    const auto lanes = hn::RebindMask(DI(), close);
    hn::StoreU(hn::Compress(at.index, lanes), DI(), positions_ + at.count);
    return {hn::Add(at.index, hn::Set(DI(), 16)), at.count + hn::CountTrue(DI(), lanes)};
  }

  // The block's noted lanes.
  HWY_INLINE std::span<const Position> Finish(Cursor at) const { return {positions_, at.count}; }

 private:
  HWY_ALIGN Position positions_[kBlock + 16];
};
#endif

// Above the linear part, the curve's polynomial; lanes that may round
// either way are noted in `pending` and settled afterwards, a block at a
// time, against the thresholds.
void EncodeSrgbRow(const float* HWY_RESTRICT in, std::uint16_t* HWY_RESTRICT out, std::size_t n) {
  const DF df;
  const DI di;
  constexpr std::size_t kLanes = hn::MaxLanes(df);
  constexpr float kMargin = SrgbQuadratic::kMargin;
  static_assert(kMargin == SrgbCubic::kMargin);
  const Curve curve;
  const float* thresholds = srgb_thresholds();

  const VF knee = hn::Set(df, 0.00304f);
  const VF slope = hn::Set(df, 12.92f * 65535.0f);
  const VI one = hn::BitCast(di, hn::Set(df, 1.0f));
  const VF round_up = hn::Set(df, 0.5f + kMargin);
  const VF unsure = hn::Set(df, 2.0f * kMargin);

  CloseLanes close_lanes;
  std::size_t i = 0;
  while (i + kLanes <= n) {
    const std::size_t block = i;
    const std::size_t block_end = i + std::min(kBlock, (n - i) / kLanes * kLanes);
    auto cursor = CloseLanes::Start();
    for (; i < block_end; i += kLanes) {
      const VF s = hn::LoadU(df, in + i);
      // Linear part: the formula's two products as one, fused with the
      // offset (off from the formula by less than 0.001, far inside the
      // margin).
      const VF linear = hn::MulAdd(slope, s, round_up);
      // The curve, for s clamped to 1 (its code from there on); as whole
      // numbers the patterns of non-negative floats order as the floats
      // (the rest take the linear part).
      const VF curved = curve(hn::Min(hn::BitCast(di, s), one));
      // NaN, like every value at most 0, takes the linear part and ends
      // as code 0.
      const VF u = hn::IfThenElse(hn::Gt(s, knee), curved, linear);
      const VF whole = hn::Floor(u);
      StoreCodes(whole, out + i);
      cursor = close_lanes.Note(hn::Lt(hn::Sub(u, whole), unsure), cursor);
    }
    // A close lane holds the upper of its two possible codes; one with code
    // 0 (NaN, or a value at most 0) stays so, as the threshold of 0 is
    // minus infinity.
    for (const CloseLanes::Position position : close_lanes.Finish(cursor)) {
      const std::size_t at = block + position;
      const std::uint16_t code = out[at];
      out[at] = static_cast<std::uint16_t>(code - (in[at] < thresholds[code] ? 1 : 0));
    }
  }
  for (; i < n; ++i) out[i] = srgb_code(in[i]);
}
#else
void EncodeSrgbRow(const float* HWY_RESTRICT in, std::uint16_t* HWY_RESTRICT out, std::size_t n) {
  const SrgbBuckets& buckets = srgb_buckets();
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
#endif

}  // namespace HWY_NAMESPACE
}  // namespace halvorn::raw::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace halvorn::raw::detail {
HWY_EXPORT(EncodeSrgbRow);

void encode_srgb_row_dispatch(const float* in, std::uint16_t* out, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(EncodeSrgbRow)(in, out, n);
}
}  // namespace halvorn::raw::detail
#endif
