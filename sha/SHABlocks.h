// Internal to the SHA unit: the multi-block SHA-1 compression functions.
//
// Each processes `blocks` consecutive 64-byte blocks read straight from `data`
// into state[0..4]. They leave no message words behind in memory they own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sha::detail {

using BlockFunction = void (*)(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);

void PortableBlocks(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);

// The SHA extensions version, or nullptr when this build or this CPU lacks them.
BlockFunction ShaNiBlocks();

// Overwrites memory with zeros in a way the optimiser may not drop.
void SecureZero(void* data, std::size_t size);

}  // namespace sha::detail
