// The manifest's trust check (engine/ManifestTrust.h) and the crypto under it
// (sha/SHA256.h, sha/Ed25519.h): published test vectors, then the verdict for
// every way a manifest can fail, the key list, the root tag scanner, and the
// process-wide check with its stored version.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "engine/EngineState.h"
#include "engine/ManifestTrust.h"
#include "sha/Ed25519.h"
#include "sha/SHA256.h"
#include "tests/engine/EngineFixtures.h"
#include "tests/engine/SignedManifest.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/doubles/FakeRegistry.h"

namespace {

using engine::ManifestCheck;

// Takes well-formed hex and nothing else: the optional from FromHex is dereferenced without a
// test, so a mistyped literal would be undefined behaviour, not a failed expectation. An empty
// string is well-formed and gives an empty result, which the first RFC vector needs for its
// message.
std::string Unhex(const std::string& hex) { return *sha::FromHex(hex); }

// ---- SHA-256

TEST(Sha256, KnownDigestsAnyUpdateSplitAndReuse) {
  struct Case {
    const char* name;
    std::string input;
    const char* digest;
  };
  // The third row is 56 bytes long. SHA-256 appends a 0x80 byte and an 8-byte length, which makes
  // 65, one more than a 64-byte block holds, so the padding itself has to run into a second block.
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  sha::Sha256 reused;  // one object for every row: FinalHex leaves it ready again
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sha::Sha256Hex(c.input), c.digest);
    // The splits lie around the 64-byte block: 63 leaves a block one byte short, 64 fills it
    // exactly and 65 carries one byte over into the next. With the empty input the inner loop
    // never runs, so FinalHex is also tried with no Update before it.
    for (std::size_t split : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}}) {
      for (std::size_t at = 0; at < c.input.size(); at += split)
        reused.Update(c.input.data() + at, std::min(split, c.input.size() - at));
      EXPECT_EQ(reused.FinalHex(), c.digest) << "split " << split;
      // The break comes after the expectation, so the long row is still checked once, with split
      // 1: a million updates of one byte each.
      if (c.input.size() > 100000) break;  // one split is enough for the long row
    }
  }
  // These 7 bytes must leave no trace. After Reset the object is fed "ab", is moved into the
  // vector and gets its "c" there, so the final digest equals that of "abc" only if Reset cleared
  // the state and the move carried the two pending bytes along.
  reused.Update("garbage", 7);
  reused.Reset();
  reused.Update("ab", 2);
  // A digest in progress moves with its object (a worker's list of them may grow).
  std::vector<sha::Sha256> moved;
  moved.push_back(std::move(reused));
  // The second element may make the vector reallocate, which moves the first, half-fed digest once
  // more before its last byte arrives.
  moved.emplace_back();
  moved.front().Update("c", 1);
  EXPECT_EQ(moved.front().FinalHex(), cases[1].digest) << "Reset drops what was fed";
}

TEST(Sha256, FileDigestAndCaseBlindComparison) {
  testsupport::TempDir folder;
  const std::filesystem::path path = std::filesystem::path(folder.Path()) / "digest file.bin";
  enginetest::WriteFileBytes(path, std::string(3 << 20, 'a') + "tail");  // longer than one read
  sha::Sha256 expected;
  const std::string content = std::string(3 << 20, 'a') + "tail";
  expected.Update(content.data(), content.size());
  const std::string hex = expected.FinalHex();
  EXPECT_EQ(sha::FileSha256Hex(path.string()), hex);
  // A file that can't be opened is an exception, not an empty string or the digest of empty input,
  // so a caller can't take a missing file for an empty one.
  EXPECT_THROW(sha::FileSha256Hex((std::filesystem::path(folder.Path()) / "missing").string()), std::runtime_error);

  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(sha::SameHexDigest(hex, upper));
  // A 63-digit text is compared with a 64-digit one: different lengths count as a plain mismatch.
  // The next line covers equal length with different digits.
  EXPECT_FALSE(sha::SameHexDigest(hex, upper.substr(1)));
  EXPECT_FALSE(sha::SameHexDigest(hex, sha::Sha256Hex("other")));
}

// ---- Ed25519

TEST(Ed25519, Rfc8032VectorsSignAndVerify) {
  struct Case {
    const char* secret;
    const char* publicKey;
    const char* message;
    const char* signature;
  };
  // RFC 8032, section 7.1, tests 1 to 3.
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
       "24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
       "8dc027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.publicKey);
    // The initializer order is secret, then public key. Both are raw 32-byte strings, so swapping
    // them would still compile.
    const sha::Ed25519KeyPair key{Unhex(c.secret), Unhex(c.publicKey)};
    const std::string message = Unhex(c.message);
    // Ed25519 derives its nonce from the key and the message, not from a random source, so one key
    // and message give one signature and it can be compared with the published text digit for
    // digit.
    EXPECT_EQ(sha::ToHex(sha::Ed25519Sign(key, message)), c.signature);
    EXPECT_TRUE(sha::Ed25519Verify(key.Public, message, Unhex(c.signature)));
    EXPECT_FALSE(sha::Ed25519Verify(key.Public, message + "x", Unhex(c.signature)));
  }
}

TEST(Ed25519, NewKeysSignAndWrongInputsNeverVerify) {
  const sha::Ed25519KeyPair a = sha::Ed25519Generate();
  const sha::Ed25519KeyPair b = sha::Ed25519Generate();
  EXPECT_NE(a.Secret, b.Secret);
  const std::string message = "<distribution version=\"1\"/>";
  const std::string signature = sha::Ed25519Sign(a, message);
  EXPECT_TRUE(sha::Ed25519Verify(a.Public, message, signature));
  EXPECT_FALSE(sha::Ed25519Verify(b.Public, message, signature));
  // Wrong lengths, here a 63-byte signature and then a 31-byte public key, are answered with
  // false, not with an exception as in Ed25519Sign with mismatched halves.
  EXPECT_FALSE(sha::Ed25519Verify(a.Public, message, signature.substr(1)));
  EXPECT_FALSE(sha::Ed25519Verify(a.Public.substr(1), message, signature));
  // The length is right, but the bytes are no proper point: without the sign bit they read as
  // 2^255 - 1, which is above the field prime 2^255 - 19. This too must give false.
  EXPECT_FALSE(sha::Ed25519Verify(std::string(32, '\xff'), message, signature));
  // Halves of two different pairs make no key.
  EXPECT_THROW(sha::Ed25519Sign({a.Secret, b.Public}, message), std::runtime_error);
}

TEST(Ed25519, LongDocumentsAreSignedThroughTheirStatement) {
  // Past the library's 16-bit expression lengths: signing such a message
  // directly must fail loudly, never sign a mangled one.
  const sha::Ed25519KeyPair key = sha::Ed25519Generate();
  const std::string document = enginetest::Bytes(3 << 20, 7);
  EXPECT_THROW(sha::Ed25519Sign(key, document), std::length_error);
  // Verify throws for an overlong message as well. A false here would look like a bad signature,
  // although the signature had never been checked.
  EXPECT_THROW(sha::Ed25519Verify(key.Public, document, std::string(64, 'x')), std::length_error);

  // SignDocument gets past the length limit because it signs a short statement made of the purpose
  // and the document's SHA-256, so the signed message doesn't grow with the document.
  const std::string signature = sha::SignDocument(key, "purpose", document);
  EXPECT_TRUE(sha::VerifyDocument(key.Public, "purpose", document, signature));
  // The purpose is part of what is signed, so a signature made for one use doesn't count for
  // another, even with the same key and document.
  EXPECT_FALSE(sha::VerifyDocument(key.Public, "another purpose", document, signature));
  std::string changed = document;
  changed[2 << 20] ^= 0x80;
  EXPECT_FALSE(sha::VerifyDocument(key.Public, "purpose", changed, signature));
  // The exact layout is fixed here: purpose, one zero byte, then the digest as 32 raw bytes, not
  // as hex. For "p" and "abc" that makes 1 + 1 + 32 = 34 bytes. Changing it would invalidate
  // signatures made before. The explicit length 2 keeps the zero byte, at which a plain literal
  // would end.
  EXPECT_EQ(sha::DocumentStatement("p", "abc"),
            std::string("p\0", 2) + Unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(Ed25519, Hex) {
  // The length is given explicitly because the first byte is zero; without it the string would be
  // empty.
  EXPECT_EQ(sha::ToHex(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(sha::FromHex("00ABff"), std::string("\x00\xab\xff", 3));
  // An empty text decodes to an empty string, which is a value. The malformed texts below, with an
  // odd digit count, a non-hex character or a blank, give no value at all.
  EXPECT_EQ(sha::FromHex(""), std::string());
  for (const char* bad : {"0", "0g", "zz", " 00", "00 "}) EXPECT_FALSE(sha::FromHex(bad)) << bad;
}

// ---- the pieces of the check

TEST(ManifestTrust, KeyListSeparatorsAndInvalidItems) {
  const std::string k1(64, 'a'), k2(64, 'B');
  struct Case {
    std::string text;
    std::size_t keys;
    std::string invalid;
  };
  // A key is 64 hex digits, and semicolons, commas, blanks and line breaks separate items, with
  // empty items skipped. An item of 62 or 66 digits lands in Invalid, while valid keys beside it
  // are still counted, so a caller has to look at both fields.
  const Case cases[] = {
      {"", 0, ""},
      {" ;, \n", 0, ""},
      {k1, 1, ""},
      {k1 + ";" + k2, 2, ""},
      {k1 + ", " + k2 + "\n", 2, ""},
      {k1 + ";" + k1.substr(2), 1, k1.substr(2)},  // too short
      {k1 + "00", 0, k1 + "00"},                   // too long
      {"ed25519:" + k1, 0, "ed25519:" + k1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const engine::TrustedKeys keys = engine::ParseManifestKeys(c.text);
    EXPECT_EQ(keys.Keys.size(), c.keys);
    EXPECT_EQ(keys.Invalid, c.invalid);
  }
  // Upper-case digits are accepted and the key is held decoded: 64 times 'B' becomes 32 bytes of
  // 0xbb.
  EXPECT_EQ(engine::ParseManifestKeys(k2).Keys[0], std::string(32, '\xbb'));
}

TEST(ManifestTrust, TheEnvironmentOverridesTheBuiltInKeys) {
  const std::string key(64, 'c');
  {
    // Each case has its own block, so its ScopedEnv is destroyed before the next one sets the same
    // variable.
    testsupport::ScopedEnv env("VELMORAN_MANIFEST_KEYS", key);
    EXPECT_TRUE(engine::ManifestKeysConfigured());
    EXPECT_EQ(engine::TrustedManifestKeys().Keys.size(), 1u);
  }
  {
    testsupport::ScopedEnv env("VELMORAN_MANIFEST_KEYS", "not-a-key");
    // VerifyManifest answers BadKeyList for a list with an invalid item, so counting this one as
    // configured leads to refusal, where "no keys" would lead to Unsigned, which is let through.
    EXPECT_TRUE(engine::ManifestKeysConfigured()) << "a broken list must not switch the check off";
  }
  {
    // Empty counts as unset: the build's value (none in the test build).
    testsupport::ScopedEnv env("VELMORAN_MANIFEST_KEYS", "");
    EXPECT_FALSE(engine::ManifestKeysConfigured());
  }
}

TEST(ManifestTrust, SignatureUrlKeepsTheQuery) {
  // The suffix belongs to the path, before the '?'. Appended to the whole URL it would end up in
  // the query, and the request would fetch the manifest itself again.
  EXPECT_EQ(engine::SignatureURL("http://h:1/distribution/public.xml?rnd=46370,5"),
            "http://h:1/distribution/public.xml.sig?rnd=46370,5");
  EXPECT_EQ(engine::SignatureURL("http://h/distribution/debug.xml"), "http://h/distribution/debug.xml.sig");
}

TEST(ManifestTrust, RootTagScanner) {
  struct Case {
    const char* name;
    std::string text;
    bool found;
    std::optional<std::string> version, expires;
  };
  // The prolog row puts a '>' inside a comment, so the scanner can't end a comment at the first
  // '>'. Of two version attributes the first wins, and an unquoted value counts as absent though
  // the root is still found. The expiry comes back as raw text, such as "x"; whether it is a date
  // is decided later, in the verdict.
  const Case cases[] = {
      {"plain", "<distribution version=\"7\" expires=\"2030-01-01T00:00:00Z\"><packages/></distribution>", true, "7",
       "2030-01-01T00:00:00Z"},
      {"prolog", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<!-- c > d --><!DOCTYPE x>\n<distribution version='12'/>",
       true, "12", std::nullopt},
      {"blanks around =", "<distribution  version = \"3\" >", true, "3", std::nullopt},
      {"first of two", "<distribution version=\"3\" version=\"9\">", true, "3", std::nullopt},
      {"only the root", "<distribution><packages version=\"9\"/></distribution>", true, std::nullopt, std::nullopt},
      {"no version", "<distribution expires=\"x\">", true, std::nullopt, "x"},
      {"unquoted", "<distribution version=3>", true, std::nullopt, std::nullopt},
      {"not xml", "+1 rating", false, std::nullopt, std::nullopt},
      {"unclosed declaration", "<?xml version=\"1.0\"", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const engine::ManifestHeader h = engine::ReadManifestHeader(c.text);
    EXPECT_EQ(h.Found, c.found);
    EXPECT_EQ(h.Version, c.version);
    EXPECT_EQ(h.Expires, c.expires);
  }
}

TEST(ManifestTrust, TimesAndVersions) {
  EXPECT_EQ(engine::ParseUtcTime("1970-01-01T00:00:00Z"), 0);
  // The day after 29 February 2000 tests the leap rule for centuries divisible by 400: 11017 days
  // * 86400 + 45296 seconds = 951914096.
  EXPECT_EQ(engine::ParseUtcTime("2000-03-01T12:34:56Z"), 951914096);
  EXPECT_EQ(engine::FormatUtcTime(951914096), "2000-03-01T12:34:56Z");
  for (const char* bad : {"2000-02-30T00:00:00Z", "2000-03-01T24:00:00Z", "2000-03-01 12:34:56Z", "2000-03-01T12:34:56",
                          "2000-3-01T12:34:56Z", ""})
    EXPECT_FALSE(engine::ParseUtcTime(bad)) << bad;

  EXPECT_EQ(engine::ParseVersion("0"), 0u);
  // Eighteen digits pass and nineteen are refused, although 1234567890123456789 would fit in 64
  // bits. Staying below 10^18 means the number can't overflow while it is parsed.
  EXPECT_EQ(engine::ParseVersion("123456789012345678"), 123456789012345678u);
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "1.0", "0x10", "1234567890123456789"})
    EXPECT_FALSE(engine::ParseVersion(bad)) << bad;
}

// ---- the verdict

constexpr std::int64_t kNow = 1800000000;  // 2027-01-15T08:00:00Z

TEST(ManifestTrust, VerdictForEveryWayAManifestFails) {
  // The first two keys go into the trusted list below; stranger stays out of it, so its signatures
  // are well-formed but match no trusted key.
  const signtest::StudioKey studio, rotated, stranger;
  const std::string body = "<distribution><packages><file file=\"a\" size=\"1\"/></packages></distribution>";
  // The version has to be in the text before it is signed, since the signature covers the stamped
  // bytes.
  const std::string v5 = signtest::Stamped(body, 5);
  // With kNow at 08:00:00 these are 08:01:00 and 07:59:59, one on each side of the moment the
  // verdict is asked for.
  const std::string future = engine::FormatUtcTime(kNow + 60);
  const std::string past = engine::FormatUtcTime(kNow - 1);

  engine::TrustedKeys both;
  both.Keys = {studio.Pair.Public, rotated.Pair.Public};
  engine::TrustedKeys none;
  // Both good keys stay in this list. Its row therefore shows that one invalid item refuses the
  // manifest even when a valid key signed it.
  engine::TrustedKeys broken = both;
  broken.Invalid = "xyz";

  struct Case {
    const char* name;
    engine::TrustedKeys keys;
    std::string manifest;
    // No value means that no signature was obtained. A text of nothing but blanks gets the same
    // NoSignature verdict, while other text that isn't a signature gets BadSignature.
    std::optional<std::string> signature;
    std::optional<std::uint64_t> stored;
    ManifestCheck check;
    // This pointer isn't owned. The "expires later" row points into the string future, which must
    // outlive the table.
    const char* text;                  // a part of the verdict's text
    // Rows that leave this out ask for public.xml, so Signature without a name has to sign for
    // public.xml as well or the plain "signed" row would fail.
    const char* asked = "public.xml";  // the manifest name the program fetched
  };
  std::string large = "<distribution><packages>";
  // The text grows past 4 MiB, a size that Ed25519Sign would refuse as a direct message, so these
  // rows go through the digest-based statement. The current length in each file name keeps the
  // entries different.
  while (large.size() < (4 << 20))
    large += "<file file=\"Velmoran\\Content\\" + std::to_string(large.size()) + ".pak\" size=\"1\"/>";
  large = signtest::Stamped(large + "</packages></distribution>", 9);

  // The stored version is an inclusive lower bound: version 5 passes against a stored 4 or 5 and
  // is a Rollback against 6. The order of the checks shows too: a stranger's signature for
  // debug.xml is BadSignature, not OtherName, so the other name is reported only when a trusted
  // key made the signature.
  const Case cases[] = {
      {"a manifest of 4 MiB", both, large, studio.Signature(large), std::nullopt, ManifestCheck::Accepted, "version 9"},
      {"a manifest of 4 MiB, one byte changed", both, signtest::OneByteChanged(large), studio.Signature(large),
       std::nullopt, ManifestCheck::BadSignature, "matches no trusted key"},
      {"no keys: as before", none, body, std::nullopt, std::nullopt, ManifestCheck::Unsigned, "not signed"},
      {"signed", both, v5, studio.Signature(v5), std::nullopt, ManifestCheck::Accepted, "version 5, no expiry"},
      {"the rotated key signs", both, v5, rotated.Signature(v5), std::nullopt, ManifestCheck::Accepted, "version 5"},
      {"same version again", both, v5, studio.Signature(v5), 5, ManifestCheck::Accepted, "version 5"},
      {"newer version", both, v5, studio.Signature(v5), 4, ManifestCheck::Accepted, "version 5"},
      {"signature with blanks around", both, v5, "\r\n " + studio.Signature(v5) + " \r\n", std::nullopt,
       ManifestCheck::Accepted, "version 5"},
      {"one byte changed", both, signtest::OneByteChanged(v5), studio.Signature(v5), std::nullopt,
       ManifestCheck::BadSignature, "matches no trusted key"},
      {"another key", both, v5, stranger.Signature(v5), std::nullopt, ManifestCheck::BadSignature,
       "matches no trusted key"},
      {"missing signature", both, v5, std::nullopt, std::nullopt, ManifestCheck::NoSignature, "missing"},
      {"empty signature", both, v5, "\n", std::nullopt, ManifestCheck::NoSignature, "missing"},
      {"not a signature", both, v5, "<html>404</html>", std::nullopt, ManifestCheck::BadSignature, "no signature"},
      {"short signature", both, v5, studio.Signature(v5).substr(2), std::nullopt, ManifestCheck::BadSignature,
       "no signature"},
      {"signed without version", both, body, studio.Signature(body), std::nullopt, ManifestCheck::NoVersion,
       "no version"},
      {"older version", both, v5, studio.Signature(v5), 6, ManifestCheck::Rollback,
       "version 5 is older than version 6"},
      {"expires later", both, signtest::Stamped(body, 5, future), studio.Signature(signtest::Stamped(body, 5, future)),
       std::nullopt, ManifestCheck::Accepted, future.c_str()},
      {"expired", both, signtest::Stamped(body, 5, past), studio.Signature(signtest::Stamped(body, 5, past)),
       std::nullopt, ManifestCheck::Expired, "expired"},
      {"expiry garbled", both, signtest::Stamped(body, 5, "soon"), studio.Signature(signtest::Stamped(body, 5, "soon")),
       std::nullopt, ManifestCheck::BadExpiry, "not a date"},
      {"broken key list", broken, v5, studio.Signature(v5), std::nullopt, ManifestCheck::BadKeyList, "\"xyz\""},
      // The statement names the manifest: one signed for the other name is refused.
      {"debug.xml served as public.xml", both, v5, studio.Signature(v5, "debug.xml"), std::nullopt,
       ManifestCheck::OtherName, "signed as debug.xml, not as the public.xml asked for"},
      {"public.xml served as debug.xml", both, v5, studio.Signature(v5, "public.xml"), std::nullopt,
       ManifestCheck::OtherName, "signed as public.xml, not as the debug.xml asked for", "debug.xml"},
      {"debug.xml as itself", both, v5, studio.Signature(v5, "debug.xml"), std::nullopt, ManifestCheck::Accepted,
       "version 5", "debug.xml"},
      {"signed for another name by a stranger", both, v5, stranger.Signature(v5, "debug.xml"), std::nullopt,
       ManifestCheck::BadSignature, "matches no trusted key"},
      {"the first form, which names no manifest", both, v5, studio.OldFormSignature(v5), std::nullopt,
       ManifestCheck::OldStatement, "old form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The time is passed in, not read from the clock, so the expiry rows give the same verdict on
    // any day.
    const engine::ManifestVerdict v = engine::VerifyManifest(c.keys, c.asked, c.manifest, c.signature, c.stored, kNow);
    EXPECT_EQ(v.Check, c.check) << v.Text;
    // Accepted() is also true for Unsigned: with no keys configured a manifest goes through. Code
    // that needs to know whether a signature was really verified has to look at Check or at
    // ManifestSignatureChecked.
    EXPECT_EQ(v.Accepted(), c.check == ManifestCheck::Accepted || c.check == ManifestCheck::Unsigned);
    EXPECT_NE(v.Text.find(c.text), std::string::npos) << v.Text;
  }
}

// ---- the process's check: store, flag, log

TEST(ManifestTrust, TheCheckStoresTheHighestVersionAndRefusesOlderOnes) {
  // CheckManifestTrust takes no registry argument, so the double has to exist before the first
  // check for the stored version to be found in it.
  doubles::FakeRegistry registry;
  const signtest::StudioKey studio;
  testsupport::ScopedEnv keys("VELMORAN_MANIFEST_KEYS", studio.PublicHex());
  enginetest::LogReader log;
  const std::string body = "<distribution><packages/></distribution>";
  // Each call signs afresh, because a new version changes the signed bytes. A refusal of an older
  // version is thus due to its number and not to a signature that no longer fits.
  const auto check = [&](std::uint64_t version) {
    const std::string manifest = signtest::Stamped(body, version);
    return engine::CheckManifestTrust(manifest, studio.Signature(manifest));
  };
  const auto stored = [&] {
    const auto value = registry.Get(engine::kManifestTrustKey, "manifestVersion");
    // The placeholder keeps a missing value apart from one that is stored but empty.
    return value ? value->Text : std::string("(none)");
  };

  EXPECT_TRUE(check(3).Accepted());
  EXPECT_TRUE(engine::ManifestSignatureChecked());
  EXPECT_EQ(stored(), "3");
  EXPECT_TRUE(check(7).Accepted());
  EXPECT_EQ(stored(), "7");
  // 6 is below the stored 7, so the manifest is refused though its signature is valid. The store
  // must stay at 7 afterwards; if a refusal wrote its version, a second try with 6 would pass.
  EXPECT_EQ(check(6).Check, ManifestCheck::Rollback);
  EXPECT_FALSE(engine::ManifestSignatureChecked()) << "a refusal clears the flag";
  EXPECT_EQ(stored(), "7");
  EXPECT_TRUE(check(7).Accepted());

  // A garbled stored value is replaced by the next accepted version.
  registry.SetString(engine::kManifestTrustKey, "manifestVersion", "x");
  // "x" is no version and counts as nothing stored. That is why 2 is accepted here although 7 had
  // been reached before.
  EXPECT_TRUE(check(2).Accepted());
  EXPECT_EQ(stored(), "2");

  // An unsigned manifest where a signature is required is refused like any other.
  EXPECT_EQ(engine::CheckManifestTrust(body, std::nullopt).Check, ManifestCheck::NoSignature);

  const std::vector<std::string> lines = log.Lines();
  // An ASSERT, not an EXPECT: front() and back() on an empty vector would be undefined, so the
  // test has to stop here.
  ASSERT_FALSE(lines.empty());
  // The first line belongs to check(3). The log names the key by its first 16 hex digits, enough
  // to tell rotated keys apart.
  EXPECT_EQ(lines.front(),
            "Manifest signature checked: key " + studio.PublicHex().substr(0, 16) + ", version 3, no expiry");
  EXPECT_EQ(lines.back(), "Manifest refused: its signature is missing");
}

TEST(ManifestTrust, TheNameCheckedIsTheOneTheProgramFetched) {
  EXPECT_EQ(engine::ManifestName("http://h:1/distribution/public.xml?rnd=46370,5"), "public.xml");
  EXPECT_EQ(engine::ManifestName("http://h/distribution/debug.xml"), "debug.xml");

  doubles::FakeRegistry registry;
  const signtest::StudioKey studio;
  testsupport::ScopedEnv keys("VELMORAN_MANIFEST_KEYS", studio.PublicHex());
  enginetest::LogReader log;
  // ManifestURL is global to the process and decides which name the check asks for. It is put back
  // at the end, because other tests that sign for public.xml depend on it.
  const std::string saved = engine::ManifestURL;
  // One manifest serves all four checks. Its version 4 is stored at the first acceptance, and the
  // later one still passes because an equal version is no rollback.
  const std::string manifest = signtest::Stamped("<distribution><packages/></distribution>", 4);
  engine::ManifestURL = "http://h/distribution/public.xml?rnd=1";
  EXPECT_EQ(engine::CheckManifestTrust(manifest, studio.Signature(manifest, "debug.xml")).Check,
            ManifestCheck::OtherName);
  EXPECT_TRUE(engine::CheckManifestTrust(manifest, studio.Signature(manifest, "public.xml")).Accepted());
  // Nothing but the URL changes here, and the two verdicts swap: the debug.xml signature refused
  // above is now accepted, and the public.xml one is refused.
  engine::ManifestURL = "http://h/distribution/debug.xml?rnd=1";
  EXPECT_TRUE(engine::CheckManifestTrust(manifest, studio.Signature(manifest, "debug.xml")).Accepted());
  EXPECT_EQ(engine::CheckManifestTrust(manifest, studio.Signature(manifest, "public.xml")).Check,
            ManifestCheck::OtherName);
  engine::ManifestURL = saved;
}

TEST(ManifestTrust, WithoutKeysOneLineSaysTheManifestIsNotSigned) {
  doubles::FakeRegistry registry;
  testsupport::ScopedEnv keys("VELMORAN_MANIFEST_KEYS", std::nullopt);
  enginetest::LogReader log;
  // The manifest does carry a version, so the empty store checked below means that it was left out
  // on purpose. If unsigned versions were stored, an unsigned manifest with a high number could
  // make later signed ones count as rollbacks.
  const engine::ManifestVerdict v = engine::CheckManifestTrust("<distribution version=\"1\"/>", std::nullopt);
  EXPECT_EQ(v.Check, ManifestCheck::Unsigned);
  EXPECT_FALSE(engine::ManifestSignatureChecked());
  // The whole list is compared, so a second line or a repeated one fails the test as well.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Manifest is not signed: no trusted keys are built in or set"});
  EXPECT_FALSE(registry.Get(engine::kManifestTrustKey, "manifestVersion"))
      << "nothing is stored for unsigned manifests";
}

}  // namespace
