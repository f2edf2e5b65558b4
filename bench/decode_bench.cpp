// Where the time of one RAW decode goes: a 24-megapixel DNG decoded in this
// process with the stacker's request (mhc-clamped, no calibration), split
// into its steps, against the floor of opening and unpacking the same file
// with LibRaw and nothing more. Every figure is the median of the runs.
//
//   HALVORN_RAWDEC=build/bin/halvorn_rawdec.so build/bench/decode_bench FILE.dng [runs]

#include <libraw/libraw.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "raw/decode.h"
#include "raw/decode_orient.h"
#include "raw/demosaic/demosaic.h"
#include "raw/library.h"

namespace {

namespace raw = halvorn::raw;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

struct Timing {
  std::vector<double> wall, cpu;  // milliseconds
};

// Times `step` and adds it to `t`.
template <class F>
auto timed(Timing& t, F&& step) {
  const auto w0 = Clock::now();
  const double c0 = cpu_seconds();
  auto result = step();
  t.cpu.push_back((cpu_seconds() - c0) * 1e3);
  t.wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - w0).count());
  return result;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

bool fail(const char* what, const std::string& why) {
  std::fprintf(stderr, "decode_bench: %s: %s\n", what, why.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: decode_bench FILE.dng [runs]\n");
    return 2;
  }
  const std::string file = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  // The allocator as both programs set it: freed frames are reused, not
  // faulted in afresh. HALVORN_BENCH_FRESH_PAGES=1 measures without it.
  if (const char* fresh = std::getenv("HALVORN_BENCH_FRESH_PAGES"); !fresh || *fresh != '1') {
    halvorn::platform::keep_freed_memory_for_reuse();
  }
  auto lib = raw::decoder_library();
  if (!lib) return fail("library", lib.error().display()), 1;

  Timing floor, open, scale, demosaic, orient, frame, whole;
  for (int run = 0; run < runs; ++run) {
    // The floor: LibRaw opens and unpacks the file, nothing more.
    const bool unpacked = timed(floor, [&] {
      auto lr = std::make_unique<LibRaw>();
      return lr->open_file(file.c_str()) == LIBRAW_SUCCESS && lr->unpack() == LIBRAW_SUCCESS;
    });
    if (!unpacked) return fail("libraw", "cannot unpack"), 1;

    // The decode, step by step, as decode_raw does it for the stacker.
    std::vector<std::uint16_t> rgb;
    raw::RawLayout layout;
    {
      auto h = timed(open, [&] { return (*lib)->open(file); });
      if (!h) return fail("open", h.error().display()), 1;
      layout = h->layout();
      auto scaled = timed(scale, [&] { return h->scale(); });
      if (!scaled) return fail("scale", scaled.error().display()), 1;
      const raw::Rect crop = layout.frame_rect();
      auto pic = timed(demosaic, [&] {
        return raw::demosaic(*scaled, layout.width, layout.height, crop, crop, layout,
                             raw::DemosaicMethod::mhc_clamped, (*lib)->exports().clip_srgb);
      });
      if (!pic) return fail("demosaic", pic.error().display()), 1;
      rgb = std::move(*pic);
    }
    std::uint32_t w = layout.frame_rect().width, h = layout.frame_rect().height;
    timed(orient, [&] {
      raw::detail::orient_rgb(rgb, w, h, layout.orientation);
      return 0;
    });
    auto f = timed(frame, [&] {
      return halvorn::core::Frame::create(std::move(rgb), w, h, halvorn::core::InputKind::raw);
    });
    if (!f) return fail("frame", f.error()), 1;

    auto d = timed(whole, [&] { return raw::decode_raw(file, raw::DecodeOptions::stacker()); });
    if (!d) return fail("decode_raw", d.error().display()), 1;
    if (run == 0) {
      std::printf("%s: sensor %ux%u, frame %ux%u, orientation %u, %d runs\n", file.c_str(),
                  layout.width, layout.height, d->frame.width(), d->frame.height(),
                  layout.orientation, runs);
    }
  }

  const double base = median(floor.wall);
  std::printf("%-28s %10s %10s %12s\n", "step", "wall ms", "cpu ms", "x floor");
  auto row = [&](const char* name, const Timing& t) {
    std::printf("%-28s %10.1f %10.1f %12.2f\n", name, median(t.wall), median(t.cpu),
                median(t.wall) / base);
  };
  row("floor: LibRaw open+unpack", floor);
  row("open (rd_open, unpacks)", open);
  row("scale (rd_scale)", scale);
  row("demosaic mhc-clamped", demosaic);
  row("orient", orient);
  row("frame", frame);
  row("decode_raw, whole", whole);
  return 0;
}
