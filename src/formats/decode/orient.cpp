#include "formats/decode/orient.h"

#include <algorithm>
#include <cstring>

namespace halvorn::formats::picture_detail {
namespace {

void swap_pixels(std::uint16_t* a, std::uint16_t* b) {
  std::swap(a[0], b[0]);
  std::swap(a[1], b[1]);
  std::swap(a[2], b[2]);
}

void mirror_rows(std::vector<std::uint16_t>& rgb, std::size_t w, std::size_t h) {
  for (std::size_t y = 0; y < h; ++y) {
    std::uint16_t* row = rgb.data() + y * w * 3;
    for (std::size_t x = 0; x < w / 2; ++x) swap_pixels(row + x * 3, row + (w - 1 - x) * 3);
  }
}

void flip_rows(std::vector<std::uint16_t>& rgb, std::size_t w, std::size_t h) {
  for (std::size_t y = 0; y < h / 2; ++y) {
    std::swap_ranges(rgb.begin() + static_cast<std::ptrdiff_t>(y * w * 3),
                     rgb.begin() + static_cast<std::ptrdiff_t>((y + 1) * w * 3),
                     rgb.begin() + static_cast<std::ptrdiff_t>((h - 1 - y) * w * 3));
  }
}

}  // namespace

void apply_orientation(std::vector<std::uint16_t>& rgb, std::uint32_t& width, std::uint32_t& height,
                       unsigned v) {
  const std::size_t w = width, h = height;
  switch (v) {
    case 2:
      mirror_rows(rgb, w, h);
      return;
    case 3:
      flip_rows(rgb, w, h);
      mirror_rows(rgb, w, h);
      return;
    case 4:
      flip_rows(rgb, w, h);
      return;
    case 5:
    case 6:
    case 7:
    case 8:
      break;
    default:
      return;
  }
  // Quarter turns: the result is h wide and w tall. Source (x, y) goes to
  //   5 transpose (y, x)          6 clockwise (h-1-y, x)
  //   7 transverse (h-1-y, w-1-x) 8 counter-clockwise (y, w-1-x)
  std::vector<std::uint16_t> out(rgb.size());
  const std::size_t ow = h;
  const bool flip_x = v == 6 || v == 7;  // destination column counts from the right
  const bool flip_y = v == 7 || v == 8;  // destination row counts from the bottom
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint16_t* src = rgb.data() + y * w * 3;
    const std::size_t dx = flip_x ? h - 1 - y : y;
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t dy = flip_y ? w - 1 - x : x;
      std::memcpy(out.data() + (dy * ow + dx) * 3, src + x * 3, 6);
    }
  }
  rgb = std::move(out);
  std::swap(width, height);
}

}  // namespace halvorn::formats::picture_detail
