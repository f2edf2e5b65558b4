// Loading a 24-megapixel JPEG: load_picture against the bare TurboJPEG decode
// of the same file. The picture is made once, here, and kept in the system's
// temporary folder.
//
//   picture_load_bench                       run the benchmarks
//   picture_load_bench --write-jpeg <path>   only write the sample picture

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "formats/decode/decode.h"
#include "formats/decode/decoders.h"
#include "formats/decode/jpeg_bands.h"
#include "formats/decode/jpeg_entropy.h"
#include "formats/encode/jpeg.h"
#include "platform/platform.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

// A night-sky-like picture: a smooth gradient, sensor noise and a few
// thousand small bright stars, so the entropy is close to a real frame.
bool write_sample(const std::filesystem::path& path) {
  std::vector<unsigned char> rgb(std::size_t{kWidth} * kHeight * 3);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 3.0f);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const float base = 12.0f + 30.0f * static_cast<float>(y) / kHeight;
      unsigned char* p = &rgb[(std::size_t{static_cast<unsigned>(y)} * kWidth + x) * 3];
      for (int c = 0; c < 3; ++c) {
        const float v = base + (c == 2 ? 6.0f : 0.0f) + noise(rng);
        p[c] = static_cast<unsigned char>(std::clamp(v, 0.0f, 255.0f));
      }
    }
  }
  std::uniform_int_distribution<int> px(2, kWidth - 3), py(2, kHeight - 3);
  for (int s = 0; s < 4000; ++s) {
    const int cx = px(rng), cy = py(rng);
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        unsigned char* p =
            &rgb[(std::size_t{static_cast<unsigned>(cy + dy)} * kWidth + (cx + dx)) * 3];
        p[0] = p[1] = p[2] = dx == 0 && dy == 0 ? 250 : 140;
      }
  }
  tjhandle h = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int rc =
      tjCompress2(h, rgb.data(), kWidth, 0, kHeight, TJPF_RGB, &jpeg, &size, TJSAMP_420, 92, 0);
  if (rc == 0) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(jpeg), static_cast<std::streamsize>(size));
  }
  tjFree(jpeg);
  tjDestroy(h);
  return rc == 0;
}

const std::filesystem::path& sample() {
  static const std::filesystem::path path = [] {
    // Another 6000 x 4000 JPEG may stand in for the generated one.
    if (const char* other = std::getenv("HALVORN_BENCH_JPEG")) return std::filesystem::path(other);
    auto p = std::filesystem::temp_directory_path() / "halvorn_bench_24mp.jpg";
    if (!std::filesystem::exists(p)) write_sample(p);
    return p;
  }();
  return path;
}

std::vector<unsigned char> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The floor: TurboJPEG decoding from memory into a buffer made once.
void BM_TurboJpegDecode(benchmark::State& state) {
  const auto jpeg = file_bytes(sample());
  std::vector<unsigned char> rgb(std::size_t{kWidth} * kHeight * 3);
  tjhandle h = tjInitDecompress();
  for (auto _ : state) {
    if (tjDecompress2(h, jpeg.data(), jpeg.size(), rgb.data(), kWidth, 0, kHeight, TJPF_RGB, 0) !=
        0) {
      state.SkipWithError(tjGetErrorStr2(h));
      break;
    }
    benchmark::DoNotOptimize(rgb.data());
  }
  tjDestroy(h);
}
BENCHMARK(BM_TurboJpegDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the stacker does per frame: read, decode, widen to 16 bits, new frame.
void BM_LoadPicture(benchmark::State& state) {
  const auto& path = sample();
  for (auto _ : state) {
    auto frame = halvorn::formats::load_picture(path);
    if (!frame) {
      state.SkipWithError(frame.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(frame->pixels().data());
  }
}
BENCHMARK(BM_LoadPicture)->Unit(benchmark::kMillisecond)->UseRealTime();

// The part of a load no decoder choice changes: a fresh 144 MB frame buffer
// (kernel page clearing plus value-initialisation) and its release.
void BM_FrameBufferOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto buf = halvorn::formats::picture_detail::rgb16_buffer(kWidth, kHeight);
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_FrameBufferOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same picture re-encoded with a restart marker after every MCU row, as
// many cameras (and halvorn's own writer) store it.
const std::vector<unsigned char>& sample_with_restarts() {
  static const std::vector<unsigned char> bytes = [] {
    const auto jpeg = file_bytes(sample());
    std::vector<unsigned char> rgb(std::size_t{kWidth} * kHeight * 3);
    tjhandle h = tjInitDecompress();
    tjDecompress2(h, jpeg.data(), jpeg.size(), rgb.data(), kWidth, 0, kHeight, TJPF_RGB, 0);
    tjDestroy(h);
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = kWidth;
    c.image_height = kHeight;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 92, TRUE);
    c.restart_in_rows = 1;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
      JSAMPROW row = rgb.data() + std::size_t{c.next_scanline} * kWidth * 3;
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<unsigned char> v(out, out + size);
    std::free(out);
    return v;
  }();
  return bytes;
}

// One picture decoded in bands side by side (arg 0: bands; arg 1: 1 when
// the file has restart markers). One band is the one-pass decode through
// the same code path.
void BM_JpegBands(benchmark::State& state) {
  const auto bands = static_cast<unsigned>(state.range(0));
  const auto jpeg = state.range(1) != 0 ? sample_with_restarts() : file_bytes(sample());
  std::vector<std::uint16_t> out(std::size_t{kWidth} * kHeight * 3);
  std::vector<unsigned char> rgb(std::size_t{kWidth} * kHeight * 3);
  tjhandle h = tjInitDecompress();
  for (auto _ : state) {
    if (bands == 1) {
      tjDecompress2(h, jpeg.data(), jpeg.size(), rgb.data(), kWidth, 0, kHeight, TJPF_RGB, 0);
    } else if (!halvorn::formats::picture_detail::decode_jpeg_bands(jpeg, bands, out.data(),
                                                                    false)) {
      state.SkipWithError("band decode refused the picture");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  tjDestroy(h);
}
BENCHMARK(BM_JpegBands)
    ->ArgsProduct({{1, 2, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The serial part of banding a file without restart markers: the run
// through its entropy-coded data that finds each MCU row (arg 0 = 0), and
// that run plus rebuilding every band's data as a scan of its own (arg 0 =
// the number of bands), against the one-pass decode above.
void BM_JpegScanMap(benchmark::State& state) {
  namespace pd = halvorn::formats::picture_detail;
  const auto bands = static_cast<unsigned>(state.range(0));
  const auto jpeg = file_bytes(sample());
  std::vector<unsigned char> rebuilt;
  const auto scan = pd::read_plain_scan(jpeg);
  if (!scan) {
    state.SkipWithError("not a plain scan");
    return;
  }
  for (auto _ : state) {
    auto cuts = pd::map_all_rows(*scan, jpeg);
    if (!cuts) {
      state.SkipWithError("the scan could not be mapped");
      break;
    }
    for (unsigned k = 1; k < bands; ++k) {
      rebuilt.clear();
      if (!pd::rebuild_scan(*scan, jpeg, (*cuts)[scan->rows * k / bands], cuts->back(), true,
                            rebuilt)) {
        state.SkipWithError("a band could not be rebuilt");
        break;
      }
    }
    benchmark::DoNotOptimize(cuts->data());
    benchmark::DoNotOptimize(rebuilt.data());
  }
}
BENCHMARK(BM_JpegScanMap)
    ->Arg(0)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The tail's writer: a 24-megapixel 16-bit picture to JPEG at quality 93
// (4:4:4) and 80 (4:2:0), against TurboJPEG encoding its 8-bit high bytes
// in one pass (arg 1 = 1).
void BM_EncodeJpeg(benchmark::State& state) {
  const int quality = static_cast<int>(state.range(0));
  const auto jpeg = file_bytes(sample());
  std::vector<unsigned char> rgb(std::size_t{kWidth} * kHeight * 3);
  tjhandle d = tjInitDecompress();
  tjDecompress2(d, jpeg.data(), jpeg.size(), rgb.data(), kWidth, 0, kHeight, TJPF_RGB, 0);
  tjDestroy(d);
  std::vector<std::uint16_t> samples(rgb.size());
  for (std::size_t i = 0; i < rgb.size(); ++i)
    samples[i] = static_cast<std::uint16_t>(rgb[i] * 257u);
  tjhandle c = tjInitCompress();
  for (auto _ : state) {
    if (state.range(1) != 0) {
      unsigned char* out = nullptr;
      unsigned long size = 0;
      tjCompress2(c, rgb.data(), kWidth, 0, kHeight, TJPF_RGB, &out, &size,
                  quality < 90 ? TJSAMP_420 : TJSAMP_444, quality, 0);
      tjFree(out);
    } else {
      auto bytes = halvorn::formats::encode_jpeg(samples, kWidth, kHeight, quality);
      benchmark::DoNotOptimize(bytes);
    }
  }
  tjDestroy(c);
}
BENCHMARK(BM_EncodeJpeg)
    ->ArgsProduct({{93, 80}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-jpeg") == 0) {
    return write_sample(argv[2]) ? 0 : 1;
  }
  // As in the stacker: freed frames stay with the allocator for the next load.
  if (std::getenv("HALVORN_FRESH_PAGES") == nullptr)
    halvorn::platform::keep_freed_memory_for_reuse();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
