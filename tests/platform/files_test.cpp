#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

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
  EXPECT_TRUE(write_text(f, "\rкадр 1/2\n"));
  std::fclose(f);
  EXPECT_EQ(contents(p), "\rкадр 1/2\n");
}

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

TEST(Files, KindOfWhatANameStandsFor) {
  const fs::path file = scratch() / path_from_utf8("кадр.txt");
  put(file, "x");
  struct Case {
    fs::path path;
    FileKind kind;
  };
  const Case cases[] = {
      {file, FileKind::regular},
      {scratch(), FileKind::folder},
      {scratch() / "no-such-file", FileKind::missing},
      {scratch() / "no-such-folder" / "x", FileKind::missing},
  };
  for (const Case& c : cases) EXPECT_EQ(file_status(c.path).kind, c.kind) << c.path;
}

// Only a regular file is opened for reading; a folder is told apart from a
// missing file.
TEST(Files, OpenRegularFileRefusesWhatIsNotAFile) {
  const fs::path file = scratch() / path_from_utf8("снимок.bin");
  put(file, "12345");
  auto opened = open_regular_file(file);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(open_file_size(*opened), 5u);
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, *opened), 5u);
  std::fclose(*opened);

  EXPECT_EQ(open_regular_file(scratch()).error(), EISDIR);
  EXPECT_EQ(open_regular_file(scratch() / "no-such-file").error(), ENOENT);
}

// A device under a file's name is neither a file nor a folder, and is not
// opened for reading.
TEST(Files, DeviceIsNotARegularFile) {
#ifdef _WIN32
  const fs::path device = L"NUL";
#else
  const fs::path device = "/dev/null";
#endif
  EXPECT_EQ(file_status(device).kind, FileKind::other);
  auto opened = open_regular_file(device);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), kNotRegularFile);
}

// The same file reached by two spellings is one file; two files are two.
TEST(Files, IdentityFollowsTheFileNotTheName) {
  const fs::path a = scratch() / "identity-a";
  const fs::path b = scratch() / "identity-b";
  put(a, "a");
  put(b, "b");
  const auto id_a = file_identity(a);
  ASSERT_TRUE(id_a.has_value());
  EXPECT_EQ(file_identity(scratch() / "." / "identity-a"), id_a);
  EXPECT_NE(file_identity(b), id_a);
  EXPECT_FALSE(file_identity(scratch() / "no-such-file").has_value());
  EXPECT_FALSE(file_identity(fs::path()).has_value());
}

TEST(Files, FolderEntriesListNamesOnly) {
  const fs::path dir = scratch() / "listing";
  fs::remove_all(dir);
  fs::create_directories(dir / "inner");
  put(dir / path_from_utf8("ночь-1.jpg"), "");
  put(dir / "b.jpg", "");
  auto names = folder_entries(dir);
  ASSERT_TRUE(names.has_value());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"b.jpg", "inner", "ночь-1.jpg"}));
  EXPECT_FALSE(folder_entries(dir / "no-such-folder").has_value());
}

// A new file is never made over an existing one; the replacement takes the
// old name in one step, and the old contents are gone.
TEST(Files, NewFileThenReplaceOverTheTarget) {
  const fs::path target = scratch() / path_from_utf8("итог.jpg");
  const fs::path temp = scratch() / path_from_utf8(".итог.jpg.tmp");
  put(target, "old");
  remove_file(temp);
  ASSERT_EQ(create_new_file(temp, std::nullopt), 0);
  EXPECT_EQ(create_new_file(temp, std::nullopt), EEXIST);
  put(temp, "new");
  EXPECT_EQ(sync_file(temp), 0);
  ASSERT_EQ(replace_file(temp, target), 0);
  EXPECT_EQ(contents(target), "new");
  EXPECT_EQ(file_status(temp).kind, FileKind::missing);
  EXPECT_EQ(replace_file(temp, target), ENOENT);
  remove_file(target);
  EXPECT_EQ(file_status(target).kind, FileKind::missing);
}

}  // namespace
}  // namespace halvorn::platform
