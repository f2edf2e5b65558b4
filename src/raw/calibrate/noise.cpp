#include "raw/calibrate/noise.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <bit>

#include "raw/calibrate/reused.h"

namespace halvorn::raw::detail {

void noise_deviations_row(std::span<const std::uint16_t> samples, std::uint32_t width,
                          std::size_t y, const Levels& white, Rings& rings,
                          std::vector<std::uint16_t>& out) {
  // Visits only the sampled photosites of columns 2 .. W-3, without a
  // division per sample, gathering their rings for one vector pass.
  const std::uint64_t row = std::uint64_t{y} * width;
  const std::uint64_t start = (row + kNoiseStride - 1) / kNoiseStride * kNoiseStride;
  const float clip[2] = {white[(y & 1u) * 2], white[(y & 1u) * 2 + 1]};
  const std::uint16_t* mid = samples.data() + row;
  const std::uint16_t* up = mid - 2 * std::size_t{width};
  const std::uint16_t* down = mid + 2 * std::size_t{width};
  std::size_t count = 0;
  std::array<std::uint32_t, kRingStride> xs;
  auto flush = [&] {
    median_sets(rings.values, count, rings.median, rings.top);
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint16_t v = mid[xs[k]], median = rings.median[k];
      const float c = clip[xs[k] & 1u];
      if (!(static_cast<float>(v) < c) || static_cast<float>(rings.top[k]) >= c) continue;
      out.push_back(static_cast<std::uint16_t>(v > median ? v - median : median - v));
    }
    count = 0;
  };
  for (std::uint64_t x = start - row; x + 2 < width; x += kNoiseStride) {
    if (x < 2) continue;
    std::uint16_t* r = rings.values + count;
    constexpr std::size_t s = kRingStride;
    r[0] = up[x - 2], r[s] = up[x], r[2 * s] = up[x + 2], r[3 * s] = mid[x - 2];
    r[4 * s] = mid[x + 2], r[5 * s] = down[x - 2], r[6 * s] = down[x];
    r[7 * s] = down[x + 2];
    xs[count++] = static_cast<std::uint32_t>(x);
    if (count == kRingStride) flush();
  }
  if (count > 0) flush();
}

namespace {

// Reads one sample of every cache line of a row, in order: the processor
// sees a sequential stream and fetches ahead, where the noise samples alone
// touch a line every 194 bytes and wait for each.
void stream_in(const std::uint16_t* row, std::size_t n) {
  std::uint32_t sink = 0;
  for (std::size_t x = 0; x < n; x += 32) sink += row[x];
  asm volatile("" : : "r"(sink));
}

}  // namespace

void noise_pass(std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t height,
                const Levels& white, std::uint32_t step, NoiseParts& parts,
                const std::function<void(std::size_t)>& after_row) {
  if (width < 5 || height < 5) {
    clear_parts(parts, 0);
    return;
  }
  constexpr std::size_t kRows = kNoiseBlockRows;
  const std::size_t rows = (height - 4 + step - 1) / step;
  const std::size_t blocks = (rows + kRows - 1) / kRows;
  clear_parts(parts, blocks);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks), [&](const auto& range) {
    Rings rings{};
    for (std::size_t b = range.begin(); b < range.end(); ++b) {
      const std::size_t k_end = std::min(rows, (b + 1) * kRows);
      for (std::size_t k = b * kRows; k < k_end; ++k) {
        const std::size_t y = 2 + k * step;
        if (step == 1) {
          // The rows above are in cache from the previous rows; the row two
          // below is not (nor, for the block's first row, the two before).
          const std::size_t first = k == b * kRows ? y - 2 : y + 2;
          for (std::size_t r = first; r <= y + 2; r += 2) {
            stream_in(samples.data() + r * width, width);
          }
        }
        noise_deviations_row(samples, width, y, white, rings, parts[b]);
        if (after_row) after_row(y);
      }
    }
  });
}

namespace {

struct Parts {
  NoiseParts parts;
};
std::size_t bytes_of(const Parts& p) { return detail::bytes_of(p.parts); }

}  // namespace

NoiseCount::NoiseCount(std::span<const std::uint16_t> samples, std::uint32_t width,
                       std::uint32_t height, const Levels& white) {
  Reused<Parts> scratch;
  noise_pass(samples, width, height, white, 1, scratch->parts);
  *this = NoiseCount(scratch->parts);
}

NoiseCount::NoiseCount(std::span<const std::vector<std::uint16_t>> parts) {
  // Counting beats selection for this many 16-bit values, and can be
  // updated; the count reaches only as far as the largest deviation.
  std::uint16_t largest = 0;
  for (const auto& p : parts) {
    for (const std::uint16_t d : p) largest = std::max(largest, d);
  }
  histogram_.assign(std::size_t{largest} + 1, 0);
  for (const auto& p : parts) {
    for (const std::uint16_t d : p) ++histogram_[d];
    count_ += p.size();
  }
}

float noise_estimate(std::span<const std::uint16_t> samples, std::uint32_t width,
                     std::uint32_t height, const Levels& white, std::uint32_t row_step) {
  Reused<Parts> scratch;
  noise_pass(samples, width, height, white, row_step, scratch->parts);
  return NoiseCount(scratch->parts).sigma();
}

float NoiseCount::sigma() const {
  if (count_ == 0) return 0.0f;
  std::size_t below = 0, d = 0;
  while (below + histogram_[d] <= count_ / 2) below += histogram_[d++];
  return 1.4826f * static_cast<float>(d);
}

void NoiseCount::replace(int before, int after) {
  if (before >= 0) --histogram_[static_cast<std::size_t>(before)], --count_;
  if (after < 0) return;
  const auto d = static_cast<std::size_t>(after);
  if (d >= histogram_.size()) histogram_.resize(d + 1, 0);
  ++histogram_[d], ++count_;
}

int NoiseCount::deviation(std::span<const std::uint16_t> samples, std::uint32_t width,
                          std::uint32_t height, const Levels& white, std::uint32_t i) {
  const std::uint32_t x = i % width, y = i / width;
  const float clip = white[(y & 1u) * 2 + (x & 1u)];
  const int v = samples[i];
  if (!(static_cast<float>(v) < clip)) return -1;
  const Median8 m = median8(samples, width, height, x, y, clip);
  if (m.status != 0) return -1;
  return v > m.value ? v - m.value : m.value - v;
}

void noise_samples_near(std::span<const std::uint32_t> positions, std::uint32_t width,
                        std::uint32_t height, std::vector<std::uint32_t>& near) {
  near.clear();
  // Only every 97th index is a noise sample: which of the nine offsets land
  // on one depends only on the position's remainder, so that is looked up
  // before anything else is worked out.
  constexpr int kOffsets[9][2] = {{-2, -2}, {0, -2}, {2, -2}, {-2, 0}, {0, 0},
                                  {2, 0},   {-2, 2}, {0, 2},  {2, 2}};
  const std::int64_t w = width;
  std::array<std::uint16_t, kNoiseStride> hits{};  // bit m: offset m lands on a sample
  for (std::size_t m = 0; m < 9; ++m) {
    const std::int64_t offset = kOffsets[m][1] * w + kOffsets[m][0];
    for (std::int64_t r = 0; r < kNoiseStride; ++r) {
      if (((r + offset) % kNoiseStride + kNoiseStride) % kNoiseStride == 0) hits[r] |= 1u << m;
    }
  }
  for (const std::uint32_t i : positions) {
    std::uint32_t mask = hits[i % kNoiseStride];
    if (mask == 0) continue;
    const std::int64_t x = i % width, y = i / width;
    for (; mask != 0; mask &= mask - 1) {
      const int m = std::countr_zero(mask);
      const std::int64_t nx = x + kOffsets[m][0], ny = y + kOffsets[m][1];
      if (nx < 0 || ny < 0 || nx >= w || ny >= std::int64_t{height}) continue;
      near.push_back(static_cast<std::uint32_t>(nx + ny * w));
    }
  }
  std::sort(near.begin(), near.end());
  near.erase(std::unique(near.begin(), near.end()), near.end());
}

}  // namespace halvorn::raw::detail
