// The fold and level kernels of the blend modes, compiled once per processor
// target by Highway and picked at run time.

// Products and sums are rounded separately, as the mode formulas state: a
// fused multiply-add on the wider targets would make results depend on the
// processor that ran the fold.
#pragma GCC optimize("fp-contract=off", "no-trapping-math")

#include <cstddef>
#include <cstdint>

#include "core/stack/blend.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/stack/blend_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace halvorn::core::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Every kernel walks the samples in steps of one float vector; the 16-bit
// samples of a step fill half a vector of their own width.
using DF = hn::ScalableTag<float>;
using DI = hn::Rebind<std::int32_t, DF>;
using DU32 = hn::Rebind<std::uint32_t, DF>;
using DU16 = hn::Rebind<std::uint16_t, DF>;

HWY_INLINE hn::Vec<DF> load_as_float(const std::uint16_t* p) {
  return hn::ConvertTo(DF(), hn::PromoteTo(DI(), hn::LoadU(DU16(), p)));
}

// a > 0 ? a : 0, with NaN going to 0 as the comparison sends it.
HWY_INLINE hn::Vec<DF> positive_part(hn::Vec<DF> a) {
  const auto zero = hn::Zero(DF());
  return hn::IfThenElse(hn::Gt(a, zero), a, zero);
}

// base + max(value - base, 0) * factor: a brighter value faded towards the
// base, as comet and javelin's second pass both fade; NaN excess counts as 0.
HWY_INLINE hn::Vec<DF> faded(hn::Vec<DF> base, hn::Vec<DF> value, hn::Vec<DF> factor) {
  return hn::Add(base, hn::Mul(positive_part(hn::Sub(value, base)), factor));
}

HWY_INLINE float faded(float base, float value, float factor) {
  float excess = value - base;
  excess = excess > 0.0f ? excess : 0.0f;
  return base + excess * factor;
}

// a < b ? b : a
HWY_INLINE hn::Vec<DF> larger(hn::Vec<DF> a, hn::Vec<DF> b) {
  return hn::IfThenElse(hn::Lt(a, b), b, a);
}

void Lighten(std::uint16_t* HWY_RESTRICT acc, const std::uint16_t* HWY_RESTRICT frame,
             std::size_t n) {
  const hn::ScalableTag<std::uint16_t> d;
  const std::size_t step = hn::Lanes(d);
  std::size_t k = 0;
  for (; k + step <= n; k += step) {
    hn::StoreU(hn::Max(hn::LoadU(d, acc + k), hn::LoadU(d, frame + k)), d, acc + k);
  }
  for (; k < n; ++k) acc[k] = acc[k] < frame[k] ? frame[k] : acc[k];
}

void Comet(float* HWY_RESTRICT acc, const std::uint16_t* HWY_RESTRICT frame, std::size_t n,
           float decay) {
  const DF df;
  const std::size_t step = hn::Lanes(df);
  const auto d = hn::Set(df, decay);
  std::size_t k = 0;
  for (; k + step <= n; k += step) {
    hn::StoreU(faded(load_as_float(frame + k), hn::LoadU(df, acc + k), d), df, acc + k);
  }
  for (; k < n; ++k) acc[k] = faded(static_cast<float>(frame[k]), acc[k], decay);
}

// The sums of a stack are 64-bit and walk in steps of one 64-bit vector.
void Average(std::uint64_t* HWY_RESTRICT sums, const std::uint16_t* HWY_RESTRICT frame,
             std::size_t n) {
  const hn::ScalableTag<std::uint64_t> d64;
  const hn::Rebind<std::uint32_t, decltype(d64)> d32;
  const hn::Rebind<std::uint16_t, decltype(d64)> d16;
  const std::size_t step = hn::Lanes(d64);
  std::size_t k = 0;
  for (; k + step <= n; k += step) {
    const auto f = hn::PromoteTo(d64, hn::PromoteTo(d32, hn::LoadU(d16, frame + k)));
    hn::StoreU(hn::Add(hn::LoadU(d64, sums + k), f), d64, sums + k);
  }
  for (; k < n; ++k) sums[k] += frame[k];
}

// A preview block adds at most a few hundred rows of levels, so 32 bits hold it.
void AddLevels(std::uint32_t* HWY_RESTRICT sums, const std::uint16_t* HWY_RESTRICT levels,
               std::size_t n) {
  const DU32 d32;
  const std::size_t step = hn::Lanes(d32);
  std::size_t k = 0;
  for (; k + step <= n; k += step) {
    const auto f = hn::PromoteTo(d32, hn::LoadU(DU16(), levels + k));
    hn::StoreU(hn::Add(hn::LoadU(d32, sums + k), f), d32, sums + k);
  }
  for (; k < n; ++k) sums[k] += levels[k];
}

void JavelinFirst(std::uint16_t* HWY_RESTRICT min, float* HWY_RESTRICT trail,
                  const std::uint16_t* HWY_RESTRICT frame, std::size_t n) {
  const DF df;
  const DU16 d16;
  const std::size_t step = hn::Lanes(df);
  std::size_t k = 0;
  for (; k + step <= n; k += step) {
    const auto f16 = hn::LoadU(d16, frame + k);
    hn::StoreU(hn::Min(f16, hn::LoadU(d16, min + k)), d16, min + k);
    const auto f = hn::ConvertTo(df, hn::PromoteTo(DI(), f16));
    hn::StoreU(larger(hn::LoadU(df, trail + k), f), df, trail + k);
  }
  for (; k < n; ++k) {
    const std::uint16_t f = frame[k];
    min[k] = f < min[k] ? f : min[k];
    const float ff = static_cast<float>(f);
    trail[k] = trail[k] < ff ? ff : trail[k];
  }
}

void JavelinSecond(const std::uint16_t* HWY_RESTRICT min, float* HWY_RESTRICT trail,
                   const std::uint16_t* HWY_RESTRICT frame, std::size_t n, float weight) {
  const DF df;
  const std::size_t step = hn::Lanes(df);
  const auto w = hn::Set(df, weight);
  std::size_t k = 0;
  for (; k + step <= n; k += step) {
    const auto v = faded(load_as_float(min + k), load_as_float(frame + k), w);
    hn::StoreU(larger(hn::LoadU(df, trail + k), v), df, trail + k);
  }
  for (; k < n; ++k) {
    const float v = faded(static_cast<float>(min[k]), static_cast<float>(frame[k]), weight);
    trail[k] = trail[k] < v ? v : trail[k];
  }
}

// Clamping first keeps the truncating conversion in range; the fraction
// v - trunc(v) of a float in 0..65535 is exact, so comparing it with one half
// rounds exactly as round() does.
void LevelsFromFloats(const float* HWY_RESTRICT values, std::uint16_t* HWY_RESTRICT out,
                      std::size_t n) {
  const DF df;
  const DI di;
  const std::size_t step = hn::Lanes(df);
  const auto top = hn::Set(df, 65535.0f);
  const auto half = hn::Set(df, 0.5f);
  std::size_t k = 0;
  for (; k + step <= n; k += step) {
    auto v = positive_part(hn::LoadU(df, values + k));
    v = hn::IfThenElse(hn::Lt(v, top), v, top);
    const auto whole = hn::ConvertTo(di, v);
    const auto fraction = hn::Sub(v, hn::ConvertTo(df, whole));
    const auto up = hn::IfThenElseZero(hn::RebindMask(di, hn::Ge(fraction, half)), hn::Set(di, 1));
    hn::StoreU(hn::DemoteTo(DU16(), hn::Add(whole, up)), DU16(), out + k);
  }
  for (; k < n; ++k) {
    float v = values[k];
    v = v > 0.0f ? v : 0.0f;
    v = v < 65535.0f ? v : 65535.0f;
    const std::int32_t whole = static_cast<std::int32_t>(v);
    const float fraction = v - static_cast<float>(whole);
    out[k] = static_cast<std::uint16_t>(whole + static_cast<std::int32_t>(fraction >= 0.5f));
  }
}

// Previews of an average divide in double precision; this loop is left to the
// compiler's vectoriser for each target.
void LevelsFromSums(const std::uint64_t* HWY_RESTRICT sums, std::uint16_t* HWY_RESTRICT out,
                    std::size_t n, std::uint64_t count) {
  const std::uint64_t m = count > 1 ? count : 1;
  const std::uint64_t half = m / 2;
  const double divisor = static_cast<double>(m);
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t numerator = sums[k] + half;
    double v = static_cast<double>(numerator) / divisor;
    v = v < 65535.0 ? v : 65535.0;
    const std::int32_t whole = static_cast<std::int32_t>(v);
    const double fraction = v - static_cast<double>(whole);
    out[k] = static_cast<std::uint16_t>(whole + static_cast<std::int32_t>(fraction >= 0.5));
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace halvorn::core::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace halvorn::core::kernels {

HWY_EXPORT(Lighten);
HWY_EXPORT(Comet);
HWY_EXPORT(Average);
HWY_EXPORT(AddLevels);
HWY_EXPORT(JavelinFirst);
HWY_EXPORT(JavelinSecond);
HWY_EXPORT(LevelsFromFloats);
HWY_EXPORT(LevelsFromSums);

void lighten(std::uint16_t* acc, const std::uint16_t* frame, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(Lighten)(acc, frame, n);
}
void comet(float* acc, const std::uint16_t* frame, std::size_t n, float decay) {
  HWY_DYNAMIC_DISPATCH(Comet)(acc, frame, n, decay);
}
void average(std::uint64_t* sums, const std::uint16_t* frame, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(Average)(sums, frame, n);
}
void javelin_first(std::uint16_t* min, float* trail, const std::uint16_t* frame, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(JavelinFirst)(min, trail, frame, n);
}
void javelin_second(const std::uint16_t* min, float* trail, const std::uint16_t* frame,
                    std::size_t n, float weight) {
  HWY_DYNAMIC_DISPATCH(JavelinSecond)(min, trail, frame, n, weight);
}
void levels_from_floats(const float* values, std::uint16_t* out, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(LevelsFromFloats)(values, out, n);
}
void levels_from_sums(const std::uint64_t* sums, std::uint16_t* out, std::size_t n,
                      std::uint64_t count) {
  HWY_DYNAMIC_DISPATCH(LevelsFromSums)(sums, out, n, count);
}
void add_levels(std::uint32_t* sums, const std::uint16_t* levels, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(AddLevels)(sums, levels, n);
}

}  // namespace halvorn::core::kernels
#endif  // HWY_ONCE
