#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace halvorn::platform {

std::optional<std::filesystem::path> own_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::filesystem::path own_executable_dir() {
  auto p = own_executable_path();
  if (!p) return {};
  return p->parent_path();
}

unsigned processor_count() {
  // The processors this process may run on (taskset, cgroup cpusets), not
  // all the machine has: a loader started for a core we may not use only
  // competes with the others. The set is sized for machines beyond the
  // fixed 1024-processor mask.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(static_cast<std::size_t>(cpus));
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(static_cast<std::size_t>(cpus));
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    const int err = errno;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<unsigned>(count) : 0u;
    if (err != EINVAL) break;
  }
  return std::thread::hardware_concurrency();
}

unsigned long long physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size);
}

std::filesystem::path program_file_name(const char* stem) { return std::filesystem::path(stem); }

void keep_freed_memory_for_reuse() {
#if defined(__GLIBC__)
  // Large blocks would otherwise be mapped and unmapped one by one.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
#endif
}

void advise_huge_pages(void* p, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t to = (begin + bytes) & ~(kHuge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

void end_process_abruptly() { std::abort(); }

bool local_time(std::time_t when, std::tm& out) { return localtime_r(&when, &out) != nullptr; }

std::string system_error_text(int code) { return std::system_category().message(code); }

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

int open_descriptor(const std::filesystem::path& path, bool for_writing) {
  const int flags = for_writing ? O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC : O_RDONLY | O_CLOEXEC;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int file_read_error(const std::filesystem::path& path) {
  const int fd = open_descriptor(path, false);
  if (fd < 0) return errno;
  struct stat st {};
  const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  return folder ? EISDIR : 0;
}

// POSIX streams never translate bytes.
void use_binary_standard_streams() {}

bool write_text(std::FILE* stream, std::string_view utf8) {
  const bool put = std::fwrite(utf8.data(), 1, utf8.size(), stream) == utf8.size();
  return std::fflush(stream) == 0 && put && std::ferror(stream) == 0;
}

bool write_pieces(int fd, std::span<const std::span<const std::uint8_t>> pieces) {
  constexpr std::size_t kMaxPieces = 8;
  iovec iov[kMaxPieces];
  std::size_t count = 0;
  for (const auto& p : pieces) {
    if (p.empty()) continue;
    if (count == kMaxPieces) return false;
    iov[count++] = {const_cast<std::uint8_t*>(p.data()), p.size()};
  }
  iovec* next = iov;
  while (count > 0) {
    const ssize_t n = ::writev(fd, next, static_cast<int>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Skip what went out; a piece cut short continues where it stopped.
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return true;
}

namespace {

// dlerror() starts its text with the file's path; callers put the path in
// their own message, so it is dropped here.
std::string dl_error_text(const std::string& path) {
  const char* e = dlerror();
  std::string text = e ? e : "unknown error";
  const std::string prefix = path + ": ";
  if (!path.empty() && text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

}  // namespace

std::expected<LibraryHandle, std::string> open_library(const std::filesystem::path& path) {
  dlerror();
  // Never unmapped, even after close_library: a decoder library keeps
  // thread-local state (its last error) on our pool's threads, whose exit
  // would otherwise run destructors in code that is gone.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!h) return std::unexpected(dl_error_text(path.native()));
  return h;
}

std::expected<void*, std::string> find_symbol(LibraryHandle library, const char* name) {
  dlerror();
  void* sym = dlsym(library, name);
  if (sym) return sym;
  const char* e = dlerror();
  if (!e) return std::unexpected(std::string("undefined symbol: ") + name);
  const std::string text = e;
  // dlerror puts the library's path first ("/x/y.so: undefined symbol: rd_abi").
  link_map* map = nullptr;
  if (dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) {
    const std::string prefix = std::string(map->l_name) + ": ";
    if (text.starts_with(prefix)) return std::unexpected(text.substr(prefix.size()));
  }
  return std::unexpected(text);
}

void close_library(LibraryHandle library) {
  if (library) dlclose(library);
}

}  // namespace halvorn::platform
