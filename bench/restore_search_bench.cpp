// Block search of the sky measurement: the vector kernels against a straightforward scalar
// loop, and a whole measurement over a generated 6000 x 4000 series.
//
//   build/bench/restore_search_bench --benchmark_filter=Search
//   build/bench/restore_search_bench --benchmark_filter=MeasureSky
//   build/bench/restore_search_bench --benchmark_filter=Synthesize
//   build/bench/restore_search_bench --benchmark_filter=Sample
//   build/bench/restore_search_bench --benchmark_filter=MatchNode

#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "core/restore/bicubic_rows.h"
#include "core/restore/block_search.h"
#include "core/restore/restore.h"
#include "core/restore/sky_measure.h"
#include "core/restore/synthesis.h"
#include "frames_in_memory.h"

namespace halvorn::core {
namespace {

struct Images {
  std::size_t w = 256, h = 256;
  std::vector<float> a, b;
  Images() : a(w * h), b(w * h) {
    std::mt19937 rng(5);
    std::normal_distribution<float> n(0, 2000);
    for (auto& v : a) v = n(rng);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = a[(i + 3 * w + 2) % a.size()] + 0.1f * n(rng);
  }
};

void set_counters(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());  // nodes
  state.counters["shift_px/s"] =
      benchmark::Counter(double(state.iterations()) * kShiftCount * kPatchSide * kPatchSide,
                         benchmark::Counter::kIsRate);
}

void BM_SearchReference(benchmark::State& state) {
  const Images img;
  ShiftSums out;
  for (auto _ : state) {
    block_search_sums_reference({img.a.data(), img.w, img.h}, {img.b.data(), img.w, img.h}, 128,
                                128, out);
    benchmark::DoNotOptimize(out.data());
  }
  set_counters(state);
}
BENCHMARK(BM_SearchReference)->Unit(benchmark::kMicrosecond);

void BM_SearchKernel(benchmark::State& state) {
  const auto kernel = static_cast<SearchKernel>(state.range(0));
  state.SetLabel(search_kernel_name(kernel));
  const Images img;
  ShiftSums out;
  for (auto _ : state) {
    block_search_sums(kernel, {img.a.data(), img.w, img.h}, {img.b.data(), img.w, img.h}, 128, 128,
                      out);
    benchmark::DoNotOptimize(out.data());
  }
  set_counters(state);
}
BENCHMARK(BM_SearchKernel)
    ->Arg(static_cast<int>(SearchKernel::plain))
    ->Arg(static_cast<int>(SearchKernel::vector))
    ->Unit(benchmark::kMicrosecond);

// A star field drifting (1.8, -0.7) px per step, stars as small Gaussians on a noisy sky.
class DriftingSky : public FrameSource {
 public:
  DriftingSky(std::uint32_t w, std::uint32_t h, std::size_t frames) : w_(w), h_(h), n_(frames) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> ux(-100, w + 100), uy(-100, h + 100), up(5000, 40000);
    const std::size_t count = std::size_t{w} * h / 300;
    for (std::size_t i = 0; i < count; ++i) stars_.push_back({ux(rng), uy(rng), up(rng)});
  }
  std::size_t count() const override { return n_; }
  FrameSize probed_size(std::size_t) const override { return {w_, h_}; }
  [[nodiscard]] std::expected<Frame, std::string> load(std::size_t index) const override {
    std::vector<std::uint16_t> px(Frame::sample_count(w_, h_));
    std::mt19937 rng(static_cast<unsigned>(index) + 1);
    std::uniform_int_distribution<int> grain(1400, 1600);
    for (std::size_t i = 0; i < px.size(); i += 3) px[i] = px[i + 1] = px[i + 2] = grain(rng);
    const double t = static_cast<double>(index);
    for (const auto& s : stars_) {
      const double cx = s[0] + 1.8 * t, cy = s[1] - 0.7 * t;
      const int x0 = static_cast<int>(std::floor(cx)) - 3,
                y0 = static_cast<int>(std::floor(cy)) - 3;
      for (int y = std::max(0, y0); y < std::min<int>(h_, y0 + 8); ++y) {
        for (int x = std::max(0, x0); x < std::min<int>(w_, x0 + 8); ++x) {
          const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
          const std::size_t i = (std::size_t(y) * w_ + x) * 3;
          const auto v =
              static_cast<std::uint16_t>(std::min(65535.0, px[i] + s[2] * std::exp(-d2 / 3.0)));
          px[i] = px[i + 1] = px[i + 2] = v;
        }
      }
    }
    return Frame::make(std::move(px), w_, h_, InputKind::tiff);
  }

 private:
  std::uint32_t w_, h_;
  std::size_t n_;
  std::vector<std::array<double, 3>> stars_;
};

// One textured node of a star field, frames four steps apart (7.2, -2.8 px): every shift
// compared (0) against coarse to fine (1).
void BM_MatchNode(benchmark::State& state) {
  const bool coarse = state.range(0) != 0;
  state.SetLabel(coarse ? "coarse to fine" : "every shift");
  constexpr std::uint32_t kSide = 512;
  const DriftingSky sky(kSide, kSide, 5);
  const auto a = high_pass_luminance(*sky.load(0));
  const auto b = high_pass_luminance(*sky.load(4));
  std::vector<float> ah(half_size(kSide) * half_size(kSide)), bh(ah.size());
  half_resolution_means(a.data(), kSide, kSide, ah.data());
  half_resolution_means(b.data(), kSide, kSide, bh.data());
  const FloatImage ia{a.data(), kSide, kSide}, ib{b.data(), kSide, kSide};
  const FloatImage iah{ah.data(), half_size(kSide), half_size(kSide)};
  const FloatImage ibh{bh.data(), half_size(kSide), half_size(kSide)};
  for (auto _ : state) {
    const NodeMatch m = coarse ? match_node_coarse_to_fine(ia, ib, iah, ibh, 256, 256)
                               : match_node_outcome(SearchKernel::vector, ia, ib, 256, 256);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchNode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_MeasureSky(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  // 24 frames every 30 s: six lag-4 pairs, the most a measurement uses.
  const DriftingSky sky(w, h, 24);
  std::vector<std::optional<double>> times;
  for (int i = 0; i < 24; ++i) times.push_back(30.0 * i);
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto samples = measure_sky(sky, times, 30.0, nullptr);
    if (!samples) {
      state.SkipWithError(samples.error().c_str());
      return;
    }
    nodes = samples->estimates.size();
    benchmark::DoNotOptimize(samples->noise);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["pairs"] = static_cast<double>(frame_pairs(times, 30.0).size());
  state.SetLabel(search_kernel_name(best_search_kernel()));
}
BENCHMARK(BM_MeasureSky)
    ->Args({6000, 4000})
    ->Args({1500, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// Decoding floor of the measurement: the frames it loads, generated and high-passed.
void BM_MeasureSkyFramesOnly(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const DriftingSky sky(w, h, 24);
  for (auto _ : state) {
    for (std::size_t i = 0; i < 12; ++i) {
      auto frame = sky.load(i);
      benchmark::DoNotOptimize(high_pass_luminance(*frame).data());
    }
  }
}
BENCHMARK(BM_MeasureSkyFramesOnly)
    ->Args({6000, 4000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// Frames of another series decoded once and kept, so that loading costs only a copy.
// The series' frames decoded once, up front.
halvorn::bench::FramesInMemory held(const FrameSource& from) {
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < from.count(); ++i) frames.push_back(std::move(*from.load(i)));
  return halvorn::bench::FramesInMemory(std::move(frames));
}

// One synthetic frame: a one-frame hole in the drifting sky, rebuilt from three donors.
void BM_Synthesize(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto sky = held(DriftingSky(w, h, 12));
  std::vector<std::optional<double>> times;
  for (int i = 0; i < 12; ++i) times.push_back(30.0 * (i < 6 ? i : i + 1));
  const auto samples = measure_sky(sky, times, 30.0, nullptr);
  const auto field = samples ? trusted_sky_field(*samples) : std::nullopt;
  if (!field) {
    state.SkipWithError("sky not measured");
    return;
  }
  const std::vector<Gap> gaps{{5, 1.0}};
  for (auto _ : state) {
    auto frame = synthesize(sky, gaps, *field, 0);
    benchmark::DoNotOptimize(frame->pixels().data());
  }
  state.counters["px/s"] =
      benchmark::Counter(double(state.iterations()) * w * h, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Synthesize)
    ->Args({1500, 1000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// Bicubic samples of one 16-bit RGB frame along rows of moved points, one point at a time
// against the row kernel (which first checks that both give the same samples).
// Points of moved rows (`beside` false: one pixel apart, drifting slowly across source rows)
// or beside them, two pixels across a motion whose direction turns along the row, as in cells
// that touch the ground (steps between 0.9 and 1.1 pixels, rows drifting by up to a twentieth
// of a pixel per point).
struct SampleRows {
  std::uint32_t w = 1500, h = 1000;
  Frame frame;
  std::vector<float> xs, ys;
  explicit SampleRows(bool beside = false) : frame(make()) {
    for (std::uint32_t y = 8; y < h - 8; y += 16) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const auto fx = static_cast<float>(x);
        float across_x = 0, across_y = 0;
        if (beside) {
          const float turn = 0.6f * std::sin(fx / 12.0f);
          across_x = -2.0f * std::sin(turn);
          across_y = 2.0f * std::cos(turn);
        }
        xs.push_back(fx - 2.3f * 1.5f + across_x);
        ys.push_back(static_cast<float>(y) + 1.1f * 1.5f + 0.0002f * fx + across_y);
      }
    }
  }
  Frame make() const {
    std::vector<std::uint16_t> px(Frame::sample_count(w, h));
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> v(0, 65535);
    for (auto& p : px) p = static_cast<std::uint16_t>(v(rng));
    return Frame::make(std::move(px), w, h, InputKind::tiff);
  }
};

void BM_SampleOneByOne(benchmark::State& state) {
  const SampleRows s;
  std::vector<std::uint16_t> out(s.xs.size() * 3);
  for (auto _ : state) {
    for (std::size_t i = 0; i < s.xs.size(); ++i) {
      const auto c = sample_bicubic(s.frame, s.xs[i], s.ys[i]);
      std::copy(c.begin(), c.end(), out.begin() + static_cast<std::ptrdiff_t>(3 * i));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.xs.size()));
}
BENCHMARK(BM_SampleOneByOne)->Unit(benchmark::kMillisecond);

void BM_SampleRows(benchmark::State& state) {
  const SampleRows s(state.range(0) != 0);
  std::vector<std::uint16_t> out(s.xs.size() * 3);
  sample_bicubic_points(s.frame.pixels().data(), s.w, s.h, s.xs.data(), s.ys.data(), s.xs.size(),
                        out.data());
  for (std::size_t i = 0; i < s.xs.size(); ++i) {
    const auto c = sample_bicubic(s.frame, s.xs[i], s.ys[i]);
    if (!std::equal(c.begin(), c.end(), out.begin() + static_cast<std::ptrdiff_t>(3 * i))) {
      state.SkipWithError("the row kernel differs from single samples");
      return;
    }
  }
  for (auto _ : state) {
    sample_bicubic_points(s.frame.pixels().data(), s.w, s.h, s.xs.data(), s.ys.data(), s.xs.size(),
                          out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.xs.size()));
}
// Argument 0: moved rows; 1: points beside them.
BENCHMARK(BM_SampleRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvorn::core

BENCHMARK_MAIN();
