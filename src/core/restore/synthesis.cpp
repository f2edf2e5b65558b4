#include "core/restore/synthesis.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include "core/frame/buffer.h"
#include "core/restore/bicubic_rows.h"

namespace halvorn::core {
namespace {

using Rgb = std::array<std::uint16_t, 3>;

// Patches of starry sky needed to tell whether the camera moved across a hole.
constexpr std::size_t kMinShiftPatches = 5;
// Camera shift across a hole, in pixels, beyond which its frame is not rebuilt.
constexpr float kMaxCameraShift = 1.5f;

// Distance in pixels at which the still-texture test looks for detail around a pixel.
constexpr std::int64_t kTextureReach = 2;
// Noise levels within which the donors' pixels in place count as showing the same thing.
constexpr float kAgreement = 4.0f;
// How many times the donors' disagreement a neighbour must differ by to count as detail.
constexpr float kTextureContrast = 6.0f;

float lum(const Rgb& c) {
  return 0.2126f * static_cast<float>(c[0]) + 0.7152f * static_cast<float>(c[1]) +
         0.0722f * static_cast<float>(c[2]);
}

float catmull_rom(float p0, float p1, float p2, float p3, float t) {
  return p1 + t * (0.5f * (p2 - p0) + t * ((p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3) +
                                           t * (1.5f * (p1 - p2) + 0.5f * (p3 - p0))));
}

// Clamps to the sample range and rounds half away from zero (the value is never negative).
std::uint16_t to_sample(float v) {
  const float c = std::clamp(v, 0.0f, 65535.0f);
  auto whole = static_cast<std::uint16_t>(c);
  if (c - static_cast<float>(whole) >= 0.5f) ++whole;
  return whole;
}

// std::round of a value that is not negative, without a library call.
std::int64_t round_up_half(float v) {
  const auto whole = static_cast<std::int64_t>(v);
  return v - static_cast<float>(whole) >= 0.5f ? whole + 1 : whole;
}

// Where the sky seen at a pixel of the missing moment lies in a donor `distance` steps away
// (positive: earlier). The sky turns about its pole, so the way there is followed one capture
// step at a time along the field rather than taken as `distance` times one step's motion,
// which cuts across the arc; on a grid every few pixels, interpolated between.
class Flow {
 public:
  Flow() = default;
  Flow(const SkyField& field, float distance, std::uint32_t width, std::uint32_t height)
      : gw_(width / kFlowPitch + 2), gh_(height / kFlowPitch + 2) {
    sx_.resize(std::size_t{gw_} * gh_);
    sy_.resize(sx_.size());
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, gh_), [&](const auto& range) {
      for (std::uint32_t j = range.begin(); j != range.end(); ++j) {
        for (std::uint32_t i = 0; i < gw_; ++i) {
          const auto [x, y] = follow(field, distance, static_cast<float>(i * kFlowPitch),
                                     static_cast<float>(j * kFlowPitch));
          sx_[std::size_t{j} * gw_ + i] = x;
          sy_[std::size_t{j} * gw_ + i] = y;
        }
      }
    });
  }

  std::pair<float, float> at(float x, float y) const {
    const float gx = x / static_cast<float>(kFlowPitch);
    const float gy = y / static_cast<float>(kFlowPitch);
    const auto i = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(gx, 0.0f)), gw_ - 2);
    const auto j = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(gy, 0.0f)), gh_ - 2);
    const float fx = gx - static_cast<float>(i);
    const float fy = gy - static_cast<float>(j);
    const std::size_t k = std::size_t{j} * gw_ + i;
    const auto lerp2 = [&](const std::vector<float>& v) {
      const float top = v[k] + (v[k + 1] - v[k]) * fx;
      const float bottom = v[k + gw_] + (v[k + gw_ + 1] - v[k + gw_]) * fx;
      return top + (bottom - top) * fy;
    };
    return {lerp2(sx_), lerp2(sy_)};
  }

  // at() for the pixels x = 0 .. width - 1 of row y, the same values, each grid cell's
  // corners read once for its kFlowPitch pixels.
  void row(float y, std::uint32_t width, float* xs, float* ys) const {
    const float gy = y / static_cast<float>(kFlowPitch);
    const auto j = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(gy, 0.0f)), gh_ - 2);
    const float fy = gy - static_cast<float>(j);
    for (std::uint32_t x0 = 0; x0 < width; x0 += kFlowPitch) {
      // Within the row's width the grid column needs no clamping.
      const std::uint32_t i = x0 / kFlowPitch;
      const std::size_t k = std::size_t{j} * gw_ + i;
      const float x_top = sx_[k], x_top_step = sx_[k + 1] - sx_[k];
      const float x_bottom = sx_[k + gw_], x_bottom_step = sx_[k + gw_ + 1] - sx_[k + gw_];
      const float y_top = sy_[k], y_top_step = sy_[k + 1] - sy_[k];
      const float y_bottom = sy_[k + gw_], y_bottom_step = sy_[k + gw_ + 1] - sy_[k + gw_];
      const std::uint32_t count = std::min(width - x0, kFlowPitch);
      for (std::uint32_t m = 0; m < count; ++m) {
        const float fx = kSteps[m];
        const float top_x = x_top + x_top_step * fx;
        const float bottom_x = x_bottom + x_bottom_step * fx;
        xs[x0 + m] = top_x + (bottom_x - top_x) * fy;
        const float top_y = y_top + y_top_step * fx;
        const float bottom_y = y_bottom + y_bottom_step * fx;
        ys[x0 + m] = top_y + (bottom_y - top_y) * fy;
      }
    }
  }

  // Where the sky at (x, y) lay `distance` steps earlier (negative: later). Steps back solve
  // q + v(q) = p, so that the earlier point moves onto p; steps forward move p by v(p). A
  // fraction of a step goes the same way, scaled.
  static std::pair<float, float> follow(const SkyField& field, float distance, float x, float y) {
    float remaining = distance;
    while (remaining > 0.0f) {
      const float t = std::min(remaining, 1.0f);
      float qx = x, qy = y;
      for (int it = 0; it < 4; ++it) {
        const auto [vx, vy] = field.motion_at(qx, qy);
        qx = x - t * vx;
        qy = y - t * vy;
      }
      x = qx;
      y = qy;
      remaining -= t;
    }
    while (remaining < 0.0f) {
      const float t = std::min(-remaining, 1.0f);
      const auto [vx, vy] = field.motion_at(x, y);
      x += t * vx;
      y += t * vy;
      remaining += t;
    }
    return {x, y};
  }

 private:
  static constexpr std::uint32_t kFlowPitch = 8;
  // The fractions within a grid cell of its pixels: m / kFlowPitch, exact in binary.
  static constexpr float kSteps[kFlowPitch] = {0.0f, 0.125f, 0.25f, 0.375f,
                                               0.5f, 0.625f, 0.75f, 0.875f};

  std::uint32_t gw_ = 0, gh_ = 0;
  std::vector<float> sx_, sy_;
};

struct DonorFrame {
  std::shared_ptr<const Frame> frame;
  float distance;
  Flow flow;
};

// Per-pixel work of one synthetic frame.
class Synthesizer {
 public:
  Synthesizer(const SkyField& field, std::span<const DonorFrame> donors, const DonorFrame* extra)
      : field_(field),
        donors_(donors),
        m_(std::min<std::size_t>(donors.size(), 3)),
        extra_(extra),
        width_(donors.front().frame->width()),
        height_(donors.front().frame->height()),
        rows_fit_(std::uint64_t{width_} * height_ * 6 + 8 < std::uint64_t{1} << 31),
        noise_(field.noise()),
        five_sigma_(5.0f * field.noise()),
        two_sigma_(2.0f * field.noise()) {
    // The near-static rule compares the nearest donors on either side of the moment.
    for (const DonorFrame& d : donors_) {
      if (!left_ && d.distance > 0) left_ = &d;
      if (!right_ && d.distance < 0) right_ = &d;
    }
    if (extra_) {
      if (!left_ && extra_->distance > 0) left_ = extra_;
      if (!right_ && extra_->distance < 0) right_ = extra_;
    }
  }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // Sky state of one pixel.
  struct Pixel {
    float x, y, vx, vy, len, px, py;
    bool moving;  // |v| >= the still threshold
  };

  static Pixel pixel(std::uint32_t ix, std::uint32_t iy, float vx, float vy) {
    Pixel p{};
    p.x = static_cast<float>(ix);
    p.y = static_cast<float>(iy);
    p.vx = vx;
    p.vy = vy;
    p.len = std::sqrt(vx * vx + vy * vy);
    p.moving = p.len >= kStillMotion;
    if (p.moving) {
      p.px = -vy * 2.0f / p.len;
      p.py = vx * 2.0f / p.len;
    }
    return p;
  }

  // The luminance of C(+p) and C(-p) at the columns of one row where the choice of the output
  // may read them, in column order; C(-p) is not a number where it was not sampled.
  struct RowSides {
    std::vector<std::uint32_t> cols;
    std::vector<float> plus, minus;
  };

  // Per-row buffers of the sampling and choice passes.
  struct RowScratch {
    std::vector<float> vx, vy, len;           // the sky's motion along the row, and its length
    std::vector<std::uint8_t> pure;           // 1 where the pixel's cell is pure sky
    std::vector<std::uint8_t> masks;          // the field's mask bits along the row
    std::vector<float> flow_x[3], flow_y[3];  // where each donor sees the row's sky
    std::vector<float> fx, fy;
    std::vector<std::uint16_t> samples[3];
    std::vector<std::uint32_t> picked;      // columns that need the samples beside the motion
    std::vector<float> across_x, across_y;  // two pixels across the motion, per picked column
    std::vector<float> lums;
    std::vector<std::uint32_t> halo_cols;  // candidates of the near-static rule
    std::vector<std::uint8_t> ghosted;     // 1 where the moved donors read a static point
    std::vector<std::uint16_t> ridge_samples;
    std::vector<std::uint16_t> composed;
    std::vector<std::uint8_t> bits;     // the choice bits of the row
    std::vector<std::uint32_t> wanted;  // indices of the picked columns that need C(-p)
    // Picked columns whose donors' test waits for C(-p): index into `wanted`, and the
    // luminance of the donors in place.
    std::vector<std::pair<std::uint32_t, float>> undecided;
  };

  Rgb composite(const Rgb* s) const {
    if (m_ == 1) return s[0];
    Rgb out;
    for (int c = 0; c < 3; ++c) {
      if (m_ == 2) {
        out[c] = std::min(s[0][c], s[1][c]);
      } else {
        const std::uint16_t a = s[0][c], b = s[1][c], d = s[2][c];
        out[c] = std::max(std::min(a, b), std::min(std::max(a, b), d));
      }
    }
    return out;
  }

  // Composite of the donors moved along the sky and offset by (ox, oy).
  Rgb moved(const Pixel& p, float ox, float oy) const {
    Rgb s[3];
    for (std::size_t k = 0; k < m_; ++k) {
      const auto [sx, sy] = donors_[k].flow.at(p.x, p.y);
      s[k] = sample_bicubic(*donors_[k].frame, sx + ox, sy + oy);
    }
    return composite(s);
  }

  Rgb in_place(std::uint32_t x, std::uint32_t y) const {
    Rgb s[3];
    const std::size_t at = (std::size_t{y} * width_ + x) * 3;
    for (std::size_t k = 0; k < m_; ++k) {
      const auto& px = donors_[k].frame->pixels();
      s[k] = {px[at], px[at + 1], px[at + 2]};
    }
    return composite(s);
  }

  float side_max(const Pixel& p) const {
    return std::max(lum(moved(p, p.px, p.py)), lum(moved(p, -p.px, -p.py)));
  }

  // Shift, in pixels, between the nearest donors on either side of the moment once the sky's
  // own motion is taken out: the median over textured patches of pure sky of the best offset
  // of the later donor's patch in the earlier donor, around where the field puts it. Near
  // zero when the camera stayed still across the hole; none when too few patches have stars.
  std::optional<std::pair<float, float>> camera_shift_across() const {
    if (!left_ || !right_) return std::nullopt;
    const Frame& a = *left_->frame;
    const Frame& b = *right_->frame;
    const float steps = left_->distance - right_->distance;
    constexpr int kRadius = 12;
    constexpr int kSearch = 6;
    constexpr int kSide = 2 * kRadius + 1;
    constexpr int kWindow = kSide + 2 * kSearch;
    // About this many patches spread over the frame, at least 48 pixels apart.
    constexpr double kPatches = 300;
    const auto pitch = static_cast<std::uint32_t>(std::max(
        48.0, std::sqrt(static_cast<double>(width_) * static_cast<double>(height_) / kPatches)));
    const auto luma = [](const Frame& f, std::int64_t x, std::int64_t y) {
      const std::uint16_t* px =
          f.pixels().data() +
          (static_cast<std::size_t>(y) * f.width() + static_cast<std::size_t>(x)) * 3;
      return lum({px[0], px[1], px[2]});
    };
    std::vector<float> xs, ys;
    std::vector<float> patch(kSide * kSide), window(kWindow * kWindow);
    const float min_variance = 4.0f * noise_ * noise_;
    for (std::uint32_t cy = pitch; cy + pitch <= height_; cy += pitch) {
      for (std::uint32_t cx = pitch; cx + pitch <= width_; cx += pitch) {
        const float fx = static_cast<float>(cx), fy = static_cast<float>(cy);
        if (!field_.is_pure_sky(fx, fy) || field_.halo_at(cx, cy)) continue;
        const auto [px, py] = Flow::follow(field_, steps, fx, fy);
        if (!(px >= 0 && py >= 0)) continue;
        const auto ax = static_cast<std::int64_t>(std::lround(px));
        const auto ay = static_cast<std::int64_t>(std::lround(py));
        constexpr std::int64_t reach = kRadius + kSearch;
        if (ax < reach || ay < reach || ax + reach >= width_ || ay + reach >= height_ ||
            cx < kRadius || cy < kRadius || cx + kRadius >= width_ || cy + kRadius >= height_) {
          continue;
        }
        double mean = 0;
        for (int y = 0; y < kSide; ++y) {
          for (int x = 0; x < kSide; ++x) {
            const float v = luma(b, cx - kRadius + x, cy - kRadius + y);
            patch[y * kSide + x] = v;
            mean += v;
          }
        }
        mean /= kSide * kSide;
        double variance = 0;
        for (float& v : patch) {
          v -= static_cast<float>(mean);
          variance += double{v} * v;
        }
        if (variance / (kSide * kSide) < min_variance) continue;
        for (int y = 0; y < kWindow; ++y) {
          for (int x = 0; x < kWindow; ++x)
            window[y * kWindow + x] = luma(a, ax - reach + x, ay - reach + y);
        }
        constexpr int kShifts = 2 * kSearch + 1;
        std::array<double, kShifts * kShifts> sums;
        double best = std::numeric_limits<double>::infinity();
        int bx = 0, by = 0;
        for (int dy = 0; dy <= 2 * kSearch; ++dy) {
          for (int dx = 0; dx <= 2 * kSearch; ++dx) {
            double other = 0;
            for (int y = 0; y < kSide; ++y) {
              const float* w = window.data() + (y + dy) * kWindow + dx;
              for (int x = 0; x < kSide; ++x) other += w[x];
            }
            const auto other_mean = static_cast<float>(other / (kSide * kSide));
            double ssd = 0;
            for (int y = 0; y < kSide; ++y) {
              const float* w = window.data() + (y + dy) * kWindow + dx;
              const float* p = patch.data() + y * kSide;
              for (int x = 0; x < kSide; ++x) {
                const float d = p[x] - (w[x] - other_mean);
                ssd += double{d} * d;
              }
            }
            sums[dy * kShifts + dx] = ssd;
            if (ssd < best) {
              best = ssd;
              bx = dx;
              by = dy;
            }
          }
        }
        // Sub-pixel position of the best match, by a parabola through it and its neighbours.
        const auto offset = [](double minus, double centre, double plus) {
          const double den = minus - 2.0 * centre + plus;
          return std::abs(den) < 1e-9 ? 0.0 : std::clamp((minus - plus) * 0.5 / den, -1.0, 1.0);
        };
        const auto at = [&](int x, int y) { return sums[y * kShifts + x]; };
        double ox = 0, oy = 0;
        if (bx > 0 && bx < kShifts - 1) ox = offset(at(bx - 1, by), best, at(bx + 1, by));
        if (by > 0 && by < kShifts - 1) oy = offset(at(bx, by - 1), best, at(bx, by + 1));
        const double mx = bx - kSearch + ox, my = by - kSearch + oy;
        // The earlier donor's sky lies at (ax + bx, ay + by) where the field puts it at
        // (px, py): the camera moved by the difference between them.
        xs.push_back(static_cast<float>(px - (static_cast<double>(ax) + mx)));
        ys.push_back(static_cast<float>(py - (static_cast<double>(ay) + my)));
      }
    }
    if (xs.size() < kMinShiftPatches) return std::nullopt;
    return std::pair{static_cast<float>(median_of(xs)), static_cast<float>(median_of(ys))};
  }

  // True when enough of the moved donors read a static point, or lie within the reach of the
  // sampling kernel of one, to carry it into the composite: the minimum of two needs both, the
  // median of three two of them. (The closing around static points spans whole stretches of
  // sky when the sky is fast; only the points themselves can leave a ghost.)
  bool ghost(std::uint32_t x, const RowScratch& s) const {
    std::size_t hits = 0;
    for (std::size_t k = 0; k < m_; ++k) {
      const float c = s.flow_x[k][x], e = s.flow_y[k][x];
      if (c < 0 || e < 0) continue;
      if (field_.static_near(round_up_half(c), round_up_half(e))) ++hits;
    }
    return hits >= (m_ == 1 ? 1u : 2u);
  }

  // True where the donors show the same detail in place: a textured ground (rocks, trees, a
  // lit building) that must not be moved, whatever the sky beside it does. Flat sky is not
  // textured, and where a trail passes the donors disagree.
  // Lowest and highest luminance of the donors' pixels in place.
  std::pair<float, float> in_place_range(std::uint32_t ix, std::uint32_t iy) const {
    const std::size_t at = (std::size_t{iy} * width_ + ix) * 3;
    float lo = 0, hi = 0;
    for (std::size_t k = 0; k < m_; ++k) {
      const auto& px = donors_[k].frame->pixels();
      const float l = lum({px[at], px[at + 1], px[at + 2]});
      lo = k == 0 ? l : std::min(lo, l);
      hi = k == 0 ? l : std::max(hi, l);
    }
    return {lo, hi};
  }

  // True where the donors show the same thing in place: no trail passes there in any of them.
  bool donors_agree(std::uint32_t ix, std::uint32_t iy) const {
    if (m_ < 2) return false;
    const auto [lo, hi] = in_place_range(ix, iy);
    return hi - lo <= kAgreement * noise_;
  }

  bool still_texture(std::uint32_t ix, std::uint32_t iy) const {
    if (m_ < 2) return false;
    const auto [lo, hi] = in_place_range(ix, iy);
    if (hi - lo > kAgreement * noise_) return false;
    // Detail is measured against how much the donors disagree here rather than against the
    // frame's noise level, which a large lit foreground inflates.
    const float detail = kTextureContrast * std::max(hi - lo, 1.0f);
    const float centre = lum(in_place(ix, iy));
    const auto differs = [&](std::int64_t x, std::int64_t y) {
      if (x < 0 || y < 0 || x >= width_ || y >= height_) return false;
      const float l = lum(in_place(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)));
      return std::abs(l - centre) > detail;
    };
    const std::int64_t x = ix, y = iy;
    return differs(x - kTextureReach, y) || differs(x + kTextureReach, y) ||
           differs(x, y - kTextureReach) || differs(x, y + kTextureReach);
  }

  // The star mask holds one byte per pixel: bit 0 is the mask itself; the bits above tell the
  // choice pass what the sampling pass learnt of the pixel, so that it forms no row twice.
  static constexpr std::uint8_t kStarBit = 1;
  static constexpr std::uint8_t kMovingBit = 8;  // the sky moves there (|v| >= the threshold)
  // How the choice treats a pixel (bits 1 and 2): moved as sampled, in place, moved if the
  // star mask says so, or moved unless the donors show still texture there. Bits 4 to 7 hold
  // the nearest pixel step across the motion, each coordinate plus one.
  enum Choice : std::uint8_t {
    kKeepMoved = 0,
    kInPlace = 1,
    kByStars = 2,
    kMovedUnlessTextured = 3
  };

  static Choice choice_of(std::uint8_t bits) { return static_cast<Choice>((bits >> 1) & 3); }

  // The choice bits of pixel x of the row in `s`; `ghosted` where the moved donors read a
  // static point (known wherever the sky moves, the halo holds and the pixel is not itself
  // static). `by_donors` is set where the donors' test decides between kByStars and
  // kMovedUnlessTextured.
  std::uint8_t choice_bits(std::uint32_t x, const RowScratch& s, bool ghosted,
                           bool& by_donors) const {
    const std::uint8_t m = s.masks[x];
    const bool halo = (m & SkyField::kHaloBit) != 0;
    const bool pure = s.pure[x] != 0;
    const bool moving = s.len[x] >= kStillMotion;
    Choice c = kByStars;
    if (pure && !halo) {
      c = kKeepMoved;
    } else if (halo && (m & SkyField::kStaticBit)) {
      c = kInPlace;
    } else if (halo && (m & SkyField::kClosingBit) && (!pure || !moving || ghosted)) {
      // Near a static point a pixel is moved like any other unless the moved donors would
      // carry the point's light here (`ghosted`): the halo and its closing grow with the sky's
      // speed and on a fast sky cover much of the frame, and keeping them in place until the
      // star mask finds a trail, which noisy frames rarely show, loses the trails there.
      c = kInPlace;
    } else if (pure && moving && !ghosted) {
      c = kKeepMoved;
    }
    by_donors = c == kByStars && moving && !(halo && ghosted);
    std::uint8_t bits = static_cast<std::uint8_t>(c << 1);
    if (c >= kByStars && moving) {
      const int dx = static_cast<int>(std::round(-s.vy[x] / s.len[x]));
      const int dy = static_cast<int>(std::round(s.vx[x] / s.len[x]));
      bits |= static_cast<std::uint8_t>(kMovingBit | (dx + 1) << 4 | (dy + 1) << 6);
    }
    return bits;
  }

  // Samples `frame` at the points of s.fx, s.fy (n of them) into `out`.
  void sample_frame(const Frame& frame, std::size_t n, const RowScratch& s,
                    std::vector<std::uint16_t>& out) const {
    out.resize(n * 3);
    if (rows_fit_) {
      sample_bicubic_points(frame.pixels().data(), width_, height_, s.fx.data(), s.fy.data(), n,
                            out.data());
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = sample_bicubic(frame, s.fx[i], s.fy[i]);
      std::copy(c.begin(), c.end(), out.begin() + static_cast<std::ptrdiff_t>(3 * i));
    }
  }

  // Samples donor k at the points of s.fx, s.fy (n of them) into s.samples[k].
  void sample_points(std::size_t k, std::size_t n, RowScratch& s) const {
    sample_frame(*donors_[k].frame, n, s, s.samples[k]);
  }

  // The donor ridge test of the near-static rule for the candidates `cols` of a row, sampled
  // a row at a time: keeps the columns where `donor` shows a ridge across the motion.
  void keep_donor_ridges(const DonorFrame& donor, std::uint32_t iy, RowScratch& s,
                         std::vector<std::uint32_t>& cols) const {
    if (cols.empty()) return;
    const auto y = static_cast<float>(iy);
    std::size_t kept = 0;
    for (const std::uint32_t x : cols) {
      const auto [c, e] = donor.flow.at(static_cast<float>(x), y);
      if (c < 0 || e < 0) continue;
      const auto rc = static_cast<std::int64_t>(std::round(c));
      const auto re = static_cast<std::int64_t>(std::round(e));
      if (field_.static_at(rc, re) || field_.closing_at(rc, re)) continue;
      cols[kept++] = x;
    }
    cols.resize(kept);
    const std::size_t n = cols.size();
    if (n == 0) return;
    s.fx.resize(std::max(s.fx.size(), n));
    s.fy.resize(std::max(s.fy.size(), n));
    std::vector<float>& centre = s.lums;
    centre.resize(3 * n);
    for (int side = 0; side < 3; ++side) {
      const float sign = side == 0 ? 0.0f : (side == 1 ? 1.0f : -1.0f);
      for (std::size_t i = 0; i < n; ++i) {
        const Pixel p = pixel(cols[i], iy, s.vx[cols[i]], s.vy[cols[i]]);
        const auto [c, e] = donor.flow.at(p.x, p.y);
        s.fx[i] = side == 0 ? c : c + sign * p.px;
        s.fy[i] = side == 0 ? e : e + sign * p.py;
      }
      sample_frame(*donor.frame, n, s, s.ridge_samples);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t* v = s.ridge_samples.data() + 3 * i;
        centre[side * n + i] = lum({v[0], v[1], v[2]});
      }
    }
    kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const float s0 = centre[i];
      if (s0 - centre[n + i] > five_sigma_ && s0 - centre[2 * n + i] > five_sigma_) {
        cols[kept++] = cols[i];
      }
    }
    cols.resize(kept);
  }

  // composite() of the donors' samples of n points, channel by channel along the row.
  void composite_row(const RowScratch& s, std::size_t n, std::uint16_t* out) const {
    const std::size_t count = 3 * n;
    const std::uint16_t* a = s.samples[0].data();
    if (m_ == 1) {
      std::copy(a, a + count, out);
      return;
    }
    const std::uint16_t* b = s.samples[1].data();
    if (m_ == 2) {
      for (std::size_t i = 0; i < count; ++i) out[i] = std::min(a[i], b[i]);
      return;
    }
    const std::uint16_t* c = s.samples[2].data();
    for (std::size_t i = 0; i < count; ++i) {
      out[i] = std::max(std::min(a[i], b[i]), std::min(std::max(a[i], b[i]), c[i]));
    }
  }

  // Luminance of the composites C(sign * p) into s.lums, at the picked columns s.picked[i] for
  // the i in `which`, or at every picked column when `which` is null.
  void side_lums(RowScratch& s, float sign, const std::vector<std::uint32_t>* which) const {
    const std::size_t n = which ? which->size() : s.picked.size();
    s.lums.resize(n);
    if (n == 0) return;
    s.fx.resize(std::max(s.fx.size(), n));
    s.fy.resize(std::max(s.fy.size(), n));
    for (std::size_t k = 0; k < m_; ++k) {
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t i = which ? (*which)[j] : j;
        const std::uint32_t x = s.picked[i];
        s.fx[j] = s.flow_x[k][x] + sign * s.across_x[i];
        s.fy[j] = s.flow_y[k][x] + sign * s.across_y[i];
      }
      sample_points(k, n, s);
    }
    s.composed.resize(3 * n);
    composite_row(s, n, s.composed.data());
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint16_t* c = s.composed.data() + 3 * j;
      s.lums[j] = lum({c[0], c[1], c[2]});
    }
  }

  // The luminance of C(-p) at one pixel, where the sampling pass left it out.
  float minus_side_at(std::uint32_t ix, std::uint32_t iy) const {
    const auto [vx, vy] = field_.motion_at(static_cast<float>(ix), static_cast<float>(iy));
    const Pixel p = pixel(ix, iy, vx, vy);
    return lum(moved(p, -p.px, -p.py));
  }

  // The motion, cells and masks of a row, and where each donor sees its sky.
  void row_state(std::uint32_t iy, RowScratch& s) const {
    s.vx.resize(width_);
    s.vy.resize(width_);
    s.len.resize(width_);
    s.pure.resize(width_);
    s.masks.resize(width_);
    const auto y = static_cast<float>(iy);
    field_.motion_row(y, width_, s.vx.data(), s.vy.data());
    field_.pure_sky_row(y, width_, s.pure.data());
    field_.masks_row(iy, width_, s.masks.data());
    for (std::uint32_t x = 0; x < width_; ++x) {
      s.len[x] = std::sqrt(s.vx[x] * s.vx[x] + s.vy[x] * s.vy[x]);
    }
    for (std::size_t k = 0; k < m_; ++k) {
      s.flow_x[k].resize(width_);
      s.flow_y[k].resize(width_);
      donors_[k].flow.row(y, width_, s.flow_x[k].data(), s.flow_y[k].data());
    }
  }

  // First pass over one row: the composite of the donors moved along the sky into `out` for
  // every pixel, the star mask and the choice bits into `stars`, and the luminance beside the
  // motion wherever the star mask or the later choice reads it, each sampled once for the
  // whole row.
  void sample_row(std::uint32_t iy, RowScratch& s, std::uint16_t* out, std::uint8_t* stars,
                  RowSides& sides) const {
    row_state(iy, s);
    s.fx.resize(std::max<std::size_t>(s.fx.size(), width_));
    s.fy.resize(std::max<std::size_t>(s.fy.size(), width_));
    for (std::size_t k = 0; k < m_; ++k) {
      std::copy(s.flow_x[k].begin(), s.flow_x[k].end(), s.fx.begin());
      std::copy(s.flow_y[k].begin(), s.flow_y[k].end(), s.fy.begin());
      sample_points(k, width_, s);
    }
    composite_row(s, width_, out);
    // Columns beside whose motion something is read: cells touching the ground (star mask and
    // choice), and pure sky near a static point that the moved donors would carry (choice).
    std::size_t next = 0;
    s.picked.clear();
    s.across_x.clear();
    s.across_y.clear();
    s.ghosted.assign(width_, 0);
    for (std::uint32_t x = 0; x < width_; ++x) {
      stars[x] = 0;
      if (!(s.len[x] >= kStillMotion)) continue;
      const std::uint8_t m = s.masks[x];
      const bool halo = (m & SkyField::kHaloBit) != 0;
      if (halo && (m & SkyField::kStaticBit)) continue;
      const bool ghosted = halo && ghost(x, s);
      s.ghosted[x] = ghosted ? 1 : 0;
      if ((m & SkyField::kClosingBit) && (ghosted || !s.pure[x])) continue;  // stays in place
      if (s.pure[x] && !ghosted) continue;                                   // moved
      s.picked.push_back(x);
      s.across_x.push_back(-s.vy[x] * 2.0f / s.len[x]);
      s.across_y.push_back(s.vx[x] * 2.0f / s.len[x]);
    }
    side_lums(s, 1.0f, nullptr);
    sides.plus = s.lums;
    sides.cols = s.picked;
    // The choice of each pixel as far as the row tells it. Where it is left to the donors:
    // where they agree in place the pixel is ground or empty sky, and in place it keeps flat
    // ground from taking the noise maxima of moved ground, and costs empty sky nothing
    // (trails through such a pixel are moved by the star mask); elsewhere it moves unless a
    // side of the motion is brighter than the donors in place.
    // C(-p) is sampled only where a rule reads it beyond what C(+p) settles: the ridge rule,
    // the near-static rule and the donors' test; the choice asks for the rest pixel by pixel
    // (beside a star). Elsewhere it is left not a number.
    s.bits.resize(width_);
    s.wanted.clear();
    s.undecided.clear();
    next = 0;
    for (std::uint32_t x = 0; x < width_; ++x) {
      const bool picked = next < s.picked.size() && s.picked[next] == x;
      const auto i = static_cast<std::uint32_t>(next);
      if (picked) ++next;
      bool by_donors = false;
      s.bits[x] = choice_bits(x, s, s.ghosted[x] != 0, by_donors);
      bool wanted = false;
      if (picked) {
        wanted =
            (s.masks[x] & (SkyField::kHaloBit | SkyField::kStaticBit | SkyField::kClosingBit)) ==
                SkyField::kHaloBit &&
            s.ghosted[x];
        if (!wanted && !s.pure[x]) {
          wanted = lum({out[3 * x], out[3 * x + 1], out[3 * x + 2]}) - sides.plus[i] > five_sigma_;
        }
      }
      if (by_donors) {
        const float plus = picked ? sides.plus[i] : 0.0f;
        const float here = lum(in_place(x, iy));
        const bool moves = plus - two_sigma_ < here && !donors_agree(x, iy);
        if (moves && picked) {
          // C(-p) must be no brighter either.
          wanted = true;
          s.undecided.push_back({static_cast<std::uint32_t>(s.wanted.size()), here});
        } else if (moves) {
          s.bits[x] |= kMovedUnlessTextured << 1;
        }
      }
      if (wanted) s.wanted.push_back(i);
    }
    side_lums(s, -1.0f, &s.wanted);
    sides.minus.assign(s.picked.size(), std::numeric_limits<float>::quiet_NaN());
    for (std::size_t j = 0; j < s.wanted.size(); ++j) sides.minus[s.wanted[j]] = s.lums[j];
    for (const auto& [j, here] : s.undecided) {
      const std::uint32_t i = s.wanted[j];
      if (std::max(sides.plus[i], sides.minus[i]) - two_sigma_ < here) {
        s.bits[s.picked[i]] |= kMovedUnlessTextured << 1;
      }
    }
    // The near-static rule, its donor ridge tests sampled for the row's candidates at once.
    s.halo_cols.clear();
    if (left_ && right_) {
      for (std::uint32_t x = 0; x < width_; ++x) {
        if ((s.masks[x] & (SkyField::kHaloBit | SkyField::kStaticBit | SkyField::kClosingBit)) ==
                SkyField::kHaloBit &&
            s.ghosted[x]) {
          s.halo_cols.push_back(x);
        }
      }
      keep_donor_ridges(*left_, iy, s, s.halo_cols);
      keep_donor_ridges(*right_, iy, s, s.halo_cols);
    }
    for (const std::uint32_t x : s.halo_cols) {
      const auto at = std::lower_bound(sides.cols.begin(), sides.cols.end(), x);
      float side_max = 0;
      if (at != sides.cols.end() && *at == x) {
        const auto i = static_cast<std::size_t>(at - sides.cols.begin());
        side_max = std::max(sides.plus[i], sides.minus[i]);
      } else {
        side_max = this->side_max(pixel(x, iy, s.vx[x], s.vy[x]));
      }
      stars[x] = lum(in_place(x, iy)) > side_max - two_sigma_ ? 1 : 0;
    }
    // Elsewhere, near a static point too where the moved donors do not read it, the ridge rule.
    next = 0;
    for (std::uint32_t x = 0; x < width_; ++x) {
      if ((s.masks[x] & SkyField::kHaloBit) &&
          (s.ghosted[x] || (s.masks[x] & SkyField::kStaticBit))) {
        continue;
      }
      while (next < sides.cols.size() && sides.cols[next] < x) ++next;
      if (s.pure[x] || next == sides.cols.size() || sides.cols[next] != x) continue;
      const float w = lum({out[3 * x], out[3 * x + 1], out[3 * x + 2]});
      stars[x] = w - sides.plus[next] > five_sigma_ && w - sides.minus[next] > five_sigma_ ? 1 : 0;
    }
    for (std::uint32_t x = 0; x < width_; ++x) stars[x] |= s.bits[x];
  }

  // Second pass over one row, after the whole star mask: each pixel keeps the moved composite
  // already in `out` or takes the donors in place.
  void choose_row(std::uint32_t iy, const std::vector<std::uint8_t>& stars, const RowSides& sides,
                  std::uint16_t* out) const {
    const std::uint8_t* bits = stars.data() + std::size_t{iy} * width_;
    std::size_t next = 0;  // the sides follow their columns in order
    for (std::uint32_t x = 0; x < width_; ++x) {
      const Choice c = choice_of(bits[x]);
      if (c == kKeepMoved) continue;
      if (c != kInPlace) {
        while (next < sides.cols.size() && sides.cols[next] < x) ++next;
        float side_plus = 0, side_minus = 0;
        if (next < sides.cols.size() && sides.cols[next] == x) {
          side_plus = sides.plus[next];
          side_minus = sides.minus[next];
        }
        if (take_moved(x, iy, stars, bits[x], side_plus, side_minus)) continue;
      }
      const Rgb in = in_place(x, iy);
      std::uint16_t* px = out + std::size_t{x} * 3;
      px[0] = in[0];
      px[1] = in[1];
      px[2] = in[2];
    }
  }

  // The choice of a pixel left to the star mask (and still texture), true for the composite of
  // the donors moved along the sky; `side_plus`, `side_minus` are the luminance of C(+p) and
  // C(-p) wherever they can be needed.
  bool take_moved(std::uint32_t ix, std::uint32_t iy, const std::vector<std::uint8_t>& stars,
                  std::uint8_t bits, float side_plus, float side_minus) const {
    // Still texture keeps the pixel in place whatever follows; it is the dearest test, so it
    // is asked last, and only where the pixel would otherwise move.
    float in_place_lum = -1.0f;
    const auto here = [&] {
      if (in_place_lum < 0.0f) in_place_lum = lum(in_place(ix, iy));
      return in_place_lum;
    };
    bool warp = choice_of(bits) == kMovedUnlessTextured;
    if (bits & kStarBit) {
      warp = true;
    } else if (!warp && (bits & kMovingBit)) {
      const int dx = ((bits >> 4) & 3) - 1;
      const int dy = ((bits >> 6) & 3) - 1;
      const auto star_at = [&](std::int64_t x, std::int64_t y) {
        return x >= 0 && y >= 0 && x < width_ && y < height_ &&
               (stars[static_cast<std::size_t>(y) * width_ + static_cast<std::size_t>(x)] &
                kStarBit) != 0;
      };
      if (star_at(std::int64_t{ix} + dx, std::int64_t{iy} + dy) ||
          star_at(std::int64_t{ix} - dx, std::int64_t{iy} - dy)) {
        // C(+p) alone settles it when it is the lesser side already.
        if (!(side_plus - two_sigma_ < here()) && std::isnan(side_minus)) {
          side_minus = minus_side_at(ix, iy);
        }
        warp = std::min(side_plus, side_minus) - two_sigma_ < here();
      }
    }
    return warp && !still_texture(ix, iy);
  }

 private:
  const SkyField& field_;
  std::span<const DonorFrame> donors_;
  std::size_t m_;
  const DonorFrame* extra_;
  const DonorFrame* left_ = nullptr;
  const DonorFrame* right_ = nullptr;
  std::uint32_t width_;
  std::uint32_t height_;
  bool rows_fit_;  // byte offsets of the vector sampler are 32-bit
  float noise_;
  float five_sigma_;
  float two_sigma_;
};

}  // namespace

std::uint64_t hole_length(std::span<const Gap> gaps, std::size_t index) {
  const std::uint64_t after = gaps[index].after;
  double largest = gaps[index].position;
  for (std::size_t k = index; k < gaps.size() && gaps[k].after == after; ++k) {
    largest = std::max(largest, gaps[k].position);
  }
  return 1 + static_cast<std::uint64_t>(largest);
}

std::vector<Donor> choose_donors(std::span<const Gap> gaps, std::size_t index,
                                 std::uint64_t frame_count) {
  const Gap& gap = gaps[index];
  const double n = static_cast<double>(hole_length(gaps, index));
  double left_distance = gap.position;
  double right_distance = n - gap.position;
  std::uint64_t left = gap.after;
  std::uint64_t right = gap.after + 1;
  bool left_open = true;
  bool right_open = true;
  std::vector<Donor> donors;
  while (donors.size() < 3 && (left_open || right_open)) {
    const bool take_right = (right_open && right_distance < left_distance) || !left_open;
    if (take_right) {
      if (right < frame_count) {
        donors.push_back({right, static_cast<float>(-right_distance)});
      }
      ++right;
      right_open = right < frame_count;
      right_distance += 1;
    } else {
      donors.push_back({left, static_cast<float>(left_distance)});
      left_open = left > 0;
      if (left > 0) --left;
      left_distance += 1;
    }
  }
  return donors;
}

std::optional<Donor> extra_donor(std::span<const Gap> gaps, std::size_t index,
                                 std::span<const Donor> donors, std::uint64_t frame_count) {
  const Gap& gap = gaps[index];
  const bool any_after =
      std::any_of(donors.begin(), donors.end(), [](const Donor& d) { return d.distance < 0; });
  const bool any_before =
      std::any_of(donors.begin(), donors.end(), [](const Donor& d) { return d.distance > 0; });
  if (!any_after && any_before && gap.after + 1 < frame_count) {
    const double n = static_cast<double>(hole_length(gaps, index));
    return Donor{gap.after + 1, static_cast<float>(-(n - gap.position))};
  }
  if (!any_before) return Donor{gap.after, static_cast<float>(gap.position)};
  return std::nullopt;
}

std::array<std::uint16_t, 3> sample_bicubic(const Frame& frame, float fx, float fy) {
  const std::int64_t w = frame.width();
  const std::int64_t h = frame.height();
  if (!(fx >= 0) || !(fy >= 0) || fx > static_cast<float>(w - 1) ||
      fy > static_cast<float>(h - 1)) {
    return {0, 0, 0};
  }
  // Both coordinates are non-negative here, so truncation is the floor.
  const auto ix = static_cast<std::int64_t>(fx);
  const auto iy = static_cast<std::int64_t>(fy);
  const float tx = fx - static_cast<float>(ix);
  const float ty = fy - static_cast<float>(iy);
  std::int64_t cols[4];
  std::int64_t rows[4];
  if (ix >= 1 && ix + 2 < w && iy >= 1 && iy + 2 < h) {
    for (int k = 0; k < 4; ++k) {
      cols[k] = (ix - 1 + k) * 3;
      rows[k] = (iy - 1 + k) * w * 3;
    }
  } else {
    for (int k = 0; k < 4; ++k) {
      cols[k] = std::clamp<std::int64_t>(ix - 1 + k, 0, w - 1) * 3;
      rows[k] = std::clamp<std::int64_t>(iy - 1 + k, 0, h - 1) * w * 3;
    }
  }
  // Lane r * 3 + c of column k holds channel c of row r: the twelve interpolations along x
  // run side by side, each lane computing exactly what a scalar evaluation would.
  const std::uint16_t* px = frame.pixels().data();
  float p[4][12];
  for (int r = 0; r < 4; ++r) {
    const std::uint16_t* row = px + rows[r];
    for (int k = 0; k < 4; ++k) {
      for (int c = 0; c < 3; ++c) p[k][r * 3 + c] = row[cols[k] + c];
    }
  }
  float across[12];
  for (int i = 0; i < 12; ++i) across[i] = catmull_rom(p[0][i], p[1][i], p[2][i], p[3][i], tx);
  std::array<std::uint16_t, 3> out;
  for (int c = 0; c < 3; ++c) {
    out[c] = to_sample(catmull_rom(across[c], across[3 + c], across[6 + c], across[9 + c], ty));
  }
  return out;
}

std::expected<Frame, std::string> synthesize(const FrameSource& plain, std::span<const Gap> gaps,
                                             const SkyField& field, std::size_t index) {
  const DonorLoader load =
      [&plain](std::uint64_t i) -> std::expected<std::shared_ptr<const Frame>, std::string> {
    auto frame = plain.load(i);
    if (!frame) return std::unexpected(frame.error());
    return std::make_shared<const Frame>(std::move(*frame));
  };
  return synthesize(load, plain.count(), gaps, field, index);
}

std::expected<Frame, std::string> synthesize(const DonorLoader& load, std::uint64_t count,
                                             std::span<const Gap> gaps, const SkyField& field,
                                             std::size_t index) {
  const std::vector<Donor> chosen = choose_donors(gaps, index, count);
  if (chosen.empty()) return std::unexpected(std::string("no frame to rebuild the gap from"));
  std::vector<DonorFrame> donors;
  donors.reserve(chosen.size());
  for (const Donor& d : chosen) {
    auto frame = load(d.frame);
    if (!frame) return std::unexpected(frame.error());
    if (!donors.empty() && ((*frame)->width() != donors.front().frame->width() ||
                            (*frame)->height() != donors.front().frame->height())) {
      // Pixels are read in place by index, which only fits frames of one size.
      return std::unexpected(fmt::format("frame {} differs in size from its neighbours", d.frame));
    }
    donors.push_back({std::move(*frame), d.distance, {}});
  }
  std::optional<DonorFrame> extra;
  if (const auto e = extra_donor(gaps, index, chosen, count)) {
    if (auto frame = load(e->frame)) {
      if ((*frame)->width() == donors.front().frame->width() &&
          (*frame)->height() == donors.front().frame->height()) {
        extra = DonorFrame{std::move(*frame), e->distance, {}};
      }
    }
  }

  const std::uint32_t fw = donors.front().frame->width();
  const std::uint32_t fh = donors.front().frame->height();
  for (DonorFrame& d : donors) d.flow = Flow(field, d.distance, fw, fh);
  if (extra) extra->flow = Flow(field, extra->distance, fw, fh);
  const Synthesizer synth(field, donors, extra ? &*extra : nullptr);
  if (const auto shift = synth.camera_shift_across();
      shift && std::hypot(shift->first, shift->second) > kMaxCameraShift) {
    // The frames on either side of the hole disagree about where the sky is: the camera was
    // moved while the frames were missing, and no single field can rebuild them.
    return std::unexpected(fmt::format(
        "the camera moved by ({:.0f}, {:.0f}) px across the hole after frame {}; not rebuilt",
        shift->first, shift->second, gaps[index].after));
  }
  const std::uint32_t w = synth.width();
  const std::uint32_t h = synth.height();
  std::vector<std::uint8_t> stars = large_buffer8(std::size_t{w} * h);
  // Every sample is written by the first pass: a spent frame's buffer serves, unzeroed.
  std::vector<std::uint16_t> out = overwritable_buffer16(Frame::sample_count(w, h));
  std::vector<Synthesizer::RowSides> sides(h);
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, h), [&](const auto& range) {
    Synthesizer::RowScratch scratch;
    for (std::uint32_t y = range.begin(); y != range.end(); ++y) {
      synth.sample_row(y, scratch, out.data() + std::size_t{y} * w * 3,
                       stars.data() + std::size_t{y} * w, sides[y]);
    }
  });
  // A pixel's choice reads the star mask of its neighbours in the rows above and below.
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, h), [&](const auto& range) {
    for (std::uint32_t y = range.begin(); y != range.end(); ++y) {
      synth.choose_row(y, stars, sides[y], out.data() + std::size_t{y} * w * 3);
      sides[y] = {};
    }
  });
  return Frame::make(std::move(out), w, h, donors.front().frame->kind());
}

}  // namespace halvorn::core
