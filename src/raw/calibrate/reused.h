#pragma once

// Working arrays of the calibration passes kept on the calling thread from
// one call to the next. On a large sensor fresh ones cost a page fault per
// 4 KiB each time (and a pass's many small blocks, freed together, are
// handed back to the system and faulted in again), which on some machines
// is more than the work done in them.

#include <cstddef>
#include <memory>
#include <vector>

namespace halvorn::raw::detail {

// Lends the thread's kept `Arrays` for the lifetime of this object. A call
// made while they are lent out (a nested call from a stolen task) gets
// fresh ones; arrays grown beyond 64 MiB are not kept.
template <typename Arrays>
class Reused {
 public:
  Reused() : arrays_(kept() ? std::move(kept()) : std::make_unique<Arrays>()) {}
  ~Reused() {
    if (!kept() && bytes_of(*arrays_) <= kKeepBytes) kept() = std::move(arrays_);
  }
  Reused(const Reused&) = delete;
  Reused& operator=(const Reused&) = delete;
  Arrays& operator*() { return *arrays_; }
  Arrays* operator->() { return arrays_.get(); }

 private:
  static constexpr std::size_t kKeepBytes = std::size_t{64} << 20;
  static std::unique_ptr<Arrays>& kept() {
    thread_local std::unique_ptr<Arrays> arrays;
    return arrays;
  }
  std::unique_ptr<Arrays> arrays_;
};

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

// `count` empty parts, keeping what each had reserved.
template <typename T>
void clear_parts(std::vector<std::vector<T>>& parts, std::size_t count) {
  if (parts.size() < count) parts.resize(count);
  for (auto& p : parts) p.clear();
}

}  // namespace halvorn::raw::detail
