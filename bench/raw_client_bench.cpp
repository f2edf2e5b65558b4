// One 24-megapixel RAW frame (6000 x 4000, 144 MB of samples) decoded in
// this process and through a helper process, and the bare cost of moving
// 144 MB through a pipe from a child process, copied or by reference. Run by raw_client.sh, which
// makes the DNG and names it, the helper and the decoder library in
// HALVORN_BENCH_DNG, HALVORN_BENCH_HELPER and HALVORN_RAWDEC.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"
#include "raw/decode.h"
#include "raw/proc/client.h"
#include "rawproc/streams.h"

namespace {

namespace fs = std::filesystem;
using namespace halvorn;

constexpr std::size_t kFrameBytes = std::size_t{6000} * 4000 * 3 * 2;

fs::path from_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? fs::path(v) : fs::path();
}

void BM_DecodeInProcess(benchmark::State& state) {
  const fs::path dng = from_env("HALVORN_BENCH_DNG");
  for (auto _ : state) {
    auto d = raw::decode_raw(dng, raw::DecodeOptions::stacker());
    if (!d) {
      state.SkipWithError(d.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(d->frame.pixels().data());
  }
}

void BM_DecodeThroughHelper(benchmark::State& state) {
  const fs::path dng = from_env("HALVORN_BENCH_DNG");
  raw::proc::RawHelperClient client(from_env("HALVORN_BENCH_HELPER"));
  // A warm helper: its start and its library load are not a per-frame cost.
  if (auto first = client.decode_raw_file(dng); !first) {
    state.SkipWithError(first.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    auto f = client.decode_raw_file(dng);
    if (!f) {
      state.SkipWithError(f.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(f->pixels().data());
  }
}

// This program started again as a pipe writer: it answers each line on its
// input with the same 144 MB frame, copied into the pipe by write() (arg 0)
// or handed over by reference as the helper does (arg 1).
int pipe_writer(bool by_reference) {
  std::vector<std::uint16_t> frame(kFrameBytes / 2);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint16_t>(i * 7);
  const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(frame.data()),
                                            kFrameBytes};
  char c = 0;
  while (::read(0, &c, 1) == 1) {
    if (c != '\n') continue;
    const bool ok =
        by_reference ? rawproc::write_held_bytes(1, bytes) : rawproc::write_pieces(1, {bytes});
    if (!ok) return 1;
  }
  return 0;
}

// 144 MB from a child through the pipe (enlarged to 1 MB by the client's
// pipes, read in whole pipe-fulls). First arg: the writer copies (0) or hands
// its pages over (1); second: read into a fresh frame buffer each time, as a
// decode answer is (0), or into the same buffer (1).
void BM_PipeTransfer(benchmark::State& state) {
  platform::ignore_broken_pipe_signal();
  const bool by_reference = state.range(0) == 1;
  auto child = platform::PipedChild::start(fs::read_symlink("/proc/self/exe"),
                                           {"--pipe-writer", by_reference ? "1" : "0"});
  if (!child) {
    state.SkipWithError(child.error().c_str());
    return;
  }
  const bool reuse = state.range(1) == 1;
  std::vector<std::uint16_t> kept(reuse ? kFrameBytes / 2 : 0);
  const std::uint8_t line[] = {'g', 'o', '\n'};
  for (auto _ : state) {
    std::vector<std::uint16_t> fresh;
    if (!reuse) fresh.resize(kFrameBytes / 2);
    std::vector<std::uint16_t>& into = reuse ? kept : fresh;
    if (!child->write_all(line) ||
        child->read_exact({reinterpret_cast<std::uint8_t*>(into.data()), kFrameBytes},
                          std::chrono::steady_clock::now() + std::chrono::minutes(1)) !=
            platform::PipedChild::ReadEnd::ok) {
      state.SkipWithError("pipe transfer failed");
      return;
    }
    if (into[12345] != static_cast<std::uint16_t>(12345 * 7)) {
      state.SkipWithError("pipe transfer changed the samples");
      return;
    }
    benchmark::DoNotOptimize(into.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
  child->close_input();
  child->terminate();
}

BENCHMARK(BM_DecodeInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeThroughHelper)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipeTransfer)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// The stacker keeps freed frame buffers for the next frame; so does this.
int main(int argc, char** argv) {
  halvorn::platform::keep_freed_memory_for_reuse();
  if (argc == 3 && std::string(argv[1]) == "--pipe-writer") return pipe_writer(argv[2][0] == '1');
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
