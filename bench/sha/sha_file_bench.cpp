// Hashes one file with the engine's getFileSHA1 and prints the digest the way
// sha1sum does (lower case), then the block function that was used.
#include <cstdio>
#include <exception>
#include <string>

#include "engine/FileHelpers.h"
#include "sha/SHA.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  try {
    std::string digest = engine::getFileSHA1(argv[1]);
    if (digest.empty()) {
      std::fprintf(stderr, "no such file: %s\n", argv[1]);
      return 1;
    }
    for (char& c : digest) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    std::printf("%s  %s\n%s\n", digest.c_str(), argv[1], sha::ActiveBlockFunction());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
