/*
 * Draws from one Mersenne Twister made at first use; each draw changes its state and so holds the
 * mutex.
 */
#include "sys/random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace orv::sys {

namespace {
struct randomSource {
  std::mutex mu;
  std::mt19937_64 gen{static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count())};
};
randomSource& rng() {
  static randomSource r;
  return r;
}
}  // namespace

std::uint32_t RandUint32() {
  auto& r = rng();
  std::lock_guard<std::mutex> l(r.mu);
  // Keeps the upper half of the 64-bit draw.
  return static_cast<std::uint32_t>(r.gen() >> 32);
}

std::int64_t RandInt63n(std::int64_t n) {
  auto& r = rng();
  std::lock_guard<std::mutex> l(r.mu);
  // Both bounds are inclusive, hence n - 1.
  return std::uniform_int_distribution<std::int64_t>(0, n - 1)(r.gen);
}

}  // namespace orv::sys
