#pragma once

#include <cstdint>

namespace halvorn::skygen {

// SplitMix64 finaliser: a fast, well-mixed hash of one 64-bit word. Every
// random choice is a pure function of (seed, purpose, index), so frames come
// out the same whatever the thread schedule.
inline std::uint64_t mix64(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

inline std::uint64_t key(std::uint64_t seed, std::uint64_t purpose, std::uint64_t index = 0) {
  return mix64(mix64(seed ^ (purpose * 0xd1b54a32d192ed03ULL)) + index);
}

// Uniform in [0, 1).
inline double unit(std::uint64_t h) { return static_cast<double>(h >> 11) * 0x1.0p-53; }

// A sequential stream for building the scene.
class Rng {
 public:
  Rng(std::uint64_t seed, std::uint64_t purpose) : state_(key(seed, purpose)) {}
  std::uint64_t next() { return mix64(state_++); }
  double uniform() { return unit(next()); }
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }

 private:
  std::uint64_t state_;
};

}  // namespace halvorn::skygen
