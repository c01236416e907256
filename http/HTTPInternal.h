// What the three source files of the connection share: the text routines the
// request and the reply are built and read with, and the connection's private
// state (THTTPConnection::Impl).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/HTTPDownloader.h"
#include "platform/FileStream.h"

namespace http {
namespace text {

// Removes the characters up to and including the blank (code 32 and below) at
// both ends / at the right end.
std::string Trim(std::string_view s);
std::string TrimRight(std::string_view s);
std::string Upper(std::string_view s);
std::string Lower(std::string_view s);
// Text before / after the first delimiter; the whole text when there is none.
std::string SeparateLeft(std::string_view s, std::string_view delimiter);
std::string SeparateRight(std::string_view s, std::string_view delimiter);
// Standard Base64 (RFC 4648) with padding.
std::string EncodeBase64(std::string_view s);
// True for an IPv6 literal (without brackets).
bool IsIP6(std::string_view host);
// Decimal text of a number (locale-independent).
std::string Decimal(std::int64_t value);
// The whole text as a decimal number; false when it is not one (or overflows).
bool ParseDecimal(std::string_view s, std::int64_t& value);
// The line at index with the continuation lines after it folded in (each
// trimmed, joined by one blank); moves index past them. A continuation is a
// line that is not empty, not the last one, and (tabs read as blanks) starts
// with a blank, a double quote, ":" or "=".
std::string NormalizeHeader(const std::vector<std::string>& lines, std::size_t& index);

}  // namespace text

// Header lines up to and including the empty line that ends them, or up to a
// socket error; a block over kMaxHeaderBlock ends with a socket-style error.
std::vector<std::string> ReceiveHeaderBlock(platform::BlockSocket& sock, int timeout);

struct THTTPConnection::Impl {
  // How the current reply body ends: 0 when the peer closes, 1 after
  // Content-Length bytes, 2 chunked.
  std::uint8_t BodyMode = 0;
  // The open connection; empty host = none usable.
  std::string ConnectedHost;
  std::string ConnectedPort;

  // One request.
  bool UsingProxy = false;
  std::string Method;
  // Status line of a final reply that came while waiting for "100 Continue",
  // and the header lines read with it.
  std::string RememberedStatus;
  std::vector<std::string> RememberedHeaderLines;

  // A body being streamed into a file. The connection owns the file from the
  // first byte of the body on (a chunked body keeps one run over all chunks).
  struct StreamRun {
    std::unique_ptr<platform::FileStream> File;
    std::int64_t Position = 0;   // file length reached
    int EmptyReceives = 0;       // over the whole run, never reset
    std::chrono::steady_clock::time_point NextReport = std::chrono::steady_clock::time_point::min();
  };
  StreamRun Run;
};

}  // namespace http
