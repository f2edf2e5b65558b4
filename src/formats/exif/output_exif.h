#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "formats/exif/camera_tags.h"

namespace halvorn::formats {

// Where a tag lives: the main image directory (IFD0) or the EXIF
// sub-directory it points to.
enum class ExifDirectory : std::uint8_t { main, exif };

struct OutputExifTag {
  // ASCII text, one RATIONAL, or one SHORT.
  using Value = std::variant<std::string, ExifRational, std::uint16_t>;
  std::uint16_t tag = 0;
  ExifDirectory directory = ExifDirectory::main;
  Value value;
  friend bool operator==(const OutputExifTag&, const OutputExifTag&) = default;
};

// The tags written into an output file, in the order they were added.
struct OutputExif {
  std::vector<OutputExifTag> tags;
};

// Software and description, then the camera tags that are present:
// DateTimeOriginal, Make, Model, LensMake, LensModel, FocalLength, FNumber,
// ISOSpeedRatings, Artist, Copyright. Exposure time, DateTime and
// Orientation are not carried.
OutputExif build_output_exif(std::string_view software, std::string_view description,
                             const CameraTags& camera);

// The tag set as TIFF-structured EXIF data (what follows "Exif\0\0").
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_exif_tiff(
    const OutputExif& exif);

// `jpeg` with every APP1 segment whose payload starts with "Exif" removed and
// one new EXIF APP1 segment directly after SOI. A failure leaves the caller
// with the bytes it had.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> insert_into_jpeg(
    std::span<const std::uint8_t> jpeg, const OutputExif& exif);

// The EXIF block a PSD stores: the TIFF-structured data of the APP1 segment
// that insert_into_jpeg would write.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> exif_block_for_psd(
    const OutputExif& exif);

}  // namespace halvorn::formats
