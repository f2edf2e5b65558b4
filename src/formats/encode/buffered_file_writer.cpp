/*
 * Writes encoder output to files through POSIX descriptors. `write_fd` retries partial and
 * interrupted writes until every byte is out. `BufferedFileWriter` owns one descriptor and gathers
 * small writes in a fixed buffer, flushing before any direct write so byte order is kept.
 * `ReplacementFile` follows a fixed sequence: `reserve` creates a fresh hidden file beside the
 * target, the caller writes to `path()`, and `commit` syncs it and renames it over the target. If
 * commit never succeeds, the destructor deletes the temporary file.
 */
#include "formats/encode/buffered_file_writer.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include "platform/platform.h"

namespace halvorn::formats {
namespace {

std::string errno_text(int code) { return platform::system_error_text(code); }

// A partial write advances the span and loops; an interrupted call is retried. A write of zero
// bytes is reported as an I/O error so the loop cannot spin forever.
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

// Only the `used_` bytes are copied. The source is left with descriptor -1, so its destructor
// neither flushes nor closes.
BufferedFileWriter::BufferedFileWriter(BufferedFileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), used_(std::exchange(other.used_, 0)) {
  std::memcpy(buffer_.data(), other.buffer_.data(), used_);
}

BufferedFileWriter& BufferedFileWriter::operator=(BufferedFileWriter&& other) noexcept {
  if (this != &other) {
    // The file this object already holds is flushed and closed first, so its pending bytes are not
    // lost by the move.
    close_quietly();
    fd_ = std::exchange(other.fd_, -1);
    used_ = std::exchange(other.used_, 0);
    std::memcpy(buffer_.data(), other.buffer_.data(), used_);
  }
  return *this;
}

BufferedFileWriter::~BufferedFileWriter() { close_quietly(); }

// Errors from the flush are dropped, which keeps the destructor noexcept; `close()` is the way to
// see them.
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
  // Example: with 8000 bytes buffered, a 100-byte write fits (8100 ≤ 8192). A 300-byte write
  // flushes the 8000 and restarts the buffer at 300. A 10,000-byte write flushes and then goes
  // straight to the file.
  if (used_ + bytes.size() <= kBufferSize) {
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }
  // If the flush fails, none of `bytes` is taken.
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
  // The descriptor is closed even when the flush failed. A flush error is reported ahead of a
  // close error.
  const int rc = ::close(std::exchange(fd_, -1));
  if (!flushed) return flushed;
  if (rc != 0) return std::unexpected(errno_text(errno));
  return {};
}

[[nodiscard]] std::expected<void, std::string> write_whole_file(
    const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  auto fd = open_for_writing(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // Unbuffered: the whole span goes through the retrying write loop. The descriptor is always
  // closed, and the write error wins over the close error.
  auto written = write_fd(*fd, bytes);
  const int closed = ::close(*fd);
  if (!written) return written;
  if (closed != 0) return std::unexpected(errno_text(errno));
  return {};
}

namespace {

// A name no other writer picks: hidden, after the target's own name, with the
// process and a random part.
std::filesystem::path temporary_name(const std::filesystem::path& target, unsigned attempt) {
  // The process-wide counter keeps names apart between threads. The per-thread generator, seeded
  // with the process id mixed in, keeps them apart between processes.
  static std::atomic<unsigned> serial{0};
  const long pid = platform::process_id();
  thread_local std::mt19937_64 rng(std::random_device{}() ^ static_cast<std::uint64_t>(pid));
  char tail[64];
  std::snprintf(tail, sizeof tail, ".halvorn-%d-%u-%u-%08llx", static_cast<int>(pid),
                serial.fetch_add(1), attempt, static_cast<unsigned long long>(rng() >> 32));
  std::filesystem::path name = target;
  // Cut so that the name stays within the folder's limit on names.
  std::string file = ".";
  // At most the first 200 bytes of the target's name are kept. The leading dot hides the file.
  file.append(platform::utf8_from_path(target.filename()), 0, 200);
  file.append(tail);
  name.replace_filename(platform::path_from_utf8(file));
  return name;
}

}  // namespace

[[nodiscard]] std::expected<ReplacementFile, std::string> ReplacementFile::reserve(
    const std::filesystem::path& target_path) {
  std::filesystem::path target = target_path;
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec))) {
    // If the link cannot be resolved, the link's own path stays the target.
    auto resolved = std::filesystem::canonical(target, ec);
    if (!ec) target = std::move(resolved);
  }
  const platform::FileStatus st = platform::file_status(target);
  const bool exists = st.kind != platform::FileKind::missing;
  // A folder gets `EISDIR`; any other kind that exists but is not a regular file is refused.
  if (st.kind == platform::FileKind::folder) return std::unexpected(errno_text(EISDIR));
  if (exists && st.kind != platform::FileKind::regular) {
    return std::unexpected(std::string("not a regular file"));
  }
  for (unsigned attempt = 0;; ++attempt) {
    std::filesystem::path temp = temporary_name(target, attempt);
    // The replaced file keeps its permissions.
    const int error =
        platform::create_new_file(temp, exists ? std::optional(st.permissions) : std::nullopt);
    if (error != 0) {
      // A name collision moves on to the next attempt, up to attempt 100; any other error stops at
      // once.
      if (error == EEXIST && attempt < 100) continue;
      return std::unexpected(errno_text(error));
    }
    return ReplacementFile(std::move(target), std::move(temp));
  }
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})) {}

ReplacementFile::~ReplacementFile() {
  // The file is removed on a best-effort basis; the result is ignored.
  if (!temp_.empty()) platform::remove_file(temp_);
}

[[nodiscard]] std::expected<void, std::string> ReplacementFile::commit() {
  if (temp_.empty()) return std::unexpected(errno_text(EBADF));
  // Flushed before the rename, so a crash of the machine cannot leave the
  // new name on a file whose contents never reached the disk.
  if (const int error = platform::sync_file(temp_); error != 0) {
    return std::unexpected(errno_text(error));
  }
  // If the rename fails, `temp_` is kept, so the destructor still removes the temporary file.
  if (const int error = platform::replace_file(temp_, target_); error != 0) {
    return std::unexpected(errno_text(error));
  }
  // Once renamed, the path now names the target's contents, so the destructor must not delete it.
  temp_.clear();
  return {};
}

}  // namespace halvorn::formats
