/*
 * Decides whether a downloaded manifest may be used, from its detached Ed25519 signature, its
 * version and its expiry. CheckManifestTrust collects the inputs (keys, stored version, clock) and
 * passes them to VerifyManifest, which does no I/O and returns a verdict with the text for the
 * log. On acceptance the higher version is stored for the next check, and a shared flag is set
 * that proceedXML reads through ManifestSignatureChecked. The check must therefore run before
 * proceedXML, which demands a SHA-256 for every part only when the flag is set.
 */
#include "engine/ManifestTrust.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "engine/EngineState.h"
#include "engine/Log.h"
#include "platform/Registry.h"
#include "sha/Ed25519.h"

#ifndef VELMORAN_MANIFEST_KEYS
// A definition given by the build wins over this one; it must be a string, since it is passed to
// ParseManifestKeys as it stands.
#define VELMORAN_MANIFEST_KEYS ""
#endif

namespace engine {
namespace {

const char kVersionValue[] = "manifestVersion";
constexpr std::size_t kMaxVersionDigits = 18;  // fits an int64 and the store's text

// Result of the latest CheckManifestTrust, atomic because it may be set and read on different
// threads.
std::atomic<bool> signatureChecked{false};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trimmed(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// A key for the log: its first 16 hex digits are enough to tell keys apart.
std::string KeyName(const std::string& key) { return sha::ToHex(key).substr(0, 16); }

// The version stays 0 in verdicts reached before the header was read, so look at Check before
// using Version.
ManifestVerdict Verdict(ManifestCheck check, std::string text, std::uint64_t version = 0) {
  ManifestVerdict v;
  v.Check = check;
  v.Text = std::move(text);
  v.Version = version;
  return v;
}

std::int64_t NowSecondsSince1970() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The position after `token` when `text` continues with it at `at`.
bool StartsWith(const std::string& text, std::size_t at, const char* token) {
  // compare throws when the position lies beyond the end of the text; ReadManifestHeader keeps its
  // index at or below the size, and at the size itself this simply yields false.
  return text.compare(at, std::char_traits<char>::length(token), token) == 0;
}

// Bytes from 0x80 up count as name characters, so a UTF-8 name is not cut in the middle; the cast
// is needed because char may be signed.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

// Splits the list at runs of blanks, semicolons and commas. An item that is not hex of the exact
// key length is not dropped silently: the first such item is kept in Invalid, and VerifyManifest
// then refuses every manifest, even if other items are good keys.
TrustedKeys ParseManifestKeys(const std::string& text) {
  TrustedKeys keys;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (IsBlank(text[i]) || text[i] == ';' || text[i] == ',')) ++i;
    std::size_t end = i;
    while (end < text.size() && !IsBlank(text[end]) && text[end] != ';' && text[end] != ',') ++end;
    // Only separators were left, as after a trailing semicolon; without this the loop would never
    // end.
    if (end == i) break;
    const std::string item = text.substr(i, end - i);
    const std::optional<std::string> key = sha::FromHex(item);
    if (!key || key->size() != sha::kEd25519KeySize) {
      if (keys.Invalid.empty()) keys.Invalid = item;
    } else {
      keys.Keys.push_back(*key);
    }
    i = end;
  }
  return keys;
}

// A variable that is set and not empty replaces the built-in list entirely; the two are never
// merged.
TrustedKeys TrustedManifestKeys() {
  const char* fromEnvironment = std::getenv("VELMORAN_MANIFEST_KEYS");
  if (fromEnvironment && fromEnvironment[0]) return ParseManifestKeys(fromEnvironment);
  return ParseManifestKeys(VELMORAN_MANIFEST_KEYS);
}

// An invalid item counts as configured, so a mistyped key leads to a refusal and not to the
// Unsigned verdict.
bool ManifestKeysConfigured() {
  const TrustedKeys keys = TrustedManifestKeys();
  return !keys.Keys.empty() || !keys.Invalid.empty();
}

bool BuiltWithManifestKeys() {
  const TrustedKeys keys = ParseManifestKeys(VELMORAN_MANIFEST_KEYS);
  return !keys.Keys.empty() || !keys.Invalid.empty();
}

std::string UnsignedBuildNotice() {
  if (BuiltWithManifestKeys()) return {};
  return "Unsigned build: made without manifest keys, it accepts unsigned manifests (unless the environment "
         "variable VELMORAN_MANIFEST_KEYS gives keys); not for players";
}

std::string ManifestName(const std::string& manifestURL) {
  // The query goes first, so that a slash inside it is not taken for a folder:
  // "a/public.xml?from=x/y" gives "public.xml".
  std::string path = manifestURL.substr(0, manifestURL.find_first_of("?#"));
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The suffix belongs to the path, so it goes in front of a query: "a/public.xml?v=2" becomes
// "a/public.xml.sig?v=2".
std::string SignatureURL(const std::string& manifestURL) {
  const std::size_t query = manifestURL.find('?');
  if (query == std::string::npos) return manifestURL + ".sig";
  return manifestURL.substr(0, query) + ".sig" + manifestURL.substr(query);
}

// Scans the raw bytes just as far as the root's start tag. Malformed input raises nothing: the
// scan stops and returns what it has so far, and a missing version is then refused by
// VerifyManifest.
ManifestHeader ReadManifestHeader(const std::string& manifest) {
  ManifestHeader header;
  std::size_t i = 0;
  if (StartsWith(manifest, 0, "\xEF\xBB\xBF")) i = 3;
  // Before the root: white space, the declaration, processing instructions,
  // comments and a document type.
  for (;;) {
    while (i < manifest.size() && IsBlank(manifest[i])) ++i;
    if (StartsWith(manifest, i, "<?")) {
      const std::size_t end = manifest.find("?>", i + 2);
      if (end == std::string::npos) return header;
      i = end + 2;
    } else if (StartsWith(manifest, i, "<!--")) {
      const std::size_t end = manifest.find("-->", i + 4);
      if (end == std::string::npos) return header;
      i = end + 3;
    } else if (StartsWith(manifest, i, "<!")) {
      const std::size_t end = manifest.find('>', i + 2);
      if (end == std::string::npos) return header;
      i = end + 1;
    } else {
      break;
    }
  }
  if (i >= manifest.size() || manifest[i] != '<') return header;
  ++i;
  while (i < manifest.size() && IsNameChar(manifest[i])) ++i;
  // Set before the attributes are read, so Found stays true even when the attribute list breaks
  // off.
  header.Found = true;
  for (;;) {
    while (i < manifest.size() && IsBlank(manifest[i])) ++i;
    if (i >= manifest.size() || manifest[i] == '>' || manifest[i] == '/') return header;
    const std::size_t nameStart = i;
    while (i < manifest.size() && IsNameChar(manifest[i])) ++i;
    const std::string name = manifest.substr(nameStart, i - nameStart);
    while (i < manifest.size() && IsBlank(manifest[i])) ++i;
    if (name.empty() || i >= manifest.size() || manifest[i] != '=') return header;
    ++i;
    while (i < manifest.size() && IsBlank(manifest[i])) ++i;
    if (i >= manifest.size() || (manifest[i] != '"' && manifest[i] != '\'')) return header;
    const char quote = manifest[i++];
    const std::size_t end = manifest.find(quote, i);
    if (end == std::string::npos) return header;
    // The value is taken as written, with no entities decoded; ParseVersion and ParseUtcTime
    // accept plain characters only.
    const std::string value = manifest.substr(i, end - i);
    i = end + 1;
    // A repeated attribute makes the XML invalid; the first one counts here.
    if (name == "version" && !header.Version) header.Version = value;
    if (name == "expires" && !header.Expires) header.Expires = value;
  }
}

std::optional<std::int64_t> ParseUtcTime(const std::string& text) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[19] != 'Z')
    return std::nullopt;
  // Digits only, so a sign or blank inside a field is refused; the length check above keeps every
  // index in range.
  const auto number = [&](std::size_t at, std::size_t count) -> std::optional<int> {
    int value = 0;
    for (std::size_t k = at; k < at + count; ++k) {
      if (text[k] < '0' || text[k] > '9') return std::nullopt;
      value = value * 10 + (text[k] - '0');
    }
    return value;
  };
  const auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
             s = number(17, 2);
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                         std::chrono::day(static_cast<unsigned>(*d))};
  // Catches days the calendar lacks, which the digit checks let through: 2023-02-29 is refused,
  // 2024-02-29 passes.
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return days * 86400 + *h * 3600 + *mi * 60 + *s;
}

std::string FormatUtcTime(std::int64_t secondsSince1970) {
  std::int64_t days = secondsSince1970 / 86400;
  std::int64_t rest = secondsSince1970 % 86400;
  // Division rounds toward zero, so times before 1970 need a step back: -1 gives day 0 and rest
  // -1, corrected to day -1 and rest 86399, which prints as 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return text;
}

// The whole text must be digits: from_chars takes no sign for an unsigned type, and the pointer
// check refuses anything after the number, so "12a" fails. Leading zeros are allowed but count
// toward the 18 digits.
std::optional<std::uint64_t> ParseVersion(const std::string& text) {
  if (text.empty() || text.size() > kMaxVersionDigits) return std::nullopt;
  std::uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The order of the checks matters: the key list first, then the signature, and only then version
// and expiry, which mean something only once the signature covers them. The first failing check
// decides the verdict.
ManifestVerdict VerifyManifest(const TrustedKeys& keys, const std::string& manifestName, const std::string& manifest,
                               const std::optional<std::string>& signature,
                               std::optional<std::uint64_t> highestAccepted, std::int64_t now) {
  if (keys.Keys.empty() && keys.Invalid.empty())
    return Verdict(ManifestCheck::Unsigned, "Manifest is not signed: no trusted keys are built in or set");
  if (!keys.Invalid.empty())
    return Verdict(ManifestCheck::BadKeyList,
                   "Manifest refused: the trusted key list holds \"" + keys.Invalid + "\", which is not a key");
  // Blanks around the hex text are ignored, so a signature file may end with a line break.
  if (!signature || Trimmed(*signature).empty())
    return Verdict(ManifestCheck::NoSignature, "Manifest refused: its signature is missing");
  const std::optional<std::string> bytes = sha::FromHex(Trimmed(*signature));
  if (!bytes || bytes->size() != sha::kEd25519SignatureSize)
    return Verdict(ManifestCheck::BadSignature, "Manifest refused: the signature file holds no signature");
  // One pass over the manifest's bytes, whatever the number of keys and purposes.
  const std::string digest = sha::DocumentStatement("", manifest).substr(1);
  const auto signedBy = [&](const std::string& purpose) -> const std::string* {
    // Adding the char '\0' puts a real zero byte between purpose and digest; a string literal "\0"
    // would add nothing. The signer pointer returned below points into keys.Keys and lives as long
    // as that list.
    const std::string statement = purpose + '\0' + digest;
    for (const std::string& key : keys.Keys)
      if (sha::Ed25519Verify(key, statement, *bytes)) return &key;
    return nullptr;
  };
  const std::string* signer = signedBy(ManifestSignaturePurpose(manifestName));
  if (!signer) {
    // Only to say why: a trusted key's signature over these bytes for another
    // manifest, or in the first form, is still refused.
    for (const char* other : {"public.xml", "debug.xml"}) {
      if (other != manifestName && signedBy(ManifestSignaturePurpose(other)))
        return Verdict(ManifestCheck::OtherName, "Manifest refused: it is signed as " + std::string(other) +
                                                     ", not as the " + manifestName + " asked for");
    }
    if (signedBy(kManifestSignaturePurposeV1))
      return Verdict(ManifestCheck::OldStatement,
                     "Manifest refused: its signature is of the old form, which names no manifest; publish it "
                     "again with the current velmoran-publish");
    return Verdict(ManifestCheck::BadSignature, "Manifest refused: the signature matches no trusted key");
  }

  const ManifestHeader header = ReadManifestHeader(manifest);
  const std::optional<std::uint64_t> version = header.Version ? ParseVersion(*header.Version) : std::nullopt;
  if (!version) return Verdict(ManifestCheck::NoVersion, "Manifest refused: signed, but it carries no version");
  const std::string versionText = std::to_string(*version);
  // An equal version passes, so the same manifest can be checked again on every run: with 7
  // stored, 7 is accepted and 6 refused.
  if (highestAccepted && *version < *highestAccepted)
    return Verdict(ManifestCheck::Rollback,
                   "Manifest refused: version " + versionText + " is older than version " +
                       std::to_string(*highestAccepted) + " accepted before",
                   *version);
  std::string expiry = "no expiry";
  if (header.Expires) {
    const std::optional<std::int64_t> expires = ParseUtcTime(*header.Expires);
    if (!expires)
      return Verdict(ManifestCheck::BadExpiry, "Manifest refused: its expiry \"" + *header.Expires + "\" is not a date",
                     *version);
    // The expiry second itself already counts as expired.
    if (now >= *expires)
      return Verdict(ManifestCheck::Expired,
                     "Manifest refused: version " + versionText + " expired at " + *header.Expires, *version);
    expiry = "expires " + *header.Expires;
  }
  return Verdict(ManifestCheck::Accepted,
                 "Manifest signature checked: key " + KeyName(*signer) + ", version " + versionText + ", " + expiry,
                 *version);
}

// Gives nullopt both when nothing is stored and when the stored text is no version;
// CheckManifestTrust tells the two apart.
std::optional<std::uint64_t> StoredManifestVersion() {
  const std::optional<std::string> text = platform::Registry().ReadString(kManifestTrustKey, kVersionValue);
  if (!text) return std::nullopt;
  return ParseVersion(*text);
}

ManifestVerdict CheckManifestTrust(const std::string& manifest, const std::optional<std::string>& signature) {
  return CheckManifestTrust(ManifestName(ManifestURL), manifest, signature);
}

ManifestVerdict CheckManifestTrust(const std::string& manifestName, const std::string& manifest,
                                   const std::optional<std::string>& signature) {
  // Cleared first, so a refusal after an earlier acceptance does not leave the flag set.
  signatureChecked = false;
  const TrustedKeys keys = TrustedManifestKeys();
  std::optional<std::uint64_t> highest;
  if (!keys.Keys.empty()) {
    highest = StoredManifestVersion();
    // A value that can be read but not parsed is logged; highest stays empty, so this check has no
    // lower limit for the version.
    if (!highest && platform::Registry().ReadString(kManifestTrustKey, kVersionValue))
      addToLog("The stored manifest version is not a number; it is replaced by the next accepted one");
  }
  const ManifestVerdict verdict = VerifyManifest(keys, manifestName, manifest, signature, highest,
                                                 NowSecondsSince1970());
  addToLog(verdict.Text);
  if (verdict.Check == ManifestCheck::Accepted) {
    signatureChecked = true;
    // The store is written only when the version rises, so it never goes down from a readable
    // value. A failed write is logged and the manifest stays accepted.
    if (!highest || verdict.Version > *highest) {
      if (!platform::Registry().WriteString(kManifestTrustKey, kVersionValue, std::to_string(verdict.Version)))
        addToLog("The manifest version could not be stored");
    }
  }
  return verdict;
}

bool ManifestSignatureChecked() { return signatureChecked; }

}  // namespace engine
