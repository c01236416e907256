// The publisher's cutter: content-defined cuts plus each chunk's SHA-256, on
// one core, over bytes already in memory (what a file in the page cache costs
// beyond its reading). Prints "<MB/s cut+sha256> <MB/s sha256 alone> <chunks>
// <average chunk bytes>" for bench/patch/run.sh.
//   patch_cut_bench [MIB]   (default 256)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "sha/ChunkCutter.h"
#include "sha/SHA256.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 256;
  std::string bytes(mib << 20, '\0');
  std::mt19937_64 random(1);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t v = random();
    std::memcpy(&bytes[i], &v, 8);
  }
  double bestCut = 1e9, bestSha = 1e9;
  std::size_t chunks = 0;
  for (int run = 0; run < 3; ++run) {
    auto start = std::chrono::steady_clock::now();
    sha::ChunkHasher hasher;
    for (std::size_t at = 0; at < bytes.size(); at += 4 << 20)
      hasher.Feed(bytes.data() + at, std::min<std::size_t>(4 << 20, bytes.size() - at));
    chunks = hasher.Finish().size();
    bestCut = std::min(bestCut, Seconds(start));
    start = std::chrono::steady_clock::now();
    sha::Sha256 digest;
    digest.Update(bytes.data(), bytes.size());
    digest.FinalHex();
    bestSha = std::min(bestSha, Seconds(start));
  }
  const double mb = static_cast<double>(bytes.size()) / 1e6;
  std::printf("%.0f %.0f %zu %.0f\n", mb / bestCut, mb / bestSha, chunks,
              static_cast<double>(bytes.size()) / static_cast<double>(chunks));
  return 0;
}
