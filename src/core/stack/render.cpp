/*
 * Turns an accumulator into 8-bit pictures: a down-scaled preview whose blocks are channel means,
 * and a full-size copy. Both read rows through Accumulator::levels, keep the top byte of each
 * 16-bit level, and split rows across the TBB pool. Each row writes only its own slice of the
 * output. Previews blend calm pixels inline per row, while the full picture is blended by
 * CalmState::blend8 afterwards.
 */
#include "core/stack/render.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>

namespace halvorn::core {

// Ceiling division of the longer side, so the preview's longer side stays within 1600. For
// example, 6000 x 4000 gives (6000 + 1599) / 1600 = 4, a 1500 x 1000 preview. A zero side gives 0,
// which is raised to 1.
std::uint32_t preview_step(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t longer = std::max(width, height);
  return std::max<std::uint32_t>((longer + kPreviewSizeLimit - 1) / kPreviewSizeLimit, 1);
}

Preview make_preview(const Accumulator& acc, const CalmState* calm, std::uint64_t frames_stacked) {
  const std::uint32_t width = acc.width();
  const std::uint32_t height = acc.height();
  const std::uint32_t step = preview_step(width, height);
  // Calm entries index pixels of the calm state's own size, so they are blended only when that
  // size matches and at least one frame was added.
  const bool blend =
      calm != nullptr && calm->frames > 0 && calm->width == width && calm->height == height;
  const std::size_t row_samples = std::size_t{width} * 3;

  Preview preview;
  preview.frames_stacked = frames_stacked;
  preview.width = (width + step - 1) / step;
  preview.height = (height + step - 1) / step;
  preview.rgb.resize(std::size_t{preview.width} * preview.height * 3);
  const std::size_t out_row = std::size_t{preview.width} * 3;

  tbb::parallel_for(
      tbb::blocked_range<std::uint32_t>(0, preview.height),
      [&](const tbb::blocked_range<std::uint32_t>& r) {
        // Scratch buffers are made once per chunk of block rows, not per row. column_sums stays
        // empty when step is 1, because that path never reads it.
        std::vector<std::uint16_t> levels(row_samples);
        std::vector<std::uint64_t> sums(out_row);
        std::vector<std::uint32_t> column_sums(step > 1 ? row_samples : 0);
        for (std::uint32_t by = r.begin(); by != r.end(); ++by) {
          const std::uint32_t y0 = by * step;
          const std::uint32_t y1 = std::min<std::uint64_t>(std::uint64_t{y0} + step, height);
          std::uint8_t* out = preview.rgb.data() + by * out_row;
          if (step == 1) {
            acc.levels(std::size_t{y0} * row_samples, row_samples, levels.data());
            for (std::size_t k = 0; k < row_samples; ++k) out[k] = levels[k] >> 8;
            if (blend) {
              // With y1 = y0 + 1 these are the entries of this row, and subtracting the row's
              // first pixel gives the column. The weight a runs 0..255, and 65280 = 255 * 256
              // removes that scale and drops to 8 bits in one division. For a = 255 and m = 51200:
              // (51200 * 255 + 127) / 65280 = 200.
              const auto [j0, j1] = calm->entries_in_rows(y0, y1);
              for (std::size_t j = j0; j < j1; ++j) {
                const std::uint32_t a = calm->weights[j];
                const auto m = calm->average(j);
                const std::size_t x = calm->pixels[j] - std::size_t{y0} * width;
                for (std::size_t c = 0; c < 3; ++c) {
                  const std::uint32_t q = levels[x * 3 + c];
                  out[x * 3 + c] =
                      static_cast<std::uint8_t>((q * (255 - a) + m[c] * a + 127) / 65280);
                }
              }
            }
            continue;
          }
          // Rows of the block are added per sample first (a plain vector
          // loop), then each block's columns are added once. A column holds
          // at most step levels, so 32 bits hold it for any step below 65537
          // (a picture over 100 million pixels wide).
          std::fill(column_sums.begin(), column_sums.end(), 0);
          for (std::uint32_t y = y0; y < y1; ++y) {
            acc.levels(std::size_t{y} * row_samples, row_samples, levels.data());
            kernels::add_levels(column_sums.data(), levels.data(), row_samples);
          }
          for (std::uint32_t bx = 0; bx < preview.width; ++bx) {
            const std::size_t x0 = std::size_t{bx} * step;
            const std::size_t x1 = std::min<std::size_t>(x0 + step, width);
            std::uint64_t r = 0, g = 0, b = 0;
            for (std::size_t x = x0; x < x1; ++x) {
              r += column_sums[x * 3];
              g += column_sums[x * 3 + 1];
              b += column_sums[x * 3 + 2];
            }
            sums[bx * 3] = r;
            sums[bx * 3 + 1] = g;
            sums[bx * 3 + 2] = b;
          }
          if (blend) {
            // Swap each calm pixel's own level for its blend with the average.
            const auto [j0, j1] = calm->entries_in_rows(y0, y1);
            std::uint16_t q[3];
            for (std::size_t j = j0; j < j1; ++j) {
              const std::uint32_t a = calm->weights[j];
              const auto m = calm->average(j);
              const std::size_t p = calm->pixels[j];
              acc.levels(p * 3, 3, q);
              // The pixel's column divided by step picks its block. The blended level replaces the
              // raw level the sums already hold, so the block mean counts the pixel once.
              const std::size_t b = std::size_t{(p % width) / step} * 3;
              for (std::size_t c = 0; c < 3; ++c) {
                const std::uint32_t blended = (q[c] * (255 - a) + m[c] * a + 127) / 255;
                sums[b + c] = sums[b + c] - q[c] + blended;
              }
            }
          }
          // count shrinks for the last block row and column. The mean is rounded, clamped to 65535
          // and its top byte kept. For example, a full 4 x 4 block summing to 160000 gives (160000
          // + 8) / 16 = 10000, stored as 39.
          const std::uint64_t rows = y1 - y0;
          for (std::uint32_t bx = 0; bx < preview.width; ++bx) {
            const std::uint64_t x0 = std::uint64_t{bx} * step;
            const std::uint64_t cols = std::min<std::uint64_t>(x0 + step, width) - x0;
            const std::uint64_t count = rows * cols;
            for (std::size_t c = 0; c < 3; ++c) {
              const std::uint64_t mean =
                  std::min<std::uint64_t>((sums[bx * 3 + c] + count / 2) / count, 65535);
              out[bx * 3 + c] = static_cast<std::uint8_t>(mean >> 8);
            }
          }
        }
      });
  return preview;
}

void render_full8(const Accumulator& acc, const CalmState* calm, std::vector<std::uint8_t>& out) {
  const std::uint32_t width = acc.width();
  const std::size_t row_samples = std::size_t{width} * 3;
  out.resize(acc.sample_count());
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, acc.height()),
                    [&](const tbb::blocked_range<std::uint32_t>& r) {
                      std::vector<std::uint16_t> levels(row_samples);
                      for (std::uint32_t y = r.begin(); y != r.end(); ++y) {
                        const std::size_t first = std::size_t{y} * row_samples;
                        acc.levels(first, row_samples, levels.data());
                        for (std::size_t k = 0; k < row_samples; ++k) {
                          out[first + k] = static_cast<std::uint8_t>(levels[k] >> 8);
                        }
                      }
                    });
  // Runs over the whole 8-bit picture after the parallel loop whenever calm is given.
  if (calm != nullptr) calm->blend8(out);
}

}  // namespace halvorn::core
