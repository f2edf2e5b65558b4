#include "rawdec/scale_mosaic.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "rawdec/scale_mosaic.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace halvorn::rawdec {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void ScaleRow(const std::uint16_t* HWY_RESTRICT in, float* HWY_RESTRICT out, std::size_t width,
              const float* black, const float* range) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<std::int32_t, decltype(df)> di;
  const hn::Rebind<std::uint16_t, decltype(df)> du;
  const std::size_t n = hn::Lanes(df);
  // Vectors start at even columns, so lane parity is column parity; a
  // one-lane target takes the plain loop below.
  const auto b = hn::OddEven(hn::Set(df, black[1]), hn::Set(df, black[0]));
  const auto r = hn::OddEven(hn::Set(df, range[1]), hn::Set(df, range[0]));
  std::size_t x = 0;
  for (; n % 2 == 0 && x + n <= width; x += n) {
    const auto v = hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(du, in + x)));
    // A true division, as the one-sample expression rounds it.
    hn::StoreU(hn::Div(hn::Sub(v, b), r), df, out + x);
  }
  for (; x < width; ++x) out[x] = (static_cast<float>(in[x]) - black[x & 1]) / range[x & 1];
}

}  // namespace HWY_NAMESPACE
}  // namespace halvorn::rawdec
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace halvorn::rawdec {

HWY_EXPORT(ScaleRow);

void scale_mosaic_row(const std::uint16_t* in, float* out, std::size_t width, const float black[2],
                      const float range[2]) {
  HWY_DYNAMIC_DISPATCH(ScaleRow)(in, out, width, black, range);
}

}  // namespace halvorn::rawdec
#endif
