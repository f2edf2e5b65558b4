/*
 * Turns camera tags into an ordered list of output EXIF tags, encodes that list through Exiv2 as
 * little-endian TIFF-structured EXIF data, and places it either in a JPEG as a fresh APP1 segment
 * or, without its header, as a PSD block. build_output_exif fixes the tag set, and
 * encode_exif_tiff maps each variant alternative to an Exiv2 value type. encode_app1 wraps the
 * result with the marker, the length and the "Exif\0\0" header, and both insert_into_jpeg and
 * exif_block_for_psd start from that segment. Failures come back as text in std::expected.
 */
#include "formats/exif/output_exif.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "formats/exif/exiv2.h"

namespace halvorn::formats {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The six bytes that open an EXIF APP1 payload; exif_block_for_psd searches for them to cut the
// segment back to its TIFF data.
constexpr std::array<std::uint8_t, 6> kExifHeader = {'E', 'x', 'i', 'f', 0, 0};

void add_text(OutputExif& out, std::uint16_t tag, ExifDirectory dir,
              const std::optional<std::string>& value) {
  // An absent camera value adds no tag, so the list holds only what the camera gave.
  if (value) out.tags.push_back({tag, dir, *value});
}

// A JPEG APP1 segment holding the tag set.
[[nodiscard]] std::expected<Bytes, std::string> encode_app1(const OutputExif& exif) {
  auto tiff = encode_exif_tiff(exif);
  if (!tiff) return std::unexpected(std::move(tiff.error()));
  // The length field counts its own two bytes and the 6-byte header but not the FF E1 marker,
  // hence +8 here and +2 in the reserve; 1000 bytes of TIFF data give 1008, written as 03 F0.
  const std::size_t length = tiff->size() + 8;
  if (length > 0xffff) {
    return std::unexpected(
        fmt::format("exif data of {} bytes do not fit in one segment", tiff->size()));
  }
  Bytes seg;
  seg.reserve(length + 2);
  seg.push_back(0xff);
  seg.push_back(0xe1);
  seg.push_back(static_cast<std::uint8_t>(length >> 8));
  seg.push_back(static_cast<std::uint8_t>(length));
  seg.insert(seg.end(), kExifHeader.begin(), kExifHeader.end());
  seg.insert(seg.end(), tiff->begin(), tiff->end());
  return seg;
}

// TEM (0x01) and the restart markers RST0..RST7 have no length field, so the walk steps over just
// their two bytes.
bool is_standalone_marker(std::uint8_t m) { return m == 0x01 || (m >= 0xd0 && m <= 0xd7); }

}  // namespace

OutputExif build_output_exif(std::string_view software, std::string_view description,
                             const CameraTags& camera) {
  using enum ExifDirectory;
  OutputExif out;
  // Software and description are always written, even when empty, and always come first.
  out.tags.push_back({0x0131, main, std::string(software)});
  out.tags.push_back({0x010e, main, std::string(description)});
  add_text(out, 0x9003, exif, camera.capture_time);
  add_text(out, 0x010f, main, camera.make);
  add_text(out, 0x0110, main, camera.model);
  add_text(out, 0xa433, exif, camera.lens_make);
  add_text(out, 0xa434, exif, camera.lens_model);
  if (camera.focal_length) out.tags.push_back({0x920a, exif, *camera.focal_length});
  if (camera.f_number) out.tags.push_back({0x829d, exif, *camera.f_number});
  if (camera.iso) out.tags.push_back({0x8827, exif, *camera.iso});
  add_text(out, 0x013b, main, camera.artist);
  add_text(out, 0x8298, main, camera.copyright);
  return out;
}

[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_exif_tiff(
    const OutputExif& exif) {
  try {
    exif_detail::prepare_exiv2();
    Exiv2::ExifData data;
    for (const OutputExifTag& t : exif.tags) {
      // The group name picks the directory Exiv2 writes the tag to: Image for IFD0, Photo for the
      // EXIF sub-directory.
      const Exiv2::ExifKey key(t.tag, t.directory == ExifDirectory::main ? "Image" : "Photo");
      // Text becomes one ASCII value, ExifRational one unsigned RATIONAL, and the remaining
      // alternative one unsigned SHORT.
      if (const auto* text = std::get_if<std::string>(&t.value)) {
        Exiv2::AsciiValue v(*text);
        data.add(key, &v);
      } else if (const auto* r = std::get_if<ExifRational>(&t.value)) {
        Exiv2::URationalValue v;
        v.value_.push_back({r->numerator, r->denominator});
        data.add(key, &v);
      } else {
        Exiv2::UShortValue v;
        v.value_.push_back(std::get<std::uint16_t>(t.value));
        data.add(key, &v);
      }
    }
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, data);
    // An empty blob is reported as an error, so no caller writes a header with nothing behind it.
    if (blob.empty()) return std::unexpected(std::string("exif encoder gave no data"));
    return Bytes(blob.begin(), blob.end());
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("exif encoder: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("exif encoder failed"));
  }
}

[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> insert_into_jpeg(
    std::span<const std::uint8_t> jpeg, const OutputExif& exif) {
  try {
    const std::size_t n = jpeg.size();
    // The stream must start with SOI (FF D8) and hold at least two more bytes for the next marker.
    if (n < 4 || jpeg[0] != 0xff || jpeg[1] != 0xd8) {
      return std::unexpected(std::string("not a jpeg stream"));
    }
    auto app1 = encode_app1(exif);
    if (!app1) return std::unexpected(std::move(app1.error()));

    Bytes out;
    out.reserve(n + app1->size());
    // SOI first, then the new APP1 at once, so the fresh EXIF is always the first segment.
    out.insert(out.end(), jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), app1->begin(), app1->end());
    std::size_t pos = 2;
    while (pos < n) {
      if (jpeg[pos] != 0xff) return std::unexpected(std::string("broken jpeg marker sequence"));
      // Fill bytes before a marker carry nothing.
      while (pos + 1 < n && jpeg[pos + 1] == 0xff) ++pos;
      if (pos + 1 >= n) return std::unexpected(std::string("truncated jpeg marker"));
      const std::uint8_t marker = jpeg[pos + 1];
      // At SOS or EOI the rest is copied unparsed, since entropy-coded data has no length fields
      // to walk.
      if (marker == 0xda || marker == 0xd9) {
        // Scan data and the end follow; nothing there is metadata.
        out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(pos), jpeg.end());
        return out;
      }
      if (is_standalone_marker(marker)) {
        out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(pos),
                   jpeg.begin() + static_cast<std::ptrdiff_t>(pos + 2));
        pos += 2;
        continue;
      }
      if (pos + 4 > n) return std::unexpected(std::string("truncated jpeg segment"));
      const std::size_t length = (std::size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3];
      // A length below 2 cannot even hold itself, and pos + 2 + length past n would reach beyond
      // the buffer.
      if (length < 2 || pos + 2 + length > n) {
        return std::unexpected(std::string("jpeg segment runs past the end"));
      }
      // Only APP1 segments whose payload starts with "Exif" are dropped, and other APP1 payloads
      // stay. A length of at least 6 puts the four compared bytes inside the segment.
      const bool old_exif =
          marker == 0xe1 && length >= 6 && std::memcmp(jpeg.data() + pos + 4, "Exif", 4) == 0;
      if (!old_exif) {
        out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(pos),
                   jpeg.begin() + static_cast<std::ptrdiff_t>(pos + 2 + length));
      }
      pos += 2 + length;
    }
    // Running out of bytes before SOS or EOI means there was no image data, so this is an error
    // rather than a metadata-only result.
    return std::unexpected(std::string("jpeg stream without image data"));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("exif insertion: {}", e.what()));
  }
}

[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> exif_block_for_psd(
    const OutputExif& exif) {
  auto app1 = encode_app1(exif);
  if (!app1) return std::unexpected(std::move(app1.error()));
  // The header is searched for rather than assumed at offset 4, and everything after it is
  // returned, which is the TIFF data encode_exif_tiff produced.
  auto at = std::search(app1->begin(), app1->end(), kExifHeader.begin(), kExifHeader.end());
  if (at == app1->end()) {
    return std::unexpected(std::string("no exif header in the encoded segment"));
  }
  return Bytes(at + static_cast<std::ptrdiff_t>(kExifHeader.size()), app1->end());
}

}  // namespace halvorn::formats
