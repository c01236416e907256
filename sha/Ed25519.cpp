/*
 * Packs raw key, message and signature strings into libgcrypt expressions, has the library
 * generate, sign or verify, and reads the results back out as raw strings. Signing ends by
 * verifying its own result. The document functions reduce a document to a short statement and pass
 * that through the same sign and verify calls, so both sides must give the same purpose and the
 * same document bytes. The hex functions stand apart and need no library.
 */
#include "sha/Ed25519.h"

#include <gcrypt.h>

#include <memory>
#include <stdexcept>
#include <type_traits>

#include "sha/Gcrypt.h"
#include "sha/SHA256.h"

namespace sha {
namespace {

struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpFree>;

// Each %b in the format takes two arguments, an int length and a pointer, so binary bytes, zeros
// included, go in unchanged.
Sexp Build(const char* format, const std::string& a) {
  gcry_sexp_t s = nullptr;
  if (gcry_sexp_build(&s, nullptr, format, static_cast<int>(a.size()), a.data()) != 0)
    throw std::runtime_error("cannot build an Ed25519 expression");
  return Sexp(s);
}

Sexp Build(const char* format, const std::string& a, const std::string& b) {
  gcry_sexp_t s = nullptr;
  if (gcry_sexp_build(&s, nullptr, format, static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()),
                      b.data()) != 0)
    throw std::runtime_error("cannot build an Ed25519 expression");
  return Sexp(s);
}

// The message as the library signs it: pure Ed25519, no prehash of our own.
Sexp Message(const std::string& message) {
  if (message.size() > kEd25519MaxMessage)
    throw std::length_error("an Ed25519 message for the library is at most 65535 bytes; sign a document's statement");
  return Build("(data(flags eddsa)(hash-algo sha512)(value %b))", message);
}

// The bytes after `name` in `from` (e.g. "q" in a key), or "" when absent.
std::string Token(gcry_sexp_t from, const char* name) {
  // The found token is an expression of its own and data points into it, so the bytes are copied
  // out before token is released.
  Sexp token(gcry_sexp_find_token(from, name, 0));
  if (!token) return {};
  std::size_t length = 0;
  const char* data = gcry_sexp_nth_data(token.get(), 1, &length);
  return data ? std::string(data, length) : std::string();
}

// The library may mark a compact curve point with a leading 0x40.
std::string Compact(std::string point) {
  // The length is tested too, because 0x40 can be an ordinary first byte: 33 bytes led by 0x40
  // become 32, while 32 bytes led by 0x40 stay whole.
  if (point.size() == kEd25519KeySize + 1 && static_cast<unsigned char>(point[0]) == 0x40) point.erase(0, 1);
  return point;
}

}  // namespace

Ed25519KeyPair Ed25519Generate() {
  EnsureGcrypt();
  gcry_sexp_t params = nullptr;
  if (gcry_sexp_build(&params, nullptr, "(genkey(ecc(curve Ed25519)(flags eddsa)))") != 0)
    throw std::runtime_error("cannot describe an Ed25519 key");
  // Owned before the key is generated, so a failure there still frees the parameters.
  Sexp owned(params);
  gcry_sexp_t key = nullptr;
  if (gcry_pk_genkey(&key, params) != 0) throw std::runtime_error("cannot make an Ed25519 key");
  Sexp keyOwned(key);
  Sexp secret(gcry_sexp_find_token(key, "private-key", 0));
  if (!secret) throw std::runtime_error("the new Ed25519 key has no secret part");
  Ed25519KeyPair pair;
  pair.Secret = Token(secret.get(), "d");
  pair.Public = Compact(Token(secret.get(), "q"));
  // Token gives an empty string for a missing part, so this also stops a key without d or q.
  if (pair.Secret.size() != kEd25519KeySize || pair.Public.size() != kEd25519KeySize)
    throw std::runtime_error("the new Ed25519 key has an unexpected size");
  return pair;
}

std::string Ed25519Sign(const Ed25519KeyPair& key, const std::string& message) {
  EnsureGcrypt();
  if (key.Secret.size() != kEd25519KeySize || key.Public.size() != kEd25519KeySize)
    throw std::runtime_error("an Ed25519 key has 32 bytes");
  const Sexp secret = Build("(private-key(ecc(curve Ed25519)(flags eddsa)(q %b)(d %b)))", key.Public, key.Secret);
  const Sexp data = Message(message);
  gcry_sexp_t signature = nullptr;
  if (gcry_pk_sign(&signature, data.get(), secret.get()) != 0) throw std::runtime_error("cannot sign with this key");
  Sexp owned(signature);
  const std::string r = Token(signature, "r");
  const std::string s = Token(signature, "s");
  if (r.size() != 32 || s.size() != 32) throw std::runtime_error("the library made a signature of an unexpected size");
  // A key pair whose halves do not belong together signs without complaint;
  // checking here keeps such a key from ever producing a useless signature.
  if (!Ed25519Verify(key.Public, message, r + s))
    throw std::runtime_error("the secret and the public key do not belong together");
  return r + s;
}

bool Ed25519Verify(const std::string& publicKey, const std::string& message, const std::string& signature) {
  // Sizes are settled first, so an overlong message with a wrong-sized key or signature gives
  // false, not std::length_error.
  if (publicKey.size() != kEd25519KeySize || signature.size() != kEd25519SignatureSize) return false;
  EnsureGcrypt();
  const Sexp key = Build("(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", publicKey);
  // Bytes 0 to 31 are r and 32 to 63 are s, the order in which Ed25519Sign joins them.
  const Sexp sig = Build("(sig-val(eddsa(r %b)(s %b)))", signature.substr(0, 32), signature.substr(32));
  const Sexp data = Message(message);
  return gcry_pk_verify(sig.get(), data.get(), key.get()) == 0;
}

std::string DocumentStatement(const std::string& purpose, const std::string& document) {
  Sha256 digest;
  digest.Update(document.data(), document.size());
  std::string statement = purpose;
  // Appended as a char; the literal "\0" taken as a C string would add nothing.
  statement += '\0';
  // FinalHex gives 64 hex digits, so FromHex has a value here and adds 32 bytes. An 8-byte purpose
  // makes a statement of 8 + 1 + 32 = 41 bytes, whatever the document's size.
  statement += *FromHex(digest.FinalHex());
  return statement;
}

std::string SignDocument(const Ed25519KeyPair& key, const std::string& purpose, const std::string& document) {
  return Ed25519Sign(key, DocumentStatement(purpose, document));
}

bool VerifyDocument(const std::string& publicKey, const std::string& purpose, const std::string& document,
                    const std::string& signature) {
  return Ed25519Verify(publicKey, DocumentStatement(purpose, document), signature);
}

std::string ToHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so a byte from 0x80 up cannot give a negative index into digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> FromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  // The even length keeps i + 1 in range. "4a" gives 4 * 16 + 10 = 74; an empty text gives an
  // empty string, not nullopt.
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = value(hex[i]);
    const int lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace sha
