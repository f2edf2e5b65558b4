#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "formats/encode/byte_writer.h"

namespace halvorn::formats {

// A file created (or truncated) for writing, with an 8192-byte buffer in
// front of it. Small writes collect in the buffer; a write larger than the
// buffer goes to the file directly once the buffer is emptied.
class BufferedFileWriter final : public ByteWriter {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Creates the file, replacing an existing one. The error is the system's
  // text (the caller names the path).
  [[nodiscard]] static std::expected<BufferedFileWriter, std::string> create(
      const std::filesystem::path& path);

  BufferedFileWriter(BufferedFileWriter&& other) noexcept;
  BufferedFileWriter& operator=(BufferedFileWriter&& other) noexcept;
  BufferedFileWriter(const BufferedFileWriter&) = delete;
  BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;
  // Flushes what is left (an error there is lost: call flush() to see it)
  // and closes the file.
  ~BufferedFileWriter() override;

  [[nodiscard]] std::expected<void, std::string> write(
      std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] std::expected<void, std::string> flush() override;
  // Flushes and closes the file, reporting what either step met. Writing
  // after this fails.
  [[nodiscard]] std::expected<void, std::string> close();

 private:
  explicit BufferedFileWriter(int fd);
  [[nodiscard]] std::expected<void, std::string> write_through(std::span<const std::uint8_t> bytes);
  void close_quietly() noexcept;

  int fd_ = -1;
  std::size_t used_ = 0;
  std::array<std::uint8_t, kBufferSize> buffer_{};
};

// A file written under a temporary name beside its target and renamed over
// the target only once it is complete: a failed or interrupted write never
// leaves a truncated file where a good one was. The temporary file is removed
// when the object goes without a commit.
class ReplacementFile {
 public:
  // Reserves a fresh temporary name in the target's folder (a symbolic link
  // is followed, so the file it names is the one replaced). Fails with the
  // system's text when the folder cannot take a file, or when the target
  // exists and is not a regular file.
  [[nodiscard]] static std::expected<ReplacementFile, std::string> reserve(
      const std::filesystem::path& target);

  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile();

  // Where to write the contents.
  const std::filesystem::path& path() const { return temp_; }
  // Flushes the written file to the disk and renames it over the target.
  [[nodiscard]] std::expected<void, std::string> commit();

 private:
  ReplacementFile(std::filesystem::path target, std::filesystem::path temp)
      : target_(std::move(target)), temp_(std::move(temp)) {}

  std::filesystem::path target_;
  std::filesystem::path temp_;  // empty once committed or moved from
};

// Writes a whole file with one write call sequence, replacing any existing
// file: for outputs encoded completely in memory. The error is the system's
// text.
[[nodiscard]] std::expected<void, std::string> write_whole_file(
    const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace halvorn::formats
