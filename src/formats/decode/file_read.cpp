#include <fmt/format.h>

#include <cerrno>
#include <cstdint>

#include "core/frame/buffer.h"
#include "formats/decode/decode.h"
#include "formats/decode/decoders.h"
#include "platform/platform.h"

namespace halvorn::formats::picture_detail {

[[nodiscard]] Result<File> open_file(const std::filesystem::path& path) {
  // Opened without blocking, so a pipe with no writer cannot hang the probe,
  // and checked to be a regular file before anything is read: a pipe, a
  // terminal or /dev/zero under a picture's name is not a picture.
  auto opened = platform::open_regular_file(path);
  if (!opened) {
    if (opened.error() == platform::kNotRegularFile) {
      return std::unexpected(std::string(kNotRegularFile));
    }
    return std::unexpected(platform::system_error_text(opened.error()));
  }
  File f(*opened);
  return f;
}

std::uint64_t file_size(std::FILE* f) { return platform::open_file_size(f); }

[[nodiscard]] Result<std::vector<unsigned char>> read_prefix(std::FILE* f, std::size_t max_bytes) {
  std::vector<unsigned char> out;
  constexpr std::size_t kChunk = 1 << 16;
  while (out.size() < max_bytes) {
    const std::size_t want = std::min(kChunk, max_bytes - out.size());
    const std::size_t old = out.size();
    out.resize(old + want);
    const std::size_t got = std::fread(out.data() + old, 1, want, f);
    out.resize(old + got);
    if (got < want) {
      if (std::ferror(f)) return std::unexpected(platform::system_error_text(errno));
      break;
    }
  }
  return out;
}

[[nodiscard]] Result<std::vector<unsigned char>> read_all(std::FILE* f) {
  // Size the buffer from the file when it can tell, so a large JPEG is read
  // in one go without regrowing.
  std::vector<unsigned char> out;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long end = std::ftell(f);
    if (end > 0) out.reserve(static_cast<std::size_t>(end) + 1);
  }
  std::rewind(f);
  // Only a file that cannot tell its size, or grew since, is read in chunks:
  // a small picture costs its own size, not a zero-filled megabyte.
  constexpr std::size_t kChunk = 1 << 20;
  for (;;) {
    const std::size_t old = out.size();
    const std::size_t want = out.capacity() > old ? out.capacity() - old : kChunk;
    out.resize(old + want);
    const std::size_t got = std::fread(out.data() + old, 1, want, f);
    out.resize(old + got);
    if (got < want) {
      if (std::ferror(f)) return std::unexpected(platform::system_error_text(errno));
      return out;
    }
  }
}

bool within_limits(std::uint64_t width, std::uint64_t height) {
  return width <= kMaxPictureSide && height <= kMaxPictureSide;
}

std::string over_limit_text(std::uint64_t width, std::uint64_t height) {
  return fmt::format("picture is {}x{} pixels, over the {}x{} limit", width, height,
                     kMaxPictureSide, kMaxPictureSide);
}

std::string too_small_text(std::uint64_t width, std::uint64_t height) {
  return fmt::format("the file is too small for a {}x{} picture", width, height);
}

std::vector<std::uint16_t> rgb16_buffer(std::uint32_t width, std::uint32_t height) {
  return core::overwritable_buffer16(core::Frame::sample_count(width, height));
}

}  // namespace halvorn::formats::picture_detail
