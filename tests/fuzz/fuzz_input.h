#pragma once

// Shared pieces of the fuzz entries: a reader that turns the fuzzer's bytes
// into typed values, a scratch file for readers that only take a path, and
// a check that ends the run loudly when a property does not hold.

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace halvorn::fuzz {

// Takes values from the front of the input; past the end everything reads
// as zero or empty, so every input is usable.
class Input {
 public:
  explicit Input(std::span<const std::uint8_t> data) : data_(data) {}

  std::uint8_t u8() { return pos_ < data_.size() ? data_[pos_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  std::uint32_t u32() { return u16() | (static_cast<std::uint32_t>(u16()) << 16); }
  bool flag() { return (u8() & 1) != 0; }

  // A string of up to `max` bytes, its length taken from one byte.
  std::string text(std::size_t max = 255) {
    const std::size_t want = u8() % (max + 1);
    const std::size_t n = std::min(want, data_.size() - pos_);
    std::string s(reinterpret_cast<const char*>(data_.data() + pos_), n);
    pos_ += n;
    return s;
  }

  std::span<const std::uint8_t> rest() {
    auto r = data_.subspan(pos_);
    pos_ = data_.size();
    return r;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Bytes handed out in order, as a pipe would; a read past the end fails
// and takes nothing.
class ByteStream {
 public:
  explicit ByteStream(std::span<const std::uint8_t> data) : data_(data) {}
  bool read(std::span<std::uint8_t> out) {
    if (out.size() > data_.size() - pos_) return false;
    std::memcpy(out.data(), data_.data() + pos_, out.size());
    pos_ += out.size();
    return true;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// One file name per process, written for an input and removed when the
// input is done, so no run leaves files behind (a crash leaves its last).
// Memory-backed when the system has /dev/shm, so the readers' own file
// handling is what is tried, not the disk.
class ScratchFile {
 public:
  explicit ScratchFile(std::string_view extension) {
    std::error_code ec;
    std::filesystem::path dir = "/dev/shm";
    if (!std::filesystem::is_directory(dir, ec)) dir = std::filesystem::temp_directory_path();
    path_ = dir / ("halvorn-fuzz-" + std::to_string(::getpid()) + std::string(extension));
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // The file while it is in scope.
  class Written {
   public:
    explicit Written(const std::filesystem::path& path) : path_(path) {}
#ifdef _WIN32
    ~Written() { ::_wunlink(path_.c_str()); }
#else
    ~Written() { ::unlink(path_.c_str()); }
#endif
    Written(const Written&) = delete;
    Written& operator=(const Written&) = delete;
    const std::filesystem::path& path() const { return path_; }

   private:
    const std::filesystem::path& path_;
  };

  // Plain system calls: a stream's buffer would cost an allocation per input.
  [[nodiscard]] Written write(std::span<const std::uint8_t> bytes) const {
#ifdef _WIN32
    const int fd =
        ::_wopen(path_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
#else
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
#endif
    if (fd < 0) fail();
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ::ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail();
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return Written(path_);
  }

 private:
  [[noreturn]] static void fail() {
    std::perror("fuzz scratch file");
    std::abort();
  }

  std::filesystem::path path_;
};

// A broken property is a finding: say which and stop with a crash.
inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

}  // namespace halvorn::fuzz
