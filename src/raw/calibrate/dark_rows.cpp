// Row kernel of the plain dark subtraction.

#undef HWY_TARGET_INCLUDE
// foreach_target includes this file again once per processor target, compiling SubtractDarkRow for
// each; the part under HWY_ONCE is compiled just once.
#define HWY_TARGET_INCLUDE "raw/calibrate/dark_rows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "raw/calibrate/kernels.h"

HWY_BEFORE_NAMESPACE();
namespace halvorn::raw::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Scalar form for the tail columns, and for every column when the lane count is odd; it must give
// the same result as the vector loop. Example: u=1000, t=300, black=512 gives 1212; u=100, t=900,
// black=0 gives 0.
inline std::uint16_t subtract_one(std::uint16_t u, std::uint16_t t, std::int32_t black,
                                  std::int32_t clip) {
  // clip runs up to 65536, so the default of 65536 keeps no sample as clipped.
  if (std::int32_t{u} >= clip) return u;
  const std::int32_t v = std::int32_t{u} - std::int32_t{t} + black;
  return static_cast<std::uint16_t>(v <= 0 ? 0 : (v > 65535 ? 65535 : v));
}

void SubtractDarkRow(std::uint16_t* HWY_RESTRICT row, const std::uint16_t* HWY_RESTRICT dark,
                     std::size_t n, const DarkRow& levels) {
  const hn::ScalableTag<std::int32_t> di;
  const hn::Rebind<std::uint16_t, decltype(di)> du;
  const std::size_t lanes = hn::Lanes(di);
  std::size_t x = 0;
  // Lane parity equals column parity only with an even lane count.
  if (lanes % 2 == 0) {
    // OddEven takes odd lanes from its first argument, so even lanes get black[0]; each step
    // starts at a multiple of the even lane count, so lane parity stays column parity.
    const auto black = hn::OddEven(hn::Set(di, levels.black[1]), hn::Set(di, levels.black[0]));
    const auto clip = hn::OddEven(hn::Set(di, levels.clip[1]), hn::Set(di, levels.clip[0]));
    for (; x + lanes <= n; x += lanes) {
      // Promoting to 32 bits keeps u - t + black from wrapping before the saturating demotion.
      const auto u = hn::PromoteTo(di, hn::LoadU(du, row + x));
      const auto t = hn::PromoteTo(di, hn::LoadU(du, dark + x));
      const auto v = hn::Add(hn::Sub(u, t), black);
      // Demotion saturates to 0..65535.
      const auto out = hn::IfThenElse(hn::Lt(u, clip), v, u);
      hn::StoreU(hn::DemoteTo(du, out), du, row + x);
    }
  }
  // Finishes the last n % lanes columns, or the whole row when the vector loop was skipped.
  for (; x < n; ++x)
    row[x] = subtract_one(row[x], dark[x], levels.black[x & 1], levels.clip[x & 1]);
}

}  // namespace halvorn::raw::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace halvorn::raw::detail {
HWY_EXPORT(SubtractDarkRow);

void subtract_dark_row(std::uint16_t* row, const std::uint16_t* dark, std::size_t n,
                       const DarkRow& levels) {
  // Calls the best target compiled for this processor, chosen at run time.
  HWY_DYNAMIC_DISPATCH(SubtractDarkRow)(row, dark, n, levels);
}
}  // namespace halvorn::raw::detail
#endif
