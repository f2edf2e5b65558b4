#include "core/frame/buffer.h"

#include <mutex>
#include <utility>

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

// One frame being decoded while another is folded; more would only hold
// memory that the loader window already bounds.
constexpr std::size_t kKeptBuffers = 2;

struct Kept {
  std::mutex lock;
  std::vector<std::vector<std::uint16_t>> buffers;
};

Kept& kept() {
  static Kept k;
  return k;
}

}  // namespace

template <class T>
std::vector<T> large_filled(std::size_t n, T value) {
  std::vector<T> v = reserved<T>(n);
  v.resize(n, value);
  return v;
}
template std::vector<std::uint16_t> large_filled(std::size_t, std::uint16_t);
template std::vector<std::uint32_t> large_filled(std::size_t, std::uint32_t);
template std::vector<std::uint64_t> large_filled(std::size_t, std::uint64_t);
template std::vector<float> large_filled(std::size_t, float);

std::vector<std::uint16_t> large_buffer16(std::size_t n) {
  return large_filled<std::uint16_t>(n, 0);
}
std::vector<std::uint8_t> large_buffer8(std::size_t n) {
  std::vector<std::uint8_t> v = reserved<std::uint8_t>(n);
  v.resize(n);
  return v;
}
std::vector<std::uint16_t> large_buffer16_reserved(std::size_t n) {
  return reserved<std::uint16_t>(n);
}
std::vector<std::uint16_t> overwritable_buffer16(std::size_t n) {
  if (n * sizeof(std::uint16_t) >= kLargeBytes) {
    Kept& k = kept();
    const std::lock_guard guard(k.lock);
    for (auto& b : k.buffers) {
      if (b.size() == n) {
        std::vector<std::uint16_t> out = std::move(b);
        std::swap(b, k.buffers.back());
        k.buffers.pop_back();
        return out;
      }
    }
  }
  return large_buffer16(n);
}

void recycle_frame_buffer(std::vector<std::uint16_t>&& buffer) {
  std::vector<std::uint16_t> spent = std::move(buffer);
  if (spent.size() * sizeof(std::uint16_t) < kLargeBytes) return;
  Kept& k = kept();
  const std::lock_guard guard(k.lock);
  if (k.buffers.size() < kKeptBuffers) k.buffers.push_back(std::move(spent));
  // Otherwise `spent` is freed here; a 144 MB free under the lock is only an
  // unmap or a heap insert.
}

void release_recycled_buffers() {
  std::vector<std::vector<std::uint16_t>> freed;
  Kept& k = kept();
  {
    const std::lock_guard guard(k.lock);
    freed.swap(k.buffers);
  }
}

}  // namespace halvorn::core
