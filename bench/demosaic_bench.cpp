// Demosaicing of a 24-megapixel mosaic (mhc-clamped, colour conversion and
// sRGB encoding) against a memory floor: one row-parallel pass that reads the
// f32 mosaic and writes a 16-bit RGB picture of the same size.
//
// The mosaic is the DNG named by HALVORN_DEMOSAIC_DNG, read with LibRaw and
// scaled to 0..1 (black..white) as the RAW decoder library does; without it,
// a synthetic 6000 x 4000 RGGB mosaic.
//
//   demosaic_bench [benchmark flags]
//   HALVORN_DEMOSAIC_TARGET=AVX2 demosaic_bench ...   the kernels kept to
//       one of Highway's instruction sets (by its name) and older ones, as
//       on a processor without the newer ones; applies to --develop too
//   demosaic_bench --develop FILE.dng OUT.ppm   our bilinear development of
//       FILE as a 16-bit PPM, for comparing with dcraw_emu's on a small file

#include <benchmark/benchmark.h>
#include <hwy/targets.h>
#include <libraw/libraw.h>
#include <sys/resource.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/frame/buffer.h"
#include "core/frame/frame.h"
#include "raw/demosaic/demosaic.h"
#include "raw/demosaic/transfer.h"
#include "rawdec/clip_srgb.h"

namespace {

using halvorn::raw::DemosaicMethod;
using halvorn::raw::RawLayout;
using halvorn::raw::Rect;

struct Input {
  std::uint32_t width = 0, height = 0;
  std::vector<float> mosaic;
  Rect crop;
  RawLayout layout = RawLayout::preset();
};

// Each channel into [0, 1], as dcraw_emu clips: for comparing developments
// with it.
void clamp_unit(float* rgb, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels * 3; ++i) rgb[i] = std::clamp(rgb[i], 0.0f, 1.0f);
}

// A colour mosaic with a 2 x 2 pattern (cells still to be filled) that our
// own demosaicing may develop.
RawLayout bayer_layout(std::uint32_t width, std::uint32_t height) {
  RawLayout l = RawLayout::preset();
  l.width = width;
  l.height = height;
  l.mosaic_a = l.mosaic_b = 1;
  l.own_demosaic = 1;
  l.pattern_width = l.pattern_height = 2;
  return l;
}

std::optional<Input> read_dng(const char* path) {
  auto raw = std::make_unique<LibRaw>();
  if (raw->open_file(path) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS ||
      raw->imgdata.rawdata.raw_image == nullptr || raw->imgdata.idata.filters < 1000) {
    std::fprintf(stderr, "%s: not a Bayer raw LibRaw can unpack\n", path);
    return std::nullopt;
  }
  const auto& s = raw->imgdata.sizes;
  const auto& c = raw->imgdata.color;
  Input in;
  in.width = s.raw_width;
  in.height = s.raw_height;
  in.crop = {s.left_margin, s.top_margin, s.width, s.height};
  // The black level of a photosite is the global one, plus its colour's,
  // plus its place in the repeated black pattern (DNG BlackLevelRepeatDim,
  // counted from the visible area's corner); white maps the lowest of them
  // to 0 and the white level to 1, as LibRaw's own development does.
  const unsigned pattern_rows = c.cblack[4], pattern_cols = c.cblack[5];
  const bool has_pattern = pattern_rows > 0 && pattern_cols > 0;
  if (has_pattern && (16 % pattern_rows != 0 || 16 % pattern_cols != 0)) {
    std::fprintf(stderr, "%s: black pattern %ux%u does not repeat in 16 x 16\n", path, pattern_rows,
                 pattern_cols);
    return std::nullopt;
  }
  // x and y below are taken modulo 16; every pattern repeats within that.
  auto black_at = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint32_t row = (y + 16 - s.top_margin % 16) % 16;
    const std::uint32_t col = (x + 16 - s.left_margin % 16) % 16;
    unsigned b = c.black;
    const int colour = raw->COLOR(static_cast<int>(row), static_cast<int>(col));
    if (colour >= 0 && colour < 4) b += c.cblack[colour];
    if (has_pattern) b += c.cblack[6 + (row % pattern_rows) * pattern_cols + col % pattern_cols];
    return static_cast<float>(b);
  };
  float lowest_black = black_at(0, 0);
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) lowest_black = std::min(lowest_black, black_at(x, y));
  }
  const float range = static_cast<float>(c.maximum) - lowest_black;
  in.mosaic.resize(std::size_t{in.width} * in.height);
  const std::uint16_t* samples = raw->imgdata.rawdata.raw_image;
  std::array<float, 256> blacks{};  // by (y % 16, x % 16)
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) blacks[16 * y + x] = black_at(x, y);
  }
  for (std::uint32_t y = 0; y < in.height; ++y) {
    for (std::uint32_t x = 0; x < in.width; ++x) {
      const std::size_t i = x + std::size_t{y} * in.width;
      in.mosaic[i] = (static_cast<float>(samples[i]) - blacks[16 * (y % 16) + x % 16]) / range;
    }
  }
  // LibRaw's colours count from the visible area's corner.
  RawLayout& l = in.layout = bayer_layout(in.width, in.height);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) {
      const int colour =
          raw->COLOR((y - s.top_margin % 16 + 16) % 16, (x - s.left_margin % 2 + 2) % 2);
      l.pattern[static_cast<std::size_t>(2 * y + x)] =
          static_cast<std::uint8_t>(colour == 3 ? 1 : colour);
    }
  }
  // Camera white balance scaled so the weakest channel keeps its level, and
  // the camera-to-sRGB matrix.
  const float lowest = std::min({c.cam_mul[0], c.cam_mul[1], c.cam_mul[2]});
  l.colour_present = lowest > 0.0f ? 1 : 0;
  for (int k = 0; k < 3; ++k) {
    l.colour[static_cast<std::size_t>(k)] = lowest > 0.0f ? c.cam_mul[k] / lowest : 1.0f;
    for (int j = 0; j < 3; ++j) l.colour[static_cast<std::size_t>(4 + 4 * k + j)] = c.rgb_cam[k][j];
  }
  return in;
}

Input synthetic() {
  Input in;
  in.width = 6000;
  in.height = 4000;
  in.crop = {0, 0, in.width, in.height};
  in.mosaic.resize(std::size_t{in.width} * in.height);
  std::uint32_t state = 1;
  for (float& v : in.mosaic) {
    state = state * 1664525u + 1013904223u;
    v = 0.02f + static_cast<float>(state >> 8) / 16777216.0f * 0.1f;  // a noisy night sky
  }
  RawLayout& l = in.layout = bayer_layout(in.width, in.height);
  l.pattern[0] = 0;
  l.pattern[1] = l.pattern[2] = 1;
  l.pattern[3] = 2;
  l.colour_present = 1;
  l.colour = {2.0f,  1.0f, 1.5f,  0.0f, 1.6f, -0.5f, -0.1f, 0.0f,
              -0.2f, 1.5f, -0.3f, 0.0f, 0.0f, -0.4f, 1.4f,  0.0f};
  return in;
}

const Input& input() {
  static const Input in = [] {
    if (const char* path = std::getenv("HALVORN_DEMOSAIC_DNG")) {
      if (auto dng = read_dng(path)) return *std::move(dng);
      std::exit(1);
    }
    return synthetic();
  }();
  return in;
}

// Processor time of the whole process (every worker thread), in ms.
double process_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-3;
}

// Reports the processor time of all threads per iteration as "all_cpu_ms":
// on a shared machine it moves less than the wall time.
class AllThreadsCpu {
 public:
  explicit AllThreadsCpu(benchmark::State& state) : state_(state), start_(process_cpu_ms()) {}
  ~AllThreadsCpu() {
    state_.counters["all_cpu_ms"] = benchmark::Counter(
        (process_cpu_ms() - start_) /
        static_cast<double>(std::max<benchmark::IterationCount>(state_.iterations(), 1)));
  }

 private:
  benchmark::State& state_;
  double start_;
};

Rect whole(const Input& in) { return {0, 0, in.width, in.height}; }

// Reads the crop of the mosaic and writes it as grey 16-bit RGB into out.
void plain_pass(const Input& in, std::uint16_t* out) {
  const Rect crop = in.crop;
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, crop.height),
                    [&](const tbb::blocked_range<std::uint32_t>& rows) {
                      for (std::uint32_t j = rows.begin(); j != rows.end(); ++j) {
                        const float* src =
                            in.mosaic.data() + crop.x + std::size_t{crop.y + j} * in.width;
                        std::uint16_t* dst = out + std::size_t{j} * crop.width * 3;
                        for (std::uint32_t i = 0; i < crop.width; ++i) {
                          const auto v = static_cast<std::uint16_t>(src[i] * 65535.0f);
                          dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] = v;
                        }
                      }
                    });
}

// The floor: the pass into a picture buffer that is already mapped (fresh:0),
// or into a fresh one allocated as demosaic allocates the picture it returns
// (fresh:1, what any decoder handing out a new frame pays).
void BM_MemoryFloor(benchmark::State& state) {
  const Input& in = input();
  const bool fresh = state.range(0) != 0;
  std::vector<std::uint16_t> reused;
  if (!fresh) reused.resize(std::size_t{in.crop.width} * in.crop.height * 3);
  const AllThreadsCpu cpu(state);
  for (auto _ : state) {
    // Like demosaic's result, a fresh buffer is gone before the next one.
    std::vector<std::uint16_t> out =
        fresh ? halvorn::core::large_buffer16(
                    halvorn::core::Frame::sample_count(in.crop.width, in.crop.height))
              : std::vector<std::uint16_t>{};
    std::uint16_t* dst = fresh ? out.data() : reused.data();
    plain_pass(in, dst);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemoryFloor)
    ->ArgName("fresh")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The sRGB encoding alone, of as many floats as the picture has samples.
void BM_EncodeSrgb(benchmark::State& state) {
  const Input& in = input();
  const std::size_t row = std::size_t{in.crop.width} * 3;
  std::vector<float> linear(row * 16);
  for (std::size_t i = 0; i < linear.size(); ++i) linear[i] = in.mosaic[i % in.mosaic.size()];
  std::vector<std::uint16_t> out(row * in.crop.height);
  for (auto _ : state) {
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, in.crop.height),
                      [&](const tbb::blocked_range<std::uint32_t>& rows) {
                        for (std::uint32_t j = rows.begin(); j != rows.end(); ++j) {
                          halvorn::raw::encode_srgb_row(linear.data() + (j % 16) * row,
                                                        out.data() + j * row, row);
                        }
                      });
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeSrgb)->Unit(benchmark::kMillisecond)->UseRealTime();

// The decoder library's rd_clip_srgb, which the decoding path hands to
// demosaic.
void clip_like_the_decoder(float* rgb, std::size_t pixels) {
  halvorn::rawdec::clip_srgb_row(rgb, pixels);
}

// warm:1 hands each call the picture of the call before, as a stack that
// recycles its frames does; warm:0 pays for a fresh picture every time.
void BM_Demosaic(benchmark::State& state) {
  const Input& in = input();
  const auto method = static_cast<DemosaicMethod>(state.range(0));
  const bool warm = state.range(1) != 0;
  std::vector<std::uint16_t> spent;
  if (warm) spent.resize(std::size_t{in.crop.width} * in.crop.height * 3);
  const AllThreadsCpu cpu(state);
  for (auto _ : state) {
    auto out = halvorn::raw::demosaic(in.mosaic, in.width, in.height, in.crop, whole(in), in.layout,
                                      method, clip_like_the_decoder, std::move(spent));
    if (!out) {
      state.SkipWithError("demosaic refused the input");
      break;
    }
    benchmark::DoNotOptimize(out->data());
    benchmark::ClobberMemory();
    if (warm) spent = *std::move(out);
  }
}
BENCHMARK(BM_Demosaic)
    ->ArgNames({"method", "warm"})
    ->Args({2, 1})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int develop_to_ppm(const char* dng, const char* ppm) {
  const auto in = read_dng(dng);
  if (!in) return 1;
  const auto out = halvorn::raw::demosaic(in->mosaic, in->width, in->height, in->crop, whole(*in),
                                          in->layout, DemosaicMethod::bilinear, clamp_unit);
  if (!out) return 1;
  FILE* f = std::fopen(ppm, "wb");
  if (f == nullptr) return 1;
  std::fprintf(f, "P6\n%u %u\n65535\n", in->crop.width, in->crop.height);
  for (std::uint16_t s : *out) {
    const unsigned char be[2] = {static_cast<unsigned char>(s >> 8),
                                 static_cast<unsigned char>(s & 0xFF)};
    std::fwrite(be, 1, 2, f);
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

// Applies HALVORN_DEMOSAIC_TARGET; false if it names no target that this
// build has and this processor runs.
bool restrict_targets() {
  const char* name = std::getenv("HALVORN_DEMOSAIC_TARGET");
  if (name == nullptr || *name == '\0') return true;
  const std::int64_t supported = hwy::SupportedTargets();
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    if (std::strcmp(hwy::TargetName(target), name) == 0) {
      // Better targets have lower bits.
      hwy::SetSupportedTargetsForTest(supported & ~(target - 1));
      return true;
    }
  }
  std::fprintf(stderr, "HALVORN_DEMOSAIC_TARGET=%s: not a target of this build and processor\n",
               name);
  return false;
}

// The instruction set the kernels dispatch to.
const char* best_target() {
  const std::int64_t targets = hwy::SupportedTargets() & HWY_TARGETS;
  return hwy::TargetName(targets & -targets);
}

}  // namespace

int main(int argc, char** argv) {
  if (!restrict_targets()) return 1;
  if (argc == 4 && std::strcmp(argv[1], "--develop") == 0) return develop_to_ppm(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("simd_target", best_target());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
