#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "formats/exif/output_exif.h"

namespace halvorn::formats {

// The formats an output file can take.
enum class OutputFormat : std::uint8_t { jpeg = 0, png = 1, tiff = 2, psd = 3 };

struct OutputSettings {
  OutputFormat format = OutputFormat::jpeg;
  bool sixteen_bit = true;  // PNG, TIFF and PSD; JPEG is always 8-bit
  int quality = 93;         // JPEG
};

struct OutputFileError {
  enum class Kind : std::uint8_t {
    // A PNG or PSD file could not be created; `text` is the system's.
    cannot_create,
    // Encoding or writing failed; `text` is the encoder's or the system's.
    write_failed,
  };
  Kind kind;
  std::string text;
};

// Writes the picture to `path` in the chosen format, replacing any existing
// file: JPEG and TIFF are encoded in memory and written at once, PNG and PSD
// stream through an 8192-byte buffered file. `exif`, when given, goes into
// JPEG and PSD files; a failure to encode or insert it only leaves the file
// without metadata. The new file is written beside the target and takes its
// place only when complete: after a failure the earlier file is untouched.
[[nodiscard]] std::expected<void, OutputFileError> write_output_file(
    const std::filesystem::path& path, std::span<const std::uint16_t> samples, std::uint32_t width,
    std::uint32_t height, const OutputSettings& settings, const OutputExif* exif);

}  // namespace halvorn::formats
