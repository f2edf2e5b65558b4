#include "raw/decode_orient.h"

#include <tbb/blocked_range2d.h>
#include <tbb/parallel_for.h>

#include <cstring>

#include "core/frame/buffer.h"

namespace halvorn::raw::detail {

namespace {

// The turn of (x, y) in any integer type, so that neighbours just outside
// the picture can be turned too (with a signed type).
template <class I>
std::pair<I, I> turn(I x, I y, I w, I h, std::uint32_t v) {
  switch (v) {
    case 2:
      return {w - 1 - x, y};
    case 3:
      return {w - 1 - x, h - 1 - y};
    case 4:
      return {x, h - 1 - y};
    case 5:
      return {y, x};
    case 6:
      return {h - 1 - y, x};
    case 7:
      return {h - 1 - y, w - 1 - x};
    case 8:
      return {y, w - 1 - x};
    default:
      return {x, y};
  }
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> oriented_position(std::uint32_t x, std::uint32_t y,
                                                          std::uint32_t w, std::uint32_t h,
                                                          std::uint32_t v) {
  return turn<std::uint32_t>(x, y, w, h, v);
}

namespace {

// The turn writes every sample of it: a spent frame's buffer serves
// unzeroed.
template <class T>
std::vector<T> buffer_like(std::size_t n) {
  if constexpr (sizeof(T) == 2) {
    return core::overwritable_buffer16(n);
  } else {
    return core::large_buffer8(n);
  }
}

template <class T>
void orient_any(std::vector<T>& rgb, std::uint32_t& w, std::uint32_t& h, std::uint32_t v) {
  if (v < 2 || v > 8 || w == 0 || h == 0) return;
  const bool quarter = v >= 5;
  const std::int64_t out_w = quarter ? h : w;
  // The destination index of (x, y) is linear in x and y, origin + x * dx +
  // y * dy (in pixels), read off the turns of (0, 0) and its two neighbours.
  auto index = [&](std::int64_t x, std::int64_t y) {
    auto [px, py] = turn<std::int64_t>(x, y, w, h, v);
    return px + py * out_w;
  };
  const std::int64_t origin = index(0, 0);
  const std::int64_t dx = index(1, 0) - origin;
  const std::int64_t dy = index(0, 1) - origin;

  std::vector<T> out = buffer_like<T>(rgb.size());
  const T* src = rgb.data();
  T* dst = out.data();
  const std::size_t row = std::size_t{w} * 3;
  // Tiles keep both the rows read and the columns written in cache.
  tbb::parallel_for(tbb::blocked_range2d<std::uint32_t>(0, h, 64, 0, w, 64),
                    [&](const tbb::blocked_range2d<std::uint32_t>& r) {
                      for (std::uint32_t y = r.rows().begin(); y < r.rows().end(); ++y) {
                        const T* s = src + y * row;
                        std::int64_t d =
                            origin + std::int64_t{y} * dy + std::int64_t{r.cols().begin()} * dx;
                        for (std::uint32_t x = r.cols().begin(); x < r.cols().end(); ++x, d += dx) {
                          std::memcpy(dst + d * 3, s + std::size_t{x} * 3, 3 * sizeof(T));
                        }
                      }
                    });
  // The unturned picture is spent: kept for the next frame's picture.
  if constexpr (sizeof(T) == 2) core::recycle_frame_buffer(std::move(rgb));
  rgb = std::move(out);
  if (quarter) std::swap(w, h);
}

}  // namespace

void orient_rgb(std::vector<std::uint16_t>& rgb, std::uint32_t& w, std::uint32_t& h,
                std::uint32_t v) {
  orient_any(rgb, w, h, v);
}

void orient_rgb(std::vector<std::uint8_t>& rgb, std::uint32_t& w, std::uint32_t& h,
                std::uint32_t v) {
  orient_any(rgb, w, h, v);
}

std::vector<std::uint32_t> sensor_to_frame(std::span<const std::uint32_t> positions,
                                           std::uint32_t sensor_width, const Rect& rect,
                                           std::uint32_t orientation, std::uint32_t frame_width,
                                           std::uint32_t frame_height) {
  std::vector<std::uint32_t> out;
  if (sensor_width == 0) return out;
  for (std::uint32_t i : positions) {
    const std::uint32_t x = i % sensor_width, y = i / sensor_width;
    if (x < rect.x || y < rect.y || x - rect.x >= rect.width || y - rect.y >= rect.height) {
      continue;
    }
    auto [px, py] = oriented_position(x - rect.x, y - rect.y, rect.width, rect.height, orientation);
    // The library's own development may give a picture of another size than
    // the rectangle; a position past its edge would name another pixel.
    if (px >= frame_width || py >= frame_height) continue;
    out.push_back(static_cast<std::uint32_t>(std::uint64_t{px} + std::uint64_t{py} * frame_width));
  }
  return out;
}

}  // namespace halvorn::raw::detail
