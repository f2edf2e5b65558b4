/*
 * Runs one stacking job from checked options and returns its exit status. The input list is built
 * and probed, the frame count is reported, and with restore asked for the frame source may be
 * swapped for a restored series that fills capture-time holes. The series is then stacked with a
 * console progress sink, the look is applied when active, and the picture is written with EXIF
 * built from the first frame's camera tags. The source pointer is the state these steps share:
 * restoring consumes it and hands back either the restored series or, on refusal, the plain
 * source. Every failure before the summary ends through fatal with status 2.
 */
#include "cli/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "cli/console.h"
#include "cli/inputs.h"
#include "cli/texts.h"
#include "core/look/look.h"
#include "core/restore/restore.h"
#include "core/stack/stack.h"
#include "formats/decode/decode.h"
#include "formats/encode/encode.h"
#include "formats/exif/camera_tags.h"
#include "formats/exif/output_exif.h"
#include "formats/exif/stack_description.h"
#include "formats/names/extension.h"
#include "raw/proc/client.h"

namespace halvorn::cli {
namespace {

// Where RAW files are decoded, for the frame-count line. The client's
// answer is the one its decodes follow.
std::string raw_note(const std::vector<core::FrameInfo>& frames, RawRoute route) {
  // RAW is recognised by path alone, so the note appears as soon as one frame's path has a RAW
  // extension.
  const bool any_raw = std::any_of(frames.begin(), frames.end(), [](const core::FrameInfo& f) {
    return formats::is_raw_path(f.path.string());
  });
  if (!any_raw) return "";
  // Asking for the helper route is not enough: when the client reports no helper, the in-process
  // note is shown.
  if (route == RawRoute::helper && raw::proc::RawHelperClient::instance().helper_available()) {
    return texts::raw_in_helper;
  }
  return texts::raw_in_process;
}

// Writes the developed picture in the output's format; the error is the
// whole fatal message.
[[nodiscard]] std::expected<void, std::string> write_output(const RunOptions& o,
                                                            const core::Picture& picture,
                                                            const formats::OutputExif& exif) {
  // Any depth other than 8 gives sixteen-bit output.
  formats::OutputSettings settings;
  settings.format = o.format;
  settings.sixteen_bit = o.sixteen_bit();
  settings.quality = o.quality;
  auto written = formats::write_output_file(o.output, picture.samples, picture.width,
                                            picture.height, settings, &exif);
  if (written) return {};
  // Only a file that cannot be created names the path; every other write error shows just the
  // error text.
  if (written.error().kind == formats::OutputFileError::Kind::cannot_create) {
    return std::unexpected(fmt::format(fmt::runtime(texts::cannot_create),
                                       shown_path(o.output.string()), written.error().text));
  }
  return std::unexpected(fmt::format(fmt::runtime(texts::write_failed), written.error().text));
}

}  // namespace

int fatal(std::string_view message) {
  write_stderr(fmt::format("halvorn: {}\n", message));
  return 2;
}

int run(const RunOptions& o) {
  const bool quiet = o.quiet;
  // Lines go out exactly as given, so each caller supplies its own trailing newline; quiet drops
  // them all.
  auto say = [quiet](const std::string& line) {
    if (!quiet) write_stderr(line);
  };

  auto list = build_input_list(o.inputs, o.output.string());
  if (!list) return fatal(list.error());
  const RawRoute raw_route = o.use_helper() ? RawRoute::helper : RawRoute::in_process;
  auto probed = probe_all(*list, raw_route);
  if (!probed) return fatal(probed.error());
  // front() below needs probe_all to have returned at least one frame.
  const std::size_t recognised = probed->frames.size();
  // The mode word passed the checks, so it is the mode's name.
  say(frame_count_line(recognised, probed->unrecognised, o.mode_word,
                       raw_note(probed->frames, raw_route)));

  core::StackSettings settings = o.stack_settings();
  // A comet tail of 0 means the whole series, counted before any restoring: 412 recognised frames
  // give a tail of 412, clamped to UINT32_MAX.
  if (settings.mode == core::BlendMode::comet && settings.tail == 0) {
    settings.tail = static_cast<std::uint32_t>(std::min<std::size_t>(recognised, UINT32_MAX));
  }

  // Camera tags come from the first frame only and end up in the output EXIF.
  const formats::CameraTags tags = formats::read_camera_tags(probed->frames.front().path);

  // The frame list moves into the InputSeries, so this copy supplies capture times, the restorer's
  // infos and the motion centre; a 6000×4000 first frame gives the centre (3000, 2000).
  std::vector<core::FrameInfo> infos_copy = probed->frames;
  const float centre_x = 0.5f * static_cast<float>(infos_copy.front().width);
  const float centre_y = 0.5f * static_cast<float>(infos_copy.front().height);
  std::unique_ptr<core::FrameSource> source =
      std::make_unique<InputSeries>(std::move(probed->frames), raw_route);

  if (o.restore) {
    // Holes far longer than the night are not filled; each is named.
    const auto times = core::capture_times(infos_copy);
    // Without a capture step no hole lines are printed, but restoring still runs and may refuse.
    if (const auto step = core::capture_step(times)) {
      for (const core::Hole& hole : core::plan_holes(times, *step).left_unfilled) {
        say(hole_left_line(hole.after, hole.missing));
      }
    }
    MeasuringProgress measuring(quiet);
    auto restored = core::restore(
        std::move(source), std::move(infos_copy),
        [&measuring](std::uint64_t done, std::uint64_t total) { measuring(done, total); });
    // Ends the carriage-return progress line, but only if measuring printed anything.
    if (measuring.printed()) write_stderr("\n");
    if (auto* refusal = std::get_if<core::RestoreRefusal>(&restored)) {
      say(std::string(refusal_text(refusal->code)) + "\n");
      // A refusal hands back the plain source, so stacking goes on without restored frames.
      source = std::move(refusal->plain);
    } else {
      auto& series = std::get<std::unique_ptr<core::RestoredSeries>>(restored);
      const auto [vx, vy] = series->motion_at(centre_x, centre_y);
      // The sky motion at the centre is reported as a length: vx = 3, vy = 4 gives 5.00 px per
      // capture step.
      say(restored_line(series->gaps_filled(), std::sqrt(vx * vx + vy * vy)));
      // Only javelin reads a synthetic frame twice; the other modes would
      // keep every one of them in memory for nothing.
      if (settings.mode != core::BlendMode::javelin) series->set_cache_budget(0);
      source = std::move(series);
    }
  }

  // Counted after restoring, so filled frames are included.
  const std::size_t total = source->count();
  // Javelin makes two passes, so 300 frames give 600 progress steps.
  const std::uint64_t expected =
      settings.mode == core::BlendMode::javelin ? 2 * std::uint64_t{total} : total;
  const auto clock = std::chrono::steady_clock::now();
  ConsoleProgress sink(clock, expected, quiet);
  core::StackControl control;
  // The console shows no previews, so none are made.
  core::PipelineTuning tuning;
  tuning.previews = false;
  auto result = core::stack({.source = *source,
                             .settings = settings,
                             .sink = sink,
                             .control = &control,
                             .calm = o.calm_settings(),
                             .tuning = tuning});
  if (!result) {
    return fatal(fmt::format(fmt::runtime(texts::stack_failed), core::to_string(result.error())));
  }
  // Ends the progress line before any further output.
  say("\n");

  // Read before finish consumes the result.
  const std::uint64_t stacked = result->frames_stacked;
  const std::size_t skipped = result->skipped.size();
  core::Picture picture = core::finish(std::move(*result));

  // With all look values at zero the stacked picture stays as it is.
  if (const core::LookSettings look_settings = o.look_settings();
      core::look_is_active(look_settings)) {
    const core::Look look = core::build_look(look_settings);
    core::apply_look(look, picture.samples);
  }

  // Built from the stacked count, not the series total, together with the first frame's exposure
  // time.
  const std::string description = formats::describe_stack(stacked, tags.exposure_time, o.mode_word);
  const formats::OutputExif exif = formats::build_output_exif("Halvorn", description, tags);
  if (auto written = write_output(o, picture, exif); !written) {
    return fatal(written.error());
  }

  // The clock started after restoring, so the time covers stacking, the look and writing.
  say(summary_line(stacked, total, skipped, seconds_since(clock), o.output.string()));
  return 0;
}

}  // namespace halvorn::cli
