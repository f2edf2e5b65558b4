#pragma once

// Helpers shared by the writer and output-metadata tests: pictures built in
// code, scratch files, and running the outside readers that check our files.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace halvorn::formats::encode_testing {

// A file in a folder of the running test's own, so tests run side by side
// (ctest -j) never share a scratch file.
inline std::filesystem::path scratch_path(const std::string& name) {
  std::string test = "outside-tests";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    test = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(test.begin(), test.end(), '/', '_');
  }
  const std::filesystem::path dir = std::filesystem::path(HALVORN_TEST_TMP) / "encode" / test;
  std::filesystem::create_directories(dir);
  return dir / name;
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};

inline CommandResult run_command(const std::string& command) {
  CommandResult r;
  std::string full = command;
  full.append(" 2>&1");
  std::FILE* p = ::popen(full.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int raw = ::pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

inline std::string quoted(const std::filesystem::path& p) {
  std::string q(1, '\'');
  q.append(p.string());
  q.push_back('\'');
  return q;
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
