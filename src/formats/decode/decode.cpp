/*
 * Picks a decoder from the file name's extension and offers two entry points: probe reads only the
 * header size and the picture metadata, and load_picture decodes the full frame. Both turn any
 * exception into an error string, so callers always receive a std::expected. probe reports width
 * and height swapped for quarter-turn orientations. Loading applies the orientation to the pixels,
 * reading it from metadata for JPEG and TIFF only.
 */
#include "formats/decode/decode.h"

#include <fmt/format.h>

#include <new>

#include "formats/decode/decoders.h"
#include "formats/decode/orient.h"
#include "formats/exif/picture_meta.h"
#include "formats/names/extension.h"

namespace halvorn::formats {
namespace {

using namespace picture_detail;

[[nodiscard]] std::expected<core::InputKind, std::string> kind_of(
    const std::filesystem::path& path) {
  const auto ext = lowercase_extension(path.string());
  if (!ext) return std::unexpected(std::string("unsupported format: the name has no extension"));
  const auto type = file_type_of_extension(*ext);
  // Extensions with no known type fall to raw and so get the same unsupported message, which names
  // the extension.
  switch (type.value_or(FileType::raw)) {
    case FileType::jpeg:
      return core::InputKind::jpeg;
    case FileType::tiff:
      return core::InputKind::tiff;
    case FileType::png:
      return core::InputKind::png;
    case FileType::bmp:
      return core::InputKind::bmp;
    case FileType::psd:
    case FileType::raw:
      break;  // known names, but not pictures this reader decodes
  }
  return std::unexpected(fmt::format("unsupported format: .{}", *ext));
}

[[nodiscard]] Result<PictureSize> header_size(const std::filesystem::path& path,
                                              core::InputKind kind) {
  switch (kind) {
    case core::InputKind::jpeg:
      return jpeg_size(path);
    case core::InputKind::tiff:
      return tiff_size(path);
    case core::InputKind::png:
      return png_size(path);
    case core::InputKind::bmp:
      return bmp_size(path);
    // InputKind values other than these four have no decoder.
    default:
      return std::unexpected(std::string("unsupported format"));
  }
}

[[nodiscard]] Result<core::Picture> decode(const std::filesystem::path& path,
                                           core::InputKind kind) {
  switch (kind) {
    case core::InputKind::jpeg:
      return decode_jpeg(path);
    case core::InputKind::tiff:
      return decode_tiff(path);
    case core::InputKind::png:
      return decode_png(path);
    case core::InputKind::bmp:
      return decode_bmp(path);
    default:
      return std::unexpected(std::string("unsupported format"));
  }
}

// Orientation values 5 to 8 turn the picture by a quarter, which swaps its width and height.
bool quarter_turn(unsigned orientation) { return orientation >= 5 && orientation <= 8; }

[[nodiscard]] std::expected<core::Frame, std::string> load_unguarded(
    const std::filesystem::path& path) {
  const auto kind = kind_of(path);
  if (!kind) return std::unexpected(kind.error());
  auto pic = decode(path, *kind);
  if (!pic) return std::unexpected(std::move(pic.error()));
  // Only JPEG and TIFF are read for orientation; the other kinds keep the default of 1.
  const bool has_meta = *kind == core::InputKind::jpeg || *kind == core::InputKind::tiff;
  const unsigned orientation = has_meta ? read_picture_meta(path, *kind).orientation : 1;
  apply_orientation(pic->samples, pic->width, pic->height, orientation);
  return core::Frame::create(std::move(pic->samples), pic->width, pic->height, *kind);
}

}  // namespace

std::optional<core::InputKind> picture_kind(const std::filesystem::path& path) {
  const auto kind = kind_of(path);
  return kind ? std::optional(*kind) : std::nullopt;
}

[[nodiscard]] std::expected<core::FrameInfo, std::string> probe(const std::filesystem::path& path) {
  try {
    const auto kind = kind_of(path);
    if (!kind) return std::unexpected(kind.error());
    // Only the header is read for the size, so probing decodes no pixels.
    const auto size = header_size(path, *kind);
    if (!size) return std::unexpected(size.error());
    PictureMeta meta = read_picture_meta(path, *kind);
    core::FrameInfo info;
    info.path = path;
    info.capture_time = std::move(meta.capture_time);
    info.exposure = meta.exposure;
    info.width = size->width;
    info.height = size->height;
    // The reported size is the size after orientation.
    if (quarter_turn(meta.orientation)) std::swap(info.width, info.height);
    info.kind = *kind;
    return info;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory while reading the picture header"));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("picture probe failed: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("picture probe failed"));
  }
}

[[nodiscard]] std::expected<core::Frame, std::string> load_picture(
    const std::filesystem::path& path) {
  try {
    // Exceptions from decoding, allocation failure included, become error strings here.
    return load_unguarded(path);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory while decoding the picture"));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("picture decoding failed: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("picture decoding failed"));
  }
}

}  // namespace halvorn::formats
