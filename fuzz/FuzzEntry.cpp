// libFuzzer's entry for one target (VELMORAN_FUZZ_TARGET names its function).
// A broken rule aborts, so libFuzzer saves the input as a crash.
#include <cstdio>
#include <cstdlib>

#include "fuzz/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    fuzz::VELMORAN_FUZZ_TARGET(data, size);
  } catch (const fuzz::Broken& e) {
    std::fprintf(stderr, "BROKEN: %s\n", e.what());
    std::abort();
  }
  return 0;
}
