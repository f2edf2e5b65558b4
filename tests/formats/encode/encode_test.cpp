/*
 * Tests write_output_file end to end for JPEG, PNG, TIFF and PSD. It checks each format's opening
 * bytes, that a longer earlier file is replaced, and that only JPEG and PSD carry the EXIF
 * description, read back with exiftool. It also checks which error kind each failure gives, that a
 * failed write leaves the old file unchanged with no dot-named leftovers, that a symbolic link and
 * its target's permission bits are kept, and that targets other than regular files are refused.
 */
#include "formats/encode/encode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "formats/encode/encode_test_support.h"

namespace halvorn::formats {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Names in a folder, sorted: what a write left behind.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // Sorting makes the listing independent of directory order.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteOutputFile, EachFormatWithItsMetadataRule) {
  const auto px = encode_testing::test_picture(40, 30);
  const OutputExif exif = build_output_exif("Halvorn", "Halvorn: 4 frames, comet", {});
  struct Case {
    OutputFormat format;
    const char* name;
    const char* magic;
    bool carries_exif;
  } cases[] = {{OutputFormat::jpeg, "out.jpg", "\xff\xd8\xff\xe1", true},
               {OutputFormat::png, "out.png", "\x89PNG", false},
               {OutputFormat::tiff, "out.tif", "II*", false},
               {OutputFormat::psd, "out.psd", "8BPS", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = encode_testing::scratch_path(c.name);
    encode_testing::write_file(path, Bytes(300000, 1));  // replaced, not overwritten in place
    auto r = write_output_file(path, px, 40, 30, {.format = c.format, .sixteen_bit = true}, &exif);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    const Bytes got = encode_testing::read_file(path);
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(std::memcmp(got.data(), c.magic, std::strlen(c.magic)), 0);
    // Being smaller than the 300000-byte filler shows that the old content did not survive past
    // the new end.
    EXPECT_LT(got.size(), 300000u);
    const auto tags = encode_testing::run_command("exiftool -s3 -ImageDescription " +
                                                  encode_testing::quoted(path));
    // With -s3 exiftool prints only the value, so empty output means PNG and TIFF got no
    // ImageDescription even though EXIF was passed in.
    EXPECT_EQ(tags.output, c.carries_exif ? "Halvorn: 4 frames, comet\n" : "");
  }
}

TEST(WriteOutputFile, ErrorKinds) {
  const auto px = encode_testing::test_picture(4, 4);
  const auto missing = encode_testing::scratch_path("nowhere") / "x";
  for (OutputFormat f : {OutputFormat::png, OutputFormat::psd}) {
    auto r = write_output_file(missing, px, 4, 4, {.format = f}, nullptr);
    ASSERT_FALSE(r.has_value());
    // PNG and PSD report a failed open as cannot_create with the ENOENT text.
    EXPECT_EQ(r.error().kind, OutputFileError::Kind::cannot_create);
    EXPECT_EQ(r.error().text, std::strerror(ENOENT));
  }
  for (OutputFormat f : {OutputFormat::jpeg, OutputFormat::tiff}) {
    auto r = write_output_file(missing, px, 4, 4, {.format = f}, nullptr);
    ASSERT_FALSE(r.has_value());
    // JPEG and TIFF report the same missing folder as write_failed, and their text is not checked.
    EXPECT_EQ(r.error().kind, OutputFileError::Kind::write_failed);
  }
  // Encoder refusals, one after the file is created (PSD) and one before
  // (JPEG): the earlier file stays as it was, and nothing is left beside it.
  for (const char* name : {"wide.psd", "wide.jpg"}) {
    SCOPED_TRACE(name);
    const auto path = encode_testing::scratch_path(name);
    encode_testing::write_file(path, Bytes{1, 2, 3});
    const bool psd = std::string_view(name).ends_with(".psd");
    // 30001 is one past PSD's 30000-pixel width limit, and 70000 is past JPEG's 65535.
    const std::uint32_t width = psd ? 30001 : 70000;
    auto r = write_output_file(path, std::vector<std::uint16_t>(std::size_t{width} * 3), width, 1,
                               {.format = psd ? OutputFormat::psd : OutputFormat::jpeg}, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, OutputFileError::Kind::write_failed);
    EXPECT_EQ(encode_testing::read_file(path), (Bytes{1, 2, 3}));
    // Any name starting with a dot counts as a leftover file from the failed write.
    for (const auto& f : files_in(path.parent_path())) EXPECT_NE(f[0], '.') << f;
  }
}

// Links and permission bits as POSIX has them.
#ifndef _WIN32
TEST(WriteOutputFile, ReplacesTheFileALinkNamesAndKeepsItsPermissions) {
  const auto px = encode_testing::test_picture(8, 6);
  const auto dir = halvorn::testing::fresh_test_dir("encode");
  const auto real = dir / "real.png";
  const auto link = dir / "link.png";
  encode_testing::write_file(real, Bytes{9});
  ::chmod(real.c_str(), 0640);
  // The link target is relative, so it resolves inside `dir`.
  std::filesystem::create_symlink("real.png", link);
  ASSERT_TRUE(write_output_file(link, px, 8, 6, {.format = OutputFormat::png}, nullptr));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  const Bytes got = encode_testing::read_file(real);
  ASSERT_GE(got.size(), 8u);
  EXPECT_EQ(std::memcmp(got.data(), "\x89PNG", 4), 0);
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // The target's 0640 bits survive the replacement.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Only the link and its target remain, with no extra file beside them.
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{"link.png", "real.png"}));
}
#endif

TEST(WriteOutputFile, RefusesATargetThatIsNotARegularFile) {
  const auto px = encode_testing::test_picture(4, 4);
  const auto dir = halvorn::testing::fresh_test_dir("encode");
  std::filesystem::create_directories(dir / "folder.png");
  auto folder =
      write_output_file(dir / "folder.png", px, 4, 4, {.format = OutputFormat::png}, nullptr);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text, std::strerror(EISDIR));
#ifndef _WIN32
  // A pipe would block the writer until someone reads it.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  auto pipe =
      write_output_file(dir / "pipe.png", px, 4, 4, {.format = OutputFormat::jpeg}, nullptr);
  ASSERT_FALSE(pipe.has_value());
  // A FIFO is refused with this text rather than being opened.
  EXPECT_EQ(pipe.error().text, "not a regular file");
  // The refused write creates nothing beside the folder and the pipe.
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{"folder.png", "pipe.png"}));
#else
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{"folder.png"}));
#endif
}

}  // namespace
}  // namespace halvorn::formats
