#pragma once

// The stand-in decoder library of the RAW tests (tests/raw/double), and what
// skygen records about the nights it renders.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "raw/library.h"

namespace halvorn::raw {

// One build of the stand-in: "full", or one that leaves an export out.
inline std::filesystem::path double_path(const std::string& variant = "full") {
  return std::filesystem::path(HALVORN_DOUBLE_DIR) /
         ("halvorn_rawdec_double_" + variant + HALVORN_LIBRARY_SUFFIX);
}

// The full stand-in, loaded once.
inline const DecoderLibrary& fake() {
  static auto lib = [] {
    const std::vector<std::filesystem::path> c = {double_path()};
    return DecoderLibrary::load(c);
  }();
  if (!lib) throw std::runtime_error(lib.error());
  return **lib;
}

// One of the stand-in's counters ("double_open_handles": handles not yet
// closed; "double_live_images": pictures not yet freed).
inline int fake_count(const char* name) {
  // Already loaded by fake(): this only finds it again.
  auto h = platform::open_library(double_path());
  if (!h) return -1;
  auto f = platform::find_symbol(*h, name);
  const int n = f ? reinterpret_cast<int (*)()>(*f)() : -1;
  platform::close_library(*h);
  return n;
}

// The hot pixels skygen put into the night in `dir`, in picture
// coordinates, as its skygen.txt lists them.
inline std::vector<std::pair<std::uint32_t, std::uint32_t>> skygen_hot_pixels(
    const std::filesystem::path& dir) {
  std::ifstream in(dir / "skygen.txt");
  std::string line;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  while (std::getline(in, line)) {
    if (!line.starts_with("hot_pixels:")) continue;
    std::istringstream items(line.substr(11));
    std::string item;
    while (items >> item) {
      const auto comma = item.find(',');
      if (comma == std::string::npos) continue;  // "none"
      out.emplace_back(std::stoul(item.substr(0, comma)), std::stoul(item.substr(comma + 1)));
    }
  }
  return out;
}

}  // namespace halvorn::raw
