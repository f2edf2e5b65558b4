/*
 * Pulls camera, lens and exposure tags out of a file's EXIF data through Exiv2 and turns each into
 * an optional field of CameraTags. read_camera_tags sets up Exiv2, opens the file, reads its
 * metadata once and asks three typed helpers for each key. Each helper gives none when the datum
 * is missing or is stored with a type it does not accept, so a tag of an unexpected type reads as
 * absent rather than being converted. Any exception ends in the all-absent record.
 */
#include "formats/exif/camera_tags.h"

#include <algorithm>
#include <vector>

#include "formats/exif/exiv2.h"
#include "formats/text/utf8.h"

// Exiv2 0.27 returns std::auto_ptr from its factory.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace halvorn::formats {
namespace {

// Null when the key is not in the data; the pointer stays usable only while exif lives unchanged.
const Exiv2::Exifdatum* find(const Exiv2::ExifData& exif, const char* key) {
  auto it = exif.findKey(Exiv2::ExifKey(key));
  return it == exif.end() ? nullptr : &*it;
}

std::optional<std::string> text_tag(const Exiv2::Exifdatum* d) {
  // Only ASCII-typed tags are read, and a size of zero or less gives none before anything is
  // copied.
  if (d == nullptr || d->typeId() != Exiv2::asciiString || d->size() <= 0) return std::nullopt;
  std::string raw(static_cast<std::size_t>(d->size()), '\0');
  // Copies the stored bytes as they are, including any trailing NUL, which tag_text then cuts off.
  d->copy(reinterpret_cast<Exiv2::byte*>(raw.data()), Exiv2::littleEndian);
  return tag_text(raw);
}

std::optional<ExifRational> rational_tag(const Exiv2::Exifdatum* d) {
  if (d == nullptr || d->typeId() != Exiv2::unsignedRational) return std::nullopt;
  // The value is a list of pairs; only the first pair is kept, and a zero denominator is kept too.
  const auto* v = dynamic_cast<const Exiv2::URationalValue*>(&d->value());
  if (v == nullptr || v->value_.empty()) return std::nullopt;
  return ExifRational{v->value_.front().first, v->value_.front().second};
}

std::optional<std::uint16_t> iso_tag(const Exiv2::Exifdatum* d) {
  if (d == nullptr) return std::nullopt;
  if (d->typeId() == Exiv2::unsignedLong) {
    const auto* v = dynamic_cast<const Exiv2::ULongValue*>(&d->value());
    if (v == nullptr || v->value_.empty()) return std::nullopt;
    // A LONG ISO above 65535 is clamped, so 70000 becomes 65535 rather than wrapping to 4464.
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(v->value_.front(), 65535));
  }
  if (d->typeId() == Exiv2::unsignedShort) {
    const auto* v = dynamic_cast<const Exiv2::UShortValue*>(&d->value());
    if (v == nullptr || v->value_.empty()) return std::nullopt;
    return v->value_.front();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> tag_text(std::string_view raw) {
  // Everything from the first NUL on is dropped, so "Nikon\0\0" becomes "Nikon"; without a NUL the
  // whole view is kept.
  raw = raw.substr(0, raw.find('\0'));
  const std::string text = lossy_utf8(raw);
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

CameraTags read_camera_tags(const std::filesystem::path& path) noexcept {
  try {
    exif_detail::prepare_exiv2();
    auto image = Exiv2::ImageFactory::open(path.string());
    if (image.get() == nullptr) return {};
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();
    if (exif.empty()) return {};

    CameraTags tags;
    // A zero denominator leaves exposure_time absent instead of dividing; 1/250 gives 0.004
    // seconds.
    if (auto t = rational_tag(find(exif, "Exif.Photo.ExposureTime")); t && t->denominator != 0) {
      tags.exposure_time = static_cast<double>(t->numerator) / static_cast<double>(t->denominator);
    }
    // A DateTimeOriginal that is present but unusable does not fall back.
    if (const auto* original = find(exif, "Exif.Photo.DateTimeOriginal")) {
      tags.capture_time = text_tag(original);
    } else {
      tags.capture_time = text_tag(find(exif, "Exif.Image.DateTime"));
    }
    tags.make = text_tag(find(exif, "Exif.Image.Make"));
    tags.model = text_tag(find(exif, "Exif.Image.Model"));
    tags.lens_make = text_tag(find(exif, "Exif.Photo.LensMake"));
    tags.lens_model = text_tag(find(exif, "Exif.Photo.LensModel"));
    tags.focal_length = rational_tag(find(exif, "Exif.Photo.FocalLength"));
    tags.f_number = rational_tag(find(exif, "Exif.Photo.FNumber"));
    tags.iso = iso_tag(find(exif, "Exif.Photo.ISOSpeedRatings"));
    tags.artist = text_tag(find(exif, "Exif.Image.Artist"));
    tags.copyright = text_tag(find(exif, "Exif.Image.Copyright"));
    return tags;
  } catch (...) {
    return {};
  }
}

}  // namespace halvorn::formats
