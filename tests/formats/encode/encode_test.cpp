#include "formats/encode/encode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "formats/encode/encode_test_support.h"

namespace halvorn::formats {
namespace {

using Bytes = std::vector<std::uint8_t>;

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
    EXPECT_LT(got.size(), 300000u);
    const auto tags = encode_testing::run_command("exiftool -s3 -ImageDescription " +
                                                  encode_testing::quoted(path));
    EXPECT_EQ(tags.output, c.carries_exif ? "Halvorn: 4 frames, comet\n" : "");
  }
}

TEST(WriteOutputFile, ErrorKinds) {
  const auto px = encode_testing::test_picture(4, 4);
  const auto missing = encode_testing::scratch_path("nowhere") / "x";
  for (OutputFormat f : {OutputFormat::png, OutputFormat::psd}) {
    auto r = write_output_file(missing, px, 4, 4, {.format = f}, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, OutputFileError::Kind::cannot_create);
    EXPECT_EQ(r.error().text, std::strerror(ENOENT));
  }
  for (OutputFormat f : {OutputFormat::jpeg, OutputFormat::tiff}) {
    auto r = write_output_file(missing, px, 4, 4, {.format = f}, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, OutputFileError::Kind::write_failed);
  }
  // Encoder refusals: the PSD size check runs after the file is created, which
  // then stays empty.
  const auto psd = encode_testing::scratch_path("wide.psd");
  const std::vector<std::uint16_t> wide(30001 * 3, 0);
  auto r = write_output_file(psd, wide, 30001, 1, {.format = OutputFormat::psd}, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, OutputFileError::Kind::write_failed);
  EXPECT_EQ(std::filesystem::file_size(psd), 0u);
  auto j = write_output_file(encode_testing::scratch_path("wide.jpg"),
                             std::vector<std::uint16_t>(70000 * 3), 70000, 1,
                             {.format = OutputFormat::jpeg}, nullptr);
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().kind, OutputFileError::Kind::write_failed);
  EXPECT_FALSE(std::filesystem::exists(encode_testing::scratch_path("wide.jpg")));
}

}  // namespace
}  // namespace halvorn::formats
