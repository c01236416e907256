/*
 * Draws integers from one Mersenne Twister, created and seeded on first use and shared behind a
 * mutex.
 */
#include "engine/Random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace engine {
namespace {

std::mutex randomLock;

std::mt19937& generator() {
  static std::mt19937 rng(
      static_cast<std::mt19937::result_type>(std::chrono::system_clock::now().time_since_epoch().count() ^
                                             std::chrono::steady_clock::now().time_since_epoch().count()));
  return rng;
}

}  // namespace

// With range 6, a draw of 0x80000000 gives 3 and the largest draw gives 5.
std::int32_t Random(std::int32_t range) {
  if (range <= 0) return 0;
  std::lock_guard<std::mutex> lock(randomLock);
  // A 32-bit draw scaled to the range.
  return static_cast<std::int32_t>((static_cast<std::uint64_t>(generator()()) * static_cast<std::uint64_t>(range)) >>
                                   32);
}

void RandomizeForTesting(std::uint64_t seed) {
  std::lock_guard<std::mutex> lock(randomLock);
  // Folds in the upper half, since the generator keeps only 32 bits of a seed.
  generator().seed(static_cast<std::mt19937::result_type>(seed ^ (seed >> 32)));
}

}  // namespace engine
