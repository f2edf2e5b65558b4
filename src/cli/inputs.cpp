#include "cli/inputs.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "cli/texts.h"
#include "formats/decode/decode.h"
#include "formats/names/extension.h"
#include "platform/platform.h"
#include "raw/decode.h"
#include "raw/proc/client.h"

namespace halvorn::cli {
namespace {

std::string join(const std::string& folder, const char* name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

PathKind path_kind(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathKind::missing;
  if (S_ISDIR(st.st_mode)) return PathKind::folder;
  if (S_ISREG(st.st_mode)) return PathKind::regular;
  return PathKind::other;
}

[[nodiscard]] std::expected<std::vector<std::string>, std::string> build_input_list(
    const std::vector<std::string>& inputs) {
  std::vector<std::string> list;
  for (const auto& input : inputs) {
    if (path_kind(input) != PathKind::folder) {
      // Missing paths are listed too: they fail the probe and are counted.
      list.push_back(input);
      continue;
    }
    DIR* dir = ::opendir(input.c_str());
    if (dir == nullptr) {
      return std::unexpected(fmt::format(fmt::runtime(texts::folder_unreadable), input));
    }
    std::vector<std::string> files;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = join(input, e->d_name);
      if (path_kind(path) == PathKind::regular) files.push_back(std::move(path));
    }
    ::closedir(dir);
    // All entries share the folder part, so byte order of the whole path is
    // byte order of the names.
    std::sort(files.begin(), files.end());
    list.insert(list.end(), std::make_move_iterator(files.begin()),
                std::make_move_iterator(files.end()));
  }
  if (list.empty()) return std::unexpected(std::string(texts::empty_list));
  return list;
}

core::FrameSize InputSeries::probed_size(std::size_t index) const {
  const auto& f = frames_[index];
  return {f.width, f.height};
}

}  // namespace halvorn::cli

namespace halvorn::cli {

namespace {

[[nodiscard]] std::expected<core::FrameInfo, std::string> probe_raw(
    const std::filesystem::path& path, RawRoute route) {
  auto info = route == RawRoute::helper
                  ? raw::proc::RawHelperClient::instance().probe_raw_file(path)
                  : raw::probe_raw_in_process(path);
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
    auto info = formats::is_raw_path(path) ? probe_raw(file, raw_route) : formats::probe(file);
    if (info) {
      probed.frames.push_back(std::move(*info));
    } else {
      ++probed.unrecognised;
    }
  }
  if (probed.frames.empty()) return std::unexpected(std::string(texts::nothing_recognised));
  return probed;
}

[[nodiscard]] std::expected<core::Frame, std::string> InputSeries::load(std::size_t index) const {
  const auto& path = frames_[index].path;
  if (!formats::is_raw_path(path.string())) return formats::load_picture(path);
  if (raw_route_ == RawRoute::in_process) return raw::load_raw_in_process(path);
  auto frame = raw::proc::RawHelperClient::instance().decode_raw_file(path);
  if (!frame) return std::unexpected(frame.error().display());
  return std::move(*frame);
}

}  // namespace halvorn::cli
