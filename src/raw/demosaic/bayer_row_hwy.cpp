// Vectorised row kernels of the demosaicing. Every formula is evaluated for
// every column, and each lane keeps the values its column's parity needs.

// Products and sums stay unfused on every target, so all targets and the
// per-photosite form round alike.
#pragma GCC optimize("fp-contract=off")

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "raw/demosaic/bayer_row_hwy.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
// Highway's per-target headers must follow foreach_target.h.
#include <hwy/highway.h>

#include <optional>

#include "raw/demosaic/bayer_row.h"

HWY_BEFORE_NAMESPACE();
namespace halvorn::raw::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#include "raw/demosaic/bayer_formulas_inl.h"
#include "raw/demosaic/interleave3_inl.h"

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

struct VectorOps {
  static HWY_INLINE VF set(float x) { return hn::Set(DF(), x); }
  static HWY_INLINE VF lower(VF a, VF b) {
    return hn::IfThenElse(hn::IsNaN(a), b, hn::IfThenElse(hn::Lt(b, a), b, a));
  }
  static HWY_INLINE VF upper(VF a, VF b) {
    return hn::IfThenElse(hn::IsNaN(a), b, hn::IfThenElse(hn::Gt(b, a), b, a));
  }
};
// The same where no operand is NaN: one instruction each. They differ from
// the above only in which of +0 and -0 they return, which no code tells
// apart.
struct NumberOps {
  static HWY_INLINE VF set(float x) { return hn::Set(DF(), x); }
  static HWY_INLINE VF lower(VF a, VF b) { return hn::Min(a, b); }
  static HWY_INLINE VF upper(VF a, VF b) { return hn::Max(a, b); }
};

// The formulas of method M, clamped for mhc-clamped. Every neighbour enters
// the unclamped green or diagonal value, so when no value is NaN no
// neighbour is either, and the clamps need not care about NaN (a NaN from
// infinities that cancel only costs the careful path).
template <Method M>
HWY_INLINE Interpolated<VF> InterpolateVector(const Neighbours<VF>& n) {
  if constexpr (M == Method::mhc_clamped) {
    const Interpolated<VF> q = interpolate<Method::mhc, NumberOps>(n);
    const VF all = q.green + q.diagonal + q.horizontal + q.vertical;
    if (hn::AllFalse(DF(), hn::IsNaN(all))) return clamp_to_neighbours<NumberOps>(n, q);
    return clamp_to_neighbours<VectorOps>(n, q);
  } else {
    return interpolate<M, NumberOps>(n);
  }
}

// Per pixel: r = R g0, g = G g1, b = B g2, then (R, G, B) = matrix (r, g, b).
struct VectorConversion {
  VF gain[3];
  VF m[9];
  explicit VectorConversion(const ColourConversion& c) {
    for (std::size_t k = 0; k < 3; ++k) gain[k] = hn::Set(DF(), c.gains[k]);
    for (std::size_t k = 0; k < 9; ++k) m[k] = hn::Set(DF(), c.matrix[k]);
  }
  HWY_INLINE void apply(VF& r, VF& g, VF& b) const {
    const VF cr = r * gain[0], cg = g * gain[1], cb = b * gain[2];
    r = m[0] * cr + m[1] * cg + m[2] * cb;
    g = m[3] * cr + m[4] * cg + m[5] * cb;
    b = m[6] * cr + m[7] * cg + m[8] * cb;
  }
};

// Where a row's plan comes from: the plan handed in, or one fixed at
// compile time so that choosing each lane's values costs no branch.
struct GivenPlan {
  static const RowPlan& of(const RowPlan& given) { return given; }
};

// A Bayer row holds green and one chroma; `kChroma` names it, and
// `kGreenFirst` says which of the two the row's first column is.
constexpr RowPlan bayer_plan(std::uint8_t chroma, bool green_first) {
  std::array<Quantity, 3> at_chroma{}, at_green{};
  at_chroma[chroma] = kOwn;
  at_chroma[1] = kGreen;
  at_chroma[2 - chroma] = kDiagonal;
  at_green[chroma] = kHorizontal;
  at_green[1] = kOwn;
  at_green[2 - chroma] = kVertical;
  return green_first ? RowPlan{at_green, at_chroma} : RowPlan{at_chroma, at_green};
}

template <std::uint8_t kChroma, bool kGreenFirst>
struct BayerPlan {
  static constexpr RowPlan kPlan = bayer_plan(kChroma, kGreenFirst);
  static constexpr const RowPlan& of(const RowPlan&) { return kPlan; }
};

template <Method M, bool kConvert, class Plan>
void InteriorRowFor(const Window5& rows, std::int64_t x0, std::int64_t x1, const RowPlan& plan,
                    float* HWY_RESTRICT rgb, const ColourConversion* colour) {
  const DF d;
  const auto lanes = static_cast<std::int64_t>(hn::Lanes(d));
  // Lanes 0, 2, 4, … share x0's parity. A single-lane target leaves the
  // whole row to the per-photosite form.
  const hn::RebindToSigned<DF> di;
  const auto even =
      hn::RebindMask(d, hn::Eq(hn::And(hn::Iota(di, 0), hn::Set(di, 1)), hn::Zero(di)));
  const std::int64_t vector_end = lanes % 2 == 0 ? x1 : x0;
  const float* up2 = rows[0];
  const float* up = rows[1];
  const float* mid = rows[2];
  const float* down = rows[3];
  const float* down2 = rows[4];

  std::optional<VectorConversion> convert;
  if constexpr (kConvert) convert.emplace(*colour);

  // Pixels x .. x+lanes-1; `swap` when x has the other parity than x0.
  auto pixels = [&](std::int64_t x, bool swap) HWY_ATTR __attribute__((always_inline)) {
    Neighbours<VF> n{
        hn::LoadU(d, mid + x),     hn::LoadU(d, mid + x - 1),  hn::LoadU(d, mid + x + 1),
        hn::LoadU(d, up + x),      hn::LoadU(d, down + x),     hn::LoadU(d, up + x - 1),
        hn::LoadU(d, up + x + 1),  hn::LoadU(d, down + x - 1), hn::LoadU(d, down + x + 1),
        hn::LoadU(d, mid + x - 2), hn::LoadU(d, mid + x + 2),  hn::LoadU(d, up2 + x),
        hn::LoadU(d, down2 + x)};
    const Interpolated<VF> q = InterpolateVector<M>(n);
    const RowPlan& fixed = Plan::of(plan);
    const auto& first = fixed[swap ? 1 : 0];
    const auto& second = fixed[swap ? 0 : 1];
    VF r = hn::IfThenElse(even, pick(n, q, first[0]), pick(n, q, second[0]));
    VF g = hn::IfThenElse(even, pick(n, q, first[1]), pick(n, q, second[1]));
    VF b = hn::IfThenElse(even, pick(n, q, first[2]), pick(n, q, second[2]));
    if constexpr (kConvert) convert->apply(r, g, b);
    StoreTriples(r, g, b, d, rgb + 3 * (x - x0));
  };

  std::int64_t x = x0;
  for (; x + lanes <= vector_end; x += lanes) pixels(x, false);
  if (lanes % 2 == 0 && x < x1 && x1 - x0 >= lanes) {
    // The last whole vector again, ending at x1: its pixels come out the
    // same as before, and no pixel is left to the per-photosite form.
    const std::int64_t last = x1 - lanes;
    pixels(last, ((last - x0) & 1) != 0);
    x = x1;
  }
  const std::int64_t tail = x;
  for (; x < x1; ++x) {
    interior_pixel(rows, x, M, plan[static_cast<std::size_t>((x - x0) & 1)], rgb + 3 * (x - x0));
  }
  if constexpr (kConvert) {
    convert_colour_pixels(rgb + 3 * (tail - x0), static_cast<std::size_t>(x1 - tail), colour->gains,
                          colour->matrix);
  }
}

template <Method M, bool kConvert>
void InteriorRowFor(const Window5& rows, std::int64_t x0, std::int64_t x1, const RowPlan& plan,
                    float* HWY_RESTRICT rgb, const ColourConversion* colour) {
  if (plan == BayerPlan<0, false>::kPlan) {
    return InteriorRowFor<M, kConvert, BayerPlan<0, false>>(rows, x0, x1, plan, rgb, colour);
  }
  if (plan == BayerPlan<0, true>::kPlan) {
    return InteriorRowFor<M, kConvert, BayerPlan<0, true>>(rows, x0, x1, plan, rgb, colour);
  }
  if (plan == BayerPlan<2, false>::kPlan) {
    return InteriorRowFor<M, kConvert, BayerPlan<2, false>>(rows, x0, x1, plan, rgb, colour);
  }
  if (plan == BayerPlan<2, true>::kPlan) {
    return InteriorRowFor<M, kConvert, BayerPlan<2, true>>(rows, x0, x1, plan, rgb, colour);
  }
  InteriorRowFor<M, kConvert, GivenPlan>(rows, x0, x1, plan, rgb, colour);
}

template <Method M>
void InteriorRowFor(const Window5& rows, std::int64_t x0, std::int64_t x1, const RowPlan& plan,
                    float* HWY_RESTRICT rgb, const ColourConversion* colour) {
  if (colour != nullptr) return InteriorRowFor<M, true>(rows, x0, x1, plan, rgb, colour);
  InteriorRowFor<M, false>(rows, x0, x1, plan, rgb, colour);
}

void InteriorRow(const Window5& rows, std::int64_t x0, std::int64_t x1, Method method,
                 const RowPlan& plan, float* HWY_RESTRICT rgb, const ColourConversion* colour) {
  switch (method) {
    case Method::bilinear:
      return InteriorRowFor<Method::bilinear>(rows, x0, x1, plan, rgb, colour);
    case Method::mhc:
      return InteriorRowFor<Method::mhc>(rows, x0, x1, plan, rgb, colour);
    case Method::mhc_clamped:
      return InteriorRowFor<Method::mhc_clamped>(rows, x0, x1, plan, rgb, colour);
  }
}

void ConvertColourRow(float* HWY_RESTRICT rgb, std::size_t pixels,
                      const std::array<float, 3>& gains, const std::array<float, 9>& m) {
  const DF d;
  const std::size_t lanes = hn::Lanes(d);
  const VectorConversion convert(ColourConversion{gains, m});
  std::size_t i = 0;
  for (; i + lanes <= pixels; i += lanes) {
    VF r, g, b;
    LoadTriples(d, rgb + 3 * i, r, g, b);
    convert.apply(r, g, b);
    StoreTriples(r, g, b, d, rgb + 3 * i);
  }
  if (i < pixels) convert_colour_pixels(rgb + 3 * i, pixels - i, gains, m);
}

}  // namespace HWY_NAMESPACE
}  // namespace halvorn::raw::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <cmath>

namespace halvorn::raw::detail {
namespace {
#include "raw/demosaic/bayer_formulas_inl.h"

struct ScalarOps {
  static float set(float x) { return x; }
  static float lower(float a, float b) { return std::isnan(a) ? b : (b < a ? b : a); }
  static float upper(float a, float b) { return std::isnan(a) ? b : (b > a ? b : a); }
};

template <Method M>
void interior_pixel_for(const Window5& rows, std::int64_t x, const std::array<Quantity, 3>& plan,
                        float* rgb) {
  const Neighbours<float> n{rows[2][x],     rows[2][x - 1], rows[2][x + 1], rows[1][x],
                            rows[3][x],     rows[1][x - 1], rows[1][x + 1], rows[3][x - 1],
                            rows[3][x + 1], rows[2][x - 2], rows[2][x + 2], rows[0][x],
                            rows[4][x]};
  Interpolated<float> q = interpolate<M, ScalarOps>(n);
  if constexpr (M == Method::mhc_clamped) q = clamp_to_neighbours<ScalarOps>(n, q);
  for (std::size_t k = 0; k < 3; ++k) rgb[k] = pick(n, q, plan[k]);
}
}  // namespace

HWY_EXPORT(InteriorRow);
HWY_EXPORT(ConvertColourRow);

void interior_pixel(const Window5& rows, std::int64_t x, Method method,
                    const std::array<Quantity, 3>& plan, float* rgb) {
  switch (method) {
    case Method::bilinear:
      return interior_pixel_for<Method::bilinear>(rows, x, plan, rgb);
    case Method::mhc:
      return interior_pixel_for<Method::mhc>(rows, x, plan, rgb);
    case Method::mhc_clamped:
      return interior_pixel_for<Method::mhc_clamped>(rows, x, plan, rgb);
  }
}

void interior_row(const Window5& rows, std::int64_t x0, std::int64_t x1, Method method,
                  const RowPlan& plan, float* rgb, const ColourConversion* colour) {
  HWY_DYNAMIC_DISPATCH(InteriorRow)(rows, x0, x1, method, plan, rgb, colour);
}

void convert_colour_pixels(float* rgb, std::size_t pixels, const std::array<float, 3>& gains,
                           const std::array<float, 9>& m) {
  for (std::size_t i = 0; i < pixels; ++i, rgb += 3) {
    const float r = rgb[0] * gains[0], g = rgb[1] * gains[1], b = rgb[2] * gains[2];
    rgb[0] = m[0] * r + m[1] * g + m[2] * b;
    rgb[1] = m[3] * r + m[4] * g + m[5] * b;
    rgb[2] = m[6] * r + m[7] * g + m[8] * b;
  }
}

void convert_colour_row(float* rgb, std::size_t pixels, const std::array<float, 3>& gains,
                        const std::array<float, 9>& matrix) {
  HWY_DYNAMIC_DISPATCH(ConvertColourRow)(rgb, pixels, gains, matrix);
}
}  // namespace halvorn::raw::detail
#endif
