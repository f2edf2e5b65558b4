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
// the above only in which zero of +0 and -0 they return, which no code
// tells apart.
struct NumberOps {
  static HWY_INLINE VF set(float x) { return hn::Set(DF(), x); }
  static HWY_INLINE VF lower(VF a, VF b) { return hn::Min(a, b); }
  static HWY_INLINE VF upper(VF a, VF b) { return hn::Max(a, b); }
};

// Any of the neighbours is NaN (or infinities cancel, which only costs the
// careful path).
HWY_INLINE bool any_nan(const Neighbours<VF>& n) {
  const VF total =
      n.v + n.l + n.r + n.u + n.d + n.ul + n.ur + n.dl + n.dr + n.l2 + n.r2 + n.u2 + n.d2;
  return !hn::AllFalse(DF(), hn::IsNaN(total));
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

#if HWY_TARGET != HWY_SCALAR
// Loads lanes * 2 samples from p and splits them by column parity: even
// gets p[0], p[2], ..., odd gets p[1], p[3], ...
HWY_INLINE void SplitParities(const float* HWY_RESTRICT p, VF& even, VF& odd) {
  const DF d;
  const VF a = hn::LoadU(d, p);
  const VF b = hn::LoadU(d, p + hn::Lanes(d));
  even = hn::ConcatEven(d, b, a);
  odd = hn::ConcatOdd(d, b, a);
}

// The interior of a row whose pattern repeats its 2 x 2 cell, by column
// parity: each parity computes only the two formulas its photosites need
// (half the work of evaluating all four everywhere). Each step covers
// 2 x lanes pixels from an x of x0's parity; `chroma_even` says whether that
// parity holds the red or blue photosites.
template <Method M, bool kConvert>
class ParityRow {
 public:
  ParityRow(const Window5& rows, std::int64_t x0, const RowPlan& plan, float* HWY_RESTRICT rgb,
            const ColourConversion* colour)
      : rows_(rows), x0_(x0), rgb_(rgb) {
    if constexpr (kConvert) convert_.emplace(*colour);
    // A chroma photosite receives green by the formulas; its own colour
    // tells red (0) from blue.
    const std::size_t chroma = plan[0][1] == kGreen ? 0 : 1;
    red_chroma_ = plan[chroma][0] == kOwn;
    red_along_row_ = plan[1 - chroma][0] == kHorizontal;
    chroma_even_ = chroma == 0;
    // InterleaveLower/Upper pair lanes within 128-bit blocks; these indices
    // order the lanes so that the pairs come out in pixel order.
    const hn::RebindToSigned<DF> di;
    const auto j = hn::Iota(di, 0);
    const auto block = hn::ShiftRight<2>(j);
    const auto within = hn::And(j, hn::Set(di, 3));
    const auto half = static_cast<std::int32_t>(hn::Lanes(DF()) / 2);
    order_ = hn::IndicesFromVec(
        DF(), hn::Add(hn::Add(hn::Add(block, block), hn::And(within, hn::Set(di, 1))),
                      hn::Mul(hn::ShiftRight<1>(within), hn::Set(di, half))));
  }

  // Pixels x .. x + 2 lanes - 1; x has x0's parity when `same_parity`.
  HWY_INLINE void Step(std::int64_t x, bool same_parity) const {
    const bool chroma_even = same_parity == chroma_even_;
    const float* up2 = rows_[0] + x;
    const float* up = rows_[1] + x;
    const float* mid = rows_[2] + x;
    const float* down = rows_[3] + x;
    const float* down2 = rows_[4] + x;
    // Samples at x + 2i + k, named by k (m: minus).
    VF m2, m1, c0, c1, p2, p3;
    SplitParities(mid - 2, m2, m1);
    SplitParities(mid, c0, c1);
    SplitParities(mid + 2, p2, p3);
    VF u_m1, u0, u1, u2;
    SplitParities(up - 1, u_m1, u0);
    SplitParities(up + 1, u1, u2);
    VF d_m1, d0, d1, d2;
    SplitParities(down - 1, d_m1, d0);
    SplitParities(down + 1, d1, d2);
    VF uu0, uu1, dd0, dd1;
    SplitParities(up2, uu0, uu1);
    SplitParities(down2, dd0, dd1);

    const Neighbours<VF> even{c0, m1, c1, u0, d0, u_m1, u1, d_m1, d1, m2, p2, uu0, dd0};
    const Neighbours<VF> odd{c1, c0, p2, u1, d1, u0, u2, d0, d2, m1, p3, uu1, dd1};
    bool careful = false;
    if constexpr (M == Method::mhc_clamped) {
      const VF total = m2 + m1 + c0 + c1 + p2 + p3 + u_m1 + u0 + u1 + u2 + d_m1 + d0 + d1 + d2 +
                       uu0 + uu1 + dd0 + dd1;
      careful = !hn::AllFalse(DF(), hn::IsNaN(total));
    }
    VF re, ge, be, ro, go, bo;
    if (chroma_even) {
      Pixels<true>(even, careful, re, ge, be);
      Pixels<false>(odd, careful, ro, go, bo);
    } else {
      Pixels<false>(even, careful, re, ge, be);
      Pixels<true>(odd, careful, ro, go, bo);
    }
    const DF d;
    float* out = rgb_ + 3 * (x - x0_);
    VF lo_r, hi_r, lo_g, hi_g, lo_b, hi_b;
    Merge(re, ro, lo_r, hi_r);
    Merge(ge, go, lo_g, hi_g);
    Merge(be, bo, lo_b, hi_b);
    hn::StoreInterleaved3(lo_r, lo_g, lo_b, d, out);
    hn::StoreInterleaved3(hi_r, hi_g, hi_b, d, out + 3 * hn::Lanes(d));
  }

 private:
  // R, G, B of photosites that are all chroma or all green, converted.
  template <bool kChroma>
  HWY_INLINE void Pixels(const Neighbours<VF>& n, bool careful, VF& r, VF& g, VF& b) const {
    const Interpolated<VF> q =
        careful ? interpolate<M, VectorOps>(n) : interpolate<M, NumberOps>(n);
    if constexpr (kChroma) {
      g = q.green;
      r = red_chroma_ ? n.v : q.diagonal;
      b = red_chroma_ ? q.diagonal : n.v;
    } else {
      g = n.v;
      r = red_along_row_ ? q.horizontal : q.vertical;
      b = red_along_row_ ? q.vertical : q.horizontal;
    }
    if constexpr (kConvert) convert_->apply(r, g, b);
  }

  // The lanes of even and odd photosites in pixel order, first and second
  // half.
  HWY_INLINE void Merge(VF even, VF odd, VF& first, VF& second) const {
    const DF d;
    even = hn::TableLookupLanes(even, order_);
    odd = hn::TableLookupLanes(odd, order_);
    first = hn::InterleaveLower(d, even, odd);
    second = hn::InterleaveUpper(d, even, odd);
  }

  const Window5& rows_;
  std::int64_t x0_;
  float* HWY_RESTRICT rgb_;
  std::optional<VectorConversion> convert_;
  bool red_chroma_ = false, red_along_row_ = false, chroma_even_ = false;
  decltype(hn::IndicesFromVec(DF(), hn::Zero(hn::RebindToSigned<DF>()))) order_;
};

// Whether the two parities of the row are a chroma photosite and a green
// one, as in every row of a Bayer cell.
bool ChromaAndGreen(const RowPlan& plan) {
  auto chroma = [](const std::array<Quantity, 3>& p) {
    return p[1] == kGreen &&
           ((p[0] == kOwn && p[2] == kDiagonal) || (p[0] == kDiagonal && p[2] == kOwn));
  };
  auto green = [](const std::array<Quantity, 3>& p) {
    return p[1] == kOwn && ((p[0] == kHorizontal && p[2] == kVertical) ||
                            (p[0] == kVertical && p[2] == kHorizontal));
  };
  return (chroma(plan[0]) && green(plan[1])) || (green(plan[0]) && chroma(plan[1]));
}
#endif

template <Method M, bool kConvert>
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
#if HWY_TARGET != HWY_SCALAR
  if (lanes % 4 == 0 && x1 - x0 >= 2 * lanes && ChromaAndGreen(plan)) {
    const ParityRow<M, kConvert> row(rows, x0, plan, rgb, colour);
    std::int64_t x = x0;
    for (; x + 2 * lanes <= x1; x += 2 * lanes) row.Step(x, true);
    if (x < x1) {
      // The last whole step again, ending at x1: its pixels come out the
      // same as before.
      const std::int64_t last = x1 - 2 * lanes;
      row.Step(last, ((last - x0) & 1) == 0);
    }
    return;
  }
#endif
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
    // Only the clamps care about NaN; mostly there is none.
    const Interpolated<VF> q = M == Method::mhc_clamped && !any_nan(n)
                                   ? interpolate<M, NumberOps>(n)
                                   : interpolate<M, VectorOps>(n);
    const auto& first = plan[swap ? 1 : 0];
    const auto& second = plan[swap ? 0 : 1];
    VF r = hn::IfThenElse(even, pick(n, q, first[0]), pick(n, q, second[0]));
    VF g = hn::IfThenElse(even, pick(n, q, first[1]), pick(n, q, second[1]));
    VF b = hn::IfThenElse(even, pick(n, q, first[2]), pick(n, q, second[2]));
    if constexpr (kConvert) convert->apply(r, g, b);
    hn::StoreInterleaved3(r, g, b, d, rgb + 3 * (x - x0));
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
    hn::LoadInterleaved3(d, rgb + 3 * i, r, g, b);
    convert.apply(r, g, b);
    hn::StoreInterleaved3(r, g, b, d, rgb + 3 * i);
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
  const Interpolated<float> q = interpolate<M, ScalarOps>(n);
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
