// manifest_trust_bench: what the signature check adds to a manifest fetch.
//
// One manifest of FILES files (default 100,000; set VELMORAN_BENCH_FILES), in
// the shape velmoran-publish writes it (sha1 and sha256 on every part, version
// and expiry on the root), signed once before the clock starts. Measured:
//   Parse            loading it into the engine's XML document: the work every
//                    manifest fetch does anyway, signed or not (the peer)
//   Verify           engine::VerifyManifest: SHA-256 of the exact bytes, one
//                    Ed25519 verification, the root tag's version and expiry
//   VerifySecondKey  the same with the signer second of two trusted keys (a
//                    studio in the middle of a key rotation: two verifications)
//   Sha256           one SHA-256 pass over the bytes, for scale
// bench/trust/run.sh prints each against Parse.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "engine/ManifestTrust.h"
#include "engine/Xml.h"
#include "sha/Ed25519.h"
#include "sha/SHA256.h"

namespace {

std::string RandomHex(std::mt19937_64& random, std::size_t digits) {
  static const char* hex = "0123456789abcdef";
  std::string out(digits, '0');
  for (char& c : out) c = hex[random() & 15];
  return out;
}

struct Fixture {
  std::string manifest;
  std::string signature;
  engine::TrustedKeys oneKey, twoKeys;

  Fixture() {
    const char* files = std::getenv("VELMORAN_BENCH_FILES");
    const int count = files ? std::atoi(files) : 100000;
    std::mt19937_64 random(16);
    manifest =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<distribution version=\"42\" expires=\"2099-01-01T00:00:00Z\">\n  <packages>\n";
    for (int i = 0; i < count; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "Velmoran/Content/Paks/chunk%06d.pak", i);
      std::string local = name;
      for (char& c : local)
        if (c == '/') c = '\\';
      const std::string size = std::to_string(1000 + random() % 100000000);
      manifest += "    <file file=\"" + local + "\" size=\"" + size + "\">\n      <part file=\"" + name + "\" sha1=\"" +
                  RandomHex(random, 40) + "\" sha256=\"" + RandomHex(random, 64) + "\" size=\"" + size +
                  "\" />\n    </file>\n";
    }
    manifest += "  </packages>\n</distribution>\n";
    const sha::Ed25519KeyPair signer = sha::Ed25519Generate();
    const sha::Ed25519KeyPair other = sha::Ed25519Generate();
    signature = sha::ToHex(sha::SignDocument(signer, engine::ManifestSignaturePurpose("public.xml"), manifest)) + "\n";
    oneKey.Keys = {signer.Public};
    twoKeys.Keys = {other.Public, signer.Public};
  }
};

const Fixture& TheFixture() {
  static const Fixture fixture;
  return fixture;
}

constexpr std::int64_t kNow = 1800000000;

void Parse(benchmark::State& state) {
  const Fixture& f = TheFixture();
  auto document = engine::CreateXmlDocument();
  for (auto _ : state) document->LoadFromBytes(f.manifest);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.manifest.size()));
  state.counters["manifest_bytes"] = static_cast<double>(f.manifest.size());
}

void Verify(benchmark::State& state, bool secondKey) {
  const Fixture& f = TheFixture();
  const engine::TrustedKeys& keys = secondKey ? f.twoKeys : f.oneKey;
  for (auto _ : state) {
    const engine::ManifestVerdict v = engine::VerifyManifest(keys, "public.xml", f.manifest, f.signature, 41, kNow);
    if (v.Check != engine::ManifestCheck::Accepted) state.SkipWithError(v.Text.c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.manifest.size()));
}

void Sha256(benchmark::State& state) {
  const Fixture& f = TheFixture();
  for (auto _ : state) benchmark::DoNotOptimize(sha::Sha256Hex(f.manifest));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.manifest.size()));
}

BENCHMARK(Parse)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Verify, Verify, false)->Name("Verify")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Verify, VerifySecondKey, true)->Name("VerifySecondKey")->Unit(benchmark::kMillisecond);
BENCHMARK(Sha256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
