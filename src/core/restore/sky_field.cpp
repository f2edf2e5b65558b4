/*
 * Turns per-node sky motion measurements into a smoothed, gap-free motion field over a node grid,
 * plus half-resolution masks around static points. SkyField::build takes node medians, fills
 * unmeasured nodes from their neighbours, flags still and outlying nodes, and marks the valid
 * ones. It then re-estimates every invalid node from a weighted plane through valid ones and
 * derives the halo, closing and static-near masks and the per-node ground flags. The lookups then
 * share one cell search, locate or for_cell_runs, and read vectors_, valid_, ground_ and the
 * masks. The row methods give per-pixel results for a whole row without searching each pixel.
 */
#include "core/restore/sky_field.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvorn::core {
namespace {

// Each fill pass spreads measured values one grid step, so a node more than this many steps from
// any measured node stays NaN after filling.
constexpr int kFillPasses = 16;
// A node's deviation is measured against this share of its own motion length: a node moving 10 px
// may be off by up to 3 px.
constexpr float kOutlierShare = 0.3f;
// The fit window grows until it holds this many valid nodes, or until it covers the whole grid.
constexpr std::size_t kMinFitSamples = 6;
// Plane-fit offsets are expressed in units of this many pixels, so the weights fall off with
// distance in these units.
constexpr double kGridPitch = 64.0;

float length(std::pair<float, float> v) {
  return std::sqrt(v.first * v.first + v.second * v.second);
}

float median_value(std::vector<float>& values) { return static_cast<float>(median_of(values)); }

// One pass of a separable square dilation along rows (step 1) or columns (step w).
void dilate_pass(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out,
                 std::size_t lines, std::size_t length, std::size_t line_step,
                 std::size_t item_step, int r) {
  const std::size_t radius = static_cast<std::size_t>(r);
  for (std::size_t line = 0; line < lines; ++line) {
    const std::size_t base = line * line_step;
    std::size_t count = 0;
    // Sliding window count: on writing position i it holds the set entries from i - r to i + r, so
    // out[i] is 1 when any input within r along the line is nonzero.
    for (std::size_t i = 0; i < std::min(radius, length); ++i) count += in[base + i * item_step];
    for (std::size_t i = 0; i < length; ++i) {
      if (i + radius < length) count += in[base + (i + radius) * item_step];
      out[base + i * item_step] = count > 0 ? 1 : 0;
      if (i >= radius) count -= in[base + (i - radius) * item_step];
    }
  }
}

}  // namespace

// Square dilation of radius r by a row pass then a column pass: a lone set pixel grows to a (2r+1)
// x (2r+1) block. Nonpositive r or an empty size returns an unchanged copy.
std::vector<std::uint8_t> dilate_mask(std::span<const std::uint8_t> mask, std::size_t w,
                                      std::size_t h, int r) {
  std::vector<std::uint8_t> src(mask.begin(), mask.end());
  if (r <= 0 || w == 0 || h == 0) return src;
  std::vector<std::uint8_t> rows(src.size());
  dilate_pass(src, rows, h, w, w, 1, r);
  std::vector<std::uint8_t> out(src.size());
  dilate_pass(rows, out, w, h, 1, w, r);
  return out;
}

// Morphological closing: dilate, then erode as the complement of the dilated complement. Pixels
// outside the frame never count in the second dilation, so the erosion does not eat into the mask
// at the frame edge.
std::vector<std::uint8_t> close_mask(std::span<const std::uint8_t> mask, std::size_t w,
                                     std::size_t h, int r) {
  std::vector<std::uint8_t> grown = dilate_mask(mask, w, h, r);
  for (auto& v : grown) v = v ? 0 : 1;
  std::vector<std::uint8_t> shrunk = dilate_mask(grown, w, h, r);
  for (auto& v : shrunk) v = v ? 0 : 1;
  return shrunk;
}

// Fails only when the grid is empty, its size disagrees with the estimates, or no node has any
// estimate.
[[nodiscard]] std::expected<SkyField, std::string> SkyField::build(const MotionSamples& samples) {
  const std::size_t nx = samples.x_positions.size();
  const std::size_t ny = samples.y_positions.size();
  const std::size_t nodes = nx * ny;
  if (nodes == 0 || samples.estimates.size() != nodes) {
    return std::unexpected(std::string("no node grid"));
  }
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();

  // Node medians.
  std::vector<std::pair<float, float>> v(nodes, {nan, nan});
  bool any = false;
  for (std::size_t n = 0; n < nodes; ++n) {
    const auto& est = samples.estimates[n];
    if (est.empty()) continue;
    std::vector<float> xs;
    std::vector<float> ys;
    for (const auto& e : est) {
      xs.push_back(e.first);
      ys.push_back(e.second);
    }
    // Medians are taken per axis independently, so the node vector need not equal any single
    // estimate.
    v[n] = {median_value(xs), median_value(ys)};
    any = any || !std::isnan(v[n].first);
  }
  if (!any) return std::unexpected(std::string("no node measured the sky"));

  // Hole filling from the four neighbours, pass by pass.
  for (int pass = 0; pass < kFillPasses; ++pass) {
    // Reading from the previous pass's snapshot keeps each pass to one grid step, so a pass does
    // not depend on the scan order.
    const auto prev = v;
    for (std::size_t row = 0; row < ny; ++row) {
      for (std::size_t col = 0; col < nx; ++col) {
        const std::size_t n = row * nx + col;
        if (!std::isnan(prev[n].first)) continue;
        double sx = 0;
        double sy = 0;
        int count = 0;
        const auto take = [&](std::size_t k) {
          if (std::isnan(prev[k].first)) return;
          sx += prev[k].first;
          sy += prev[k].second;
          ++count;
        };
        if (col + 1 < nx) take(n + 1);
        if (col > 0) take(n - 1);
        if (row + 1 < ny) take(n + nx);
        if (row > 0) take(n - nx);
        if (count > 0) v[n] = {static_cast<float>(sx / count), static_cast<float>(sy / count)};
      }
    }
  }

  // Still nodes: most of their estimates moved less than half a pixel between the frames of
  // their pair. They saw the ground (or a lit foreground), not a sky that failed to measure.
  const double lag = static_cast<double>(std::max<std::uint64_t>(samples.lag, 1));
  std::vector<std::uint8_t> still(nodes, 0);
  for (std::size_t n = 0; n < nodes; ++n) {
    const auto& est = samples.estimates[n];
    const auto still_count = std::count_if(est.begin(), est.end(), [&](const auto& e) {
      return static_cast<double>(length(e)) * lag < kStillShift;
    });
    // Still needs a strict majority: 2 of 4 still estimates is not enough.
    still[n] = !est.empty() && 2 * static_cast<std::size_t>(still_count) > est.size() ? 1 : 0;
  }

  // Outlier test against the 3 x 3 neighbourhood.
  std::vector<std::uint8_t> keep(nodes, 1);
  std::size_t tested = 0;
  std::size_t outliers = 0;
  for (std::size_t row = 0; row < ny; ++row) {
    for (std::size_t col = 0; col < nx; ++col) {
      const std::size_t n = row * nx + col;
      if (std::isnan(v[n].first)) {
        keep[n] = 0;
        continue;
      }
      const float len = length(v[n]);
      // Slow and still nodes are neither tested nor removed here; they are judged later by
      // validity and the ground flags.
      if (len < kStillMotion || still[n]) continue;
      ++tested;
      std::vector<float> nxs;
      std::vector<float> nys;
      for (std::size_t r = row > 0 ? row - 1 : 0; r <= std::min(row + 1, ny - 1); ++r) {
        for (std::size_t c = col > 0 ? col - 1 : 0; c <= std::min(col + 1, nx - 1); ++c) {
          const std::size_t k = r * nx + c;
          if (k == n || std::isnan(v[k].first) || length(v[k]) < kStillMotion || still[k]) {
            continue;
          }
          nxs.push_back(v[k].first);
          nys.push_back(v[k].second);
        }
      }
      std::pair<float, float> m = v[n];
      // With no usable neighbour the node is compared with itself, so its deviation is 0 and it is
      // kept.
      if (!nxs.empty()) m = {median_value(nxs), median_value(nys)};
      const float dev = length({v[n].first - m.first, v[n].second - m.second});
      if (dev > kOutlierShare * len) {
        keep[n] = 0;
        ++outliers;
      }
    }
  }

  SkyField field;
  field.nx_ = nx;
  field.ny_ = ny;
  field.outlier_fraction_ =
      tested == 0 ? 1.0 : static_cast<double>(outliers) / static_cast<double>(tested);
  field.noise_ = samples.noise;
  field.lag_ = samples.lag;
  field.xs_.assign(samples.x_positions.begin(), samples.x_positions.end());
  field.ys_.assign(samples.y_positions.begin(), samples.y_positions.end());

  // Validity.
  field.valid_.assign(nodes, 0);
  for (std::size_t row = 0; row < ny; ++row) {
    for (std::size_t col = 0; col < nx; ++col) {
      const std::size_t n = row * nx + col;
      const auto& est = samples.estimates[n];
      const float len = length(v[n]);
      // The last column or row is held to a stricter test when its spacing is flagged irregular.
      const bool regular =
          !(col == nx - 1 && samples.x_irregular) && !(row == ny - 1 && samples.y_irregular);
      // Up to two estimates count as consistent; otherwise the median distance of the estimates
      // from the node median must stay within the outlier share of its length.
      bool consistent = est.size() < 3;
      if (!consistent) {
        std::vector<float> dist;
        for (const auto& e : est)
          dist.push_back(length({e.first - v[n].first, e.second - v[n].second}));
        std::sort(dist.begin(), dist.end());
        consistent = dist[dist.size() / 2] <= kOutlierShare * len;
      }
      field.valid_[n] = !est.empty() && keep[n] == 1 && !still[n] && len >= kStillMotion &&
                                (regular || consistent)
                            ? 1
                            : 0;
    }
  }

  // Re-estimation of invalid nodes from a weighted plane through valid ones.
  const auto copy = v;
  // The window starts at radius 2, a 5 x 5 block, and widens one ring at a time. If even the whole
  // grid gives fewer than six valid nodes, the last window's samples are still used.
  const std::size_t max_radius = std::max(nx, ny);
  for (std::size_t row = 0; row < ny; ++row) {
    for (std::size_t col = 0; col < nx; ++col) {
      const std::size_t n = row * nx + col;
      if (field.valid_[n]) continue;
      struct Sample {
        double dx, dy;
        std::pair<float, float> value;
      };
      std::vector<Sample> fit;
      for (std::size_t r = 2; r <= max_radius; ++r) {
        fit.clear();
        for (std::size_t rr = row >= r ? row - r : 0; rr <= std::min(row + r, ny - 1); ++rr) {
          for (std::size_t cc = col >= r ? col - r : 0; cc <= std::min(col + r, nx - 1); ++cc) {
            const std::size_t k = rr * nx + cc;
            if (!field.valid_[k]) continue;
            fit.push_back({(double{field.xs_[cc]} - double{field.xs_[col]}) / kGridPitch,
                           (double{field.ys_[rr]} - double{field.ys_[row]}) / kGridPitch, copy[k]});
          }
        }
        if (fit.size() >= kMinFitSamples) break;
      }
      // No valid node anywhere: the node gets zero motion.
      if (fit.empty()) {
        v[n] = {0.0f, 0.0f};
        continue;
      }
      double s_w = 0, s_wx = 0, s_wy = 0, s_wxx = 0, s_wxy = 0, s_wyy = 0;
      double r0[2] = {0, 0}, r1[2] = {0, 0}, r2[2] = {0, 0};
      for (const Sample& s : fit) {
        // The weight falls with squared distance in pitch units, so a node one pitch away on each
        // axis weighs 1/3 of a node at the centre.
        const double w = 1.0 / (1.0 + s.dx * s.dx + s.dy * s.dy);
        s_w += w;
        s_wx += w * s.dx;
        s_wy += w * s.dy;
        s_wxx += w * s.dx * s.dx;
        s_wxy += w * s.dx * s.dy;
        s_wyy += w * s.dy * s.dy;
        const double vals[2] = {s.value.first, s.value.second};
        for (int c = 0; c < 2; ++c) {
          r0[c] += w * vals[c];
          r1[c] += w * vals[c] * s.dx;
          r2[c] += w * vals[c] * s.dy;
        }
      }
      const auto det3 = [](double a, double b, double c, double d, double e, double f, double g,
                           double h, double i) {
        return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
      };
      // Normal equations of the weighted plane value = a + b dx + c dy. Only the intercept a is
      // solved by Cramer's rule, since the node itself sits at dx = dy = 0.
      const double det = det3(s_w, s_wx, s_wy, s_wx, s_wxx, s_wxy, s_wy, s_wxy, s_wyy);
      float out[2];
      for (int c = 0; c < 2; ++c) {
        double a = 0;
        // A near-singular system, as when all samples lie on one line, falls back to their
        // weighted mean.
        if (std::abs(det) < 1e-9) {
          a = r0[c] / s_w;
        } else {
          a = det3(r0[c], s_wx, s_wy, r1[c], s_wxx, s_wxy, r2[c], s_wxy, s_wyy) / det;
        }
        out[c] = static_cast<float>(a);
      }
      v[n] = {out[0], out[1]};
    }
  }
  // Valid nodes keep their medians. Re-estimated values come only from the unmodified copy, so
  // they never feed one another.
  field.vectors_ = v;

  // Radii of the masks, in half-resolution pixels.
  float vmax = 0.0f;
  for (std::size_t n = 0; n < nodes; ++n) {
    if (field.valid_[n]) vmax = std::max(vmax, length(copy[n]));
  }
  // Six times the fastest valid motion, halved to half resolution, plus one: a fastest valid
  // motion of 3 px gives ceil(9) + 1 = 10, and a closing radius of 15.
  field.halo_radius_ = static_cast<int>(std::ceil(vmax * 6.0f * 0.5f)) + 1;
  field.closing_radius_ =
      static_cast<int>(std::ceil(1.5f * static_cast<float>(field.halo_radius_)));

  const std::size_t wh = half_size(samples.width);
  const std::size_t hh = half_size(samples.height);
  field.wh_ = wh;
  field.static_mask_ = samples.static_mask;
  // A static mask of the wrong size is replaced by an empty one, so every mask below is wh x hh.
  if (field.static_mask_.size() != wh * hh) field.static_mask_.assign(wh * hh, 0);
  field.halo_mask_ = dilate_mask(field.static_mask_, wh, hh, field.halo_radius_);
  field.closing_mask_ = close_mask(field.static_mask_, wh, hh, field.closing_radius_);
  // One empty pixel of padding on each side lets static_near answer positions one half-resolution
  // pixel outside the frame.
  std::vector<std::uint8_t> bordered((wh + 2) * (hh + 2), 0);
  for (std::size_t y = 0; y < hh; ++y) {
    std::copy_n(field.static_mask_.begin() + static_cast<std::ptrdiff_t>(y * wh), wh,
                bordered.begin() + static_cast<std::ptrdiff_t>((y + 1) * (wh + 2) + 1));
  }
  field.static_near_mask_ = dilate_mask(bordered, wh + 2, hh + 2, 1);

  // Ground flags: still or distrusted nodes with no static point nearby.
  field.ground_.assign(nodes, 0);
  for (std::size_t row = 0; row < ny; ++row) {
    for (std::size_t col = 0; col < nx; ++col) {
      const std::size_t n = row * nx + col;
      const float len = length(copy[n]);
      if (still[n]) {
        // Ground stays ground even beside a lamp or a lit window.
        field.ground_[n] = 1;
        continue;
      }
      // Only distrusted nodes and slow measured nodes go on to the halo test; measured movers and
      // unmeasured kept nodes are never ground.
      if (keep[n] == 1 && (samples.estimates[n].empty() || len >= kStillMotion)) continue;
      const std::uint64_t x = samples.x_positions[col];
      const std::uint64_t y = samples.y_positions[row];
      // The halo search covers 32 full-resolution pixels on each side, halved: a node at y = 100
      // scans half-resolution rows 34 to 66, clamped to the mask.
      const std::uint64_t r0 = (y >= 32 ? y - 32 : 0) / 2;
      const std::uint64_t r1 = std::min<std::uint64_t>(hh - 1, (y + 32) / 2);
      const std::uint64_t c0 = (x >= 32 ? x - 32 : 0) / 2;
      const std::uint64_t c1 = std::min<std::uint64_t>(wh - 1, (x + 32) / 2);
      bool halo = false;
      for (std::uint64_t r = r0; r <= r1 && !halo; ++r) {
        for (std::uint64_t c = c0; c <= c1; ++c) {
          if (field.halo_mask_[r * wh + c]) {
            halo = true;
            break;
          }
        }
      }
      field.ground_[n] = halo ? 0 : 1;
    }
  }
  return field;
}

std::pair<std::size_t, float> SkyField::locate(const std::vector<float>& positions, float v) {
  const std::size_t n = positions.size();
  // With a single node every position maps to cell 0 at fraction 0.
  if (n <= 1) return {0, 0.0f};
  // Largest j in 0 .. n-2 with positions[j] <= v; 0 left of the first node (and n-2 for not
  // a number, as a binary search finds). The nodes lie about evenly, so the cell an even
  // spacing gives is at most a step or two off.
  std::size_t j = 0;
  if (std::isnan(v)) {
    j = n - 2;
  } else if (v > positions.front()) {
    const float guess = (v - positions.front()) / (positions[n - 1] - positions.front()) *
                        static_cast<float>(n - 1);
    j = guess >= static_cast<float>(n - 2) ? n - 2 : static_cast<std::size_t>(guess);
    while (j > 0 && !(positions[j] <= v)) --j;
    while (j + 2 < n && positions[j + 1] <= v) ++j;
  }
  // The fraction is negative left of the first node and above 1 past the last. With positions 0,
  // 64, 128, 192 and v = 100, the guess 1.56 gives j = 1 and fraction 0.5625.
  return {j, (v - positions[j]) / (positions[j + 1] - positions[j])};
}

SkyField::Cell SkyField::cell(std::size_t j, std::size_t i) const {
  // Corners are clamped to the last node, so a one-node axis uses the same node twice.
  const std::size_t j1 = std::min<std::size_t>(j + 1, nx_ - 1);
  const std::size_t i1 = std::min<std::size_t>(i + 1, ny_ - 1);
  const std::size_t c00 = i * nx_ + j, c01 = i * nx_ + j1, c10 = i1 * nx_ + j, c11 = i1 * nx_ + j1;
  const auto& v = vectors_;
  return {
      v[c00].first,  v[c01].first,  v[c10].first,
      v[c11].first,  v[c00].second, v[c01].second,
      v[c10].second, v[c11].second, !(valid_[c00] && valid_[c01] && valid_[c10] && valid_[c11])};
}

std::pair<float, float> SkyField::motion_in_cell(std::size_t j, float fx, std::size_t i,
                                                 float fy) const {
  return cell(j, i).at(fx, fy);
}

std::pair<float, float> SkyField::motion_at(float x, float y) const {
  const auto [j, fx] = locate(xs_, x);
  const auto [i, fy] = locate(ys_, y);
  return motion_in_cell(j, fx, i, fy);
}

bool SkyField::pure_in_cell(std::size_t j, float fx, std::size_t i, float fy) const {
  // Past the last node both corners on that axis are the last node.
  const auto corners = [](std::size_t n, std::size_t k, float f) {
    std::size_t first = k;
    const std::size_t second = std::min<std::size_t>(k + 1, n - 1);
    // Past the last node both corners are the last node. A fraction of exactly 1 also counts,
    // which puts a position on the last node.
    if (n >= 2 && f >= 1.0f && k == n - 2) first = n - 1;
    return std::pair{first, second};
  };
  const auto [c0, c1] = corners(nx_, j, fx);
  const auto [r0, r1] = corners(ny_, i, fy);
  // Pure sky needs all four corner nodes to be free of the ground flag.
  return ground_[r0 * nx_ + c0] == 0 && ground_[r0 * nx_ + c1] == 0 &&
         ground_[r1 * nx_ + c0] == 0 && ground_[r1 * nx_ + c1] == 0;
}

bool SkyField::is_pure_sky(float x, float y) const {
  const auto [j, fx] = locate(xs_, x);
  const auto [i, fy] = locate(ys_, y);
  return pure_in_cell(j, fx, i, fy);
}

template <class Run>
void SkyField::for_cell_runs(std::size_t width, Run run) const {
  const std::size_t n = xs_.size();
  if (n <= 1) {
    run(std::size_t{0}, std::size_t{0}, width);
    return;
  }
  std::size_t x = 0;
  // Splits columns 0 .. width into runs with the same cell that locate gives: with nodes at 32, 96
  // and 160 and a width of 200, cell 0 takes 0..96 and the last cell 96..200. Empty runs are
  // skipped.
  for (std::size_t j = 0; x < width; ++j) {
    // A pixel belongs to the next cell once that cell's first node is no further than it.
    std::size_t end = x;
    if (j + 2 < n) {
      while (end < width && !(xs_[j + 1] <= static_cast<float>(end))) ++end;
    } else {
      // The last cell takes every remaining column, including those past the last node.
      end = width;
    }
    if (end > x) run(j, x, end);
    x = end;
  }
}

void SkyField::motion_row(float y, std::size_t width, float* vx, float* vy) const {
  const auto [i, fy] = locate(ys_, y);
  const bool single = xs_.size() <= 1;
  for_cell_runs(width, [&](std::size_t j, std::size_t begin, std::size_t end) {
    // The cell is read once per run; the fraction below uses locate's formula, so each column gets
    // what motion_at gives at that integer x.
    const Cell c = cell(j, i);
    const float x0 = single ? 0.0f : xs_[j];
    const float span = single ? 1.0f : xs_[j + 1] - xs_[j];
    for (std::size_t x = begin; x < end; ++x) {
      const float fx = single ? 0.0f : (static_cast<float>(x) - x0) / span;
      const auto v = c.at(fx, fy);
      vx[x] = v.first;
      vy[x] = v.second;
    }
  });
}

void SkyField::pure_sky_row(float y, std::size_t width, std::uint8_t* pure) const {
  const auto [i, fy] = locate(ys_, y);
  const std::size_t n = xs_.size();
  for_cell_runs(width, [&](std::size_t j, std::size_t begin, std::size_t end) {
    // Only the last cell of the row can change along x, so other runs are filled in one go.
    if (n < 2 || j + 2 < n) {
      // Only the last cell of the row looks at the fraction along it.
      std::fill(pure + begin, pure + end, pure_in_cell(j, 0.0f, i, fy) ? 1 : 0);
      return;
    }
    const float span = xs_[j + 1] - xs_[j];
    for (std::size_t x = begin; x < end; ++x) {
      const float fx = (static_cast<float>(x) - xs_[j]) / span;
      pure[x] = pure_in_cell(j, fx, i, fy) ? 1 : 0;
    }
  });
}

bool SkyField::static_near(std::int64_t x, std::int64_t y) const {
  // Half-resolution position, rounded down also left of and above the frame.
  const std::int64_t hx = (x >= 0 ? x : x - 1) / 2;
  const std::int64_t hy = (y >= 0 ? y : y - 1) / 2;
  const auto wide = static_cast<std::int64_t>(wh_) + 2;
  // The padded mask reaches one half-resolution pixel beyond each edge. Further out is not near,
  // and a row past the bottom padding fails the size check.
  if (hx < -1 || hy < -1 || hx + 1 >= wide) return false;
  const auto index = static_cast<std::uint64_t>((hy + 1) * wide + hx + 1);
  return index < static_near_mask_.size() && static_near_mask_[index] != 0;
}

void SkyField::masks_row(std::int64_t y, std::size_t width, std::uint8_t* bits) const {
  std::fill(bits, bits + width, 0);
  if (y < 0) return;
  const std::uint64_t start = static_cast<std::uint64_t>(y) / 2 * wh_;
  // Each full-resolution column reads half-resolution column x / 2. Columns past twice the mask
  // width stay 0.
  const std::size_t columns = std::min<std::size_t>(width, 2 * wh_);
  const auto add = [&](const std::vector<std::uint8_t>& mask, std::uint8_t bit) {
    // A row beyond a mask's end leaves that bit clear for the whole row.
    if (start + wh_ > mask.size()) return;
    const std::uint8_t* row = mask.data() + start;
    for (std::size_t x = 0; x < columns; ++x) bits[x] |= row[x / 2] != 0 ? bit : 0;
  };
  add(halo_mask_, kHaloBit);
  add(static_mask_, kStaticBit);
  add(closing_mask_, kClosingBit);
}

bool SkyField::lookup(const std::vector<std::uint8_t>& mask, std::int64_t x, std::int64_t y) const {
  // Positions outside the mask on any side read as not set.
  if (x < 0 || y < 0) return false;
  const std::uint64_t hx = static_cast<std::uint64_t>(x) / 2;
  const std::uint64_t hy = static_cast<std::uint64_t>(y) / 2;
  if (hx >= wh_) return false;
  const std::uint64_t index = hy * wh_ + hx;
  return index < mask.size() && mask[index] != 0;
}

}  // namespace halvorn::core
