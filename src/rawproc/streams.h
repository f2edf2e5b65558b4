#pragma once

// The program's two pipes: requests come in through one buffer, answers go
// out in as few writes as the system allows, never copied into a buffer of
// their own.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace halvorn::rawproc {

// Reads a file descriptor through one buffer.
class BufferedInput {
 public:
  explicit BufferedInput(int fd) : fd_(fd), buffer_(kBufferSize) {}

  // Fills `out` completely; false at the end of input or on a read error.
  [[nodiscard]] bool read_exact(std::span<std::uint8_t> out);

 private:
  static constexpr std::size_t kBufferSize = 64 * 1024;
  // One read() into `to`; 0 at the end, -1 on failure.
  long fill(std::span<std::uint8_t> to);

  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0, end_ = 0;
};

// Writes the pieces in order, straight from where they lie; false when the
// system refuses (a closed pipe included).
[[nodiscard]] bool write_pieces(int fd,
                                std::initializer_list<std::span<const std::uint8_t>> pieces);

// Writes `bytes`, which the caller leaves untouched until the reader has
// taken them all (the next request shows that): into a pipe the pages are
// handed over by reference (vmsplice) instead of being copied; anything else
// gets plain writes.
[[nodiscard]] bool write_held_bytes(int fd, std::span<const std::uint8_t> bytes);

// True when nothing written to `fd` waits unread: every page handed over by
// reference has then been copied out by the reader and may be written again.
// Always true where nothing is handed over by reference (not a pipe, or a
// system without vmsplice).
[[nodiscard]] bool nothing_unread(int fd);

template <typename T>
std::span<const std::uint8_t> as_bytes_of(std::span<const T> values) {
  return {reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()};
}

}  // namespace halvorn::rawproc
