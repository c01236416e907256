// The fuzz targets: each takes arbitrary bytes, feeds them to one parser the way
// the programs do, and checks what must hold whatever the bytes are. A broken
// rule raises fuzz::Broken; memory errors are left to the sanitizers.
//
// Built twice: into the libFuzzer programs of fuzz/ (clang, FuzzEntry.cpp), and
// into the regression test of tests/reliability/, which replays every saved
// input (tests/fixtures/fuzz/<Name>/ and fuzz/corpus/<Name>/) through the same
// functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace fuzz {

class Broken : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Raises Broken with the message when the condition is false.
void Check(bool condition, const std::string& message);

// THTTPConnection reading a reply from a loopback peer that sends the bytes
// (after the first one, which picks memory or file body, GET or HEAD, HTTP/1.0
// or 1.1, resuming a partial file, and "Expect: 100-continue" with a body).
void HttpResponse(const std::uint8_t* data, std::size_t size);
// http::ParseURL on the bytes.
void Url(const std::uint8_t* data, std::size_t size);
// The bytes as a manifest: loaded by the XML reader, then proceedXML with a
// scratch game folder as the current directory.
void Manifest(const std::uint8_t* data, std::size_t size);
// The bytes as an INI file: reads, then writes of known keys read back.
void Ini(const std::uint8_t* data, std::size_t size);
// The bytes as the hardware-rating reply (after its "+").
void HardwareReply(const std::uint8_t* data, std::size_t size);
// The bytes as an existing settings file and a suggested configuration
// (separated by the first NUL byte): applied, saved, read back.
void SuggestedConfig(const std::uint8_t* data, std::size_t size);

struct Target {
  const char* Name;  // folder name of its inputs
  void (*Run)(const std::uint8_t*, std::size_t);
};

inline constexpr Target kTargets[] = {
    {"http_response", HttpResponse},
    {"url", Url},
    {"manifest", Manifest},
    {"ini", Ini},
    {"hardware_reply", HardwareReply},
    {"suggested_config", SuggestedConfig},
};

// A scratch folder of this process (made on first use, removed at exit).
const std::string& ScratchFolder();

}  // namespace fuzz
