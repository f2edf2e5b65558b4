// Bicubic sampling of many points at once, one lane per point. Each lane repeats the scalar
// evaluation operation for operation (the file is built without contraction into fused
// multiply-adds), so the results do not depend on the processor.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/restore/bicubic_rows.cpp"
#include "core/restore/bicubic_rows.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace halvorn::core {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

template <class V>
HWY_INLINE V CatmullRom(V p0, V p1, V p2, V p3, V t) {
  using D = hn::DFromV<V>;
  const D d;
  const V half = hn::Set(d, 0.5f);
  const V a = hn::Mul(half, hn::Sub(p2, p0));
  const V b =
      hn::Sub(hn::Add(hn::Sub(p0, hn::Mul(hn::Set(d, 2.5f), p1)), hn::Mul(hn::Set(d, 2.0f), p2)),
              hn::Mul(half, p3));
  const V c = hn::Add(hn::Mul(hn::Set(d, 1.5f), hn::Sub(p1, p2)), hn::Mul(half, hn::Sub(p3, p0)));
  return hn::Add(p1, hn::Mul(t, hn::Add(a, hn::Mul(t, hn::Add(b, hn::Mul(t, c))))));
}

// Clamps to the sample range and rounds half away from zero.
template <class DF, class DI>
HWY_INLINE hn::Vec<DI> ToSample(DF df, DI di, hn::Vec<DF> v) {
  const auto c = hn::Min(hn::Max(v, hn::Zero(df)), hn::Set(df, 65535.0f));
  const auto whole = hn::ConvertTo(di, c);
  const auto up = hn::RebindMask(di, hn::Sub(c, hn::ConvertTo(df, whole)) >= hn::Set(df, 0.5f));
  return hn::Add(whole, hn::IfThenElseZero(up, hn::Set(di, 1)));
}

void SamplePoints(const std::uint16_t* frame, std::uint32_t width, std::uint32_t height,
                  const float* fx, const float* fy, std::size_t count, std::uint16_t* out) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const std::size_t lanes = hn::Lanes(df);
  const auto* base = reinterpret_cast<const std::int32_t*>(frame);
  const auto zero = hn::Zero(df);
  const auto x_max = hn::Set(df, static_cast<float>(width - 1));
  const auto y_max = hn::Set(df, static_cast<float>(height - 1));
  const auto col_max = hn::Set(di, static_cast<std::int32_t>(width - 1));
  const auto row_max = hn::Set(di, static_cast<std::int32_t>(height - 1));
  const auto stride = hn::Set(di, static_cast<std::int32_t>(width));
  const auto six = hn::Set(di, 6);
  const auto two = hn::Set(di, 2);
  const auto low16 = hn::Set(di, 0xFFFF);
  HWY_ALIGN float tail_x[hn::MaxLanes(df)];
  HWY_ALIGN float tail_y[hn::MaxLanes(df)];
  HWY_ALIGN std::int32_t res[3][hn::MaxLanes(di)];

  for (std::size_t i = 0; i < count; i += lanes) {
    const std::size_t n = count - i < lanes ? count - i : lanes;
    hn::Vec<decltype(df)> x, y;
    if (n == lanes) {
      x = hn::LoadU(df, fx + i);
      y = hn::LoadU(df, fy + i);
    } else {
      for (std::size_t k = 0; k < lanes; ++k) {
        tail_x[k] = k < n ? fx[i + k] : -1.0f;
        tail_y[k] = k < n ? fy[i + k] : -1.0f;
      }
      x = hn::Load(df, tail_x);
      y = hn::Load(df, tail_y);
    }
    // Outside the frame (or not a number): black. Such lanes sample (0, 0) and are cleared.
    const auto inside = hn::And(hn::And(x >= zero, y >= zero), hn::And(x <= x_max, y <= y_max));
    x = hn::IfThenElseZero(inside, x);
    y = hn::IfThenElseZero(inside, y);
    const auto ix = hn::ConvertTo(di, x);  // truncation: the floor, since x >= 0
    const auto iy = hn::ConvertTo(di, y);
    const auto tx = hn::Sub(x, hn::ConvertTo(df, ix));
    const auto ty = hn::Sub(y, hn::ConvertTo(df, iy));

    hn::Vec<decltype(df)> across[3][4];
    // Points a moved row samples lie one pixel apart on one source row nearly everywhere: then
    // the k-th tap of every lane is one run of consecutive pixels, read with plain loads.
    const std::int32_t ix0 = hn::GetLane(ix);
    const std::int32_t iy0 = hn::GetLane(iy);
    const bool run = n == lanes && hn::AllTrue(df, inside) && ix0 >= 1 && iy0 >= 1 &&
                     static_cast<std::int64_t>(ix0) + static_cast<std::int64_t>(lanes) + 1 <
                         static_cast<std::int64_t>(width) &&
                     static_cast<std::int64_t>(iy0) + 2 < static_cast<std::int64_t>(height) &&
                     hn::AllTrue(di, hn::Eq(ix, hn::Iota(di, ix0))) &&
                     hn::AllTrue(di, hn::Eq(iy, hn::Set(di, iy0)));
    if (run) {
      const hn::Rebind<std::uint16_t, decltype(df)> d16;
      const hn::Rebind<std::uint32_t, decltype(df)> du;
      for (int r = 0; r < 4; ++r) {
        const std::uint16_t* row =
            frame +
            (static_cast<std::size_t>(iy0 - 1 + r) * width + static_cast<std::size_t>(ix0 - 1)) * 3;
        hn::Vec<decltype(df)> taps[3][4];
        for (int k = 0; k < 4; ++k) {
          hn::Vec<decltype(d16)> cr, cg, cb;
          hn::LoadInterleaved3(d16, row + 3 * k, cr, cg, cb);
          taps[0][k] = hn::ConvertTo(df, hn::PromoteTo(du, cr));
          taps[1][k] = hn::ConvertTo(df, hn::PromoteTo(du, cg));
          taps[2][k] = hn::ConvertTo(df, hn::PromoteTo(du, cb));
        }
        for (int c = 0; c < 3; ++c) {
          across[c][r] = CatmullRom(taps[c][0], taps[c][1], taps[c][2], taps[c][3], tx);
        }
      }
    }
    // Points beside a moved row lie about a pixel apart, a little more or less: the taps of
    // every lane then lie in a window of two vectors' width on one or two source rows, read
    // with plain loads and picked per lane.
    bool window = false;
    std::int32_t left = 0, top = 0;
    bool two_rows = false;
    if (!run && n == lanes && hn::AllTrue(df, inside)) {
      left = hn::GetLane(hn::MinOfLanes(di, ix));
      top = hn::GetLane(hn::MinOfLanes(di, iy));
      const std::int32_t right = hn::GetLane(hn::MaxOfLanes(di, ix));
      const std::int32_t bottom = hn::GetLane(hn::MaxOfLanes(di, iy));
      two_rows = bottom > top;
      window = left >= 1 && top >= 1 && bottom - top <= 1 &&
               static_cast<std::int64_t>(right - left) + 3 < 2 * static_cast<std::int64_t>(lanes) &&
               static_cast<std::int64_t>(left) - 1 + 2 * static_cast<std::int64_t>(lanes) <=
                   static_cast<std::int64_t>(width) &&
               static_cast<std::int64_t>(bottom) + 2 < static_cast<std::int64_t>(height);
    }
    if (window) {
      const hn::Rebind<std::uint16_t, decltype(df)> d16;
      const hn::Rebind<std::uint32_t, decltype(df)> du;
      const auto half = hn::Set(di, static_cast<std::int32_t>(lanes));
      const auto wrap = hn::Set(di, static_cast<std::int32_t>(lanes - 1));
      // Per tap, where each lane reads in the window, and whether in its first half.
      using Pick = decltype(hn::IndicesFromVec(df, hn::Zero(di)));
      Pick pick[4];
      hn::Mask<decltype(df)> first[4];
      for (int k = 0; k < 4; ++k) {
        const auto at = hn::Add(hn::Sub(ix, hn::Set(di, left)), hn::Set(di, k));
        pick[k] = hn::IndicesFromVec(df, hn::And(at, wrap));
        first[k] = hn::RebindMask(df, hn::Lt(at, half));
      }
      // Lanes on the upper of two source rows take rows 0 to 3, the others rows 1 to 4.
      const auto upper = hn::RebindMask(df, hn::Eq(iy, hn::Set(di, top)));
      hn::Vec<decltype(df)> by_row[3][5];
      const int rows = two_rows ? 5 : 4;
      for (int r = 0; r < rows; ++r) {
        const std::uint16_t* row = frame + (static_cast<std::size_t>(top - 1 + r) * width +
                                            static_cast<std::size_t>(left - 1)) *
                                               3;
        hn::Vec<decltype(d16)> lo16[3], hi16[3];
        hn::LoadInterleaved3(d16, row, lo16[0], lo16[1], lo16[2]);
        hn::LoadInterleaved3(d16, row + 3 * lanes, hi16[0], hi16[1], hi16[2]);
        for (int c = 0; c < 3; ++c) {
          const auto lo = hn::ConvertTo(df, hn::PromoteTo(du, lo16[c]));
          const auto hi = hn::ConvertTo(df, hn::PromoteTo(du, hi16[c]));
          hn::Vec<decltype(df)> taps[4];
          for (int k = 0; k < 4; ++k) {
            taps[k] = hn::IfThenElse(first[k], hn::TableLookupLanes(lo, pick[k]),
                                     hn::TableLookupLanes(hi, pick[k]));
          }
          by_row[c][r] = CatmullRom(taps[0], taps[1], taps[2], taps[3], tx);
        }
      }
      for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 4; ++r) {
          across[c][r] =
              two_rows ? hn::IfThenElse(upper, by_row[c][r], by_row[c][r + 1]) : by_row[c][r];
        }
      }
    }
    hn::Vec<decltype(di)> cols[4];
    for (int k = 0; k < 4; ++k) {
      cols[k] = hn::Min(hn::Max(hn::Add(ix, hn::Set(di, k - 1)), hn::Zero(di)), col_max);
    }
    for (int r = 0; r < 4 && !run && !window; ++r) {
      const auto row = hn::Min(hn::Max(hn::Add(iy, hn::Set(di, r - 1)), hn::Zero(di)), row_max);
      const auto row_start = hn::Mul(row, stride);
      hn::Vec<decltype(df)> taps[3][4];
      for (int k = 0; k < 4; ++k) {
        // Bytes of the pixel: R and G in one 32-bit read, G and B in the next.
        const auto offset = hn::Mul(hn::Add(row_start, cols[k]), six);
        const auto rg = hn::GatherOffset(di, base, offset);
        const auto gb = hn::GatherOffset(di, base, hn::Add(offset, two));
        taps[0][k] = hn::ConvertTo(df, hn::And(rg, low16));
        taps[1][k] = hn::ConvertTo(df, hn::And(hn::ShiftRight<16>(rg), low16));
        taps[2][k] = hn::ConvertTo(df, hn::And(hn::ShiftRight<16>(gb), low16));
      }
      for (int c = 0; c < 3; ++c) {
        across[c][r] = CatmullRom(taps[c][0], taps[c][1], taps[c][2], taps[c][3], tx);
      }
    }
    const auto inside_i = hn::RebindMask(di, inside);
    for (int c = 0; c < 3; ++c) {
      const auto v = CatmullRom(across[c][0], across[c][1], across[c][2], across[c][3], ty);
      hn::Store(hn::IfThenElseZero(inside_i, ToSample(df, di, v)), di, res[c]);
    }
    std::uint16_t* o = out + i * 3;
    if (n == lanes) {
      const hn::Rebind<std::uint16_t, decltype(df)> d16;
      hn::StoreInterleaved3(hn::DemoteTo(d16, hn::Load(di, res[0])),
                            hn::DemoteTo(d16, hn::Load(di, res[1])),
                            hn::DemoteTo(d16, hn::Load(di, res[2])), d16, o);
      continue;
    }
    for (std::size_t k = 0; k < n; ++k) {
      o[3 * k] = static_cast<std::uint16_t>(res[0][k]);
      o[3 * k + 1] = static_cast<std::uint16_t>(res[1][k]);
      o[3 * k + 2] = static_cast<std::uint16_t>(res[2][k]);
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace halvorn::core
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace halvorn::core {

HWY_EXPORT(SamplePoints);

void sample_bicubic_points(const std::uint16_t* frame, std::uint32_t width, std::uint32_t height,
                           const float* fx, const float* fy, std::size_t count,
                           std::uint16_t* out) {
  HWY_DYNAMIC_DISPATCH(SamplePoints)(frame, width, height, fx, fy, count, out);
}

}  // namespace halvorn::core
#endif  // HWY_ONCE
