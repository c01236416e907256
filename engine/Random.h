// The process's one pseudo-random generator, seeded once from the clock before
// its first use. GUI thread only.
#pragma once

#include <cstdint>

namespace engine {

// Uniform integer in [0, range); 0 when range <= 0.
std::int32_t Random(std::int32_t range);

// Tests only: fixes the sequence.
void RandomizeForTesting(std::uint64_t seed);

}  // namespace engine
