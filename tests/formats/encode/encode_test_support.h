#pragma once

// Helpers shared by the writer and output-metadata tests: pictures built in
// code, scratch files, and running the outside readers that check our files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/run_program.h"

namespace halvorn::formats::encode_testing {

// A file in a folder of the running test's own.
inline std::filesystem::path scratch_path(const std::string& name) {
  return halvorn::testing::test_dir("encode") / name;
}

using halvorn::testing::read_file;

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  halvorn::testing::write_file(path, bytes);
}

struct CommandResult {
  int status = -1;
  std::string output;  // standard output, then standard error
};

inline CommandResult run_command(const std::string& command) {
  auto r = halvorn::testing::run_shell(command);
  return {r.status, r.out + r.err};
}

inline std::string quoted(const std::filesystem::path& p) {
  return halvorn::testing::shell_quote(p.string());
}

// A picture with smooth gradients, a few sharp edges and some noise, so that
// every PNG filter gets chosen somewhere and compression has real work.
inline std::vector<std::uint16_t> test_picture(std::uint32_t width, std::uint32_t height,
                                               std::uint32_t seed = 1, int noise = 300) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> jitter(-noise, noise);
  std::vector<std::uint16_t> px(std::size_t{width} * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::uint32_t c = 0; c < 3; ++c) {
        int v = static_cast<int>((x * 40503u + y * 977u * (c + 1)) % 65536u);
        if ((x / 7 + y / 5) % 3 == 0) v = 60000 - static_cast<int>(c) * 9000;
        v += jitter(rng);
        px[(std::size_t{y} * width + x) * 3 + c] =
            static_cast<std::uint16_t>(std::clamp(v, 0, 65535));
      }
    }
  }
  return px;
}

// Uniform noise: deflate cannot shrink it.
inline std::vector<std::uint16_t> noise_picture(std::uint32_t width, std::uint32_t height,
                                                std::uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::vector<std::uint16_t> px(std::size_t{width} * height * 3);
  for (auto& s : px) s = static_cast<std::uint16_t>(rng());
  return px;
}

}  // namespace halvorn::formats::encode_testing
