// Quality of gap restoration on a generated night: stars turning about a pole above the frame,
// a textured ground with a static lamp, hot pixels and sensor noise; three holes of 1, 3 and
// 8 frames. Reports, for each synthetic frame, its error against the true frame on sky pixels
// (and the error of simply repeating the nearest real frame), and for the lighten stack how
// much of the trail light lost to the holes the restored series gets back.
//
//   build/bench/restore_eval_bench [width height]

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <variant>
#include <vector>

#include "core/restore/restore.h"

namespace halvorn::core {
namespace {

constexpr double kStep = 30.0;

struct Night {
  std::uint32_t w, h;
  double pole_x, pole_y, omega;
  std::vector<std::array<double, 3>> stars;  // x, y at t = 0, peak
  std::vector<float> ground;                 // static luminance per pixel, < 0 for sky
  std::vector<std::pair<std::uint32_t, std::uint32_t>> hot;

  Night(std::uint32_t width, std::uint32_t height) : w(width), h(height) {
    pole_x = 0.3 * w;
    pole_y = -1.5 * h;
    const double r = std::hypot(0.5 * w - pole_x, 0.5 * h - pole_y);
    omega = 2.0 / r;  // about 2 px per step in the middle of the frame
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> ux(-0.3 * w, 1.3 * w), uy(-0.3 * h, 1.3 * h);
    std::uniform_real_distribution<double> peak(3000, 45000);
    const std::size_t count = std::size_t{w} * h / 350;
    for (std::size_t i = 0; i < count * 2; ++i) stars.push_back({ux(rng), uy(rng), peak(rng)});
    ground.assign(std::size_t{w} * h, -1.0f);
    std::uniform_real_distribution<float> rock(0, 400);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        if (is_ground(x, y)) ground[std::size_t{y} * w + x] = 700 + rock(rng);
      }
    }
    // A lamp on the ground.
    const double lx = 0.62 * w, ly = 0.86 * h;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const double d2 = (x - lx) * (x - lx) + (y - ly) * (y - ly);
        if (d2 < 100)
          ground[std::size_t{y} * w + x] += static_cast<float>(60000 * std::exp(-d2 / 8));
      }
    }
    std::uniform_int_distribution<std::uint32_t> hx(0, w - 1), hy(0, h - 1);
    for (int i = 0; i < 40; ++i) hot.emplace_back(hx(rng), hy(rng));
  }

  double horizon(double x) const { return 0.74 * h + 0.04 * h * std::sin(x / (0.09 * w)); }
  bool is_ground(std::uint32_t x, std::uint32_t y) const { return y >= horizon(x); }

  Frame render(double t) const {
    std::vector<float> lum(std::size_t{w} * h, 1200.0f);
    const double c = std::cos(omega * t), s = std::sin(omega * t);
    for (const auto& star : stars) {
      const double dx = star[0] - pole_x, dy = star[1] - pole_y;
      const double cx = pole_x + c * dx - s * dy, cy = pole_y + s * dx + c * dy;
      const int x0 = static_cast<int>(std::floor(cx)) - 4,
                y0 = static_cast<int>(std::floor(cy)) - 4;
      for (int y = std::max(0, y0); y < std::min<int>(h, y0 + 10); ++y) {
        for (int x = std::max(0, x0); x < std::min<int>(w, x0 + 10); ++x) {
          const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
          lum[std::size_t(y) * w + x] += static_cast<float>(star[2] * std::exp(-d2 / 3.4));
        }
      }
    }
    std::mt19937 rng(static_cast<unsigned>(std::llround(t * 7 + 1)));
    std::normal_distribution<float> grain(0, 35);
    for (std::size_t i = 0; i < lum.size(); ++i) {
      if (ground[i] >= 0) lum[i] = ground[i];
      lum[i] += grain(rng);
    }
    for (const auto& [x, y] : hot) lum[std::size_t{y} * w + x] = 52000;
    std::vector<std::uint16_t> px(Frame::sample_count(w, h));
    for (std::size_t i = 0; i < lum.size(); ++i) {
      const auto v = static_cast<std::uint16_t>(std::clamp(std::lround(lum[i]), 0L, 65535L));
      px[3 * i] = v;
      px[3 * i + 1] = static_cast<std::uint16_t>(v * 0.9);
      px[3 * i + 2] = v;
    }
    return Frame::make(std::move(px), w, h, InputKind::tiff);
  }
};

class Series : public FrameSource {
 public:
  explicit Series(std::vector<Frame> frames) : frames_(std::move(frames)) {}
  std::size_t count() const override { return frames_.size(); }
  FrameSize probed_size(std::size_t i) const override {
    return {frames_[i].width(), frames_[i].height()};
  }
  std::expected<Frame, std::string> load(std::size_t i) const override {
    return frames_[i].clone();
  }

 private:
  std::vector<Frame> frames_;
};

std::string capture_text(long seconds) {
  const long total = 21 * 3600L + seconds;
  return fmt::format("2026:12:{:02} {:02}:{:02}:{:02}", 13 + total / 86400, total % 86400 / 3600,
                     total % 3600 / 60, total % 60);
}

void lighten(std::vector<std::uint16_t>& acc, const Frame& f) {
  for (std::size_t i = 0; i < acc.size(); ++i) acc[i] = std::max(acc[i], f.pixels()[i]);
}

int run(std::uint32_t w, std::uint32_t h) {
  const Night night(w, h);
  constexpr int kMoments = 40;
  const std::set<int> missing{9, 20, 21, 22, 29, 30, 31, 32, 33, 34, 35, 36};
  std::vector<Frame> real;
  std::vector<FrameInfo> infos;
  std::vector<int> moments;
  std::vector<std::uint16_t> complete(Frame::sample_count(w, h), 0);
  std::vector<std::uint16_t> holed(complete.size(), 0);
  for (int t = 0; t < kMoments; ++t) {
    Frame f = night.render(t);
    lighten(complete, f);
    if (missing.count(t)) continue;
    lighten(holed, f);
    FrameInfo info;
    info.capture_time = capture_text(static_cast<long>(t * kStep));
    info.width = w;
    info.height = h;
    infos.push_back(info);
    moments.push_back(t);
    real.push_back(std::move(f));
  }

  const auto start = std::chrono::steady_clock::now();
  auto outcome = restore(std::make_unique<Series>(std::move(real)), infos, nullptr);
  const double measure_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (std::holds_alternative<RestoreRefusal>(outcome)) {
    fmt::print("refused: {}\n", std::get<RestoreRefusal>(outcome).message());
    return 1;
  }
  const RestoredSeries& restored = *std::get<std::unique_ptr<RestoredSeries>>(outcome);
  const auto [vx, vy] = restored.motion_at(0.5f * w, 0.5f * h);
  fmt::print(
      "night {} x {}, {} real frames, {} restored; sky {:.2} px per step; measuring {:.1f} s\n", w,
      h, infos.size(), restored.gaps_filled(), std::hypot(vx, vy), measure_s);

  // Sky pixels away from the frame borders (where moved donors read black) and the horizon.
  const std::uint32_t margin = 40;
  const auto sky_pixel = [&](std::uint32_t x, std::uint32_t y) {
    return x >= margin && y >= margin && x + margin < w && y + 8 < night.horizon(x);
  };
  std::vector<std::uint16_t> restored_stack(complete.size(), 0);
  double load_s = 0;
  fmt::print(
      "\n| moment | donor gap (steps) | sky error, synthetic | sky error, nearest real frame |\n");
  fmt::print("|---:|---:|---:|---:|\n");
  for (std::size_t k = 0; k < restored.count(); ++k) {
    const auto load_start = std::chrono::steady_clock::now();
    auto frame = restored.load(k);
    load_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count();
    if (!frame) {
      fmt::print("load {} failed: {}\n", k, frame.error());
      return 1;
    }
    lighten(restored_stack, *frame);
    const SeriesEntry e = restored.index_map()[k];
    if (!e.synthetic) continue;
    const Gap g = restored.gaps()[e.index];
    const int moment = moments[g.after] + static_cast<int>(g.position);
    const Frame truth = night.render(moment);
    // Nearest real frame in time, repeated as it is.
    int nearest = 0;
    for (std::size_t i = 0; i < moments.size(); ++i) {
      if (std::abs(moments[i] - moment) < std::abs(moments[nearest] - moment)) nearest = int(i);
    }
    const Frame near_frame = night.render(moments[nearest]);
    double err = 0, err_near = 0;
    std::size_t count = 0;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        if (!sky_pixel(x, y)) continue;
        const std::size_t i = (std::size_t{y} * w + x) * 3;
        for (int c = 0; c < 3; ++c) {
          err += std::abs(double(frame->pixels()[i + c]) - truth.pixels()[i + c]);
          err_near += std::abs(double(near_frame.pixels()[i + c]) - truth.pixels()[i + c]);
        }
        count += 3;
      }
    }
    fmt::print("| {} | {} | {:.1f} | {:.1f} |\n", moment, std::abs(moments[nearest] - moment),
               err / count, err_near / count);
  }

  double lost = 0, left_restored = 0, excess = 0, lost_sky = 0, left_sky = 0, ground_excess = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = (std::size_t{y} * w + x) * 3;
      for (int c = 0; c < 3; ++c) {
        const double full = complete[i + c], hole = holed[i + c], rest = restored_stack[i + c];
        lost += full - hole;
        left_restored += std::max(0.0, full - rest);
        excess += std::max(0.0, rest - full);
        if (sky_pixel(x, y)) {
          lost_sky += full - hole;
          left_sky += std::max(0.0, full - rest);
        } else if (night.is_ground(x, y)) {
          ground_excess += std::max(0.0, rest - full);
        }
      }
    }
  }
  fmt::print("\nlighten stack, trail light lost to the holes: {:.4g} (sum of samples)\n", lost);
  fmt::print(
      "restored stack gets back {:.1f} % of it ({:.1f} % on sky pixels away from the "
      "borders)\n",
      100.0 * (1.0 - left_restored / lost), 100.0 * (1.0 - left_sky / lost_sky));
  fmt::print(
      "light the restored stack adds beyond the complete one: {:.1f} % of the lost light "
      "(on the ground: {:.2f} %)\n",
      100.0 * excess / lost, 100.0 * ground_excess / lost);
  fmt::print("time: measurement {:.2f} s; loading the {} positions ({} synthesised): {:.2f} s\n",
             measure_s, restored.count(), restored.gaps_filled(), load_s);
  return 0;
}

}  // namespace
}  // namespace halvorn::core

int main(int argc, char** argv) {
  std::uint32_t w = 1200, h = 800;
  if (argc == 3) {
    w = static_cast<std::uint32_t>(std::atoi(argv[1]));
    h = static_cast<std::uint32_t>(std::atoi(argv[2]));
  }
  return halvorn::core::run(w, h);
}
