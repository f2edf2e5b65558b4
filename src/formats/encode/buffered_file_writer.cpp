#include "formats/encode/buffered_file_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/platform.h"

namespace halvorn::formats {
namespace {

std::string errno_text(int code) { return platform::system_error_text(code); }

[[nodiscard]] std::expected<void, std::string> write_fd(int fd,
                                                        std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) return std::unexpected(errno_text(EIO));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

[[nodiscard]] std::expected<int, std::string> open_for_writing(const std::filesystem::path& path) {
  const int fd = platform::open_descriptor(path, true);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return fd;
}

}  // namespace

[[nodiscard]] std::expected<BufferedFileWriter, std::string> BufferedFileWriter::create(
    const std::filesystem::path& path) {
  auto fd = open_for_writing(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return BufferedFileWriter(*fd);
}

BufferedFileWriter::BufferedFileWriter(int fd) : fd_(fd) {}

BufferedFileWriter::BufferedFileWriter(BufferedFileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), used_(std::exchange(other.used_, 0)) {
  std::memcpy(buffer_.data(), other.buffer_.data(), used_);
}

BufferedFileWriter& BufferedFileWriter::operator=(BufferedFileWriter&& other) noexcept {
  if (this != &other) {
    close_quietly();
    fd_ = std::exchange(other.fd_, -1);
    used_ = std::exchange(other.used_, 0);
    std::memcpy(buffer_.data(), other.buffer_.data(), used_);
  }
  return *this;
}

BufferedFileWriter::~BufferedFileWriter() { close_quietly(); }

void BufferedFileWriter::close_quietly() noexcept {
  if (fd_ < 0) return;
  (void)flush();
  ::close(fd_);
  fd_ = -1;
}

[[nodiscard]] std::expected<void, std::string> BufferedFileWriter::write_through(
    std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return std::unexpected(errno_text(EBADF));
  return write_fd(fd_, bytes);
}

[[nodiscard]] std::expected<void, std::string> BufferedFileWriter::write(
    std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return std::unexpected(errno_text(EBADF));
  if (bytes.empty()) return {};
  if (used_ + bytes.size() <= kBufferSize) {
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }
  if (auto r = flush(); !r) return r;
  if (bytes.size() >= kBufferSize) return write_through(bytes);
  std::memcpy(buffer_.data(), bytes.data(), bytes.size());
  used_ = bytes.size();
  return {};
}

[[nodiscard]] std::expected<void, std::string> BufferedFileWriter::flush() {
  if (used_ == 0) return {};
  // The buffer is dropped even when the write fails, so a later flush (or
  // the destructor) does not repeat a half-done write.
  const std::size_t n = std::exchange(used_, 0);
  return write_through(std::span(buffer_.data(), n));
}

[[nodiscard]] std::expected<void, std::string> BufferedFileWriter::close() {
  if (fd_ < 0) return {};
  auto flushed = flush();
  const int rc = ::close(std::exchange(fd_, -1));
  if (!flushed) return flushed;
  if (rc != 0) return std::unexpected(errno_text(errno));
  return {};
}

[[nodiscard]] std::expected<void, std::string> write_whole_file(
    const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  auto fd = open_for_writing(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto written = write_fd(*fd, bytes);
  const int closed = ::close(*fd);
  if (!written) return written;
  if (closed != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace halvorn::formats
