#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvorn::formats {

// An unsigned EXIF RATIONAL, kept exactly as stored (a zero denominator too).
struct ExifRational {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
  friend bool operator==(const ExifRational&, const ExifRational&) = default;
};

// Camera, lens and exposure tags of one file, carried into the output.
// Every field is absent when the file does not hold it in a usable form.
struct CameraTags {
  std::optional<double> exposure_time;  // seconds
  std::optional<std::string> capture_time;
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> lens_make;
  std::optional<std::string> lens_model;
  std::optional<ExifRational> focal_length;
  std::optional<ExifRational> f_number;
  std::optional<std::uint16_t> iso;
  std::optional<std::string> artist;
  std::optional<std::string> copyright;
};

// Reads the tags from the primary image of any container the EXIF reader
// recognises by content (JPEG, TIFF-structured files including many RAW
// formats, PNG, WebP, HEIF). Any failure leaves every field absent.
CameraTags read_camera_tags(const std::filesystem::path& path) noexcept;

// The text rule for tag values: the first string, decoded as UTF-8 with
// invalid bytes replaced by U+FFFD and trimmed of white space at both ends;
// none when nothing is left.
std::optional<std::string> tag_text(std::string_view raw);

}  // namespace halvorn::formats
