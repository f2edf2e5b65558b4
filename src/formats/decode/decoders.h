#pragma once

// Internal to the picture loader: one reader per format, each returning the
// picture as decoded (not yet oriented) in 16-bit RGB.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/frame/picture.h"

namespace halvorn::formats::picture_detail {

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

template <typename T>
using Result = std::expected<T, std::string>;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Failure text for a path that names a pipe, a device or a socket.
inline constexpr const char* kNotRegularFile = "not a regular file";

// Opens a regular file for reading; the failure is the system's text, or
// kNotRegularFile for anything else (which is never read from).
[[nodiscard]] Result<File> open_file(const std::filesystem::path& path);

// Bytes in an open regular file.
std::uint64_t file_size(std::FILE* f);

// Whether `stored` bytes of compressed data can hold `decoded` bytes at a best
// ratio of `ratio` to 1 (with a little room for headers and padding). Headers
// that claim more are lies: checking this before any buffer is sized keeps a
// few-byte file from making the loader allocate gigabytes.
inline bool can_hold(std::uint64_t stored, std::uint64_t decoded, std::uint64_t ratio) {
  const std::uint64_t slack = 64;
  const std::uint64_t room = stored + slack;
  return decoded / ratio <= room;
}

// Failure text for a picture whose data is too small for its stated size.
std::string too_small_text(std::uint64_t width, std::uint64_t height);

// Reads up to max_bytes from the start of an open file.
[[nodiscard]] Result<std::vector<unsigned char>> read_prefix(std::FILE* f, std::size_t max_bytes);

// Reads the whole of an open file.
[[nodiscard]] Result<std::vector<unsigned char>> read_all(std::FILE* f);

// Failure text for a picture over the decoder limits; none when it fits.
std::string over_limit_text(std::uint64_t width, std::uint64_t height);
bool within_limits(std::uint64_t width, std::uint64_t height);

// Allocates the frame buffer for a picture of checked size. Its samples are
// not zeroed: every reader writes each one.
std::vector<std::uint16_t> rgb16_buffer(std::uint32_t width, std::uint32_t height);

[[nodiscard]] Result<PictureSize> jpeg_size(const std::filesystem::path& path);
[[nodiscard]] Result<core::Picture> decode_jpeg(const std::filesystem::path& path);

[[nodiscard]] Result<PictureSize> png_size(const std::filesystem::path& path);
[[nodiscard]] Result<core::Picture> decode_png(const std::filesystem::path& path);

[[nodiscard]] Result<PictureSize> tiff_size(const std::filesystem::path& path);
[[nodiscard]] Result<core::Picture> decode_tiff(const std::filesystem::path& path);

[[nodiscard]] Result<PictureSize> bmp_size(const std::filesystem::path& path);
[[nodiscard]] Result<core::Picture> decode_bmp(const std::filesystem::path& path);

}  // namespace halvorn::formats::picture_detail
