#pragma once

// Scratch folders and whole-file reads and writes for every test program.
// Header-only so each program can use it without a library of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn::testing {

// Suite.Name of the running test, fit for a folder name; `fallback` outside
// a test.
inline std::string current_test_name(std::string_view fallback = "outside-tests") {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return std::string(fallback);
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

// The running test's own folder below the build's test area, created when
// missing and kept as it is: tests run side by side (ctest -j) never share a
// scratch file.
inline std::filesystem::path test_dir(std::string_view area, std::string_view suffix = {}) {
  const auto dir =
      std::filesystem::path(HALVORN_TEST_TMP) / area / (current_test_name() + std::string(suffix));
  std::filesystem::create_directories(dir);
  return dir;
}

// Like test_dir(), but emptied first.
inline std::filesystem::path fresh_test_dir(std::string_view area, std::string_view suffix = {}) {
  const auto dir =
      std::filesystem::path(HALVORN_TEST_TMP) / area / (current_test_name() + std::string(suffix));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The whole file; empty when it cannot be read.
inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file with `bytes`; false when that failed.
inline bool write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return out.good();
}

}  // namespace halvorn::testing
