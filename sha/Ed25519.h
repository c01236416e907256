// Ed25519 signatures (RFC 8032, pure Ed25519), from libgcrypt. The manifest's
// signature is one of these; the publisher makes keys and signs, the programs
// verify.
//
// The library takes a message to sign in one piece of at most kEd25519MaxMessage
// bytes (its expressions carry 16-bit lengths), and a manifest of a large build
// is far longer. A document is therefore signed through its statement: a short
// text naming what is signed, a zero byte, and the SHA-256 of the document's
// exact bytes (SignDocument / VerifyDocument). Changing one byte of the
// document changes the statement; SHA-256's collision resistance carries over.
//
// Sizes are fixed: a secret key (the RFC's 32-byte seed) and a public key are
// 32 bytes, a signature 64 bytes; all are raw byte strings here. Keys and
// signatures travel as lower-case hex text (ToHex / FromHex). Every function is
// safe to call from several threads at once. Failures of the library itself
// (it cannot start, a key it rejects) raise std::runtime_error; a signature
// that does not verify is a false result, never an exception.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace sha {

constexpr std::size_t kEd25519KeySize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;
constexpr std::size_t kEd25519MaxMessage = 65535;

struct Ed25519KeyPair {
  std::string Secret;  // 32 bytes
  std::string Public;  // 32 bytes
};

// A new key pair from the library's strong random source.
Ed25519KeyPair Ed25519Generate();

// The 64-byte signature of `message` by the key pair. Raises std::length_error
// for a message longer than kEd25519MaxMessage.
std::string Ed25519Sign(const Ed25519KeyPair& key, const std::string& message);

// True when `signature` (64 bytes) is `publicKey`'s (32 bytes) signature of
// `message`. Wrong sizes or a public key that is not a curve point: false.
// Raises std::length_error for a message longer than kEd25519MaxMessage.
bool Ed25519Verify(const std::string& publicKey, const std::string& message, const std::string& signature);

// purpose + "\0" + the 32-byte SHA-256 of `document`.
std::string DocumentStatement(const std::string& purpose, const std::string& document);
std::string SignDocument(const Ed25519KeyPair& key, const std::string& purpose, const std::string& document);
bool VerifyDocument(const std::string& publicKey, const std::string& purpose, const std::string& document,
                    const std::string& signature);

// Lower-case hex of the bytes; the bytes of a hex text (either case, even
// length, nothing else) or nullopt.
std::string ToHex(const std::string& bytes);
std::optional<std::string> FromHex(const std::string& hex);

}  // namespace sha
