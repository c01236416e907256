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
#include "platform/Text.h"  // DecimalText, LowerCaseAscii

namespace http {
namespace text {

// Removes the characters up to and including the blank (code 32 and below) at
// both ends / at the right end.
std::string Trim(std::string_view s);
std::string TrimRight(std::string_view s);
std::string Upper(std::string_view s);
// Text before / after the first delimiter; the whole text when there is none.
std::string SeparateLeft(std::string_view s, std::string_view delimiter);
std::string SeparateRight(std::string_view s, std::string_view delimiter);
// Standard Base64 (RFC 4648) with padding.
std::string EncodeBase64(std::string_view s);
// True for an IPv6 literal (without brackets).
bool IsIP6(std::string_view host);
// The whole text as a decimal number; false when it is not one (or overflows).
bool ParseDecimal(std::string_view s, std::int64_t& value);
// The line at index with the continuation lines after it folded in (each
// trimmed, joined by one blank); moves index past them. A continuation is a
// line that is not empty, not the last one, and (tabs read as blanks) starts
// with a blank, a double quote, ":" or "=".
std::string NormalizeHeader(const std::vector<std::string>& lines, std::size_t& index);
// The request target as it goes on the wire: the fragment ("#...") left out,
// and every byte a URL cannot carry (blanks, controls, bytes from 0x7F on,
// and " < > \ ^ ` { | }) percent-encoded. "%" and the other URL characters
// stay as they are, so an already-encoded target comes out unchanged.
std::string EncodeRequestTarget(std::string_view target);
// "10 s", "500 ms": a duration for the player's eyes.
std::string DurationText(int milliseconds);

}  // namespace text

// Header lines up to and including the empty line that ends them, or up to a
// socket error. Each line counts its length + 2 against used; a head that
// brings used over kMaxHeaderBlock ends with kSocketMessageTooLong.
std::vector<std::string> ReceiveHeaderBlock(platform::BlockSocket& sock, int timeout, std::size_t& used);
// The next line that is not empty, skipping at most kMaxBlankLines empty ones
// (more end with kSocketMessageTooLong), every line counted against used as
// above. Empty with the socket's error code on a failure.
std::string ReceiveNonEmptyLine(platform::BlockSocket& sock, int timeout, std::size_t& used);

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
  std::int64_t RangeStart = 0;     // RangeStart and StreamLimit of the request,
  std::int64_t StreamLimit = -1;   // kept once the fields go back to defaults
  bool ReplyHeld = false;          // Headers and Document hold the last reply
  bool ForceClose = false;         // the reply leaves the connection unusable
  std::int64_t BodyReceived = 0;   // bytes of the current body so far (all chunks)
  std::int64_t BodyExpected = -1;  // its Content-Length, -1 = none

  // The speed floor over the body: bytes since the last point where the
  // floor was met, and when that was.
  struct SpeedFloor {
    bool On = false;
    std::chrono::steady_clock::time_point Since;
    std::int64_t Bytes = 0;
    std::int64_t Needed = 0;
  };
  SpeedFloor Speed;

  // The receive buffer of bodies: allocated once per connection, reused by
  // every request, never on the worker's stack (HTTPResponse.cpp: its size,
  // and how a file body's pieces gather in it).
  std::unique_ptr<char[]> Buffer;
  // Status line of a final reply that came while waiting for "100 Continue",
  // and the header lines read with it.
  std::string RememberedStatus;
  std::vector<std::string> RememberedHeaderLines;

  // A body being streamed into a file. The connection owns the file from the
  // first byte of the body on (a chunked body keeps one run over all chunks).
  struct StreamRun {
    std::unique_ptr<platform::FileStream> File;
    std::int64_t Position = 0;  // file length reached
    std::int64_t Limit = -1;    // file length it may reach, -1 = no limit
    std::int64_t Allowed = -1;  // body bytes the reply may bring, -1 = no limit
    int EmptyReceives = 0;      // over the whole run, never reset
    bool FirstPieceWritten = false;
    bool HeldBack = false;  // the consumer once made the reader wait: small pieces from then on
    std::chrono::steady_clock::time_point NextReport = std::chrono::steady_clock::time_point::min();
  };
  StreamRun Run;
};

}  // namespace http
