// Small text helpers that do not depend on the user's locale: whole numbers as
// decimal text, and ASCII case (names, digests, header names and the like are
// compared the way the programs have always compared them on Windows: A-Z and
// a-z are the same letter, every other byte only equals itself).
//
// Header-only and free of operating-system calls, so that every layer can use
// it, down to sha/ and the tools that link none of the program libraries.
// Every function may be called from any thread.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The value in decimal digits, with a '-' before a negative one; every integer
// type in full (64-bit values too), never a thousands separator.
template <std::integral T>
std::string DecimalText(T value) {
  char digits[24];  // 20 digits of a 64-bit value and its sign
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  return std::string(digits, result.ptr);
}

// 'A'-'Z' as 'a'-'z'; every other byte as it is.
constexpr char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string LowerCaseAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = LowerAscii(c);
  return lower;
}

// Equal when the texts differ at most in the case of ASCII letters.
constexpr bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace platform
