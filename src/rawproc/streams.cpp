#include "rawproc/streams.h"

#if defined(__linux__)
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace halvorn::rawproc {

long BufferedInput::fill(std::span<std::uint8_t> to) {
  for (;;) {
    const ssize_t n = ::read(fd_, to.data(), to.size());
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool BufferedInput::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.data() + begin_, done);
  begin_ += done;
  while (done < out.size()) {
    const std::size_t missing = out.size() - done;
    if (missing >= buffer_.size()) {
      // Large items go straight to their place.
      const long n = fill(out.subspan(done));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
      continue;
    }
    const long n = fill(buffer_);
    if (n <= 0) return false;
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    const std::size_t take = std::min(missing, end_);
    std::memcpy(out.data() + done, buffer_.data(), take);
    begin_ = take;
    done += take;
  }
  return true;
}

bool write_pieces(int fd, std::initializer_list<std::span<const std::uint8_t>> pieces) {
  return platform::write_pieces(fd, {pieces.begin(), pieces.size()});
}

bool write_held_bytes(int fd, std::span<const std::uint8_t> bytes) {
#if defined(__linux__)
  // A frame is 144 MB at 24 megapixels: handing its pages to the pipe saves
  // copying all of it into the kernel, and the reader's copy out is the
  // only one left.
  std::size_t done = 0;
  while (done < bytes.size()) {
    iovec iov{const_cast<std::uint8_t*>(bytes.data() + done), bytes.size() - done};
    const ssize_t n = ::vmsplice(fd, &iov, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && done == 0 && (errno == EINVAL || errno == ENOSYS || errno == EBADF)) break;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  if (done == bytes.size()) return true;
#endif
  return write_pieces(fd, {bytes});
}

bool nothing_unread(int fd) {
#if defined(__linux__)
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return true;
  // FIONREAD on either end of a pipe counts the bytes still inside it.
  int unread = 0;
  return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
#else
  (void)fd;
  return true;
#endif
}

}  // namespace halvorn::rawproc
