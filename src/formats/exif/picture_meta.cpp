/*
 * Reads capture time, orientation and exposure values of a JPEG through Exiv2, and hands TIFF
 * files to the reader in tiff_meta. Each value is looked up by tag number and group and accepted
 * only with the types its helper lists. Values are then normalised through accept_capture_time,
 * normal_orientation and make_exposure, which the TIFF reader uses as well, so both paths keep the
 * same rules.
 */
#include "formats/exif/picture_meta.h"

#include "formats/exif/exiv2.h"
#include "formats/exif/tiff_meta.h"
#include "formats/text/utf8.h"

namespace halvorn::formats {
namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

const Exiv2::Exifdatum* find(const Exiv2::ExifData& data, std::uint16_t tag, const char* group) {
  const auto it = data.findKey(Exiv2::ExifKey(tag, group));
  // An entry with no values counts as missing, so the helpers can read element 0 without a further
  // check.
  if (it == data.end() || it->count() == 0) return nullptr;
  return &*it;
}

std::optional<std::uint32_t> integer(const Exiv2::Exifdatum* d) {
  if (d == nullptr) return std::nullopt;
  switch (d->typeId()) {
    case Exiv2::unsignedByte:
    case Exiv2::unsignedShort:
    case Exiv2::unsignedLong: {
      // Only the first value is read; a negative result is refused rather than wrapped into a
      // large unsigned number.
      const long v = d->toLong(0);
      if (v < 0) return std::nullopt;
      return static_cast<std::uint32_t>(v);
    }
    default:
      return std::nullopt;
  }
}

std::optional<float> rational(const Exiv2::Exifdatum* d) {
  if (d == nullptr || d->typeId() != Exiv2::unsignedRational) return std::nullopt;
  const auto* v = dynamic_cast<const Exiv2::URationalValue*>(&d->value());
  if (v == nullptr || v->value_.empty()) return std::nullopt;
  const auto [num, den] = v->value_.front();
  // A zero denominator gives none, never an infinite or NaN value.
  if (den == 0) return std::nullopt;
  return static_cast<float>(num) / static_cast<float>(den);
}

std::optional<std::string> text(const Exiv2::Exifdatum* d) {
  if (d == nullptr || d->typeId() != Exiv2::asciiString) return std::nullopt;
  std::string s = d->toString();
  // The text may still hold the stored terminator, so everything from the first NUL is cut before
  // the digit check.
  if (const auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  return accept_capture_time(s);
}

PictureMeta read_jpeg_meta(const std::filesystem::path& path) {
  PictureMeta meta;
  exif_detail::prepare_exiv2();
  Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path.string(), false);
  if (image.get() == nullptr) return meta;
  image->readMetadata();
  const Exiv2::ExifData& exif = image->exifData();
  if (exif.empty()) return meta;

  meta.capture_time = text(find(exif, 0x9003, "Photo"));
  // DateTime is used when DateTimeOriginal is missing or fails the digit check.
  if (!meta.capture_time) meta.capture_time = text(find(exif, 0x0132, "Image"));
  // An orientation outside 2..8 keeps the default 1.
  if (const auto o = integer(find(exif, 0x0112, "Image")))
    meta.orientation = normal_orientation(*o);
  meta.exposure =
      make_exposure(integer(find(exif, 0x8827, "Photo")), rational(find(exif, 0x829A, "Photo")),
                    rational(find(exif, 0x829D, "Photo")));
  return meta;
}

#pragma GCC diagnostic pop

}  // namespace

PictureMeta read_picture_meta(const std::filesystem::path& path, core::InputKind kind) {
  switch (kind) {
    case core::InputKind::jpeg:
      // Only the JPEG path needs catching here; read_tiff_meta handles its own exceptions.
      try {
        return read_jpeg_meta(path);
      } catch (...) {
        // Exiv2 reports damaged files by throwing; for us that is just no metadata.
        return PictureMeta{};
      }
    case core::InputKind::tiff:
      return read_tiff_meta(path);
    // PNG, BMP, RAW and every other kind give the empty record.
    default:
      return PictureMeta{};
  }
}

std::optional<std::string> accept_capture_time(std::string_view raw) {
  const std::string text = lossy_utf8(raw);
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty() || trimmed.front() < '0' || trimmed.front() > '9') return std::nullopt;
  return std::string(trimmed);
}

std::optional<core::ExposureInfo> make_exposure(std::optional<std::uint32_t> iso,
                                                std::optional<float> exposure_time,
                                                std::optional<float> f_number) {
  if (!iso && !exposure_time && !f_number) return std::nullopt;
  return core::ExposureInfo{iso, exposure_time, f_number};
}

}  // namespace halvorn::formats
