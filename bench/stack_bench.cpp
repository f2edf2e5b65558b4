// Fold kernels of the four blend modes on a 24-megapixel frame, each beside
// a plain pass over the same buffers (read the frame and the accumulator,
// write the accumulator) that marks the memory-bound floor.
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/stack/blend.h"
#include "core/stack/render.h"

namespace {

using halvorn::core::Accumulator;
using halvorn::core::BlendMode;
using halvorn::core::StackSettings;

constexpr std::uint32_t kWidth = 6000;
constexpr std::uint32_t kHeight = 4000;
// Counted in samples, not bytes: three 16-bit samples per pixel gives 6000 × 4000 × 3 = 72,000,000
// samples, or 144,000,000 bytes for one frame.
constexpr std::size_t kSamples = std::size_t{kWidth} * kHeight * 3;
// One image row in samples, 6000 × 3 = 18,000; rows() multiplies row indices by it to get sample
// offsets.
constexpr std::size_t kRow = std::size_t{kWidth} * 3;

const std::vector<std::uint16_t>& frame() {
  // Built once on first call and shared by every benchmark, so generating the 72-million-sample
  // frame is never timed; the fixed seed gives the same pixels on every run.
  static const std::vector<std::uint16_t> f = [] {
    std::vector<std::uint16_t> v(kSamples);
    std::minstd_rand rng(11);
    // minstd_rand yields 31-bit values; after the shift, the cast keeps the low 16 bits, so the
    // samples spread over the 16-bit range.
    for (auto& s : v) s = static_cast<std::uint16_t>(rng() >> 8);
    return v;
  }();
  return f;
}

template <class Fn>
void rows(Fn&& fn) {
  // Splits the 4000 rows among TBB worker threads and hands fn one flat sample range per chunk:
  // rows 10 to 19 become first = 180,000 and n = 180,000.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, kHeight),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      fn(r.begin() * kRow, (r.end() - r.begin()) * kRow);
                    });
}

// GCC compiles each marked function three times, for x86-64-v3, x86-64-v4 and a generic baseline,
// and picks one for the running CPU at load time, so the floors use the vector width the machine
// offers.
#define BENCH_CLONES [[gnu::target_clones("arch=x86-64-v3", "arch=x86-64-v4", "default")]]

// Each floor reads the frame and the accumulator and writes the accumulator with one cheap
// operation per element, so its time is set by memory traffic rather than arithmetic.
BENCH_CLONES void plain16(std::uint16_t* acc, const std::uint16_t* f, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) acc[k] ^= f[k];
}
BENCH_CLONES void plain32(std::uint32_t* acc, const std::uint16_t* f, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) acc[k] ^= f[k];
}
BENCH_CLONES void plain_float(float* acc, const std::uint16_t* f, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) acc[k] += static_cast<float>(f[k]);
}
// Javelin's buffers: the minimum and the trail are read, the trail written.
BENCH_CLONES void plain_javelin(const std::uint16_t* min, float* trail, const std::uint16_t* f,
                                std::size_t n) {
  // Three streams per sample: the frame and the minimum are read, and the float trail is read and
  // written back.
  for (std::size_t k = 0; k < n; ++k) trail[k] += static_cast<float>(f[k] ^ min[k]);
}

// Javelin's first pass writes both buffers.
BENCH_CLONES void plain_javelin_both(std::uint16_t* min, float* trail, const std::uint16_t* f,
                                     std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    min[k] ^= f[k];
    trail[k] += static_cast<float>(f[k]);
  }
}

// Times Accumulator::fold on the shared frame. An untimed fold of index 0 comes first, so no timed
// fold is the first into a fresh accumulator; with second_pass, begin_second_pass follows that
// fold before timing starts.
void fold(benchmark::State& state, BlendMode mode, bool second_pass) {
  const auto& f = frame();
  auto acc = Accumulator::create(StackSettings{mode, false, 10}, 100, kWidth, kHeight);
  acc.fold(f, 0);
  if (second_pass) acc.begin_second_pass();
  for (auto _ : state) {
    acc.fold(f, 37);
    // Treats all memory as observed after each pass, so the compiler cannot drop or merge the
    // repeated folds.
    benchmark::ClobberMemory();
  }
  // Throughput counts only the frame's 2 bytes per sample, 144,000,000 bytes per iteration, the
  // same figure the plain benchmarks report, so their rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSamples * 2));
}

void BM_fold_lighten(benchmark::State& s) { fold(s, BlendMode::lighten, false); }
void BM_fold_comet(benchmark::State& s) { fold(s, BlendMode::comet, false); }
void BM_fold_javelin_first(benchmark::State& s) { fold(s, BlendMode::javelin, false); }
void BM_fold_javelin_second(benchmark::State& s) { fold(s, BlendMode::javelin, true); }
void BM_fold_average(benchmark::State& s) { fold(s, BlendMode::average, false); }

void BM_plain_16(benchmark::State& state) {
  const auto& f = frame();
  std::vector<std::uint16_t> acc(kSamples, 1);
  for (auto _ : state) {
    rows([&](std::size_t first, std::size_t n) {
      plain16(acc.data() + first, f.data() + first, n);
    });
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSamples * 2));
}

void BM_plain_32(benchmark::State& state) {
  const auto& f = frame();
  std::vector<std::uint32_t> acc(kSamples, 1);
  for (auto _ : state) {
    rows([&](std::size_t first, std::size_t n) {
      plain32(acc.data() + first, f.data() + first, n);
    });
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSamples * 2));
}

void BM_plain_float(benchmark::State& state) {
  const auto& f = frame();
  std::vector<float> acc(kSamples, 1.0f);
  for (auto _ : state) {
    rows([&](std::size_t first, std::size_t n) {
      plain_float(acc.data() + first, f.data() + first, n);
    });
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSamples * 2));
}

void BM_plain_javelin(benchmark::State& state) {
  const auto& f = frame();
  std::vector<std::uint16_t> min(kSamples, 3);
  std::vector<float> trail(kSamples, 1.0f);
  for (auto _ : state) {
    rows([&](std::size_t first, std::size_t n) {
      plain_javelin(min.data() + first, trail.data() + first, f.data() + first, n);
    });
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSamples * 2));
}

void BM_plain_javelin_both(benchmark::State& state) {
  const auto& f = frame();
  std::vector<std::uint16_t> min(kSamples, 3);
  std::vector<float> trail(kSamples, 1.0f);
  for (auto _ : state) {
    rows([&](std::size_t first, std::size_t n) {
      plain_javelin_both(min.data() + first, trail.data() + first, f.data() + first, n);
    });
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSamples * 2));
}

// A preview of the whole accumulator, as the pipeline draws one at most
// every 250 ms.
void preview(benchmark::State& state, BlendMode mode) {
  // Filled by one fold of the shared frame before the loop, so only make_preview is timed.
  auto acc = Accumulator::create(StackSettings{mode, false, 10}, 100, kWidth, kHeight);
  acc.fold(frame(), 0);
  for (auto _ : state) {
    auto p = halvorn::core::make_preview(acc, nullptr, 1);
    // Marks the preview's pixel buffer as used, so building it cannot be optimized away.
    benchmark::DoNotOptimize(p.rgb.data());
  }
}
void BM_preview_comet(benchmark::State& s) { preview(s, BlendMode::comet); }
void BM_preview_average(benchmark::State& s) { preview(s, BlendMode::average); }

}  // namespace

// Registered so that each fold follows the floor listed just before it: plain_16 then lighten,
// plain_float then comet, both javelin floors then both javelin passes, plain_32 then average.
// Wall-clock time is used because the work runs on TBB worker threads, whose CPU time the main
// thread's clock would miss.
BENCHMARK(BM_preview_comet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_preview_average)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_plain_16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_fold_lighten)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_plain_float)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_fold_comet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_plain_javelin)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_plain_javelin_both)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_fold_javelin_first)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_fold_javelin_second)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_plain_32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_fold_average)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
