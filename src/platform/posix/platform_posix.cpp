#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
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

std::string system_error_text(int code) { return std::system_category().message(code); }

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
