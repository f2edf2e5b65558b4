/*
 * Implements the POSIX side of the platform file services directly over stat, open, fcntl,
 * readdir, fsync, rename and unlink. Failures come back as an errno value or an absent result, and
 * no state is kept between calls.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace halvorn::platform {

FileStatus file_status(const std::filesystem::path& path) {
  struct stat st {};
  // A failed stat, a missing name included, yields the default status: kind missing, permissions
  // 0.
  if (::stat(path.c_str(), &st) != 0) return {};
  FileStatus out;
  // Keeps the permission bits together with the setuid, setgid and sticky bits.
  out.permissions = st.st_mode & 07777;
  if (S_ISDIR(st.st_mode)) {
    out.kind = FileKind::folder;
  } else if (S_ISREG(st.st_mode)) {
    out.kind = FileKind::regular;
  } else {
    out.kind = FileKind::other;
  }
  return out;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<std::vector<std::string>> folder_entries(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

std::expected<std::FILE*, int> open_regular_file(const std::filesystem::path& path) {
  int fd;
  do {
    // O_NONBLOCK keeps the open of a FIFO with no writer from waiting; opens interrupted by a
    // signal are retried.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  // Checking the open descriptor rather than the name means the type seen belongs to the very file
  // that was opened.
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(code);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile);
  }
  // Reads from here on block as usual.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // On success the FILE takes over the descriptor, so only the failure path closes it here.
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(code);
  }
  return f;
}

std::uint64_t open_file_size(std::FILE* f) {
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

int create_new_file(const std::filesystem::path& path, std::optional<unsigned> permissions) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  // O_EXCL makes a taken name fail with EEXIST; mode 0666 is cut by the umask, and fchmod then
  // sets the requested bits exactly, with its failure ignored.
  if (permissions) (void)::fchmod(fd, *permissions & 07777);
  ::close(fd);
  return 0;
}

int sync_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int synced = ::fsync(fd);
  // errno is saved before close, which may overwrite it.
  const int error = errno;
  ::close(fd);
  // Pipes, some network and read-only file systems cannot sync.
  if (synced != 0 && error != EINVAL && error != EROFS) return error;
  return 0;
}

int replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename replaces `to` in one step only within one file system; across file systems it fails
  // with EXDEV.
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void remove_file(const std::filesystem::path& path) { ::unlink(path.c_str()); }

long process_id() { return static_cast<long>(::getpid()); }

}  // namespace halvorn::platform
