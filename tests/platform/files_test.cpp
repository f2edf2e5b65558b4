#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "platform/platform.h"

namespace halvorn::platform {
namespace {

namespace fs = std::filesystem;

fs::path scratch() {
  const fs::path dir = fs::path(HALVORN_TEST_TMP) / "platform-files";
  fs::create_directories(dir);
  return dir;
}

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Names outside ASCII reach the file system as they are spelled, on every
// system: the UTF-8 text inside, the system's own form at the edge.
TEST(Files, Utf8NamesOpenForWritingAndReading) {
  const std::string name = "ночь-01.txt";
  const fs::path p = scratch() / path_from_utf8(name);
  fs::remove(p);
  const int fd = open_descriptor(p, true);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_pieces(fd, std::initializer_list<std::span<const std::uint8_t>>{
                                   {reinterpret_cast<const std::uint8_t*>("a\n"), 2},
                                   {reinterpret_cast<const std::uint8_t*>("\x1a\r\n"), 3}}));
  EXPECT_EQ(::close(fd), 0);
  const std::u8string spelled = p.filename().u8string();
  EXPECT_EQ(std::string(spelled.begin(), spelled.end()), name);
  EXPECT_EQ(contents(p), "a\n\x1a\r\n");
  std::FILE* f = open_file(p, "rb");
  ASSERT_NE(f, nullptr);
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 5u);
  std::fclose(f);
  EXPECT_EQ(file_read_error(p), 0);
}

TEST(Files, WhyAFileCannotBeRead) {
  EXPECT_EQ(file_read_error(scratch() / "no-such-file"), ENOENT);
  EXPECT_EQ(file_read_error(scratch()), EISDIR);
  errno = 0;
  EXPECT_EQ(open_file(scratch() / "no-such-file", "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_LT(open_descriptor(scratch() / "no-such-folder" / "x", true), 0);
}

// Text for a file keeps every byte: no carriage returns appear.
TEST(Files, TextToAFileIsByteExact) {
  const fs::path p = scratch() / "text.txt";
  std::FILE* f = open_file(p, "wb");
  ASSERT_NE(f, nullptr);
  write_text(f, "\rкадр 1/2\n");
  std::fclose(f);
  EXPECT_EQ(contents(p), "\rкадр 1/2\n");
}

}  // namespace
}  // namespace halvorn::platform
