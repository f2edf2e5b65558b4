/*
 * Calibrates a raw 16-bit sensor mosaic stored row-major as width × height samples. It subtracts a
 * master dark, optionally scaling chosen photosites by a gain curve measured from the frame
 * itself. It repairs listed hot photosites from same-colour neighbours, applies a hot map whose
 * per-bin factors are measured against each site's eight-neighbour median, and finds small
 * isolated bright clusters ("sparks"). Most steps rest on median8, taken over same-colour
 * neighbours at distance two, and on a noise sigma from detail::NoiseCount. apply_hot_map and
 * find_sparks measure noise in the same pass as their own work and keep buffers in detail::Reused
 * scratch. Every public entry throws if the span holds fewer than width × height samples; bad dark
 * or map contents return a RawError instead.
 */
#include "raw/calibrate/calibrate.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "raw/calibrate/kernels.h"
#include "raw/calibrate/noise.h"
#include "raw/calibrate/reused.h"

namespace halvorn::raw {
namespace {

// Measuring a group's gain needs at least 128 entries and 128 accepted ratios. Any ratio, or final
// gain, outside [0.25, 4] is rejected.
constexpr std::size_t kMinGroupSize = 128;
constexpr std::size_t kMinRatios = 128;
constexpr float kMinGain = 0.25f, kMaxGain = 4.0f;
// Hot-map values fall into quarter-octave bins above 128 (see hot_map_bin), and only every 8th map
// entry is measured when estimating the bins' factors.
constexpr std::size_t kHotMapBins = 40;
constexpr std::size_t kHotMapSampleStride = 8;
// A hot-map photosite still more than this many noise sigmas above its median after correction
// goes on to the star-aware repair.
constexpr float kResidualSigmas = 4.0f;
// The star-aware repair of what a hot map leaves behind.
constexpr float kStructureFactor = 2.0f, kOutlierFactor = 5.0f;
// The spark search estimates the noise level from every 64th row first.
constexpr std::uint32_t kEstimateRowStep = 64;

// Gives the index 0..3 of a photosite within the 2 × 2 repeat, row parity times two plus column
// parity; for example, (3, 2) gives 1. Levels are indexed this way.
std::size_t parity(std::uint32_t x, std::uint32_t y) { return (y & 1u) * 2 + (x & 1u); }

std::uint64_t area(std::uint32_t width, std::uint32_t height) {
  // Computed in 64 bits so that width × height cannot overflow.
  return std::uint64_t{width} * height;
}

// A span shorter than its stated size is a caller's fault, not bad input.
void require_mosaic(std::span<const std::uint16_t> samples, std::uint32_t width,
                    std::uint32_t height) {
  if (samples.size() < area(width, height)) {
    throw std::invalid_argument(
        fmt::format("mosaic of {} samples is smaller than {}x{}", samples.size(), width, height));
  }
}

// Half away from zero, saturating, NaN as 0.
std::int32_t round_to_i32(float v) {
  // For example, 2.5 gives 3, -2.5 gives -3, and any value at or beyond ±2^31 saturates.
  if (std::isnan(v)) return 0;
  const float r = std::round(v);
  if (r >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// The integer form of "u >= clip" for a 16-bit u: u >= clip_threshold(clip).
std::int32_t clip_threshold(float clip) {
  if (std::isnan(clip) || clip > 65535.0f) return 65536;  // nothing is clipped
  if (clip <= 0.0f) return 0;                             // everything is
  // For example, clip 1000.3 gives 1001, so a sample of 1001 counts as clipped and 1000 does not.
  return static_cast<std::int32_t>(std::ceil(clip));
}

// Reorders values in place. For an even count it returns the upper of the two middle values; for
// example, {1, 2, 3, 4} gives 3. Every caller here passes at least kMinRatios values.
template <typename T>
T upper_median(std::vector<T>& values) {
  auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

// Stops at the first entry whose index is at or beyond width × height. make builds the error, so
// each caller chooses its error kind, and what names the list in the message.
template <typename Entries, typename IndexOf>
std::expected<void, RawError> check_positions(const Entries& entries, IndexOf index_of,
                                              std::uint32_t width, std::uint32_t height,
                                              RawError (*make)(std::string),
                                              std::string_view what) {
  const std::uint64_t n = area(width, height);
  for (const auto& e : entries) {
    const std::uint32_t i = index_of(e);
    if (i >= n) {
      return std::unexpected(make(
          fmt::format("{} photosite {} lies outside the {}x{} sensor", what, i, width, height)));
    }
  }
  return {};
}

// Insertion sort for the few (at most 24) neighbour values.
void sort_small(std::uint16_t* a, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint16_t v = a[i];
    std::size_t j = i;
    for (; j > 0 && a[j - 1] > v; --j) a[j] = a[j - 1];
    a[j] = v;
  }
}

std::uint32_t plain_index(std::uint32_t i) { return i; }
std::uint32_t entry_index(const DarkEntry& e) { return e.index; }

// Everything a master dark lists must lie on this sensor before any
// photosite is changed.
std::expected<void, RawError> check_master(const MasterDark& m, std::uint32_t width,
                                           std::uint32_t height) {
  // Dimensions and sizes are checked before any listed index, and the first failing check decides
  // the error.
  if (m.width != width || m.height != height) {
    return std::unexpected(RawError::darks(fmt::format(
        "sensor {}x{} does not match the darks' {}x{}", width, height, m.width, m.height)));
  }
  if (m.dark.size() != area(width, height)) {
    return std::unexpected(RawError::darks(fmt::format(
        "master {}x{} does not match its {} photosites", m.width, m.height, m.dark.size())));
  }
  if (m.group_levels.size() != m.groups.size()) {
    return std::unexpected(
        RawError::darks(fmt::format("master has {} sample groups but {} group levels",
                                    m.groups.size(), m.group_levels.size())));
  }
  const std::string_view what = "master dark";
  if (auto r = check_positions(m.hot, plain_index, width, height, RawError::darks, what); !r) {
    return r;
  }
  if (auto r = check_positions(m.scaled, entry_index, width, height, RawError::darks, what); !r) {
    return r;
  }
  for (const auto& group : m.groups) {
    if (auto r = check_positions(group, entry_index, width, height, RawError::darks, what); !r) {
      return r;
    }
  }
  return {};
}

// Runs body(first, last) over [0, n) in fixed blocks, on the pool.
template <typename Body>
void for_blocks(std::size_t n, std::size_t grain, Body&& body) {
  // Ranges are split down to about grain indices and run concurrently, so body may write only to
  // the indices of its own range.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

// Neighbourhood repair with the 2 x 2 rule of a Bayer sensor (same colour at
// distance 2) or, for the hot-map residuals, regardless of colour.
void repair_star_aware(std::span<std::uint16_t> samples, std::uint32_t width, std::uint32_t height,
                       std::span<const std::uint32_t> positions, float sigma, bool scaled,
                       float structure_factor, float outlier_factor) {
  // candidates keeps this order, so candidates[0] is the first in-sensor, unlisted site among
  // left, right, up and down, and the diagonals come last.
  static constexpr int kOffsets[8][2] = {{-2, 0},  {2, 0},  {0, -2}, {0, 2},
                                         {-2, -2}, {2, -2}, {-2, 2}, {2, 2}};
  // Both thresholds scale with the noise sigma; for example, sigma 10 with factors 2 and 5 gives
  // 20 and 50.
  const float structure = structure_factor * sigma;
  const float outlier = outlier_factor * sigma;
  for (const std::uint32_t i : positions) {
    const std::int64_t x = i % width, y = i / width;
    std::array<std::uint16_t, 8> candidates;
    std::size_t n = 0;
    for (const auto& o : kOffsets) {
      const std::int64_t nx = x + o[0], ny = y + o[1];
      if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
      const auto j = static_cast<std::uint32_t>(nx + ny * width);
      // Other listed photosites never serve as neighbours, and binary_search needs positions
      // ascending.
      if (std::binary_search(positions.begin(), positions.end(), j)) continue;
      candidates[n++] = samples[j];
    }
    // With fewer than five usable neighbours the photosite is left as it is.
    if (n < 5) continue;
    std::array<std::uint16_t, 8> s = candidates;
    sort_small(s.data(), n);
    // m is the upper median of the usable neighbours.
    const std::int32_t m = s[n / 2];
    // The area counts as structured, such as a star or an edge, when the second highest or second
    // lowest neighbour lies more than structure from the median. Skipping the extreme value keeps
    // one stray neighbour from triggering this.
    const bool structured =
        static_cast<float>(s[n - 2] - m) > structure || static_cast<float>(m - s[1]) > structure;
    if (structured) {
      // In a structured area a plain repair only clamps into the range from second lowest to
      // second highest neighbour, while a scaled one leaves the value unchanged.
      if (!scaled) samples[i] = std::clamp(samples[i], s[1], s[n - 2]);
      continue;
    }
    // Otherwise the value becomes the first candidate, or the second one if the first is more than
    // outlier above the median; n ≥ 5 guarantees the second exists.
    const bool first_is_outlier = static_cast<float>(candidates[0] - m) > outlier;
    samples[i] = first_is_outlier ? candidates[1] : candidates[0];
  }
}

// Same-colour unlisted photosites of the 5 x 5 window, ascending.
std::size_t window_neighbours(std::span<const std::uint16_t> samples, std::uint32_t width,
                              std::uint32_t height, std::span<const std::uint32_t> positions,
                              const RawLayout& layout, std::uint32_t i,
                              std::array<std::uint16_t, 24>& out) {
  // The 5 × 5 window is cut at the sensor edges, and the returned count n says how much of out is
  // filled, sorted ascending.
  const std::uint32_t x = i % width, y = i / width;
  const std::uint8_t colour = layout.colour_at(x, y);
  const std::uint32_t x0 = x < 2 ? 0 : x - 2, y0 = y < 2 ? 0 : y - 2;
  const auto x1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(x + 2ull, width - 1));
  const auto y1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(y + 2ull, height - 1));
  std::size_t n = 0;
  for (std::uint32_t ny = y0; ny <= y1; ++ny) {
    for (std::uint32_t nx = x0; nx <= x1; ++nx) {
      if ((nx == x && ny == y) || layout.colour_at(nx, ny) != colour) continue;
      const std::uint32_t j = nx + ny * width;
      if (std::binary_search(positions.begin(), positions.end(), j)) continue;
      out[n++] = samples[j];
    }
  }
  sort_small(out.data(), n);
  return n;
}

// value - median > threshold, for integers: value - median >= floor(threshold) + 1,
// within the range the row kernel takes.
std::int32_t min_excess_above(float threshold) {
  // The excess must exceed the threshold strictly; for example, both 7.3 and 7.0 give 8. The clamp
  // keeps the value in the kernel's range.
  const double bound = std::floor(static_cast<double>(threshold)) + 1.0;
  return static_cast<std::int32_t>(std::clamp(bound, -65535.0, 65536.0));
}

// The spark-candidate levels of row y.
detail::SparkRow spark_row(const Levels& white, std::size_t y, std::int32_t min_excess) {
  detail::SparkRow row;
  row.min_excess = min_excess;
  // max_ok holds the highest unclipped value for the two colours of row y; for example, a white
  // level of 4000 gives 3999.
  for (std::size_t c = 0; c < 2; ++c) row.max_ok[c] = clip_threshold(white[(y & 1u) * 2 + c]) - 1;
  return row;
}

// hot_map_bin of every 16-bit value, worked out once.
const std::array<std::uint8_t, 65536>& hot_map_bins() {
  // C++ initialises this static once, even with concurrent first callers; the table is 64 KiB.
  static const auto table = [] {
    std::array<std::uint8_t, 65536> t;
    for (std::size_t v = 0; v < t.size(); ++v) {
      t[v] = static_cast<std::uint8_t>(hot_map_bin(static_cast<std::uint16_t>(v)));
    }
    return t;
  }();
  return table;
}

// near holds noise-sample positions near listed sites. position_rows and near_rows are row offsets
// into the lists, and excess and above are per listed entry. before and after are deviations of
// the near samples around correction.
struct HotMapScratch {
  detail::NoiseParts noise;
  std::vector<std::uint32_t> near, position_rows, near_rows;
  std::vector<std::int32_t> excess;
  std::vector<float> above;
  std::vector<std::uint8_t> corrected;  // per row
  std::vector<int> before, after;
};
std::size_t bytes_of(const HotMapScratch& s) {
  using detail::bytes_of;
  return bytes_of(s.noise) + bytes_of(s.near) + bytes_of(s.position_rows) + bytes_of(s.near_rows) +
         bytes_of(s.excess) + bytes_of(s.above) + bytes_of(s.corrected) + bytes_of(s.before) +
         bytes_of(s.after);
}
// A deviation not taken during the pass.
constexpr int kNotTaken = -2;

// rows[y] .. rows[y + 1] are the entries of the ascending list that lie in row y.
void rows_of(std::span<const std::uint32_t> list, std::uint32_t width, std::uint32_t height,
             std::vector<std::uint32_t>& rows) {
  // list must be ascending. For example, width 10 and list {3, 12, 15} give rows {0, 1, 3, 3,
  // ...}, so row 0 holds entry 0 and row 1 holds entries 1 and 2.
  rows.assign(std::size_t{height} + 1, 0);
  std::size_t k = 0;
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint64_t end = (y + 1) * std::uint64_t{width};
    while (k < list.size() && list[k] < end) ++k;
    rows[y + 1] = static_cast<std::uint32_t>(k);
  }
}

// Starts fetching the eight distance-2 neighbours of photosite i.
void prefetch_rings(std::span<const std::uint16_t> samples, std::uint32_t width,
                    std::uint32_t height, std::uint32_t i) {
  const std::size_t row = 2 * std::size_t{width};
  // Skips sites within two rows plus two columns of either end of the array, so every prefetched
  // address lies inside it. Prefetching is a hint only and does not change results.
  if (i < row + 2 || i + row + 2 >= std::size_t{width} * height) return;
  __builtin_prefetch(samples.data() + i - row - 2);
  __builtin_prefetch(samples.data() + i - row + 2);
  __builtin_prefetch(samples.data() + i - 2);
  __builtin_prefetch(samples.data() + i + 2);
  __builtin_prefetch(samples.data() + i + row - 2);
  __builtin_prefetch(samples.data() + i + row + 2);
}

// The factor of each bin of map values, from the ratios excess / value of
// every 8th entry; excess_of(k) gives the excess of entry k.
template <typename ExcessOf>
std::array<float, kHotMapBins> hot_map_factors(std::span<const std::uint16_t> values,
                                               ExcessOf excess_of) {
  std::array<std::vector<float>, kHotMapBins> bins;
  for (std::size_t k = 0; k < values.size(); k += kHotMapSampleStride) {
    const std::uint16_t v = values[k];
    // Values of 127 or less lie in bin 0 and are never measured.
    if (v <= 127) continue;
    const float r = static_cast<float>(excess_of(k)) / static_cast<float>(v);
    if (r >= kMinGain && r <= kMaxGain) bins[hot_map_bins()[v]].push_back(r);
  }
  std::vector<float> all;
  for (const auto& b : bins) all.insert(all.end(), b.begin(), b.end());
  // global is the upper median of all kept ratios, or 1 when fewer than 128 remain.
  const float global = all.size() >= kMinRatios ? upper_median(all) : 1.0f;
  std::array<std::optional<float>, kHotMapBins> own;
  for (std::size_t b = 0; b < kHotMapBins; ++b) {
    if (bins[b].size() >= kMinRatios) own[b] = upper_median(bins[b]);
  }
  std::array<float, kHotMapBins> factor;
  // A bin lacking 128 ratios of its own takes the nearest bin that has them, looking below first
  // at each distance. For example, with own factors only in bins 3 and 7, bin 5 takes bin 3's and
  // bin 6 takes bin 7's; with none at all, every bin uses global.
  for (std::size_t b = 0; b < kHotMapBins; ++b) {
    factor[b] = global;
    for (std::size_t d = 0; d < kHotMapBins; ++d) {
      if (d <= b && own[b - d]) {
        factor[b] = *own[b - d];
        break;
      }
      if (b + d < kHotMapBins && own[b + d]) {
        factor[b] = *own[b + d];
        break;
      }
    }
  }
  return factor;
}

// Coordinates of one spark candidate.
struct SparkSite {
  std::uint32_t x, y;
};
// Bounding box of one 8-connected candidate cluster, kept at the cluster's root index.
struct SparkBox {
  std::uint32_t x_min, x_max, y_min, y_max;
};
// parts, noise and excess hold one list per block of rows. parent, sites, boxes and keep hold one
// entry per gathered candidate.
struct SparkScratch {
  std::vector<std::vector<SparkSite>> parts;
  std::vector<std::vector<std::uint16_t>> noise, excess;
  std::vector<std::uint32_t> parent;
  std::vector<SparkSite> sites;
  std::vector<SparkBox> boxes;
  std::vector<std::uint8_t> keep;
};
std::size_t bytes_of(const SparkScratch& s) {
  using detail::bytes_of;
  return bytes_of(s.parts) + bytes_of(s.noise) + bytes_of(s.excess) + bytes_of(s.parent) +
         bytes_of(s.sites) + bytes_of(s.boxes) + bytes_of(s.keep);
}

}  // namespace

Median8 median8(std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t height,
                std::uint32_t x, std::uint32_t y, float clip) {
  require_mosaic(samples, width, height);
  // Within two photosites of any edge there is no full ring, and status 2 is returned.
  if (x < 2 || y < 2 || std::uint64_t{x} + 2 >= width || std::uint64_t{y} + 2 >= height) {
    return {0, 2};
  }
  const std::uint16_t* up = samples.data() + std::size_t{y - 2} * width;
  const std::uint16_t* mid = up + 2 * std::size_t{width};
  const std::uint16_t* down = mid + 2 * std::size_t{width};
  const auto m = detail::middle_and_top(up[x - 2], up[x], up[x + 2], mid[x - 2], mid[x + 2],
                                        down[x - 2], down[x], down[x + 2]);
  // The value is the mean of m.s3 and m.s4, rounded up; for example, 100 and 103 give 203 - 101 =
  // 102. Status 1 means m.s7 reaches clip.
  const std::uint32_t sum = std::uint32_t{m.s3} + m.s4;
  const auto value = static_cast<std::uint16_t>(sum - sum / 2);
  return {value, static_cast<std::uint8_t>(static_cast<float>(m.s7) >= clip ? 1 : 0)};
}

float mosaic_noise(std::span<const std::uint16_t> samples, std::uint32_t width,
                   std::uint32_t height, const Levels& white) {
  require_mosaic(samples, width, height);
  return detail::NoiseCount(samples, width, height, white).sigma();
}

std::expected<std::optional<GainCurve>, RawError> dark_gain_curve(
    std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t height,
    const MasterDark& master, const Levels& white) {
  // Per group, the gain is the upper median of (sample - median8) / (dark - base); for example, a
  // sample 60 above its median with a dark excess of 50 gives 1.2. Groups run in parallel and each
  // writes only its own gains slot.
  require_mosaic(samples, width, height);
  if (auto ok = check_master(master, width, height); !ok) return std::unexpected(ok.error());
  std::vector<std::optional<float>> gains(master.groups.size());
  for_blocks(master.groups.size(), 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t g = first; g < last; ++g) {
      const auto& group = master.groups[g];
      if (group.size() < kMinGroupSize) continue;
      std::vector<float> ratios;
      ratios.reserve(group.size());
      for (const DarkEntry& e : group) {
        const std::uint32_t x = e.index % width, y = e.index / width;
        const float clip = white[parity(x, y)];
        const std::uint16_t h = samples[e.index];
        // Clipped samples are skipped, and so is any sample where the white level is NaN, because
        // the comparison is then false.
        if (!(static_cast<float>(h) < clip)) continue;
        const Median8 m = median8(samples, width, height, x, y, clip);
        if (m.status != 0) continue;
        // An entry without dark excess cannot measure a gain.
        const std::int32_t excess = std::int32_t{master.dark[e.index]} - e.base;
        if (excess == 0) continue;
        ratios.push_back(static_cast<float>(std::int32_t{h} - m.value) /
                         static_cast<float>(excess));
      }
      if (ratios.size() < kMinRatios) continue;
      const float r = upper_median(ratios);
      if (r >= kMinGain && r <= kMaxGain) gains[g] = r;
    }
  });
  GainCurve curve;
  // Points follow group order, so the curve's levels are ascending only if group_levels is.
  for (std::size_t g = 0; g < gains.size(); ++g) {
    if (gains[g]) curve.push_back({master.group_levels[g], *gains[g]});
  }
  // When no group yields a gain, the result is an empty optional rather than an error.
  if (curve.empty()) return std::optional<GainCurve>{};
  return std::optional<GainCurve>{std::move(curve)};
}

float gain_of_excess(const GainCurve& curve, float scaling_floor, float excess) {
  // An excess below half the scaling floor, or an empty curve, gives gain 1, and the end gains
  // hold beyond the curve's ends. Between points the gain is linear in log excess; for example,
  // points (100, 1.0) and (400, 2.0) give 1.5 at excess 200.
  if (excess < 0.5f * scaling_floor || curve.empty()) return 1.0f;
  if (excess <= curve.front().level) return curve.front().gain;
  if (excess >= curve.back().level) return curve.back().gain;
  for (std::size_t k = 1; k < curve.size(); ++k) {
    if (excess < curve[k].level) {
      const GainPoint& a = curve[k - 1];
      const GainPoint& b = curve[k];
      return a.gain + (b.gain - a.gain) * std::log(excess / a.level) / std::log(b.level / a.level);
    }
  }
  return curve.back().gain;
}

std::expected<void, RawError> subtract_dark(std::span<std::uint16_t> samples, std::uint32_t width,
                                            std::uint32_t height, const MasterDark& master,
                                            const Levels& black, const Levels& white,
                                            const std::optional<GainCurve>& curve) {
  require_mosaic(samples, width, height);
  if (auto ok = check_master(master, width, height); !ok) return ok;
  // Black levels are rounded and white levels turned into clip thresholds once, both indexed by
  // parity.
  std::array<std::int32_t, 4> black_i{}, clip{};
  for (std::size_t p = 0; p < 4; ++p) {
    black_i[p] = round_to_i32(black[p]);
    clip[p] = clip_threshold(white[p]);
  }

  // Scaled photosites are computed from the untouched samples first and
  // written over the plain result afterwards; -1 keeps the sample.
  std::vector<std::int32_t> scaled_values;
  if (curve) {
    scaled_values.assign(master.scaled.size(), -1);
    for_blocks(master.scaled.size(), 1024, [&](std::size_t first, std::size_t last) {
      for (std::size_t k = first; k < last; ++k) {
        const DarkEntry& e = master.scaled[k];
        const std::size_t p = parity(e.index % width, e.index / width);
        const std::uint16_t u = samples[e.index];
        // Clipped samples stay at -1, so the row kernel's result is kept for them.
        if (std::int32_t{u} >= clip[p]) continue;
        const float t = master.dark[e.index], b = e.base;
        const float g = gain_of_excess(*curve, master.scaling_floor, t - b);
        // For example, u 1200, dark 300, base 100, gain 1.5 and black 64 give 1200 - (1.5 × 200 +
        // 100) + 64 = 864, which is then clamped to 0..65535.
        const std::int64_t v =
            std::int64_t{round_to_i32(static_cast<float>(u) - (g * (t - b) + b))} + black_i[p];
        scaled_values[k] = static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, 65535));
      }
    });
  }

  // Rows run in parallel blocks of 8. Each row gets the black and clip levels of its two colours,
  // with black clamped to ±131072.
  for_blocks(height, 8, [&](std::size_t first, std::size_t last) {
    for (std::size_t y = first; y < last; ++y) {
      detail::DarkRow levels;
      for (std::size_t c = 0; c < 2; ++c) {
        const std::size_t p = (y & 1u) * 2 + c;
        levels.black[c] = std::clamp(black_i[p], -131072, 131072);
        levels.clip[c] = clip[p];
      }
      const std::size_t at = y * width;
      detail::subtract_dark_row(samples.data() + at, master.dark.data() + at, width, levels);
    }
  });

  // Written only after every row is done, because the scaled values were computed from the samples
  // before subtraction.
  for (std::size_t k = 0; k < scaled_values.size(); ++k) {
    if (scaled_values[k] >= 0) {
      samples[master.scaled[k].index] = static_cast<std::uint16_t>(scaled_values[k]);
    }
  }
  return {};
}

std::expected<void, RawError> repair_photosites(std::span<std::uint16_t> samples,
                                                std::uint32_t width, std::uint32_t height,
                                                std::span<const std::uint32_t> positions,
                                                const RawLayout& layout, const Levels& white,
                                                bool scaled, float structure_factor,
                                                float outlier_factor, RepairMode mode) {
  require_mosaic(samples, width, height);
  if (auto ok = check_positions(positions, plain_index, width, height, RawError::darks, "hot");
      !ok) {
    return ok;
  }
  if (!layout.pattern_is_rgb()) {
    return std::unexpected(RawError::darks(
        "the colour pattern has cells other than red, green and blue; hot photosites cannot "
        "be matched to their neighbours"));
  }
  // Star-aware repair uses the distance-2 Bayer rule, so only Bayer layouts take it; every other
  // case uses the 5 × 5 same-colour window. positions must be ascending on both paths.
  if (mode == RepairMode::star_aware && layout.is_bayer()) {
    const float sigma = mosaic_noise(samples, width, height, white);
    repair_star_aware(samples, width, height, positions, sigma, scaled, structure_factor,
                      outlier_factor);
    return {};
  }
  const bool clamp = mode == RepairMode::clamp;
  std::array<std::uint16_t, 24> s;
  for (const std::uint32_t i : positions) {
    const std::size_t n = window_neighbours(samples, width, height, positions, layout, i, s);
    // A site with no usable neighbour is left unchanged.
    if (n == 0) continue;
    // The median mode writes the upper median. The clamp mode limits the value to the neighbours'
    // range, dropping one extreme on each side once there are four or more; for example,
    // neighbours {90, 100, 110, 400} clamp 500 to 110.
    if (!clamp) {
      samples[i] = s[n / 2];
    } else if (n < 4) {
      samples[i] = std::clamp(samples[i], s[0], s[n - 1]);
    } else {
      samples[i] = std::clamp(samples[i], s[1], s[n - 2]);
    }
  }
  return {};
}

std::size_t hot_map_bin(std::uint16_t value) {
  // Bins are quarter octaves above 128; for example, 200 gives floor(4 × log2(1.5625)) = 2, and
  // 256 gives 4.
  if (value <= 127) return 0;
  const float b = std::floor(4.0f * std::log2(static_cast<float>(value) / 128.0f));
  return std::min<std::size_t>(kHotMapBins - 1, static_cast<std::size_t>(b));
}

std::expected<void, RawError> apply_hot_map(std::span<std::uint16_t> samples, std::uint32_t width,
                                            std::uint32_t height, const HotMap& map,
                                            const Levels& white) {
  require_mosaic(samples, width, height);
  if (map.width != width || map.height != height) {
    return std::unexpected(RawError::hot_map(fmt::format(
        "sensor {}x{} does not match the map's {}x{}", width, height, map.width, map.height)));
  }
  // Entries beyond the shorter of positions and values are ignored.
  const std::size_t n = std::min(map.positions.size(), map.values.size());
  const auto positions = std::span(map.positions).first(n);
  if (auto ok =
          check_positions(positions, plain_index, width, height, RawError::hot_map, "hot map");
      !ok) {
    return ok;
  }
  const std::span<const std::uint16_t> values = std::span(map.values).first(n);
  auto excess_at = [&](std::uint32_t i) {
    const std::uint32_t x = i % width, y = i / width;
    const Median8 m = median8(samples, width, height, x, y, white[parity(x, y)]);
    // Gives the site's excess over its median8, or 0 near the edges where no median exists.
    return m.status == 2 ? 0 : std::int32_t{samples[i]} - m.value;  // status 1 still counts
  };
  const std::array<float, kHotMapBins> factor = hot_map_factors(values, [&](std::size_t k) {
    // Sampled entries are scattered: fetch the rows of a later one while
    // this one is measured.
    constexpr std::size_t kAhead = 4 * kHotMapSampleStride;
    if (k + kAhead < n) prefetch_rings(samples, width, height, positions[k + kAhead]);
    return excess_at(positions[k]);
  });

  // Each listed photosite's correction, from its excess over its median.
  // Returns by how much it stays above the median.
  const auto& bin_of = hot_map_bins();
  // The correction is the positive excess, capped at the map value times its bin's factor unless
  // the site is at or above white. For example, excess 300, value 200 and factor 1.2 subtract 240
  // and leave 60 reported above the median.
  auto correct = [&](std::size_t k, std::int32_t excess) {
    const std::uint32_t i = positions[k];
    const std::uint16_t v = values[k];
    const float m = samples[i];
    const float e = static_cast<float>(excess);
    float f = std::max(e, 0.0f);
    if (m < white[parity(i % width, i / width)]) {
      f = std::min(f, static_cast<float>(v) * factor[bin_of[v]]);
    }
    samples[i] = static_cast<std::uint16_t>(std::min(std::max(m - f, 0.0f), 65535.0f));
    return e - f;
  };

  // One pass over the sensor measures the noise and, row by row while the
  // rows are in cache, the excesses of the listed photosites and the
  // deviations of the noise samples near them (only those can change, so
  // the noise level after the correction follows from replacing them),
  // corrects the photosites of row y - 2 once nothing left in its block of
  // rows reads that row, and takes the deviations after the correction of
  // row y - 4. Rows that a neighbouring block also reads are corrected after
  // the pass. A list out of order is done after the pass entirely.
  detail::Reused<HotMapScratch> scratch;
  HotMapScratch& w = *scratch;
  // Only an ascending list can be handled row by row during the pass.
  const bool ascending = std::is_sorted(positions.begin(), positions.end());
  detail::noise_samples_near(positions, width, height, w.near);
  const std::vector<std::uint32_t>& near = w.near;
  w.excess.assign(n, 0);  // rows and columns within two of the edge have no median
  w.above.assign(n, 0.0f);
  w.corrected.assign(height, 0);
  w.before.assign(near.size(), -1);
  // kNotTaken marks deviations the pass did not reach; they are measured after the correction.
  w.after.assign(near.size(), kNotTaken);
  if (ascending) {
    rows_of(positions, width, height, w.position_rows);
    rows_of(near, width, height, w.near_rows);
  }
  auto deviation = [&](std::uint32_t i) {
    return detail::NoiseCount::deviation(samples, width, height, white, i);
  };
  detail::noise_pass(samples, width, height, white, 1, w.noise, [&](std::size_t y) {
    if (!ascending) return;
    const std::uint16_t* mid = samples.data() + y * width;
    const std::uint16_t* up = mid - 2 * std::size_t{width};
    const std::uint16_t* down = mid + 2 * std::size_t{width};
    for (std::size_t k = w.position_rows[y]; k < w.position_rows[y + 1]; ++k) {
      const std::uint32_t x = positions[k] - static_cast<std::uint32_t>(y * width);
      // Sites within two columns of an edge keep an excess of 0.
      if (x < 2 || x + 2 >= width) continue;
      const auto m = detail::middle_and_top(up[x - 2], up[x], up[x + 2], mid[x - 2], mid[x + 2],
                                            down[x - 2], down[x], down[x + 2]);
      const std::int32_t sum = std::int32_t{m.s3} + m.s4;
      // Same upper rounding of the mean of m.s3 and m.s4 as in median8.
      w.excess[k] = std::int32_t{mid[x]} - (sum - sum / 2);
    }
    for (std::size_t j = w.near_rows[y]; j < w.near_rows[y + 1]; ++j) {
      w.before[j] = deviation(near[j]);
    }
    // first is the first row of y's noise block, with blocks starting at row 2. Rows among a
    // block's first four are left for the loop after the pass.
    const std::size_t first = 2 + (y - 2) / detail::kNoiseBlockRows * detail::kNoiseBlockRows;
    if (y >= first + 4) {
      const std::size_t r = y - 2;
      for (std::size_t k = w.position_rows[r]; k < w.position_rows[r + 1]; ++k) {
        w.above[k] = correct(k, w.excess[k]);
      }
      w.corrected[r] = 1;
    }
    // Once row y - 2 is corrected, every row within two of row y - 4 is corrected too, so its
    // deviations are final.
    if (y >= first + 8) {
      const std::size_t r = y - 4;
      for (std::size_t j = w.near_rows[r]; j < w.near_rows[r + 1]; ++j) {
        w.after[j] = deviation(near[j]);
      }
    }
  });
  // For an unsorted list, excesses and before-deviations are all measured after the pass, and no
  // row has been corrected yet.
  if (!ascending) {
    for (std::size_t k = 0; k < n; ++k) w.excess[k] = excess_at(positions[k]);
    for (std::size_t j = 0; j < near.size(); ++j) w.before[j] = deviation(near[j]);
  }
  if (ascending) {
    for (std::size_t y = 0; y < height; ++y) {
      if (w.corrected[y]) continue;
      for (std::size_t k = w.position_rows[y]; k < w.position_rows[y + 1]; ++k) {
        w.above[k] = correct(k, w.excess[k]);
      }
    }
  } else {
    for (std::size_t k = 0; k < n; ++k) {
      if (!w.corrected[positions[k] / width]) w.above[k] = correct(k, w.excess[k]);
    }
  }

  detail::NoiseCount noise(w.noise);
  const float residual_level = kResidualSigmas * noise.sigma();
  std::vector<std::uint32_t> residual;
  for (std::size_t k = 0; k < n; ++k) {
    if (w.above[k] > residual_level) residual.push_back(positions[k]);
  }
  if (!residual.empty()) {
    // Each nearby sample's deviation before correction is swapped for its deviation after, so
    // sigma reflects the corrected frame without a second full pass.
    for (std::size_t j = 0; j < near.size(); ++j) {
      noise.replace(w.before[j], w.after[j] == kNotTaken ? deviation(near[j]) : w.after[j]);
    }
    // scaled is true here, so a residual site in a structured area is left unchanged.
    repair_star_aware(samples, width, height, residual, noise.sigma(), true, kStructureFactor,
                      kOutlierFactor);
  }
  return {};
}

std::vector<std::uint32_t> find_sparks(std::span<const std::uint16_t> samples, std::uint32_t width,
                                       std::uint32_t height, const Levels& white,
                                       std::uint32_t size_limit, float factor) {
  require_mosaic(samples, width, height);
  // A sensor smaller than 5 × 5 has no interior row or column with a full ring, so no sparks are
  // returned.
  if (width < 5 || height < 5) return {};
  detail::Reused<SparkScratch> scratch;
  SparkScratch& w = *scratch;
  // Candidates by blocks of rows, gathered in row order. The noise level
  // that sets the threshold needs the whole sensor, but it can be measured
  // in the same pass: the pass keeps everything above half an estimate of
  // the threshold, and the exact threshold filters that afterwards (or, if
  // the estimate was far too high, a second pass runs).
  constexpr std::size_t kRows = 32;
  // Rows 2 to height - 3 are scanned, in blocks of kRows.
  const std::size_t rows = height - 4;
  const std::size_t blocks = (rows + kRows - 1) / kRows;
  // With `measured`, the pass also takes the noise deviations and each
  // candidate's excess.
  auto candidate_pass = [&](std::int32_t min_excess, bool measured) {
    detail::clear_parts(w.parts, blocks);
    if (measured) {
      detail::clear_parts(w.noise, blocks);
      detail::clear_parts(w.excess, blocks);
    }
    for_blocks(blocks, 1, [&](std::size_t first, std::size_t last) {
      std::vector<std::uint32_t> xs(width);
      // Each task has its own buffers, so blocks run without sharing writes.
      std::vector<std::uint16_t> amounts(measured ? width : 0);
      detail::Rings rings;
      for (std::size_t b = first; b < last; ++b) {
        const std::size_t y_begin = 2 + b * kRows;
        const std::size_t y_end = std::min<std::size_t>(2 + rows, y_begin + kRows);
        auto noise_row = [&](std::size_t y) {
          detail::noise_deviations_row(samples, width, y, white, rings, w.noise[b]);
        };
        for (std::size_t y = y_begin; y < y_end; ++y) {
          const std::uint16_t* mid = samples.data() + y * width;
          const std::uint16_t* down = mid + 2 * std::size_t{width};
          const std::size_t found = detail::spark_candidates_row(
              mid - 2 * std::size_t{width}, mid, down, width, spark_row(white, y, min_excess),
              xs.data(), measured ? amounts.data() : nullptr);
          for (std::size_t j = 0; j < found; ++j) {
            w.parts[b].push_back({xs[j], static_cast<std::uint32_t>(y)});
          }
          if (!measured) continue;
          w.excess[b].insert(w.excess[b].end(), amounts.begin(),
                             amounts.begin() + static_cast<std::ptrdiff_t>(found));
          // The noise samples of a row need the rows two above and two
          // below; the candidate pass has just streamed all three into the
          // cache for the row two above this one.
          if (y >= y_begin + 2) noise_row(y - 2);
        }
        if (!measured) continue;
        // The in-loop noise call lags two rows behind, so the block's last rows (at most two) are
        // measured here.
        for (std::size_t y = y_end - std::min<std::size_t>(2, y_end - y_begin); y < y_end; ++y) {
          noise_row(y);
        }
      }
    });
  };

  // The estimate samples every 64th row, and a factor of 0 or below gives an early threshold of 0.
  const float early_threshold =
      factor > 0.0f
          ? 0.5f * factor * detail::noise_estimate(samples, width, height, white, kEstimateRowStep)
          : 0.0f;
  const std::int32_t early = std::isnan(early_threshold) ? 0 : min_excess_above(early_threshold);
  // Below an early bound of 2, the exact noise is measured first and a single plain pass uses it.
  if (early >= 2) {
    candidate_pass(early, true);
    const float threshold = factor * detail::NoiseCount(std::span(w.noise).first(blocks)).sigma();
    if (std::isnan(threshold)) return {};
    const std::int32_t min_excess = min_excess_above(threshold);
    // If the exact bound is at least the early one, every wanted candidate is already kept and the
    // stored excesses filter them; for example, early 12 and exact 25 keep excesses of 25 or more.
    // Otherwise a second pass runs with the lower bound.
    if (min_excess >= early) {
      for (std::size_t b = 0; b < blocks; ++b) {
        std::size_t kept = 0;
        for (std::size_t k = 0; k < w.parts[b].size(); ++k) {
          if (w.excess[b][k] >= min_excess) w.parts[b][kept++] = w.parts[b][k];
        }
        w.parts[b].resize(kept);
      }
    } else {
      candidate_pass(min_excess, false);
    }
  } else {
    const float threshold = factor * mosaic_noise(samples, width, height, white);
    if (std::isnan(threshold)) return {};
    candidate_pass(min_excess_above(threshold), false);
  }
  w.sites.clear();
  for (std::size_t b = 0; b < blocks; ++b) {
    w.sites.insert(w.sites.end(), w.parts[b].begin(), w.parts[b].end());
  }

  // Clusters through the eight neighbours (stars and edges span too far),
  // labelled in one sweep: candidates are ascending, so a row's left
  // neighbour is the previous candidate and the row above is walked with a
  // second cursor.
  const std::size_t n = w.sites.size();
  std::vector<std::uint32_t>& parent = w.parent;
  parent.resize(n);
  for (std::size_t k = 0; k < n; ++k) parent[k] = static_cast<std::uint32_t>(k);
  auto root = [&](std::uint32_t k) {
    while (parent[k] != k) k = parent[k] = parent[parent[k]];
    return k;
  };
  auto join = [&](std::uint32_t a, std::uint32_t b) {
    a = root(a), b = root(b);
    // The smaller index becomes the root, so every root is its cluster's first candidate in row
    // order.
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  };
  // Every element is written before it is read.
  w.boxes.resize(n);
  const auto sites = w.sites.data();
  const auto boxes = w.boxes.data();
  std::size_t above_first = 0, above_last = 0, row_first = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const auto [x, y] = sites[k];
    if (k > 0 && sites[k - 1].y != y) {
      // A new row: the one just finished is above it only if adjacent.
      above_first = sites[k - 1].y + 1 == y ? row_first : k;
      above_last = k;
      row_first = k;
    }
    const auto kk = static_cast<std::uint32_t>(k);
    if (k > row_first && sites[k - 1].x + 1 == x) join(kk, kk - 1);
    while (above_first < above_last && sites[above_first].x + 1 < x) ++above_first;
    for (std::size_t q = above_first; q < above_last && sites[q].x <= x + 1; ++q) {
      join(kk, static_cast<std::uint32_t>(q));
    }
  }
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t r = root(static_cast<std::uint32_t>(k));
    const auto [x, y] = sites[k];
    SparkBox& b = boxes[r];
    if (r == k) b = {x, x, y, y};  // a root comes first in its cluster
    b.x_min = std::min(b.x_min, x), b.x_max = std::max(b.x_max, x);
    // y_min stays the root's row, since no earlier candidate belongs to its cluster.
    b.y_max = std::max(b.y_max, y);
  }
  // Kept candidates are marked in place first, so that the result is
  // allocated once at its size.
  std::size_t kept = 0;
  w.keep.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const SparkBox& b = boxes[root(static_cast<std::uint32_t>(k))];
    // Keeps clusters spanning fewer than size_limit photosites in both directions; for example,
    // size_limit 2 keeps clusters that fit in a 2 × 2 box.
    const bool small = b.x_max - b.x_min < size_limit && b.y_max - b.y_min < size_limit;
    w.keep[k] = small ? 1 : 0;
    kept += small ? 1 : 0;
  }
  std::vector<std::uint32_t> sparks;
  sparks.reserve(kept);
  for (std::size_t k = 0; k < n; ++k) {
    // Indices come out in row-major order, as the sites were gathered.
    if (w.keep[k] != 0) sparks.push_back(sites[k].x + sites[k].y * width);
  }
  return sparks;
}

}  // namespace halvorn::raw
