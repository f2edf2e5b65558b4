#include "raw/decode_buffer.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace halvorn::raw::detail {
namespace {

// Below this the page faults do not matter.
constexpr std::size_t kLargeBytes = std::size_t{8} << 20;

template <class T>
std::vector<T> large_buffer(std::size_t n) {
  std::vector<T> v;
  v.reserve(n);
#if defined(MADV_HUGEPAGE)
  const std::size_t bytes = n * sizeof(T);
  if (bytes >= kLargeBytes) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
    const std::uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t to = (begin + bytes) & ~(kHuge - 1);
    // Advice only: when the kernel says no, the buffer works as before.
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
#endif
  v.resize(n);
  return v;
}

}  // namespace

std::vector<std::uint16_t> large_buffer16(std::size_t n) { return large_buffer<std::uint16_t>(n); }
std::vector<std::uint8_t> large_buffer8(std::size_t n) { return large_buffer<std::uint8_t>(n); }

}  // namespace halvorn::raw::detail
