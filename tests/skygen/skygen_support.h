/*
 * Test helpers that run the built halvorn-skygen program and read back what it wrote: the "key:
 * value" lines of skygen.txt, the numbers inside those values, a folder's file names and the
 * pixels of its PNGs. A test usually calls fresh_dir for an emptied per-test folder, passes it to
 * run_skygen after "-o", then checks the output with read_truth plus numbers and with read_png.
 * Picture keeps every sample as 16 bits in the file's own scale, so an 8-bit image holds 0..255
 * and a 16-bit one 0..65535.
 */
#pragma once

// Helpers for the tests that run the built generator and read back its files.

#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/run_program.h"

namespace halvorn::skygen_test {

namespace fs = std::filesystem;

using Run = halvorn::testing::ProgramResult;

using halvorn::testing::read_file;

// A fresh, empty folder under the build's test area, named for the running test.
inline fs::path fresh_dir(const std::string& suffix = "") {
  return halvorn::testing::fresh_test_dir("skygen", suffix);
}

inline std::string quote(const std::string& s) { return halvorn::testing::shell_quote(s); }

inline Run run_command(const std::string& command) { return halvorn::testing::run_shell(command); }

inline Run run_skygen(const std::vector<std::string>& args) {
  return halvorn::testing::run_program(std::string(HALVORN_BIN_DIR) + "/halvorn-skygen", args);
}

// The "key: value" lines of skygen.txt.
inline std::map<std::string, std::string> read_truth(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::istringstream in(halvorn::testing::read_text(dir / "skygen.txt"));
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines, '#' lines and lines without a colon are skipped; the key is the text before the
    // first colon, and a repeated key keeps its last value. For example "pole_px: 30,-400" maps
    // "pole_px" to "30,-400".
    if (line.empty() || line[0] == '#') continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Only one leading space is dropped, so any further spaces stay in the value.
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    out[line.substr(0, colon)] = value;
  }
  return out;
}

// Every number in a text ("3,4 5" gives 3 4 5).
inline std::vector<double> numbers(const std::string& text) {
  std::vector<double> out;
  std::string t = text;
  for (char& c : t) {
    if (c == ',') c = ' ';
  }
  std::istringstream in(t);
  // Reading stops at the first token that is not a number, so "3 x 4" gives only 3.
  double v;
  while (in >> v) out.push_back(v);
  return out;
}

inline std::vector<std::string> list_dir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorted so the result does not depend on the order the file system lists entries in.
  std::sort(names.begin(), names.end());
  return names;
}

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint16_t> rgb;  // interleaved, the file's own scale
  std::uint16_t at(int x, int y, int c) const {
    // x and y must lie inside the picture and c in 0..2 for red, green, blue; in a 320-wide
    // picture (2, 1, 1) is element (320 + 2) * 3 + 1 = 967.
    return rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c];
  }
  double luma(int x, int y) const {
    // BT.709 luma weights, which sum to 1, so a grey pixel's luma equals its channel value.
    return 0.2126 * at(x, y, 0) + 0.7152 * at(x, y, 1) + 0.0722 * at(x, y, 2);
  }
};

// Reads an 8 or 16-bit RGB PNG with libspng.
inline Picture read_png(const fs::path& path) {
  auto bytes = read_file(path);
  Picture p;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, bytes.data(), bytes.size());
  spng_ihdr ihdr{};
  // A bad header records a non-fatal test failure and returns an empty 0 x 0 Picture.
  if (spng_get_ihdr(ctx, &ihdr) != 0) {
    spng_ctx_free(ctx);
    ADD_FAILURE() << "not a PNG: " << path;
    return p;
  }
  p.width = static_cast<int>(ihdr.width);
  p.height = static_cast<int>(ihdr.height);
  const std::size_t n = static_cast<std::size_t>(p.width) * p.height;
  if (ihdr.bit_depth == 16) {
    std::vector<std::uint16_t> rgba(n * 4);
    // 16-bit images are decoded as RGBA16, whose buffer size is given in bytes (twice the element
    // count), and the alpha sample is dropped below.
    spng_decode_image(ctx, rgba.data(), rgba.size() * 2, SPNG_FMT_RGBA16, 0);
    p.rgb.resize(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
      for (int c = 0; c < 3; ++c) p.rgb[3 * i + c] = rgba[4 * i + c];
    }
  } else {
    std::vector<std::uint8_t> rgb(n * 3);
    spng_decode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_RGB8, 0);
    // 8-bit samples are widened to 16 bits without rescaling.
    p.rgb.assign(rgb.begin(), rgb.end());
  }
  spng_ctx_free(ctx);
  return p;
}

}  // namespace halvorn::skygen_test
