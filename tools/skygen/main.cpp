// halvorn-skygen: renders a reproducible night of star-trail frames, with the
// scene's truth beside them, for the demo, the tests and the benchmarks.
#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <optional>

#include "dng.h"
#include "options.h"
#include "render.h"
#include "scene.h"
#include "writers.h"

namespace fs = std::filesystem;
using namespace halvorn::skygen;

namespace {

// One file to write: the capture's slot index and the path it goes to.
struct Job {
  int slot;
  fs::path path;
};

// DNG takes the raw 16-bit mosaic, and PNG or TIFF at depth 16 take 16-bit RGB. Every other case,
// JPEG and BMP included, is 8-bit RGB.
Layout layout_for(const Options& o) {
  if (o.format == FileFormat::kDng) return Layout::kBayer16;
  if ((o.format == FileFormat::kPng || o.format == FileFormat::kTiff) && o.depth == 16) {
    return Layout::kRgb16;
  }
  return Layout::kRgb8;
}

CaptureTags tags_for(const Scene& s, const Slot& slot) {
  const Options& o = s.options;
  CaptureTags t;
  t.make = o.make;
  t.model = o.model;
  t.time = exif_time(slot.start_seconds);
  // Sub-second tags are filled only when capture starts can fall between whole seconds, that is
  // with a fractional interval or any jitter.
  if (o.interval != std::floor(o.interval) || o.jitter > 0) {
    double frac = slot.start_offset - std::floor(slot.start_offset);
    // Hundredths, rounded down. The small allowance lets a fraction stored a hair below 0.30 still
    // give 30. An offset of 45.5 s gives 50, and the cap keeps the value to two digits.
    t.subsec_centis = std::min(99, static_cast<int>(std::floor(frac * 100 + 1e-6)));
  }
  t.exposure = o.exposure;
  t.fnumber = o.fnumber;
  t.iso = o.iso;
  t.orientation = o.orientation;
  return t;
}

std::expected<void, std::string> write_frame(const Scene& s, const Slot& slot, const Raster& r,
                                             const fs::path& path) {
  const Options& o = s.options;
  // JPEG is tagged in memory before writing, and TIFF is written first and then tagged in place.
  // PNG and BMP get no capture tags.
  switch (o.format) {
    case FileFormat::kJpeg: {
      auto jpeg = encode_jpeg(r, o.quality);
      if (!jpeg) return std::unexpected(jpeg.error());
      auto tagged = tag_buffer(*jpeg, tags_for(s, slot));
      if (!tagged) return std::unexpected(tagged.error());
      return write_file(path, *tagged);
    }
    case FileFormat::kPng: {
      auto png = encode_png(r);
      if (!png) return std::unexpected(png.error());
      return write_file(path, *png);
    }
    case FileFormat::kBmp: {
      auto bmp = encode_bmp(r);
      if (!bmp) return std::unexpected(bmp.error());
      return write_file(path, *bmp);
    }
    case FileFormat::kTiff: {
      auto done = write_tiff(path, r);
      if (!done) return done;
      return tag_file(path, tags_for(s, slot));
    }
    case FileFormat::kDng: {
      // The DNG writer puts the capture tags in itself.
      return write_dng(path, r, s, slot.index, tags_for(s, slot));
    }
  }
  // Reached only for a format value outside the enumeration; it writes nothing and reports
  // success.
  return {};
}

std::string truth_text(const Scene& s) {
  const Options& o = s.options;
  auto shift = centre_shift(s);
  std::string t;
  t += "# halvorn-skygen scene truth. Pixel centres sit on whole coordinates, (0,0) is the\n";
  t += "# top-left pixel, y grows downwards; angles are counter-clockwise as seen.\n";
  t += fmt::format("size: {} {}\n", s.width, s.height);
  t += fmt::format("count: {}\n", o.count);
  t += fmt::format("interval_s: {}\n", o.interval);
  t += fmt::format("exposure_s: {}\n", o.exposure);
  t += fmt::format("start: {}\n", exif_time(o.start));
  t += fmt::format("seed: {}\n", o.seed);
  t += fmt::format("pole_px: {:.6f} {:.6f}\n", s.pole_x, s.pole_y);
  t += fmt::format("stars_in_sky: {}\n", s.stars.size());
  t += fmt::format("rotation_per_step_rad: {:.9f}\n", s.rotation_step);
  t += fmt::format("sky_shift_px_per_step: {:.6f}\n", std::hypot(shift[0], shift[1]));
  t += fmt::format("sky_shift_vector_px: {:.6f} {:.6f}\n", shift[0], shift[1]);
  t += fmt::format("horizon_y: {}\n",
                   s.ground ? fmt::format("{:.3f}", o.horizon * s.height) : std::string("none"));
  std::string gaps, files, truth;
  for (const Slot& slot : s.slots) {
    // Gap captures are listed under gaps by their 1-based series position and under left_out by
    // file name; every other slot goes under files.
    if (slot.gap) {
      gaps += fmt::format(" {}", slot.index + 1);
      truth += " " + slot.name;
    } else {
      files += " " + slot.name;
    }
  }
  t += "gaps:" + (gaps.empty() ? std::string(" none") : gaps) + "\n";
  std::string hot, warm;
  for (const auto& p : s.hot) hot += fmt::format(" {},{}", p.x, p.y);
  for (const auto& p : s.warm) warm += fmt::format(" {},{}", p.x, p.y);
  t += "hot_pixels:" + (hot.empty() ? std::string(" none") : hot) + "\n";
  t += "warm_pixels:" + (warm.empty() ? std::string(" none") : warm) + "\n";
  t += "files:" + (files.empty() ? std::string(" none") : files) + "\n";
  t += "left_out:" + (truth.empty() ? std::string(" none") : truth) + "\n";
  return t;
}

int run(const Options& o) {
  const auto started = std::chrono::steady_clock::now();
  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  std::error_code ec;
  // Folders are created before any rendering, so a bad path fails at once with status 1.
  fs::create_directories(o.out_dir, ec);
  if (ec) {
    fmt::print(stderr, "halvorn-skygen: cannot create {}: {}\n", o.out_dir.string(), ec.message());
    return 1;
  }
  if (o.truth_dir) {
    fs::create_directories(*o.truth_dir, ec);
    if (ec) {
      fmt::print(stderr, "halvorn-skygen: cannot create {}: {}\n", o.truth_dir->string(),
                 ec.message());
      return 1;
    }
  }
  const Scene scene = build_scene(o);
  std::vector<Job> jobs;
  // A gap slot gets a job only when a truth folder is given; otherwise it is never rendered.
  for (const Slot& slot : scene.slots) {
    if (!slot.gap) {
      jobs.push_back({slot.index, o.out_dir / slot.name});
    } else if (o.truth_dir) {
      jobs.push_back({slot.index, *o.truth_dir / slot.name});
    }
  }
  const Layout layout = layout_for(o);
  std::optional<Raster> shared;
  // With --encode-only, slot 0 is rendered once and that same raster is encoded for every job. The
  // files then differ only where a writer uses the slot, such as the capture tags.
  if (o.encode_only) {
    shared.emplace();
    if (o.dark) {
      render_dark_into(scene, 0, *shared);
    } else {
      render_frame_into(scene, 0, layout, *shared);
    }
  }

  std::mutex failure_lock;
  std::string failure;
  tbb::parallel_for(std::size_t{0}, jobs.size(), [&](std::size_t i) {
    {
      std::lock_guard lock(failure_lock);
      // After a failure, jobs not yet started return at once; jobs already running still finish.
      if (!failure.empty()) return;
    }
    const Job& job = jobs[i];
    auto write = [&](const Raster& r) {
      return write_frame(scene, scene.slots[job.slot], r, job.path);
    };
    std::expected<void, std::string> done;
    if (shared) {
      done = write(*shared);
    } else {
      // One frame buffer per thread, reused: the thread that renders a frame
      // also encodes it before it takes the next.
      static thread_local Raster frame;
      // Dark frames ignore the chosen layout and are always a kBayer16 mosaic.
      if (o.dark) {
        render_dark_into(scene, job.slot, frame);
      } else {
        render_frame_into(scene, job.slot, layout, frame);
      }
      done = write(frame);
    }
    if (!done) {
      std::lock_guard lock(failure_lock);
      // Only the first error reported is kept and printed.
      if (failure.empty()) failure = done.error();
    }
  });
  if (!failure.empty()) {
    fmt::print(stderr, "halvorn-skygen: {}\n", failure);
    return 1;
  }
  // The truth file is written only after every frame has succeeded, into the output folder beside
  // them.
  const std::string truth = truth_text(scene);
  if (auto done = write_file(o.out_dir / "skygen.txt", Bytes(truth.begin(), truth.end())); !done) {
    fmt::print(stderr, "halvorn-skygen: {}\n", done.error());
    return 1;
  }
  if (!o.quiet) {
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    int kept = 0;
    // Counts every non-gap slot of the series, whether or not the gaps were also written to a
    // truth folder.
    for (const Slot& s : scene.slots) kept += s.gap ? 0 : 1;
    fmt::print(stderr, "halvorn-skygen: {} frames of {}x{} in {} ({} left out), {:.2f} s\n", kept,
               o.width, o.height, o.out_dir.string(), o.count - kept, secs);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parse_args(args);
  if (!parsed) {
    fmt::print(stderr, "halvorn-skygen: {}\n", parsed.error());
    return 2;
  }
  if (parsed->help) {
    fmt::print("{}", help_text());
    return 0;
  }
  // The global_control limits TBB to the requested thread count only while it lives; kept in this
  // optional, it lasts until main returns.
  std::optional<tbb::global_control> threads;
  if (parsed->options.threads > 0) {
    threads.emplace(tbb::global_control::max_allowed_parallelism,
                    static_cast<std::size_t>(parsed->options.threads));
  }
  // Exceptions from rendering or writing end with status 1, the same as a failed write; a bad
  // command line gives 2.
  try {
    return run(parsed->options);
  } catch (const std::exception& e) {
    fmt::print(stderr, "halvorn-skygen: {}\n", e.what());
    return 1;
  }
}
