/*
 * Turns the command-line inputs into frames for the stacker in three steps: build_input_list
 * expands folders and keeps the output file out, probe_all probes each file and counts the
 * failures, and InputSeries then loads frames by index. RAW files are recognised by their path
 * name and go either to the shared helper client or to the in-process decoder, chosen once by
 * RawRoute; other pictures go to the formats loader. A load can name the next frame so its RAW
 * file is opened ahead, and end_loading drops whatever was opened that way.
 */
#include "cli/inputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "cli/console.h"
#include "cli/texts.h"
#include "formats/decode/decode.h"
#include "formats/names/extension.h"
#include "platform/platform.h"
#include "raw/decode.h"
#include "raw/proc/client.h"

namespace halvorn::cli {
namespace {

// Avoids a doubled separator: "shots/" and "shots" both give "shots/a.cr2".
std::string join(const std::string& folder, const char* name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

PathKind path_kind(const std::string& path) {
  switch (platform::file_status(platform::path_from_utf8(path)).kind) {
    case platform::FileKind::missing:
      return PathKind::missing;
    case platform::FileKind::folder:
      return PathKind::folder;
    case platform::FileKind::regular:
      return PathKind::regular;
    case platform::FileKind::other:
      break;
  }
  // FileKind::other, and any value outside the listed enumerators, land here.
  return PathKind::other;
}

namespace {

// The file a path reaches, links followed; none when it does not exist.
std::optional<platform::FileIdentity> file_identity(const std::string& path) {
  return platform::file_identity(platform::path_from_utf8(path));
}

}  // namespace

[[nodiscard]] std::expected<std::vector<std::string>, std::string> build_input_list(
    const std::vector<std::string>& inputs, const std::string& output) {
  // The output is never read as a frame: named outright it would be
  // overwritten by the stack it is part of; found in a listed folder it is
  // the previous run's picture.
  const auto output_id = file_identity(output);
  // When the output does not exist yet, output_id is empty and nothing matches; two engaged
  // optionals compare by their identities.
  auto is_output = [&](const std::string& path) {
    return output_id && file_identity(path) == output_id;
  };
  std::vector<std::string> list;
  for (const auto& input : inputs) {
    // Files, missing paths and special files all take this branch; only folders are expanded.
    if (path_kind(input) != PathKind::folder) {
      if (is_output(input)) {
        return std::unexpected(
            fmt::format(fmt::runtime(texts::output_is_input), shown_path(input)));
      }
      // Missing paths are listed too: they fail the probe and are counted.
      list.push_back(input);
      continue;
    }
    // Only one level is read; subfolders among the entries are dropped by the regular-file check
    // below.
    const auto names = platform::folder_entries(platform::path_from_utf8(input));
    if (!names) {
      return std::unexpected(
          fmt::format(fmt::runtime(texts::folder_unreadable), shown_path(input)));
    }
    std::vector<std::string> files;
    for (const std::string& name : *names) {
      std::string path = join(input, name.c_str());
      if (path_kind(path) == PathKind::regular && !is_output(path))
        files.push_back(std::move(path));
    }
    // All entries share the folder part, so byte order of the whole path is
    // byte order of the names.
    std::sort(files.begin(), files.end());
    // Each folder's sorted files are spliced in at the folder's place, so argument order is kept:
    // b.jpg shots a.jpg lists b.jpg, then the files of shots, then a.jpg.
    list.insert(list.end(), std::make_move_iterator(files.begin()),
                std::make_move_iterator(files.end()));
  }
  // Reached when the only inputs were folders with no regular files.
  if (list.empty()) return std::unexpected(std::string(texts::empty_list));
  return list;
}

core::FrameSize InputSeries::probed_size(std::size_t index) const {
  // index must be below count(); frames_ is indexed without a bounds check.
  const auto& f = frames_[index];
  return {f.width, f.height};
}

}  // namespace halvorn::cli

namespace halvorn::cli {

namespace {

[[nodiscard]] std::expected<core::FrameInfo, std::string> probe_raw(
    const std::filesystem::path& path, RawRoute route) {
  // The helper route goes through the one process-wide client instance.
  auto info = route == RawRoute::helper
                  ? raw::proc::RawHelperClient::instance().probe_raw_file(path)
                  : raw::probe_raw_in_process(path);
  // The error type is turned into its display text, so both routes report plain strings.
  if (!info) return std::unexpected(info.error().display());
  return std::move(*info);
}

}  // namespace

[[nodiscard]] std::expected<ProbedInputs, std::string> probe_all(
    const std::vector<std::string>& list, RawRoute raw_route) {
  ProbedInputs probed;
  for (const auto& path : list) {
    // A file that fails its probe, RAW or picture, is only counted.
    const std::filesystem::path file = platform::path_from_utf8(path);
    // RAW is chosen by the path name, not by the file's contents.
    auto info = formats::is_raw_path(path) ? probe_raw(file, raw_route) : formats::probe(file);
    if (info) {
      probed.frames.push_back(std::move(*info));
    } else {
      ++probed.unrecognised;
    }
  }
  // A run with some unrecognised files goes on; only a list with none recognised is fatal.
  if (probed.frames.empty()) return std::unexpected(std::string(texts::nothing_recognised));
  return probed;
}

[[nodiscard]] std::expected<core::Frame, std::string> InputSeries::load(std::size_t index) const {
  return load_then(index, std::nullopt);
}

[[nodiscard]] std::expected<core::Frame, std::string> InputSeries::load_before(
    std::size_t index, std::size_t next) const {
  return load_then(index, next);
}

[[nodiscard]] std::expected<core::Frame, std::string> InputSeries::load_then(
    std::size_t index, std::optional<std::size_t> next) const {
  // Frames are loaded by the path stored at probe time.
  const auto& path = frames_[index].path;
  if (!formats::is_raw_path(path.string())) return formats::load_picture(path);
  std::optional<std::filesystem::path> ahead;
  // Read-ahead is requested only when next is in range and is itself a RAW file; pictures are
  // never opened ahead.
  if (next && *next < frames_.size() && formats::is_raw_path(frames_[*next].path.string())) {
    ahead = frames_[*next].path;
  }
  if (raw_route_ == RawRoute::in_process) return raw::load_raw_in_process(path, ahead);
  auto frame = raw::proc::RawHelperClient::instance().decode_raw_file(path, ahead);
  if (!frame) return std::unexpected(frame.error().display());
  return std::move(*frame);
}

void InputSeries::end_loading() const {
  const bool any_raw = std::any_of(frames_.begin(), frames_.end(), [](const core::FrameInfo& f) {
    return formats::is_raw_path(f.path.string());
  });
  // Without RAW frames no load ever named a file to open ahead, so there is nothing to drop.
  if (!any_raw) return;
  if (raw_route_ == RawRoute::in_process) {
    raw::drop_raw_opened_ahead();
  } else {
    raw::proc::RawHelperClient::instance().drop_ahead();
  }
}

}  // namespace halvorn::cli
