// Quality of gap restoration on a generated night: stars turning about a pole above the frame,
// a textured ground with a static lamp, hot pixels and sensor noise; three holes of 1, 3 and
// 8 frames. Reports, for each synthetic frame, its error against the true frame on sky pixels
// (and the error of simply repeating the nearest real frame), and for the lighten stack how
// much of the trail light lost to the holes the restored series gets back.
//
//   build/bench/restore_eval_bench [width height]
//   build/bench/restore_eval_bench --series DIR --truth DIR [--sky-above FRAC] [--ground-below
//   FRAC] [--lags]
//
// The second form reads a series written by halvorn-skygen with --gaps and --truth: the frames
// left out are in the truth folder under their capture numbers. Sky pixels are the rows above
// FRAC of the height (default 0.66, clear of the generator's hills and trees), ground pixels the
// rows below the other FRAC (default 0.82). --lags first reports what each lag of frame pairs
// measures on its own. --rounds N then rebuilds every gap N more times from donors held in
// memory and reports the processor time of the synthesis alone.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/frame/buffer.h"
#include "core/restore/restore.h"
#include "core/restore/sky_measure.h"
#include "core/restore/synthesis.h"
#include "formats/decode/decode.h"
#include "frames_in_memory.h"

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

std::string capture_text(long seconds) {
  const long total = 21 * 3600L + seconds;
  return fmt::format("2026:12:{:02} {:02}:{:02}:{:02}", 13 + total / 86400, total % 86400 / 3600,
                     total % 3600 / 60, total % 60);
}

void lighten(std::vector<std::uint16_t>& acc, const Frame& f) {
  for (std::size_t i = 0; i < acc.size(); ++i) acc[i] = std::max(acc[i], f.pixels()[i]);
}

// One evaluation: the real series as the stacker sees it, the capture number of each real
// frame, the true frames of the numbers left out, and which pixels are sky and ground.
struct Evaluation {
  std::string title;
  std::uint32_t w = 0, h = 0;
  std::unique_ptr<FrameSource> series;
  std::vector<FrameInfo> infos;
  std::vector<int> numbers;                        // capture number of each real frame
  std::function<std::optional<Frame>(int)> truth;  // a left-out capture, by number
  std::function<bool(std::uint32_t, std::uint32_t)> sky;
  std::function<bool(std::uint32_t, std::uint32_t)> ground;
  bool show_lags = false;
  int rounds = 0;  // extra syntheses of every gap from donors held in memory
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Processor time of the whole process, all threads, in seconds: on a shared machine the wall
// time mostly measures waiting.
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// FNV-1a of a frame's samples: two builds or thread counts that print the same value built
// the same frame.
std::uint64_t frame_hash(const Frame& f) {
  std::uint64_t h = 1469598103934665603ull;
  for (const std::uint16_t v : f.pixels()) {
    h = (h ^ (v & 0xff)) * 1099511628211ull;
    h = (h ^ (v >> 8)) * 1099511628211ull;
  }
  return h;
}

// Synthesis alone: every gap rebuilt `rounds` times from donors decoded once beforehand, so
// that neither decoding nor the donor cache's order weighs in; processor time per frame
// (lowest and median of the rounds), and whether each round built the frame the
// evaluation did.
void synthesis_rounds(const RestoredSeries& restored, int rounds,
                      const std::vector<std::uint64_t>& hashes, double per_real_cpu) {
  const std::vector<Gap>& gaps = restored.gaps();
  const std::uint64_t count = restored.plain().count();
  std::map<std::uint64_t, std::shared_ptr<const Frame>> held;
  const DonorLoader load =
      [&](std::uint64_t i) -> std::expected<std::shared_ptr<const Frame>, std::string> {
    if (const auto it = held.find(i); it != held.end()) return it->second;
    auto f = restored.plain().load(i);
    if (!f) return std::unexpected(f.error());
    return held.emplace(i, std::make_shared<const Frame>(std::move(*f))).first->second;
  };
  std::vector<double> times;
  bool same = true;
  std::size_t built = 0;
  for (std::size_t g = 0; g < gaps.size(); ++g) {
    if (!synthesize(load, count, gaps, restored.sky_field(), g)) continue;  // loads the donors
    for (int r = 0; r < rounds; ++r) {
      const double start = cpu_seconds();
      auto frame = synthesize(load, count, gaps, restored.sky_field(), g);
      times.push_back(cpu_seconds() - start);
      same = same && frame && built < hashes.size() && frame_hash(*frame) == hashes[built];
      if (frame) recycle_frame_buffer(std::move(*frame).take_pixels());
    }
    ++built;
  }
  if (times.empty()) return;
  std::sort(times.begin(), times.end());
  fmt::print(
      "synthesis alone, donors in memory, {} rounds: processor time per frame lowest {:.3f} s "
      "({:.2f} x a real frame), median {:.3f} s ({:.2f} x); frames {}\n",
      rounds, times.front(), times.front() / per_real_cpu, times[times.size() / 2],
      times[times.size() / 2] / per_real_cpu, same ? "the same" : "DIFFER");
}

int evaluate(Evaluation e) {
  const std::uint32_t w = e.w, h = e.h;
  std::vector<std::uint16_t> complete(Frame::sample_count(w, h), 0);
  std::vector<std::uint16_t> holed(complete.size(), 0);
  std::vector<int> missing;
  const auto real_start = std::chrono::steady_clock::now();
  const double real_cpu_start = cpu_seconds();
  for (std::size_t i = 0; i < e.series->count(); ++i) {
    auto f = e.series->load(i);
    if (!f || f->width() != w || f->height() != h) {
      fmt::print("cannot use real frame {}\n", i);
      return 1;
    }
    lighten(complete, *f);
    lighten(holed, *f);
    // As the stacker does: the next decode of this size writes into the spent buffer.
    recycle_frame_buffer(std::move(*f).take_pixels());
    if (i + 1 < e.numbers.size()) {
      for (int n = e.numbers[i] + 1; n < e.numbers[i + 1]; ++n) missing.push_back(n);
    }
  }
  const double real_s = seconds_since(real_start);  // loads and lighten folds of the real frames
  const double real_cpu = cpu_seconds() - real_cpu_start;
  for (int n : missing) {
    auto f = e.truth(n);
    if (!f) {
      fmt::print("no true frame for capture {}\n", n);
      return 1;
    }
    lighten(complete, *f);
  }

  if (e.show_lags) {
    // What every lag would measure on its own: matches lost to the border and the field.
    const auto times = capture_times(e.infos);
    const auto step = capture_step(times);
    for (const std::uint64_t lag : lags_with_pairs(times, step.value_or(1.0))) {
      const auto pairs = frame_pairs_at_lag(times, *step, lag);
      const auto samples = measure_sky_pairs(*e.series, pairs, nullptr, false);
      if (!samples) continue;
      const auto field = SkyField::build(*samples);
      fmt::print(
          "lag {}: {} moving matches, {} border losses ({:.1f} %); pairs disagree by {:.2f} px; "
          "outlier fraction {}\n",
          lag, samples->moving_matches, samples->border_losses, 100.0 * border_share(*samples),
          samples->pair_disagreement,
          field ? fmt::format("{:.3f}", field->outlier_fraction()) : "none");
      // The coarse-to-fine search against every shift compared, node by node.
      const auto every = measure_sky_pairs(*e.series, pairs, nullptr, false, nullptr, true);
      if (!every) continue;
      std::size_t nodes = 0, differ = 0, extra = 0, lost = 0;
      for (std::size_t n = 0; n < samples->estimates.size(); ++n) {
        const auto& got = samples->estimates[n];
        const auto& want = every->estimates[n];
        nodes += want.empty() && got.empty() ? 0 : 1;
        if (got == want) continue;
        ++differ;
        extra += got.size() > want.size() ? 1 : 0;
        lost += got.size() < want.size() ? 1 : 0;
      }
      fmt::print(
          "  against every shift compared: {} of {} measured nodes differ ({} with more estimates, "
          "{} with fewer); {} node searches fell back to every shift\n",
          differ, nodes, extra, lost, samples->exhaustive_searches);
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const double measure_cpu_start = cpu_seconds();
  const std::vector<int> numbers = e.numbers;
  auto outcome = restore(std::move(e.series), e.infos, nullptr);
  const double measure_s = seconds_since(start);
  const double measure_cpu = cpu_seconds() - measure_cpu_start;
  if (std::holds_alternative<RestoreRefusal>(outcome)) {
    fmt::print("refused: code {}\n", static_cast<int>(std::get<RestoreRefusal>(outcome).code));
    return 1;
  }
  // As a lighten run reads it: every position once, no synthetic frame kept for later.
  std::get<std::unique_ptr<RestoredSeries>>(outcome)->set_cache_budget(0);
  const RestoredSeries& restored = *std::get<std::unique_ptr<RestoredSeries>>(outcome);
  const auto [vx, vy] = restored.motion_at(0.5f * w, 0.5f * h);
  fmt::print(
      "{}: {} x {}, {} real frames, {} restored ({} left out); sky {:.2f} px per step, "
      "measured at a lag of {} steps\n",
      e.title, w, h, numbers.size(), restored.gaps_filled(), missing.size(), std::hypot(vx, vy),
      restored.sky_field().measured_lag());

  // Sky pixels away from the frame borders, where moved donors read black.
  const std::uint32_t margin = 40;
  const auto sky_pixel = [&](std::uint32_t x, std::uint32_t y) {
    return x >= margin && y >= margin && x + margin < w && e.sky(x, y);
  };
  std::vector<std::uint16_t> restored_stack(complete.size(), 0);
  double load_s = 0, synthetic_s = 0, synthetic_cpu = 0;
  std::vector<std::uint64_t> hashes;
  std::size_t not_rebuilt = 0;
  double noise_sd = 0;  // of the true frames' green sky samples
  double ground_err = 0, ground_err_near = 0;
  std::size_t ground_count = 0;
  fmt::print(
      "\n| capture | steps to nearest real frame | sky error, synthetic | "
      "sky error, nearest real frame | star-pixel error, synthetic | "
      "star-pixel error, nearest real frame |\n");
  fmt::print("|---:|---:|---:|---:|---:|---:|\n");
  for (std::size_t k = 0; k < restored.count(); ++k) {
    const auto load_start = std::chrono::steady_clock::now();
    const double load_cpu_start = cpu_seconds();
    auto frame = restored.load(k);
    load_s += seconds_since(load_start);
    if (restored.index_map()[k].synthetic) {
      synthetic_s += seconds_since(load_start);
      synthetic_cpu += cpu_seconds() - load_cpu_start;
      if (frame) hashes.push_back(frame_hash(*frame));
    }
    if (!frame && restored.index_map()[k].synthetic) {
      // Refused for this hole alone; the stacker skips the position.
      ++not_rebuilt;
      fmt::print("| position {} not rebuilt: {} |\n", k, frame.error());
      continue;
    }
    if (!frame) {
      fmt::print("load {} failed: {}\n", k, frame.error());
      return 1;
    }
    lighten(restored_stack, *frame);
    const SeriesEntry entry = restored.index_map()[k];
    if (!entry.synthetic) {
      recycle_frame_buffer(std::move(*frame).take_pixels());
      continue;
    }
    const Gap g = restored.gaps()[entry.index];
    const int number = numbers[g.after] + static_cast<int>(g.position);
    const auto truth = e.truth(number);
    if (!truth) {
      fmt::print("| {} | no true frame | | |\n", number);
      continue;
    }
    std::size_t nearest = 0;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      if (std::abs(numbers[i] - number) < std::abs(numbers[nearest] - number)) nearest = i;
    }
    auto nearest_frame = restored.plain().load(nearest);
    // Star pixels: sky pixels of the true frame well above its background.
    std::vector<float> level;
    for (std::uint32_t y = 0; y < h; y += 3) {
      for (std::uint32_t x = 0; x < w; x += 3) {
        if (sky_pixel(x, y)) level.push_back(truth->pixels()[(std::size_t{y} * w + x) * 3 + 1]);
      }
    }
    const double background = median_of(level);
    for (float& v : level) v = static_cast<float>(std::abs(v - background));
    noise_sd = 1.4826 * median_of(level);
    const double star_level = background + 10.0 * noise_sd;
    double err = 0, err_near = 0, star_err = 0, star_err_near = 0;
    std::size_t count = 0, star_count = 0;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        if (e.ground(x, y) && x >= margin && x + margin < w && y + margin < h) {
          const std::size_t i = (std::size_t{y} * w + x) * 3;
          for (int c = 0; c < 3; ++c) {
            const double t = truth->pixels()[i + c];
            ground_err += std::abs(frame->pixels()[i + c] - t);
            ground_err_near += std::abs(nearest_frame->pixels()[i + c] - t);
          }
          ground_count += 3;
        }
        if (!sky_pixel(x, y)) continue;
        const std::size_t i = (std::size_t{y} * w + x) * 3;
        const bool star = truth->pixels()[i + 1] > star_level;
        for (int c = 0; c < 3; ++c) {
          const double t = truth->pixels()[i + c];
          const double a = std::abs(frame->pixels()[i + c] - t);
          const double b = std::abs(nearest_frame->pixels()[i + c] - t);
          err += a;
          err_near += b;
          if (star) {
            star_err += a;
            star_err_near += b;
          }
        }
        count += 3;
        if (star) star_count += 3;
      }
    }
    fmt::print("| {} | {} | {:.1f} | {:.1f} | {:.0f} | {:.0f} |\n", number,
               std::abs(numbers[nearest] - number), err / count, err_near / count,
               star_err / std::max<std::size_t>(star_count, 1),
               star_err_near / std::max<std::size_t>(star_count, 1));
  }

  // Trail pixels: sky pixels where the hole took more than ten noise levels of green from the
  // lighten stack, so that what is lost there is starlight, not the noise maxima of the frames
  // left out (which no rebuilt frame can reproduce).
  double trail_lost = 0, trail_left = 0;
  // Where the trail light lies in the field's terms: taken in place around static points,
  // near static points, cells touching a ground node, pure sky.
  const SkyField& field = restored.sky_field();
  const auto field_region = [&](std::uint32_t x, std::uint32_t y) {
    const bool pure = field.is_pure_sky(static_cast<float>(x), static_cast<float>(y));
    if (field.halo_at(x, y)) {
      if (field.static_at(x, y) || field.closing_at(x, y)) return 0;
      return pure ? 1 : 4;
    }
    return pure ? 3 : 2;
  };
  std::array<double, 5> region_lost{}, region_left{}, region_added{};
  const double trail_level = 10.0 * noise_sd;
  double lost = 0, left = 0, excess = 0, lost_sky = 0, left_sky = 0, ground_excess = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = (std::size_t{y} * w + x) * 3;
      if (sky_pixel(x, y) && static_cast<double>(complete[i + 1]) - holed[i + 1] > trail_level) {
        const int region = field_region(x, y);
        for (int c = 0; c < 3; ++c) {
          const double l = static_cast<double>(complete[i + c]) - holed[i + c];
          const double r =
              std::max(0.0, static_cast<double>(complete[i + c]) - restored_stack[i + c]);
          trail_lost += l;
          trail_left += r;
          region_lost[region] += l;
          region_left[region] += r;
        }
      }
      for (int c = 0; c < 3; ++c) {
        const double full = complete[i + c], hole = holed[i + c], rest = restored_stack[i + c];
        lost += full - hole;
        left += std::max(0.0, full - rest);
        excess += std::max(0.0, rest - full);
        if (sky_pixel(x, y)) {
          lost_sky += full - hole;
          left_sky += std::max(0.0, full - rest);
        } else if (e.ground(x, y)) {
          ground_excess += std::max(0.0, rest - full);
          region_added[field_region(x, y)] += std::max(0.0, rest - full);
        }
      }
    }
  }
  fmt::print("\nlighten stack, trail light lost to the holes: {:.4g} (sum of samples)\n", lost);
  if (not_rebuilt > 0) fmt::print("synthetic frames not rebuilt: {}\n", not_rebuilt);
  fmt::print(
      "restored stack gets back {:.1f} % of it ({:.1f} % on sky pixels away from the "
      "borders)\n",
      100.0 * (1.0 - left / lost), 100.0 * (1.0 - left_sky / lost_sky));
  fmt::print(
      "ground pixels of the synthetic frames against the true ones: mean error {:.1f} "
      "(nearest real frame: {:.1f})\n",
      ground_err / std::max<std::size_t>(ground_count, 1),
      ground_err_near / std::max<std::size_t>(ground_count, 1));
  fmt::print("on trail pixels (the hole took over ten noise levels there): {:.1f} % back\n",
             100.0 * (1.0 - trail_left / std::max(trail_lost, 1.0)));
  {
    std::size_t valid = 0, ground = 0;
    for (std::size_t n = 0; n < field.validity().size(); ++n) {
      valid += field.validity()[n];
      ground += field.ground_flags()[n];
    }
    fmt::print(
        "field: {} x {} nodes, {} valid, {} ground; outlier fraction {:.3f}; halo radius {}, "
        "closing radius {} (half-resolution pixels)\n",
        field.nx(), field.ny(), valid, ground, field.outlier_fraction(), field.halo_radius(),
        field.closing_radius());
    const char* names[5] = {"static point or closing", "halo, pure sky", "cell touching the ground",
                            "pure sky", "halo, cell touching the ground"};
    for (int r = 0; r < 5; ++r) {
      if (region_lost[r] <= 0) continue;
      fmt::print("  trail light in {}: {:.1f} % of it, {:.1f} % back\n", names[r],
                 100.0 * region_lost[r] / std::max(trail_lost, 1.0),
                 100.0 * (1.0 - region_left[r] / region_lost[r]));
    }
    for (int r = 0; r < 5; ++r) {
      if (region_added[r] <= 0) continue;
      fmt::print("  light added on the ground in {}: {:.2f} % of the lost light\n", names[r],
                 100.0 * region_added[r] / std::max(lost, 1.0));
    }
  }
  fmt::print(
      "light the restored stack adds beyond the complete one: {:.1f} % of the lost light "
      "(on the ground: {:.2f} %)\n",
      100.0 * excess / lost, 100.0 * ground_excess / lost);
  fmt::print(
      "distance of the restored stack to the complete one: {:.1f} % of the distance of "
      "the stack with holes\n",
      100.0 * (left + excess) / lost);
  fmt::print("time: measurement {:.2f} s; loading the {} positions ({} synthesised): {:.2f} s\n",
             measure_s, restored.count(), restored.gaps_filled(), load_s);
  const double per_real = real_s / static_cast<double>(numbers.size());
  const double per_synthetic = synthetic_s / static_cast<double>(restored.gaps_filled());
  fmt::print(
      "one real frame loaded and folded: {:.3f} s; one synthetic frame: {:.3f} s ({:.2f} x); "
      "measurement against loading and folding the real frames once: {:.2f} x\n",
      per_real, per_synthetic, per_synthetic / per_real, measure_s / real_s);
  const double per_real_cpu = real_cpu / static_cast<double>(numbers.size());
  const double per_synthetic_cpu = synthetic_cpu / static_cast<double>(restored.gaps_filled());
  fmt::print(
      "processor time, all threads: one real frame {:.3f} s; one synthetic frame {:.3f} s "
      "({:.2f} x); measurement {:.2f} s, {:.2f} x loading and folding the real frames once "
      "({:.2f} s)\n",
      per_real_cpu, per_synthetic_cpu, per_synthetic_cpu / per_real_cpu, measure_cpu,
      measure_cpu / real_cpu, real_cpu);
  fmt::print("synthetic frames (FNV-1a of the samples):");
  for (const std::uint64_t v : hashes) fmt::print(" {:016x}", v);
  fmt::print("\n");
  if (e.rounds > 0) synthesis_rounds(restored, e.rounds, hashes, per_real_cpu);
  return 0;
}

Evaluation built_in(std::uint32_t w, std::uint32_t h) {
  auto night = std::make_shared<const Night>(w, h);
  constexpr int kMoments = 40;
  const std::set<int> missing{9, 20, 21, 22, 29, 30, 31, 32, 33, 34, 35, 36};
  Evaluation e;
  e.title = "generated night";
  e.w = w;
  e.h = h;
  std::vector<Frame> real;
  for (int t = 0; t < kMoments; ++t) {
    if (missing.count(t)) continue;
    FrameInfo info;
    info.capture_time = capture_text(static_cast<long>(t * kStep));
    info.width = w;
    info.height = h;
    e.infos.push_back(info);
    e.numbers.push_back(t);
    real.push_back(night->render(t));
  }
  e.series = std::make_unique<halvorn::bench::FramesInMemory>(std::move(real));
  e.truth = [night](int t) { return std::optional<Frame>(night->render(t)); };
  e.sky = [night](std::uint32_t x, std::uint32_t y) { return y + 8 < night->horizon(x); };
  e.ground = [night](std::uint32_t x, std::uint32_t y) { return night->is_ground(x, y); };
  return e;
}

// Capture number: the last run of digits in the file name's stem.
std::optional<int> capture_number(const std::filesystem::path& path) {
  const std::string stem = path.stem().string();
  std::size_t end = stem.find_last_of("0123456789");
  if (end == std::string::npos) return std::nullopt;
  std::size_t begin = end;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(stem[begin - 1]))) --begin;
  return std::stoi(stem.substr(begin, end - begin + 1));
}

class PictureSeries : public FrameSource {
 public:
  explicit PictureSeries(std::vector<std::filesystem::path> paths, std::vector<FrameSize> sizes)
      : paths_(std::move(paths)), sizes_(std::move(sizes)) {}
  std::size_t count() const override { return paths_.size(); }
  FrameSize probed_size(std::size_t i) const override { return sizes_[i]; }
  [[nodiscard]] std::expected<Frame, std::string> load(std::size_t i) const override {
    return formats::load_picture(paths_[i]);
  }

 private:
  std::vector<std::filesystem::path> paths_;
  std::vector<FrameSize> sizes_;
};

[[nodiscard]] std::expected<Evaluation, std::string> from_folders(
    const std::filesystem::path& series_dir, const std::filesystem::path& truth_dir,
    double sky_above, double ground_below) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(series_dir, ec)) {
    if (formats::picture_kind(entry.path())) files.push_back(entry.path());
  }
  if (ec) return std::unexpected(ec.message());
  std::sort(files.begin(), files.end());
  std::map<int, std::filesystem::path> truths;
  for (const auto& entry : std::filesystem::directory_iterator(truth_dir, ec)) {
    if (!formats::picture_kind(entry.path())) continue;
    if (auto n = capture_number(entry.path())) truths[*n] = entry.path();
  }
  if (ec) return std::unexpected(ec.message());

  Evaluation e;
  e.title = series_dir.string();
  std::vector<std::filesystem::path> used;
  std::vector<FrameSize> sizes;
  for (const auto& path : files) {
    auto info = formats::probe(path);
    const auto number = capture_number(path);
    if (!info || !number) continue;
    sizes.push_back({info->width, info->height});
    e.infos.push_back(*info);
    e.numbers.push_back(*number);
    used.push_back(path);
  }
  if (used.empty()) return std::unexpected(std::string("no pictures in the series folder"));
  e.w = sizes.front().width;
  e.h = sizes.front().height;
  e.series = std::make_unique<PictureSeries>(std::move(used), std::move(sizes));
  e.truth = [truths](int n) -> std::optional<Frame> {
    const auto it = truths.find(n);
    if (it == truths.end()) return std::nullopt;
    auto f = formats::load_picture(it->second);
    if (!f) return std::nullopt;
    return std::move(*f);
  };
  const double sky_rows = sky_above * e.h, ground_rows = ground_below * e.h;
  e.sky = [sky_rows](std::uint32_t, std::uint32_t y) { return y < sky_rows; };
  e.ground = [ground_rows](std::uint32_t, std::uint32_t y) { return y >= ground_rows; };
  return e;
}

}  // namespace
}  // namespace halvorn::core

int main(int argc, char** argv) {
  using namespace halvorn::core;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> series, truth;
  double sky_above = 0.66, ground_below = 0.82;
  bool show_lags = false;
  int rounds = 0;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--series" && has_value) {
      series = args[++i];
    } else if (args[i] == "--truth" && has_value) {
      truth = args[++i];
    } else if (args[i] == "--sky-above" && has_value) {
      sky_above = std::atof(args[++i].c_str());
    } else if (args[i] == "--lags") {
      show_lags = true;
    } else if (args[i] == "--rounds" && has_value) {
      rounds = std::atoi(args[++i].c_str());
    } else if (args[i] == "--ground-below" && has_value) {
      ground_below = std::atof(args[++i].c_str());
    } else {
      rest.push_back(args[i]);
    }
  }
  if (series || truth) {
    if (!series || !truth) {
      fmt::print(stderr, "--series and --truth go together\n");
      return 2;
    }
    auto e = from_folders(*series, *truth, sky_above, ground_below);
    if (!e) {
      fmt::print(stderr, "{}\n", e.error());
      return 2;
    }
    e->show_lags = show_lags;
    e->rounds = rounds;
    return evaluate(std::move(*e));
  }
  std::uint32_t w = 1200, h = 800;
  if (rest.size() == 2) {
    w = static_cast<std::uint32_t>(std::atoi(rest[0].c_str()));
    h = static_cast<std::uint32_t>(std::atoi(rest[1].c_str()));
  }
  Evaluation e = built_in(w, h);
  e.rounds = rounds;
  return evaluate(std::move(e));
}
