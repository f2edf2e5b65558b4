#include "core/frame/buffer.h"

#include "platform/platform.h"

namespace halvorn::core {
namespace {

// Below this the page faults do not matter.
constexpr std::size_t kLargeBytes = std::size_t{8} << 20;

template <class T>
std::vector<T> reserved(std::size_t n) {
  std::vector<T> v;
  v.reserve(n);
  if (n * sizeof(T) >= kLargeBytes) platform::advise_huge_pages(v.data(), n * sizeof(T));
  return v;
}

template <class T>
std::vector<T> large_buffer(std::size_t n) {
  std::vector<T> v = reserved<T>(n);
  v.resize(n);
  return v;
}

}  // namespace

std::vector<std::uint16_t> large_buffer16(std::size_t n) { return large_buffer<std::uint16_t>(n); }
std::vector<std::uint8_t> large_buffer8(std::size_t n) { return large_buffer<std::uint8_t>(n); }
std::vector<std::uint16_t> large_buffer16_reserved(std::size_t n) {
  return reserved<std::uint16_t>(n);
}

}  // namespace halvorn::core
