// Signing manifests in tests the way velmoran-publish --sign does: a studio key
// made for the test, the root element's version and expiry, and the signature
// file's text. Header only, so that the engine, launcher and downloader tests
// share it without another library.
#pragma once

#include <cstdint>
#include <string>

#include "engine/ManifestTrust.h"
#include "sha/Ed25519.h"

namespace signtest {

struct StudioKey {
  sha::Ed25519KeyPair Pair = sha::Ed25519Generate();
  std::string PublicHex() const { return sha::ToHex(Pair.Public); }
  // The content of "<manifest>.sig" for these exact bytes, served as `name`.
  std::string Signature(const std::string& manifest, const std::string& name = "public.xml") const {
    return sha::ToHex(sha::SignDocument(Pair, engine::ManifestSignaturePurpose(name), manifest)) + "\n";
  }
  // A signature of the first form, which names no manifest.
  std::string OldFormSignature(const std::string& manifest) const {
    return sha::ToHex(sha::SignDocument(Pair, engine::kManifestSignaturePurposeV1, manifest)) + "\n";
  }
};

// `manifest` (which starts with "<distribution") with version and, when given,
// expiry on its root element.
inline std::string Stamped(const std::string& manifest, std::uint64_t version, const std::string& expires = "") {
  const std::string tag = "<distribution";
  const std::size_t at = manifest.find(tag);
  std::string attributes = " version=\"" + std::to_string(version) + "\"";
  if (!expires.empty()) attributes += " expires=\"" + expires + "\"";
  return manifest.substr(0, at + tag.size()) + attributes + manifest.substr(at + tag.size());
}

// The manifest with one bit of its middle byte flipped.
inline std::string OneByteChanged(std::string manifest) {
  manifest[manifest.size() / 2] ^= 0x01;
  return manifest;
}

}  // namespace signtest
