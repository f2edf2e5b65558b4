#include <malloc.h>
#include <unistd.h>

#include <limits>

#include <cstring>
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

unsigned processor_count() { return std::thread::hardware_concurrency(); }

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

std::string system_error_text(int code) { return std::system_category().message(code); }

}  // namespace halvorn::platform
