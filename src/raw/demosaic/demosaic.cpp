#include "raw/demosaic/demosaic.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <array>

#include "core/frame/buffer.h"
#include "core/frame/frame.h"
#include "raw/calibrate/reused.h"
#include "raw/demosaic/bayer_row.h"
#include "raw/demosaic/transfer.h"

namespace halvorn::raw {
namespace {

using detail::Quantity;

// Output filled and written per band of rows: a few MiB stay in the cache.
constexpr std::size_t kBandBytes = std::size_t{4} << 20;

bool fits(const Rect& r, std::uint32_t width, std::uint32_t height) {
  return r.width > 0 && r.height > 0 && std::uint64_t{r.x} + r.width <= width &&
         std::uint64_t{r.y} + r.height <= height;
}

// The pattern is the 2 x 2 cell repeated: the colour of a photosite depends
// only on the parities of its coordinates.
bool repeats_its_first_cell(const RawLayout& layout) {
  if (layout.pattern_width % 2 != 0 || layout.pattern_height % 2 != 0) return false;
  for (std::uint32_t y = 0; y < layout.pattern_height; ++y) {
    for (std::uint32_t x = 0; x < layout.pattern_width; ++x) {
      if (layout.colour_at(x, y) != layout.colour_at(x % 2, y % 2)) return false;
    }
  }
  return true;
}

class Demosaicer {
 public:
  Demosaicer(std::span<const float> mosaic, std::uint32_t width, const Rect& crop,
             const Rect& region, const RawLayout& layout, DemosaicMethod method,
             ClipSrgbFn clip_srgb)
      : m_(mosaic.data()),
        w_(width),
        crop_(crop),
        layout_(layout),
        method_(method),
        clip_(clip_srgb),
        rx0_(region.x),
        ry0_(region.y),
        rx1_(std::int64_t{region.x} + region.width),
        ry1_(std::int64_t{region.y} + region.height),
        bayer_(layout.is_bayer()),
        by_parity_(bayer_ && repeats_its_first_cell(layout)),
        convert_(layout.colour_present == 1) {
    for (int k = 0; k < 3; ++k) {
      colour_.gains[static_cast<std::size_t>(k)] = layout.gain(k);
      for (int c = 0; c < 3; ++c)
        colour_.matrix[static_cast<std::size_t>(3 * k + c)] = layout.matrix(k, c);
    }
  }

  // Output row j into out (crop.width triples), through scratch.
  void row(std::uint32_t j, float* scratch, std::uint16_t* out) const {
    const std::int64_t y = std::int64_t{crop_.y} + j;
    const std::int64_t x_begin = crop_.x;
    const std::int64_t x_end = x_begin + crop_.width;
    std::int64_t inner_begin = x_end, inner_end = x_end;
    if (bayer_ && y >= ry0_ + 2 && y + 2 < ry1_) {
      inner_begin = std::clamp(rx0_ + 2, x_begin, x_end);
      inner_end = std::clamp(rx1_ - 2, inner_begin, x_end);
    }
    // The interior converts its pixels as it stores them; the generic ones
    // are converted here.
    generic_pixels(x_begin, inner_begin, y, scratch);
    if (inner_begin < inner_end)
      interior(inner_begin, inner_end, y, scratch + 3 * (inner_begin - x_begin));
    generic_pixels(inner_end, x_end, y, scratch + 3 * (inner_end - x_begin));
    if (convert_ && clip_ != nullptr) clip_(scratch, crop_.width);
    encode_srgb_row(scratch, out, std::size_t{crop_.width} * 3);
  }

 private:
  float at(std::int64_t x, std::int64_t y) const {
    return m_[static_cast<std::size_t>(x + y * w_)];
  }
  std::uint8_t colour(std::int64_t x, std::int64_t y) const {
    return layout_.colour_at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
  }

  // What each channel of photosite (x, y) receives under the formulas.
  std::array<Quantity, 3> plan_at(std::int64_t x, std::int64_t y) const {
    std::array<Quantity, 3> plan{};
    const std::uint8_t c = colour(x, y);
    if (c == 1) {
      plan[colour(x + 1, y)] = detail::kHorizontal;
      plan[colour(x, y + 1)] = detail::kVertical;
    } else {
      plan[1] = detail::kGreen;
      plan[2 - c] = detail::kDiagonal;
    }
    plan[c] = detail::kOwn;
    return plan;
  }

  // Pixels x0 .. x1-1 of row y by the formulas, converted, from rgb.
  void interior(std::int64_t x0, std::int64_t x1, std::int64_t y, float* rgb) const {
    detail::Window5 rows{};
    for (std::size_t k = 0; k < 5; ++k) {
      rows[k] = m_ + static_cast<std::size_t>((y - 2 + static_cast<std::int64_t>(k)) * w_);
    }
    if (by_parity_) {
      const detail::RowPlan plan{plan_at(x0, y), plan_at(x0 + 1, y)};
      detail::interior_row(rows, x0, x1, method_, plan, rgb, convert_ ? &colour_ : nullptr);
      return;
    }
    for (std::int64_t x = x0; x < x1; ++x) {
      detail::interior_pixel(rows, x, method_, plan_at(x, y), rgb + 3 * (x - x0));
    }
    convert(rgb, x1 - x0);
  }

  // Pixels x0 .. x1-1 of row y by neighbour means, converted, from rgb.
  void generic_pixels(std::int64_t x0, std::int64_t x1, std::int64_t y, float* rgb) const {
    for (std::int64_t x = x0; x < x1; ++x) generic_pixel(x, y, rgb + 3 * (x - x0));
    convert(rgb, x1 - x0);
  }

  void convert(float* rgb, std::int64_t pixels) const {
    if (!convert_ || pixels <= 0) return;
    detail::convert_colour_row(rgb, static_cast<std::size_t>(pixels), colour_.gains,
                               colour_.matrix);
  }

  // Sums of the samples of each colour in the window of reach r around
  // (x, y), clipped to the region.
  void window_sums(std::int64_t x, std::int64_t y, std::int64_t r, std::array<float, 3>& sum,
                   std::array<int, 3>& count) const {
    sum = {};
    count = {};
    const std::int64_t xa = std::max(x - r, rx0_), xb = std::min(x + r, rx1_ - 1);
    const std::int64_t ya = std::max(y - r, ry0_), yb = std::min(y + r, ry1_ - 1);
    for (std::int64_t v = ya; v <= yb; ++v) {
      for (std::int64_t u = xa; u <= xb; ++u) {
        const std::uint8_t k = colour(u, v);
        sum[k] += at(u, v);
        ++count[k];
      }
    }
  }

  // Each missing colour is the mean of that colour's photosites within one
  // photosite, else within two, else 0.
  void generic_pixel(std::int64_t x, std::int64_t y, float* rgb) const {
    const std::uint8_t c = colour(x, y);
    std::array<float, 3> sum;
    std::array<int, 3> count;
    std::array<bool, 3> done{};
    done[c] = true;
    rgb[0] = rgb[1] = rgb[2] = 0.0f;
    rgb[c] = at(x, y);
    for (std::int64_t reach = 1; reach <= 2; ++reach) {
      window_sums(x, y, reach, sum, count);
      for (std::size_t k = 0; k < 3; ++k) {
        if (!done[k] && count[k] > 0) {
          rgb[k] = sum[k] / static_cast<float>(count[k]);
          done[k] = true;
        }
      }
      if (done[0] && done[1] && done[2]) break;
    }
  }

  const float* m_;
  std::int64_t w_;
  Rect crop_;
  const RawLayout& layout_;
  DemosaicMethod method_;
  ClipSrgbFn clip_;
  std::int64_t rx0_, ry0_, rx1_, ry1_;  // region, half-open
  bool bayer_;
  bool by_parity_;
  bool convert_;
  detail::ColourConversion colour_;
};

}  // namespace

std::expected<std::vector<std::uint16_t>, RawError> demosaic(
    std::span<const float> mosaic, std::uint32_t width, std::uint32_t height, const Rect& crop,
    const Rect& region, const RawLayout& layout, DemosaicMethod method, ClipSrgbFn clip_srgb,
    std::vector<std::uint16_t> reuse) {
  const bool known_method = method == DemosaicMethod::bilinear || method == DemosaicMethod::mhc ||
                            method == DemosaicMethod::mhc_clamped;
  if (!known_method || mosaic.size() < std::uint64_t{width} * height ||
      !fits(crop, width, height) || !fits(region, width, height) || !layout.pattern_is_rgb()) {
    return std::unexpected(RawError::unsupported());
  }

  const std::size_t row_samples = std::size_t{crop.width} * 3;
  const std::size_t total = core::Frame::sample_count(crop.width, crop.height);
  const Demosaicer job(mosaic, width, crop, region, layout, method, clip_srgb);
  auto rows_into = [&](std::uint16_t* pixels, std::uint32_t first, std::uint32_t last) {
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(first, last),
                      [&](const tbb::blocked_range<std::uint32_t>& rows) {
                        // A row kept between calls: the pool may split the rows
                        // into many small ranges, and each would otherwise
                        // allocate and zero-fill a row of its own.
                        detail::Reused<std::vector<float>> kept;
                        if (kept->size() < row_samples) kept->resize(row_samples);
                        float* scratch = kept->data();
                        for (std::uint32_t j = rows.begin(); j != rows.end(); ++j) {
                          job.row(j, scratch, pixels + j * row_samples);
                        }
                      });
  };
  if (reuse.size() >= total) {
    reuse.resize(total);
    rows_into(reuse.data(), 0, crop.height);
    return reuse;
  }
  reuse = {};

  // The picture is zero-filled band by band, each band just before its rows
  // are written (the next band's fill runs beside this band's rows): the
  // fill then faults the pages in and leaves the band in cache for the
  // rows, instead of one serial pass over the whole fresh picture.
  std::vector<std::uint16_t> out = core::large_buffer16_reserved(total);
  std::uint16_t* const pixels = out.data();
  const std::uint32_t band_rows = static_cast<std::uint32_t>(
      std::clamp<std::size_t>(kBandBytes / (row_samples * sizeof(std::uint16_t)), 1, crop.height));
  auto band_end = [&](std::uint32_t first_row) {
    return std::min<std::uint32_t>(crop.height, first_row + band_rows);
  };
  out.resize(std::size_t{band_end(0)} * row_samples);
  for (std::uint32_t first = 0; first < crop.height; first = band_end(first)) {
    const std::uint32_t last = band_end(first);
    tbb::task_group grow;
    if (last < crop.height) {
      // Only this task touches the vector itself; the rows write through
      // pixels into samples that already exist.
      grow.run([&out, end = std::size_t{band_end(last)} * row_samples] { out.resize(end); });
    }
    rows_into(pixels, first, last);
    grow.wait();
  }
  return out;
}

}  // namespace halvorn::raw
