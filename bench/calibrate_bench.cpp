// Calibration of a 24-megapixel sensor mosaic (6000 x 4000 16-bit samples):
// dark subtraction, hot-map application and the spark search, each beside a
// plain row-parallel pass that reads and writes the same bytes.
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

#include "raw/calibrate/calibrate.h"

namespace {

using namespace halvorn::raw;

constexpr std::uint32_t kWidth = 6000;
constexpr std::uint32_t kHeight = 4000;
// The product is formed in size_t; 6000 x 4000 gives 24,000,000 samples, and every index into the
// frame and dark buffers later stays in size_t.
constexpr std::size_t kSamples = std::size_t{kWidth} * kHeight;
// All four entries are equal, so no slot of Levels is treated differently from another.
constexpr Levels kWhite = {15800.0f, 15800.0f, 15800.0f, 15800.0f};
constexpr Levels kBlack = {512.0f, 512.0f, 512.0f, 512.0f};

// A night frame: sky noise around 1500, 0.2 % hot photosites, a few
// thousand stars and sparks.
struct Scene {
  std::vector<std::uint16_t> frame;
  MasterDark master;
  HotMap map;

  Scene() : frame(kSamples) {
    // The fixed seed makes the scene the same on every run, so figures from different runs
    // compare. Bits above the lowest eight are used, and the modulo puts sky samples in
    // 1500..1580.
    std::minstd_rand rng(17);
    for (auto& s : frame) s = static_cast<std::uint16_t>(1500 + (rng() >> 8) % 81);
    master.width = map.width = kWidth;
    master.height = map.height = kHeight;
    master.dark.assign(kSamples, 0);
    // Clean dark samples fall in 500..508, just below the sky, so subtraction leaves small
    // positive values.
    for (auto& d : master.dark) d = static_cast<std::uint16_t>(500 + (rng() >> 8) % 9);
    master.scaling_floor = 40.0f;
    master.groups.resize(4);
    master.group_levels = {100.0f, 300.0f, 900.0f, 2700.0f};
    // Every 499th sample from 4099 becomes hot: 48,088 positions in all, the 0.2 % of 24 million.
    for (std::uint32_t i = 4099; i < kSamples; i += 499) {
      // The excess is 60..3059. It is added to both the dark and the frame, so subtracting the
      // dark removes it exactly.
      const auto excess = static_cast<std::uint16_t>(60 + (rng() >> 8) % 3000);
      master.dark[i] = static_cast<std::uint16_t>(500 + excess);
      frame[i] = static_cast<std::uint16_t>(frame[i] + excess);
      master.scaled.push_back({i, 500});
      // The groups are cut at excesses of 200, 600 and 1800. For example, an excess of 700 lands
      // in group 2, whose level is 900.
      master.groups[excess < 200    ? 0
                    : excess < 600  ? 1
                    : excess < 1800 ? 2
                                    : 3]
          .push_back({i, 500});
      // Only excesses above 1000 are listed in master.hot, while the hot map holds every position.
      if (excess > 1000) master.hot.push_back(i);
      map.positions.push_back(i);
      map.values.push_back(excess);
    }
    // Of 3000 objects, those with k divisible by 3 (1000 of them) are single sparks and 2000 are 5
    // x 5 stars. Corners lie in 10..5989 by 10..3989, so x + 4 and y + 4 stay inside the frame.
    for (std::uint32_t k = 0; k < 3000; ++k) {
      const std::uint32_t x = 10 + (rng() >> 8) % (kWidth - 20);
      const std::uint32_t y = 10 + (rng() >> 8) % (kHeight - 20);
      const std::uint32_t size = k % 3 == 0 ? 1 : 5;  // sparks and stars
      for (std::uint32_t dy = 0; dy < size; ++dy) {
        for (std::uint32_t dx = 0; dx < size; ++dx) {
          frame[x + dx + std::size_t{y + dy} * kWidth] = 9000;
        }
      }
    }
  }
};

const Scene& scene() {
  // The scene is built once, on first use, and shared by every benchmark; callers reach it before
  // in_place starts timing.
  static const Scene s;
  return s;
}

template <class Fn>
void rows(Fn&& fn) {
  // TBB splits the 4000 rows into ranges. For example, rows 100..150 call fn with at = 600,000 and
  // n = 300,000 samples.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, kHeight),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      const std::size_t at = r.begin() * kWidth;
                      fn(at, (r.end() - r.begin()) * kWidth);
                    });
}

// Each marked function is compiled for every listed architecture plus a default, and the loader
// picks the best one the processor runs.
#define BENCH_CLONES [[gnu::target_clones("arch=x86-64-v3", "arch=x86-64-v4", "default")]]

BENCH_CLONES void plain_rw(std::uint16_t* m, std::size_t n) {
  // Each sample is read and written once, the same memory traffic as an in-place calibration
  // without its arithmetic.
  for (std::size_t k = 0; k < n; ++k) m[k] ^= 0x5555;
}
BENCH_CLONES void plain_rw_dark(std::uint16_t* m, const std::uint16_t* d, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) m[k] ^= d[k];
}

// Calibrations work in place: every iteration starts from a fresh copy,
// restored outside the timing.
template <class Fn>
void in_place(benchmark::State& state, const std::vector<std::uint16_t>& start, Fn&& fn) {
  // Allocating outside the loop keeps page faults out of the timing; each iteration only recopies
  // the start frame.
  std::vector<std::uint16_t> work = start;
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(start.begin(), start.end(), work.begin());
    state.ResumeTiming();
    fn(work);
    // ClobberMemory forces the writes to count as observed, so the pass cannot be dropped.
    benchmark::ClobberMemory();
  }
  // Only the frame is counted, at two bytes per sample; for example, 10 iterations report
  // 480,000,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSamples * 2));
}

void BM_PlainPass(benchmark::State& state) {
  in_place(state, scene().frame, [](std::vector<std::uint16_t>& w) {
    rows([&](std::size_t at, std::size_t n) { plain_rw(w.data() + at, n); });
  });
}

void BM_PlainPassWithDark(benchmark::State& state) {
  const auto& dark = scene().master.dark;
  in_place(state, scene().frame, [&](std::vector<std::uint16_t>& w) {
    rows([&](std::size_t at, std::size_t n) { plain_rw_dark(w.data() + at, dark.data() + at, n); });
  });
}

void BM_SubtractDark(benchmark::State& state) {
  in_place(state, scene().frame, [](std::vector<std::uint16_t>& w) {
    // A refused calibration aborts the run instead of timing a pass that did nothing.
    if (!subtract_dark(w, kWidth, kHeight, scene().master, kBlack, kWhite, std::nullopt)) {
      std::abort();
    }
  });
}

void BM_SubtractDarkScaled(benchmark::State& state) {
  // The curve is computed once, outside the timing. Both the outer result and the value it holds
  // must be set before it is used.
  const auto curve = dark_gain_curve(scene().frame, kWidth, kHeight, scene().master, kWhite);
  if (!curve || !*curve) {
    state.SkipWithError("no gain curve");
    return;
  }
  in_place(state, scene().frame, [&](std::vector<std::uint16_t>& w) {
    if (!subtract_dark(w, kWidth, kHeight, scene().master, kBlack, kWhite, *curve)) std::abort();
  });
}

void BM_DarkGainCurve(benchmark::State& state) {
  // The frame is const here and only read, so no in-place copy is needed.
  for (auto _ : state) {
    auto c = dark_gain_curve(scene().frame, kWidth, kHeight, scene().master, kWhite);
    benchmark::DoNotOptimize(c);
  }
}

void BM_ApplyHotMap(benchmark::State& state) {
  in_place(state, scene().frame, [](std::vector<std::uint16_t>& w) {
    if (!apply_hot_map(w, kWidth, kHeight, scene().map, kWhite)) std::abort();
  });
}

// Sparks are searched after calibration: hot photosites are gone, stars and
// sparks remain.
void BM_FindSparks(benchmark::State& state) {
  // Built once, on first entry, from a dark subtraction without a gain curve; later iterations
  // restore from it.
  static const std::vector<std::uint16_t> calibrated = [] {
    std::vector<std::uint16_t> f = scene().frame;
    if (!subtract_dark(f, kWidth, kHeight, scene().master, kBlack, kWhite, std::nullopt)) {
      std::abort();
    }
    return f;
  }();
  std::size_t found = 0;
  in_place(state, calibrated, [&](std::vector<std::uint16_t>& w) {
    auto s = find_sparks(w, kWidth, kHeight, kWhite, 4, 8.0f);
    // Each iteration overwrites the count, so the counter reports the last search.
    found = s.size();
    benchmark::DoNotOptimize(s);
  });
  state.counters["sparks"] = static_cast<double>(found);
}

// Without calibration every hot photosite is a candidate too.
void BM_FindSparksUncalibrated(benchmark::State& state) {
  std::size_t found = 0;
  in_place(state, scene().frame, [&](std::vector<std::uint16_t>& w) {
    auto s = find_sparks(w, kWidth, kHeight, kWhite, 4, 8.0f);
    found = s.size();
    benchmark::DoNotOptimize(s);
  });
  state.counters["sparks"] = static_cast<double>(found);
}

void BM_MosaicNoise(benchmark::State& state) {
  in_place(state, scene().frame, [](std::vector<std::uint16_t>& w) {
    benchmark::DoNotOptimize(mosaic_noise(w, kWidth, kHeight, kWhite));
  });
}

}  // namespace

// Wall time is used because the work runs on TBB worker threads that the calling thread's
// processor time would miss.
BENCHMARK(BM_PlainPass)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPassWithDark)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubtractDark)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubtractDarkScaled)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DarkGainCurve)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyHotMap)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindSparks)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindSparksUncalibrated)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MosaicNoise)->UseRealTime()->Unit(benchmark::kMillisecond);

// CALIBRATE_THREADS=1 measures on one thread, where processor time is the
// steadier figure on a shared machine.
int main(int argc, char** argv) {
  const char* threads = std::getenv("CALIBRATE_THREADS");
  std::optional<tbb::global_control> limit;
  if (threads != nullptr) {
    // atoi yields 0 for text that is not a number, and max raises that to one thread.
    limit.emplace(tbb::global_control::max_allowed_parallelism,
                  static_cast<std::size_t>(std::max(1, std::atoi(threads))));
  }
  // The optional holds the limit until main returns, so the cap covers every benchmark run below.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
