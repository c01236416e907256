// Whether a manifest from the distribution server may be trusted.
//
// The studio signs each manifest with Ed25519 (velmoran-publish --sign) and
// serves the signature beside it as "<manifest>.sig": 128 hex digits, white
// space around them ignored. What is signed is the manifest's statement
// (sha/Ed25519.h: ManifestSignaturePurpose(name) = kManifestSignaturePurpose, a
// zero byte and the manifest's file name, "public.xml" or "debug.xml"; then a
// zero byte and the SHA-256 of the manifest's exact bytes). The name is the one
// the program asked for (ManifestName of its address), so a signed debug.xml
// served in place of public.xml does not verify. Statements of the first form
// (kManifestSignaturePurposeV1, no name) are refused, with a message that says so. The programs carry the studio's public keys
// (TrustedManifestKeys: the build's VELMORAN_MANIFEST_KEYS, overridden by the
// environment variable of that name when it is set and not empty). With at
// least one key a manifest is accepted only when, in this order:
//   1. its exact bytes verify against one of the keys,
//   2. the root element's "version" attribute (a decimal number, required) is
//      not below the highest version this installation accepted before (kept
//      in the settings store, kManifestTrustKey "manifestVersion"),
//   3. the root element's "expires" attribute, when present
//      ("YYYY-MM-DDTHH:MM:SSZ", UTC), lies in the future.
// The root element's attributes are read only after the signature held, by a
// scanner of the first start tag; nothing else of the manifest is looked at.
// Without keys every manifest is accepted, as an unsigned one. A key list that
// holds anything but keys accepts nothing: a mistyped key must not switch
// verification off.
//
// The update session's manifest fetch (engine/UpdateSession.h): fetch the
// manifest, then SignatureURL of the same address (only when
// ManifestKeysConfigured), then CheckManifestTrust; only an accepted manifest
// is parsed into jobs. Called on the GUI thread (what it notes is read by the
// check thread the session starts afterwards); the pure parts
// (ParseManifestKeys, ReadManifestHeader, VerifyManifest) from anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace engine {

// What a manifest signature says it signs; the publisher signs with the same.
inline constexpr char kManifestSignaturePurpose[] = "velmoran distribution manifest v2";
// The first form, which named no manifest: refused.
inline constexpr char kManifestSignaturePurposeV1[] = "velmoran distribution manifest v1";

// The purpose signed for the manifest called `manifestName` ("public.xml"). Inline:
// the publisher signs with it and links nothing else of the engine.
inline std::string ManifestSignaturePurpose(const std::string& manifestName) {
  std::string purpose = kManifestSignaturePurpose;
  purpose += '\0';
  purpose += manifestName;
  return purpose;
}

// The file name a manifest address asks for: its path's last segment, without
// the query ("http://h/distribution/debug.xml?rnd=1" -> "debug.xml").
std::string ManifestName(const std::string& manifestURL);

// Where the highest accepted version is kept (value "manifestVersion"): a key of
// its own below the programs' key, so that the launcher's record stays as it is.
inline constexpr char kManifestTrustKey[] = "\\Software\\Velmoran\\Trust";

struct TrustedKeys {
  std::vector<std::string> Keys;  // raw 32-byte Ed25519 public keys, in the order given
  std::string Invalid;            // the first item that is not a key ("" when all are)
};

// Keys as 64 hex digits each, separated by ";" (a CMake list), "," or white space.
TrustedKeys ParseManifestKeys(const std::string& text);

// The keys this process trusts: VELMORAN_MANIFEST_KEYS from the environment
// when set and not empty, else the build's value.
TrustedKeys TrustedManifestKeys();

// True when a manifest must be signed (keys given, valid or not).
bool ManifestKeysConfigured();

// Whether the build carries keys of its own. A build without them was made with
// VELMORAN_ALLOW_UNSIGNED on purpose (development, tests); UnsignedBuildNotice is
// then the line --version shows under the version, else "".
bool BuiltWithManifestKeys();
std::string UnsignedBuildNotice();

// The signature's address: ".sig" appended to the path, before any query
// ("http://h/distribution/public.xml?rnd=1" -> ".../public.xml.sig?rnd=1").
std::string SignatureURL(const std::string& manifestURL);

struct ManifestHeader {
  bool Found = false;                  // a root start tag was found
  std::optional<std::string> Version;  // the attributes' raw text, when present
  std::optional<std::string> Expires;
};
ManifestHeader ReadManifestHeader(const std::string& manifest);

// Seconds since 1970-01-01 UTC of "YYYY-MM-DDTHH:MM:SSZ"; nullopt when the text
// is not exactly that form or names no real date and time.
std::optional<std::int64_t> ParseUtcTime(const std::string& text);
std::string FormatUtcTime(std::int64_t secondsSince1970);

// A decimal version number without sign or blanks, at most 18 digits.
std::optional<std::uint64_t> ParseVersion(const std::string& text);

enum class ManifestCheck {
  Unsigned,      // no keys: accepted as before
  Accepted,      // signature, version and expiry held
  BadKeyList,    // the trusted key list is not valid: nothing is accepted
  NoSignature,   // the signature file is missing (not found or empty)
  BadSignature,  // not a signature, or made by no trusted key over these bytes
  OtherName,     // signed by a trusted key, but for another manifest name
  OldStatement,  // signed by a trusted key in the first form, which names no manifest
  NoVersion,     // signed, but the version is missing or not a number
  Rollback,      // version below the highest one accepted before
  BadExpiry,     // "expires" present but not a date and time
  Expired,       // the expiry lies in the past
};

struct ManifestVerdict {
  ManifestCheck Check = ManifestCheck::Unsigned;
  std::string Text;           // one line for the log and the error text
  std::uint64_t Version = 0;  // the manifest's version when it was read
  bool Accepted() const { return Check == ManifestCheck::Unsigned || Check == ManifestCheck::Accepted; }
};

// The checks on their own: no store, no log, no clock. `signature` is the
// signature file's content, nullopt when it could not be fetched;
// `manifestName` the name asked for ("public.xml"). The signature is tried
// against the other names and the first form only after it failed, to say why.
// `manifestSha256Hex`: the SHA-256 of `manifest` in hex, taken while its bytes
// arrived (TDownloader::DocumentSHA256), so the check is the signature
// verification alone; "" (or anything but 64 hex digits) takes it here.
ManifestVerdict VerifyManifest(const TrustedKeys& keys, const std::string& manifestName, const std::string& manifest,
                               const std::optional<std::string>& signature,
                               std::optional<std::uint64_t> highestAccepted, std::int64_t nowSecondsSince1970,
                               const std::string& manifestSha256Hex = std::string());

// The process's check: TrustedManifestKeys, the stored highest version, the
// clock. Logs one line with the verdict (without keys: that the manifest is not
// signed), stores the version of an accepted signed manifest when it is higher
// than the stored one, and sets ManifestSignatureChecked. Without a name, the
// name is ManifestName(ManifestURL), the address this process fetched.
ManifestVerdict CheckManifestTrust(const std::string& manifestName, const std::string& manifest,
                                   const std::optional<std::string>& signature);
ManifestVerdict CheckManifestTrust(const std::string& manifest, const std::optional<std::string>& signature);
// As above, with the manifest's SHA-256 already taken (see VerifyManifest).
ManifestVerdict CheckManifestTrustWithDigest(const std::string& manifest, const std::string& manifestSha256Hex,
                                             const std::optional<std::string>& signature);

// True when the manifest this process accepted last was verified against a
// key; false before any check, for an unsigned one and after a refusal.
bool ManifestSignatureChecked();

// The highest manifest version this installation accepted (settings store).
std::optional<std::uint64_t> StoredManifestVersion();

}  // namespace engine
