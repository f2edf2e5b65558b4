#pragma once

// Synthetic night series for the restoration tests: a field of Gaussian stars that moves by a
// fixed vector per capture step, optional hot pixels that stay put, and a frame source over
// the rendered frames.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/frame/frame.h"
#include "core/frame/frame_info.h"
#include "core/frame/frame_source.h"

namespace halvorn::core::fixture {

struct Star {
  double x, y, peak;
};

struct SkyScene {
  std::uint32_t width = 256;
  std::uint32_t height = 256;
  double vx = 2.3;  // pixels per capture step
  double vy = -1.1;
  double sigma = 1.3;
  double background = 1500;
  double noise = 40;  // standard deviation of the sensor noise, fresh in every frame
  std::vector<Star> stars;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> hot_pixels;
  // With a turn per step other than 0 the stars turn about the pole instead of drifting.
  double turn = 0;  // radians per capture step, clockwise on the picture (y down)
  double pole_x = 0, pole_y = 0;
  // Rows from here down are a lit, textured ground that never moves (0: no ground).
  std::uint32_t ground_row = 0;
  double ground_level = 20000;

  // Stars scattered over an area wide enough that motion never uncovers empty sky.
  static SkyScene random(std::uint32_t w, std::uint32_t h, double vx, double vy, int count,
                         unsigned seed = 7) {
    SkyScene s;
    s.width = w;
    s.height = h;
    s.vx = vx;
    s.vy = vy;
    std::mt19937 rng(seed);
    const double margin = 200;
    std::uniform_real_distribution<double> ux(-margin, w + margin);
    std::uniform_real_distribution<double> uy(-margin, h + margin);
    std::uniform_real_distribution<double> up(8000, 50000);
    const double area_scale = (w + 2 * margin) * (h + 2 * margin) / (double(w) * h);
    for (int i = 0; i < static_cast<int>(count * area_scale); ++i) {
      s.stars.push_back({ux(rng), uy(rng), up(rng)});
    }
    return s;
  }

  // The sky `t` capture steps after the reference moment.
  Frame render(double t) const {
    std::vector<double> lum(std::size_t{width} * height, background);
    const int reach = static_cast<int>(std::ceil(4 * sigma));
    for (const Star& star : stars) {
      double cx = star.x + t * vx;
      double cy = star.y + t * vy;
      if (turn != 0) {
        const double c = std::cos(turn * t), sn = std::sin(turn * t);
        cx = pole_x + c * (star.x - pole_x) - sn * (star.y - pole_y);
        cy = pole_y + sn * (star.x - pole_x) + c * (star.y - pole_y);
      }
      const int x0 = static_cast<int>(std::floor(cx)) - reach;
      const int y0 = static_cast<int>(std::floor(cy)) - reach;
      for (int y = std::max(0, y0); y <= std::min<int>(height - 1, y0 + 2 * reach + 1); ++y) {
        for (int x = std::max(0, x0); x <= std::min<int>(width - 1, x0 + 2 * reach + 1); ++x) {
          const double dx = x - cx;
          const double dy = y - cy;
          lum[std::size_t(y) * width + x] +=
              star.peak * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
        }
      }
    }
    for (std::uint32_t y = ground_row == 0 ? height : ground_row; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t h = (x * 73856093u) ^ (y * 19349663u);
        lum[std::size_t(y) * width + x] = ground_level * (0.4 + 0.6 * ((h >> 7) % 1000) / 1000.0);
      }
    }
    std::mt19937 rng(static_cast<unsigned>(std::llround(t * 1000.0)) * 2654435761u + 1);
    std::normal_distribution<double> grain(0.0, noise);
    if (noise > 0) {
      for (double& v : lum) v += grain(rng);
    }
    for (const auto& [hx, hy] : hot_pixels) lum[std::size_t(hy) * width + hx] = 60000;
    std::vector<std::uint16_t> px(Frame::sample_count(width, height));
    for (std::size_t i = 0; i < lum.size(); ++i) {
      const auto v = static_cast<std::uint16_t>(std::clamp(std::round(lum[i]), 0.0, 65535.0));
      px[3 * i] = v;
      px[3 * i + 1] = v;
      px[3 * i + 2] = v;
    }
    return Frame::make(std::move(px), width, height, InputKind::tiff);
  }
};

// Capture-time text `seconds` (whole) after 2026:12:13 21:00:00.
inline std::string capture_text(long seconds) {
  const long total = 21 * 3600L + seconds;
  return fmt::format("2026:12:{:02} {:02}:{:02}:{:02}", 13 + total / 86400, total % 86400 / 3600,
                     total % 3600 / 60, total % 60);
}

inline std::vector<FrameInfo> infos_at(const std::vector<double>& seconds, std::uint32_t w,
                                       std::uint32_t h) {
  std::vector<FrameInfo> infos;
  for (double s : seconds) {
    FrameInfo info;
    info.capture_time = capture_text(static_cast<long>(s));
    info.width = w;
    info.height = h;
    info.kind = InputKind::tiff;
    infos.push_back(info);
  }
  return infos;
}

// Frames held in memory; loads can be made to fail, and are counted.
class MemorySeries : public FrameSource {
 public:
  explicit MemorySeries(std::vector<Frame> frames) : frames_(std::move(frames)) {}

  std::size_t count() const override { return frames_.size(); }
  FrameSize probed_size(std::size_t i) const override {
    return {frames_[i].width(), frames_[i].height()};
  }
  [[nodiscard]] std::expected<Frame, std::string> load(std::size_t i) const override {
    loads_.fetch_add(1);
    if (failing_.count(i)) return std::unexpected(fmt::format("cannot read frame {}", i));
    return frames_[i].clone();
  }

  [[nodiscard]] std::expected<Frame, std::string> load_before(std::size_t i,
                                                              std::size_t next) const override {
    {
      std::lock_guard lock(hints_mutex_);
      hints_.emplace_back(i, next);
    }
    return load(i);
  }
  void end_loading() const override { ends_.fetch_add(1); }

  void fail(std::size_t i) { failing_.insert(i); }
  void heal(std::size_t i) { failing_.erase(i); }
  std::uint64_t loads() const { return loads_.load(); }
  // The (index, next) pairs of load_before, in order, and the calls of end_loading.
  std::vector<std::pair<std::size_t, std::size_t>> hints() const {
    std::lock_guard lock(hints_mutex_);
    return hints_;
  }
  std::uint64_t ends() const { return ends_.load(); }

 private:
  std::vector<Frame> frames_;
  mutable std::mutex hints_mutex_;
  mutable std::vector<std::pair<std::size_t, std::size_t>> hints_;
  mutable std::atomic<std::uint64_t> ends_{0};
  std::set<std::size_t> failing_;
  mutable std::atomic<std::uint64_t> loads_{0};
};

// The same sky seen by a camera knocked by (dx, dy) pixels: every star lies that much further.
inline SkyScene knocked(SkyScene scene, double dx, double dy) {
  for (Star& star : scene.stars) {
    star.x += dx;
    star.y += dy;
  }
  return scene;
}

// A series of a scene shot at the given moments (in capture steps of `step` seconds).
inline std::vector<Frame> render_series(const SkyScene& scene, const std::vector<double>& steps) {
  std::vector<Frame> frames;
  for (double t : steps) frames.push_back(scene.render(t));
  return frames;
}

}  // namespace halvorn::core::fixture
