// EXIF written into outputs: the tag set built from arbitrary camera texts
// and numbers, encoded, inserted into arbitrary JPEG bytes and into a real
// JPEG, and stored in a PSD.
#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "formats/encode/byte_writer.h"
#include "formats/encode/jpeg.h"
#include "formats/encode/psd.h"
#include "formats/exif/camera_tags.h"
#include "formats/exif/output_exif.h"
#include "fuzz/fuzz_input.h"

namespace {

namespace fmts = halvorn::formats;
using halvorn::fuzz::Input;
using halvorn::fuzz::require;

std::optional<std::string> maybe_text(Input& in, bool present) {
  if (!present) return std::nullopt;
  return in.text();
}

fmts::CameraTags camera_tags(Input& in) {
  const std::uint16_t present = in.u16();
  const auto has = [&](int bit) { return (present >> bit & 1) != 0; };
  fmts::CameraTags c;
  if (has(0)) c.exposure_time = static_cast<double>(in.u32()) / (in.u16() | 1);
  c.capture_time = maybe_text(in, has(1));
  c.make = maybe_text(in, has(2));
  c.model = maybe_text(in, has(3));
  c.lens_make = maybe_text(in, has(4));
  c.lens_model = maybe_text(in, has(5));
  if (has(6)) c.focal_length = fmts::ExifRational{in.u32(), in.u32()};
  if (has(7)) c.f_number = fmts::ExifRational{in.u32(), in.u32()};
  if (has(8)) c.iso = in.u16();
  c.artist = maybe_text(in, has(9));
  c.copyright = maybe_text(in, has(10));
  return c;
}

// A real 8 × 8 JPEG, so insertion past the parsing of the input is tried
// with every tag set.
const std::vector<std::uint8_t>& small_jpeg() {
  static const std::vector<std::uint8_t> jpeg = [] {
    const std::vector<std::uint16_t> samples(8 * 8 * 3, 0x8000);
    auto bytes = fmts::encode_jpeg(samples, 8, 8, 90);
    require(bytes.has_value(), "encoding a small JPEG failed");
    return std::move(*bytes);
  }();
  return jpeg;
}

void check_inserted(const std::expected<std::vector<std::uint8_t>, std::string>& out) {
  if (!out) return;
  require(out->size() >= 4 && (*out)[0] == 0xFF && (*out)[1] == 0xD8 && (*out)[2] == 0xFF &&
              (*out)[3] == 0xE1,
          "inserted EXIF does not follow SOI");
}

// The segment inserted after SOI is FF E1, its length, "Exif" and two
// zeros, then the TIFF bytes a PSD stores on their own.
bool same_tiff_bytes(std::span<const std::uint8_t> jpeg, std::span<const std::uint8_t> tiff) {
  constexpr std::size_t kTiffAt = 2 + 2 + 2 + 6;
  if (jpeg.size() < kTiffAt) return false;
  const std::size_t length = std::size_t{jpeg[4]} << 8 | jpeg[5];
  if (length != tiff.size() + 8 || jpeg.size() < kTiffAt + tiff.size()) return false;
  return std::ranges::equal(jpeg.subspan(kTiffAt, tiff.size()), tiff);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in({data, size});
  const std::string software = in.text();
  const std::string description = in.text();
  const fmts::OutputExif exif = fmts::build_output_exif(software, description, camera_tags(in));
  // Each of these encodes the tags again (the dearest part by far), so the
  // encoding is reached through them and not called on its own as well.
  const auto into_real = fmts::insert_into_jpeg(small_jpeg(), exif);
  check_inserted(into_real);
  check_inserted(fmts::insert_into_jpeg(in.rest(), exif));
  if (const auto block = fmts::exif_block_for_psd(exif)) {
    require(into_real.has_value(), "EXIF for a PSD but none for a JPEG");
    require(same_tiff_bytes(*into_real, *block), "PSD and JPEG carry different EXIF");
    const std::vector<std::uint16_t> samples(2 * 2 * 3, 0x1234);
    fmts::MemoryWriter out;
    require(fmts::write_psd(out, samples, 2, 2, false, std::span<const std::uint8_t>(*block))
                .has_value(),
            "a PSD with EXIF could not be written to memory");
  }
  return 0;
}
