// Widening 8-bit samples to the 16-bit frame layout, compiled once per
// processor target through Highway's dispatch and picked at run time.

#include <cstddef>
#include <cstdint>

#include "formats/decode/convert.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "formats/decode/widen.cpp"
#include <hwy/cache_control.h>
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace halvorn::formats::picture_detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void Widen8(const std::uint8_t* HWY_RESTRICT src, std::uint16_t* HWY_RESTRICT dst, std::size_t n) {
  const hn::ScalableTag<std::uint16_t> d16;
  const hn::Rebind<std::uint8_t, decltype(d16)> d8;
  const std::size_t step = hn::Lanes(d16);
  std::size_t i = 0;
  for (; i + step <= n; i += step) {
    const auto w = hn::PromoteTo(d16, hn::LoadU(d8, src + i));
    hn::StoreU(hn::Or(w, hn::ShiftLeft<8>(w)), d16, dst + i);  // v * 257
  }
  for (; i < n; ++i) dst[i] = static_cast<std::uint16_t>(src[i] * 257u);
}

// The frame is far larger than any cache and is not read again here, so its
// stores bypass the cache instead of first reading each line in; they need
// whole aligned vectors, hence the scalar start.
void Widen8InPlace(std::uint16_t* buf, std::size_t n) {
  // Input byte i sits at byte n + i; output sample i covers bytes 2i, 2i + 1.
  // Going forward, a block's output never reaches input not yet read: each
  // block is loaded whole before its output is stored.
  const auto* src = reinterpret_cast<const std::uint8_t*>(buf) + n;
  const hn::ScalableTag<std::uint16_t> d16;
  const hn::Rebind<std::uint8_t, decltype(d16)> d8;
  const std::size_t step = hn::Lanes(d16);
  const std::size_t align = step * sizeof(std::uint16_t);
  std::size_t i = 0;
  for (; i < n && reinterpret_cast<std::uintptr_t>(buf + i) % align != 0; ++i) {
    buf[i] = static_cast<std::uint16_t>(src[i] * 257u);
  }
  for (; i + step <= n; i += step) {
    const auto w = hn::PromoteTo(d16, hn::LoadU(d8, src + i));
    hn::Stream(hn::Or(w, hn::ShiftLeft<8>(w)), d16, buf + i);
  }
  hwy::FlushStream();
  for (; i < n; ++i) buf[i] = static_cast<std::uint16_t>(src[i] * 257u);
}

}  // namespace HWY_NAMESPACE
}  // namespace halvorn::formats::picture_detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace halvorn::formats::picture_detail {

HWY_EXPORT(Widen8);
HWY_EXPORT(Widen8InPlace);

void widen8(const std::uint8_t* src, std::uint16_t* dst, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(Widen8)(src, dst, n);
}

void widen8_in_place(std::uint16_t* buf, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(Widen8InPlace)(buf, n);
}

}  // namespace halvorn::formats::picture_detail
#endif  // HWY_ONCE
