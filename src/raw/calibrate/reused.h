#pragma once

// Working arrays kept from one call to the next: the calibration passes'
// and the demosaic's scratch rows. On a large sensor fresh ones cost a page
// fault per 4 KiB each time (and a pass's many small blocks, freed together,
// are handed back to the system and faulted in again), which on some
// machines is more than the work done in them.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace halvorn::raw::detail {

template <typename T>
std::size_t bytes_of(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}
template <typename T>
std::size_t bytes_of(const std::vector<std::vector<T>>& parts) {
  std::size_t bytes = parts.capacity() * sizeof(std::vector<T>);
  for (const auto& p : parts) bytes += bytes_of(p);
  return bytes;
}

// Lends a set of `Arrays` for the lifetime of this object, the one given back
// last when there is one (its pages are the likeliest to be in cache), fresh
// ones otherwise; sets grown beyond 64 MiB are not kept, and no more are
// kept than threads can use at once. The sets are shared by all threads
// rather than held in thread-local storage: on Windows the destructors of
// thread-local objects may run after the thread's storage is gone.
template <typename Arrays>
class Reused {
 public:
  Reused() : arrays_(take()) {}
  ~Reused() { give_back(std::move(arrays_)); }
  Reused(const Reused&) = delete;
  Reused& operator=(const Reused&) = delete;
  Arrays& operator*() { return *arrays_; }
  Arrays* operator->() { return arrays_.get(); }

 private:
  static constexpr std::size_t kKeepBytes = std::size_t{64} << 20;
  struct Kept {
    std::mutex lock;
    std::vector<std::unique_ptr<Arrays>> sets;
  };
  static Kept& kept() {
    static Kept k;
    return k;
  }
  static std::unique_ptr<Arrays> take() {
    Kept& k = kept();
    const std::lock_guard guard(k.lock);
    if (k.sets.empty()) return std::make_unique<Arrays>();
    std::unique_ptr<Arrays> out = std::move(k.sets.back());
    k.sets.pop_back();
    return out;
  }
  // A set that is not kept is freed after the lock is let go.
  static void give_back(std::unique_ptr<Arrays> arrays) {
    if (bytes_of(*arrays) > kKeepBytes) return;
    Kept& k = kept();
    const std::lock_guard guard(k.lock);
    if (k.sets.size() < std::max(1u, std::thread::hardware_concurrency())) {
      k.sets.push_back(std::move(arrays));
    }
  }
  std::unique_ptr<Arrays> arrays_;
};

// `count` empty parts, keeping what each had reserved.
template <typename T>
void clear_parts(std::vector<std::vector<T>>& parts, std::size_t count) {
  if (parts.size() < count) parts.resize(count);
  for (auto& p : parts) p.clear();
}

}  // namespace halvorn::raw::detail
