/*
 * Routes a picture to disk by format: write_output_file reserves a replacement file, hands its
 * temporary path to write_contents, and commits only if the contents were written. JPEG and TIFF
 * are encoded whole in memory and written by one write_whole_file call. PNG and PSD are encoded
 * straight into a BufferedFileWriter, which must be closed before the commit. Every failure
 * becomes an OutputFileError whose kind tells creating from writing.
 */
#include "formats/encode/encode.h"

#include <optional>
#include <vector>

#include "formats/encode/buffered_file_writer.h"
#include "formats/encode/jpeg.h"
#include "formats/encode/png.h"
#include "formats/encode/psd.h"
#include "formats/encode/tiff.h"

namespace halvorn::formats {
namespace {

using Kind = OutputFileError::Kind;

// Returns the std::unexpected itself, so each caller can return it directly from a function whose
// result is std::expected<void, OutputFileError>.
[[nodiscard]] std::unexpected<OutputFileError> failed(Kind kind, std::string text) {
  return std::unexpected(OutputFileError{kind, std::move(text)});
}

[[nodiscard]] std::expected<void, OutputFileError> write_at_once(
    const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  if (auto r = write_whole_file(path, bytes); !r) return failed(Kind::write_failed, r.error());
  return {};
}

[[nodiscard]] std::expected<void, OutputFileError> write_contents(
    const std::filesystem::path& path, std::span<const std::uint16_t> samples, std::uint32_t width,
    std::uint32_t height, const OutputSettings& settings, const OutputExif* exif) {
  switch (settings.format) {
    case OutputFormat::jpeg: {
      auto bytes = encode_jpeg(samples, width, height, settings.quality);
      if (!bytes) return failed(Kind::write_failed, bytes.error());
      if (exif != nullptr) {
        // When insertion fails, `bytes` keeps the encoded JPEG unchanged, and the file is written
        // without metadata rather than failing.
        if (auto with = insert_into_jpeg(*bytes, *exif)) bytes = std::move(with);
      }
      return write_at_once(path, *bytes);
    }
    case OutputFormat::tiff: {
      auto bytes =
          encode_tiff(samples, width, height, settings.sixteen_bit, TiffCompression::deflate);
      if (!bytes) return failed(Kind::write_failed, bytes.error());
      return write_at_once(path, *bytes);
    }
    case OutputFormat::png:
    case OutputFormat::psd: {
      // The EXIF block is ready before the file is created.
      std::optional<std::vector<std::uint8_t>> block;
      if (settings.format == OutputFormat::psd && exif != nullptr) {
        // A failed EXIF encoding leaves `block` empty, so write_psd receives nullopt and writes
        // the file without metadata.
        if (auto b = exif_block_for_psd(*exif)) block = std::move(*b);
      }
      auto file = BufferedFileWriter::create(path);
      if (!file) return failed(Kind::cannot_create, file.error());
      std::expected<void, std::string> written;
      if (settings.format == OutputFormat::png) {
        written = write_png(*file, samples, width, height, settings.sixteen_bit);
      } else {
        std::optional<std::span<const std::uint8_t>> exif_span;
        // The span points into `block`, which outlives the write_psd call below.
        if (block) exif_span = *block;
        written = write_psd(*file, samples, width, height, settings.sixteen_bit, exif_span);
      }
      if (!written) return failed(Kind::write_failed, written.error());
      // A close error also counts as a write failure, and returning here means write_output_file
      // never commits the file.
      if (auto closed = file->close(); !closed) return failed(Kind::write_failed, closed.error());
      return {};
    }
  }
  // Reached only for a value outside the four enumerators.
  return failed(Kind::write_failed, "unknown output format");
}

}  // namespace

[[nodiscard]] std::expected<void, OutputFileError> write_output_file(
    const std::filesystem::path& path, std::span<const std::uint16_t> samples, std::uint32_t width,
    std::uint32_t height, const OutputSettings& settings, const OutputExif* exif) {
  // PNG and PSD files are created before encoding starts, so theirs is a
  // failure to create; the others fail as a write.
  const bool streamed =
      settings.format == OutputFormat::png || settings.format == OutputFormat::psd;
  auto file = ReplacementFile::reserve(path);
  if (!file) return failed(streamed ? Kind::cannot_create : Kind::write_failed, file.error());
  // The contents go to the reserved path, not to `path`; an early return skips the commit, so the
  // existing file at `path` is left in place.
  if (auto r = write_contents(file->path(), samples, width, height, settings, exif); !r) return r;
  // A commit failure is reported as write_failed for every format.
  if (auto r = file->commit(); !r) return failed(Kind::write_failed, r.error());
  return {};
}

}  // namespace halvorn::formats
