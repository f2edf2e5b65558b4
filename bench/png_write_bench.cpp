// Writer benchmarks on a star-trail-like 16-bit picture (6000 x 4000 unless
// HALVORN_BENCH_WIDTH / HALVORN_BENCH_HEIGHT say otherwise).
//
// The PNG figure that matters: write_png (filtering, parallel deflate, chunks)
// against one zlib stream at level 6 over the same, already filtered rows.
//
// Also a file-writing mode for bench/writers_vs_imagemagick.sh:
//   png_write_bench --write <in.rgb16> <width> <height> <out.{png,tif,psd,jpg}> [8]
// reads raw 16-bit little-endian RGB and writes it as the extension says.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tbb/global_control.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "formats/encode/buffered_file_writer.h"
#include "formats/encode/high_bytes.h"
#include "formats/encode/jpeg.h"
#include "formats/encode/png.h"
#include "formats/encode/png_filter.h"
#include "formats/encode/psd.h"
#include "formats/encode/tiff.h"

namespace hf = halvorn::formats;

namespace {

// Parses an unsigned decimal from the environment. An unset variable gives the fallback, and a set
// value without digits parses as 0.
std::uint32_t env_or(const char* name, std::uint32_t fallback) {
  const char* v = std::getenv(name);
  return v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

// The default member initializers read the environment whenever a Picture is constructed.
// picture() constructs only one.
struct Picture {
  std::uint32_t width = env_or("HALVORN_BENCH_WIDTH", 6000);
  std::uint32_t height = env_or("HALVORN_BENCH_HEIGHT", 4000);
  std::vector<std::uint16_t> samples;
};

// Night sky after stacking: a glow towards the horizon, sensor noise in the
// low bits, bright arcs of star trails, a dark ground band.
const Picture& picture() {
  // Built once, on the first call, as a function-local static. Every benchmark and the --raw mode
  // share the same samples, and the fixed seed makes each run produce the same picture.
  static const Picture pic = [] {
    Picture p;
    // Interleaved RGB, row-major: channel c of pixel (x, y) sits at (y * width + x) * 3 + c, so
    // 6000 x 4000 gives 72,000,000 samples.
    p.samples.resize(std::size_t{p.width} * p.height * 3);
    std::mt19937 rng(42);
    std::normal_distribution<float> noise(0.f, 180.f);
    // The centre of the rings lies below the picture, at 1.4 times the height, so circles of
    // constant r curve across the frame.
    const float cx = p.width * 0.5f, cy = p.height * 1.4f;
    for (std::uint32_t y = 0; y < p.height; ++y) {
      for (std::uint32_t x = 0; x < p.width; ++x) {
        const float dx = x - cx, dy = y - cy;
        const float r = std::sqrt(dx * dx + dy * dy);
        // The background rises linearly from 2500 at the top row to just under 6500 at the bottom.
        float base = 2500.f + 4000.f * y / p.height;
        // A pixel is on a trail when r is within 1.6 of a multiple of 37. The hashed integer
        // radius must also have its top four bits below 5, which keeps 5 of every 16 possible
        // values, so only some rings are lit.
        if (std::fmod(r, 37.f) < 1.6f && ((static_cast<int>(r) * 2654435761u) >> 28) < 5) {
          base = 52000.f;
        }
        // This runs after the trail test, so the bottom 15 % is flat ground even where a ring
        // passes.
        if (y > p.height * 0.85f) base = 900.f;
        for (int c = 0; c < 3; ++c) {
          // Blue is 15 % brighter. Noise is drawn separately for each channel, and the clamp keeps
          // negative or over-range values inside uint16.
          const float v = base * (c == 2 ? 1.15f : 1.f) + noise(rng);
          p.samples[(std::size_t{y} * p.width + x) * 3 + c] =
              static_cast<std::uint16_t>(std::clamp(v, 0.f, 65535.f));
        }
      }
    }
    return p;
  }();
  return pic;
}

// CPU seconds used by the whole process (every thread) so far: with other
// work on the machine, wall time says little, but the work done still shows.
double process_cpu_seconds() {
  // User and system time are summed, each as whole seconds plus microseconds.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Adds the process CPU per iteration as a counter.
class CpuCounter {
 public:
  explicit CpuCounter(benchmark::State& state) : state_(state), start_(process_cpu_seconds()) {}
  // Runs when the benchmark function returns, after the loop, so iterations() is final. It spreads
  // the CPU of every thread in the process evenly over the iterations.
  ~CpuCounter() {
    state_.counters["cpu_s_all_threads"] = benchmark::Counter(
        (process_cpu_seconds() - start_) / static_cast<double>(state_.iterations()));
  }

 private:
  benchmark::State& state_;
  double start_;
};

// Counts bytes and drops them.
class NullWriter final : public hf::ByteWriter {
 public:
  // This never fails and does no I/O, so write_png timings cover encoding alone.
  [[nodiscard]] std::expected<void, std::string> write(std::span<const std::uint8_t> b) override {
    bytes += b.size();
    return {};
  }
  [[nodiscard]] std::expected<void, std::string> flush() override { return {}; }
  std::size_t bytes = 0;
};

// The rows exactly as write_png filters them, in one buffer.
const std::vector<std::uint8_t>& filtered_rows_16() {
  // Each row is converted to big-endian and filtered against the previous unfiltered row, then
  // appended. The result is the input of the single-stream zlib benchmark.
  static const std::vector<std::uint8_t> rows = [] {
    const Picture& p = picture();
    // 16-bit RGB takes 6 bytes per pixel, which is also the filter's byte step.
    const std::size_t row_bytes = std::size_t{p.width} * 6;
    std::vector<std::uint8_t> out;
    // Each filtered row carries one filter-type byte in front, hence row_bytes + 1.
    out.reserve((row_bytes + 1) * p.height);
    // The first row is filtered against an all-zero prior row.
    std::vector<std::uint8_t> prior(row_bytes, 0), current(row_bytes);
    hf::PngRowFilter filter(row_bytes, 6);
    for (std::uint32_t y = 0; y < p.height; ++y) {
      hf::samples_to_big_endian(
          std::span(p.samples).subspan(std::size_t{y} * p.width * 3, std::size_t{p.width} * 3),
          current);
      auto f = filter.apply(current, prior);
      out.insert(out.end(), f.begin(), f.end());
      // The swap makes the row just converted the prior of the next row. The next conversion
      // overwrites current's old contents.
      std::swap(prior, current);
    }
    return out;
  }();
  return rows;
}

void BM_png16_zlib_single_stream(benchmark::State& state) {
  const auto& rows = filtered_rows_16();
  // compressBound leaves room for the whole output, so one deflate call with Z_FINISH can end the
  // stream.
  std::vector<std::uint8_t> out(compressBound(rows.size()));
  CpuCounter cpu(state);
  for (auto _ : state) {
    z_stream z{};
    // Initialising inside the loop makes each iteration time a whole fresh stream, setup included.
    deflateInit(&z, 6);
    z.next_in = const_cast<Bytef*>(rows.data());
    // avail_in is a uInt, so the whole buffer goes in one call only while its size fits that type.
    z.avail_in = static_cast<uInt>(rows.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // The compressed size, to compare with write_png's output size.
    state.counters["bytes"] = static_cast<double>(z.total_out);
    deflateEnd(&z);
  }
}

// Choosing and applying the row filters alone, on one thread.
void BM_png16_filter_rows(benchmark::State& state) {
  const Picture& p = picture();
  const std::size_t row_bytes = std::size_t{p.width} * 6;
  std::vector<std::uint8_t> prior(row_bytes, 0), current(row_bytes);
  hf::PngRowFilter filter(row_bytes, 6);
  for (auto _ : state) {
    for (std::uint32_t y = 0; y < p.height; ++y) {
      hf::samples_to_big_endian(
          std::span(p.samples).subspan(std::size_t{y} * p.width * 3, std::size_t{p.width} * 3),
          current);
      // DoNotOptimize keeps the filtered row from being dropped as unused.
      benchmark::DoNotOptimize(filter.apply(current, prior).data());
      std::swap(prior, current);
    }
  }
}
BENCHMARK(BM_png16_filter_rows)->Unit(benchmark::kMillisecond)->Iterations(3);

// block_bytes sets how much input each deflate block takes. The callers pass 1 MiB for the
// parallel runs, or 2^40 to put all the data in one block.
void png_write(benchmark::State& state, bool sixteen, std::size_t block_bytes) {
  const Picture& p = picture();
  CpuCounter cpu(state);
  for (auto _ : state) {
    // A fresh writer each iteration, so bytes counts one file.
    NullWriter out;
    auto r =
        hf::write_png(out, p.samples, p.width, p.height, sixteen, {.block_bytes = block_bytes});
    if (!r) state.SkipWithError(r.error().c_str());
    state.counters["bytes"] = static_cast<double>(out.bytes);
  }
}

void BM_png16_write_parallel(benchmark::State& state) { png_write(state, true, 1 << 20); }
void BM_png16_write_one_stream(benchmark::State& state) {
  // This needs std::size_t, because 1 << 40 overflows an int.
  png_write(state, true, std::size_t{1} << 40);
}
void BM_png8_write_parallel(benchmark::State& state) { png_write(state, false, 1 << 20); }

void tiff_encode(benchmark::State& state, int threads) {
  const Picture& p = picture();
  // The optional keeps the global_control alive for the whole function, so the thread limit holds
  // through the loop. With threads 0, no limit is set.
  std::optional<tbb::global_control> limit;
  if (threads > 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
  CpuCounter cpu(state);
  for (auto _ : state) {
    // true asks for 16-bit samples. encode_tiff returns the file bytes instead of writing them.
    auto r = hf::encode_tiff(p.samples, p.width, p.height, true, hf::TiffCompression::deflate);
    if (!r) state.SkipWithError(r.error().c_str());
    // The counter is 0 when encoding failed.
    state.counters["bytes"] = static_cast<double>(r ? r->size() : 0);
  }
}
void BM_tiff16_encode_parallel(benchmark::State& state) { tiff_encode(state, 0); }
void BM_tiff16_encode_one_thread(benchmark::State& state) { tiff_encode(state, 1); }

void BM_psd_write(benchmark::State& state) {
  const Picture& p = picture();
  for (auto _ : state) {
    NullWriter out;
    // Arg 16 writes 16-bit. Any other arg, here 8, writes 8-bit.
    auto r = hf::write_psd(out, p.samples, p.width, p.height, state.range(0) == 16, std::nullopt);
    if (!r) state.SkipWithError(r.error().c_str());
    state.counters["bytes"] = static_cast<double>(out.bytes);
  }
}

void BM_jpeg_encode(benchmark::State& state) {
  const Picture& p = picture();
  for (auto _ : state) {
    auto r = hf::encode_jpeg(p.samples, p.width, p.height, 93);
    if (!r) state.SkipWithError(r.error().c_str());
    state.counters["bytes"] = static_cast<double>(r ? r->size() : 0);
  }
}

// These run in real time, with cpu_s_all_threads showing the work spread over threads.
BENCHMARK(BM_png16_zlib_single_stream)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_png16_write_parallel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_png16_write_one_stream)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_png8_write_parallel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_tiff16_encode_parallel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_tiff16_encode_one_thread)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_psd_write)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_jpeg_encode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// --write mode: one file from raw samples, as cli::run writes it.
int write_file(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s --write in.rgb16 width height out.ext [8]\n", argv[0]);
    return 2;
  }
  const std::uint32_t w = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const std::uint32_t h = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
  const std::string out = argv[5];
  // Only the exact string "8" selects 8-bit output. Anything else, or nothing, keeps 16-bit.
  const bool sixteen = !(argc > 6 && std::string(argv[6]) == "8");
  std::vector<std::uint16_t> samples(std::size_t{w} * h * 3);
  std::FILE* in = std::fopen(argv[2], "rb");
  // Samples are read in host byte order. A file shorter than w * h * 3 two-byte samples counts as
  // unreadable.
  if (!in || std::fread(samples.data(), 2, samples.size(), in) != samples.size()) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  std::fclose(in);
  // With no dot, rfind gives npos, and npos + 1 wraps to 0, so ext is the whole name. Any
  // extension other than png, psd, tif or tiff falls through to JPEG.
  const std::string ext = out.substr(out.rfind('.') + 1);
  std::expected<void, std::string> r;
  if (ext == "png" || ext == "psd") {
    // PNG and PSD stream through a buffered file writer. TIFF and JPEG are encoded in memory and
    // written whole.
    auto file = hf::BufferedFileWriter::create(out);
    if (!file) {
      r = std::unexpected(file.error());
    } else if (ext == "png") {
      // No options are passed here, so write_png's default block size applies.
      r = hf::write_png(*file, samples, w, h, sixteen);
    } else {
      r = hf::write_psd(*file, samples, w, h, sixteen, std::nullopt);
    }
  } else if (ext == "tif" || ext == "tiff") {
    auto bytes = hf::encode_tiff(samples, w, h, sixteen, hf::TiffCompression::deflate);
    r = bytes ? hf::write_whole_file(out, *bytes) : std::unexpected(bytes.error());
  } else {
    auto bytes = hf::encode_jpeg(samples, w, h, 93);
    r = bytes ? hf::write_whole_file(out, *bytes) : std::unexpected(bytes.error());
  }
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  return 0;
}

// --raw mode: the benchmark picture as raw 16-bit samples, for the peers.
int write_raw(const char* path) {
  const Picture& p = picture();
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return 1;
  // Writes in host byte order with no header. The dimensions go to stdout so the caller can pass
  // them to --write.
  std::fwrite(p.samples.data(), 2, p.samples.size(), f);
  std::fclose(f);
  std::printf("%u %u\n", p.width, p.height);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The mode flags are checked before benchmark::Initialize, so they never reach the benchmark
  // flag parser.
  if (argc > 1 && std::string(argv[1]) == "--write") return write_file(argc, argv);
  // --raw needs a path after it, hence argc > 2.
  if (argc > 2 && std::string(argv[1]) == "--raw") return write_raw(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
