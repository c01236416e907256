// THTTPConnection: the HTTP/1.x client of both programs, over one blocking TCP
// connection. One object holds the settings of a request, the open connection
// (reused for the next request to the same host and port when the server left
// it open), and the results of the last exchange. Network failures raise
// nothing: they show as a false result, ResultCode, the socket's error code
// (0 none, 10040 over one of our limits, 10054 reset or closed by the peer,
// 10060 time-out, 10091 TLS failed) and FailureReason, a sentence for the
// player that names the server.
//
// https: TLS right after connecting (through the proxy's CONNECT tunnel when
// ProxyHost is set), the server's certificate checked for the URL's host
// (platform/Socket.h); a failed check is "Cannot connect securely to HOST:
// the certificate is not trusted" (or expired, for other names, no protocol
// version we accept). An https address is never tried over plain http.
//
// Memory bodies: a reply body goes into Document (at most kMaxMemoryBody
// bytes). A body that did not arrive whole (cut short, over the limit, a
// chunked body without its last chunk) is no data: the result is false,
// Document is empty and DownloadSize 0, so no caller ever parses a cut body.
//
// File bodies: when the caller has set saveToStream, the body goes straight
// from the socket into that file, whatever its framing (length, chunked, until
// the close), with MSG_STREAM_PROGRESS and MSG_STREAM_COMPLETE posted to
// NotifyHandle and every piece handed to OnStreamData as it is written. Only
// the reply that continues the file is taken: for RangeStart 0 a 200; for a
// resumed file (RangeStart > 0) a 206 whose Content-Range starts at RangeStart
// (appended), or a 200 with the whole file (the file is emptied first and
// OnStreamRestart called). Any other reply writes nothing, leaves the file with
// the caller and fails the request (ResultCode its status, LastError() 0; its
// body is not read, the connection is dropped). The file never grows beyond
// RangeStart + StreamLimit bytes: a longer announced body is refused before
// anything is written (10040), and a body without length that runs past it
// fails the request (10040; the piece that would cross the limit is not
// written). The connection takes the
// file over once the body begins and closes it at the body's end; until then
// the caller still owns it.
//
// Time: connecting waits at most Timeout; each wait for data at most Timeout;
// the whole reply head (status line, interim replies, header lines) must
// arrive within 3 x Timeout; a body that brings fewer than
// MinSpeedBytesPerSecond x MinSpeedWindowMs / 1000 bytes in a stretch of
// MinSpeedWindowMs fails the request. A file body gives up after 21 waits of
// Timeout without data; a memory body after the first.
//
// Several requests on one object: each request starts from a clean slate
// (FailureReason, stream state, the last reply's Headers and Document are never
// sent again); RangeStart, RangeEnd and StreamLimit go back to their defaults
// once the request is sent, so each request sets its own. A failed exchange
// drops the connection.
//
// Used by one thread at a time; other threads read the results only after the
// user of the object is done with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileStream.h"
#include "platform/WindowMessages.h"

namespace platform {
class BlockSocket;
}

namespace http {

// In-memory byte stream with a position (the request body before a request,
// the reply body after it).
class MemoryStream {
 public:
  std::int64_t Size() const { return static_cast<std::int64_t>(data_.size()); }
  std::int64_t Position() const { return position_; }
  void SetPosition(std::int64_t p) { position_ = p; }
  void Clear() {
    data_.clear();
    position_ = 0;
  }
  // Writes at the position (overwriting or extending) and advances it.
  void Write(const void* data, std::size_t count);
  const std::string& Bytes() const { return data_; }
  std::string& MutableBytes() { return data_; }

 private:
  std::string data_;
  std::int64_t position_ = 0;
};

// Posted by a connection while it streams a reply body into saveToStream:
// WParam NotifyId, LParam the whole KiB now in the file (counted from the
// start of the file). Progress at most every 250 ms, the first at once;
// completion once, last. The engine's windows know them under the same names
// (engine/EngineState.h).
constexpr std::uint32_t MSG_STREAM_PROGRESS = 5034;
constexpr std::uint32_t MSG_STREAM_COMPLETE = 5035;

// Limits on what a hostile server can make us hold in memory or loop over;
// exceeding one ends the request as failed with the socket-style error 10040
// (message too long) and drops the connection. The header block counts every
// line of the reply head: blank lines before the status line, interim (1xx)
// replies with their header lines, the final status and header lines. A body
// streamed into a file is bounded by StreamLimit instead of kMaxMemoryBody
// (the largest manifest, 100,000 files, is about 15 MB).
constexpr std::size_t kMaxHeaderLine = 64 * 1024;
constexpr std::size_t kMaxHeaderBlock = 1024 * 1024;
constexpr std::int64_t kMaxMemoryBody = 32LL * 1024 * 1024;
constexpr int kMaxInterimReplies = 5;
constexpr int kMaxBlankLines = 64;  // before a status line or a chunk size

class THTTPConnection {
 public:
  THTTPConnection();
  ~THTTPConnection();
  THTTPConnection(const THTTPConnection&) = delete;
  THTTPConnection& operator=(const THTTPConnection&) = delete;

  // Inherited client settings.
  std::string TargetHost = "127.0.0.1";
  std::string TargetPort = "80";
  std::string IPInterface = "0.0.0.0";
  int Timeout = 10000;  // ms: connecting, and each single wait for incoming data
  std::string UserName;
  std::string Password;

  // Own settings and results, in declaration order.
  std::string URL;
  platform::WindowHandle NotifyHandle = 0;
  std::unique_ptr<platform::FileStream> saveToStream;
  std::int32_t NotifyId = 0;
  platform::BlockSocket& Sock() { return *sock_; }
  std::vector<std::string> Headers;
  MemoryStream Document;
  std::string MimeType = "text/html";
  std::string Protocol = "1.1";
  bool KeepAlive = true;
  std::int32_t KeepAliveTimeout = 300;
  bool Status100 = false;
  std::string ProxyHost;
  std::string ProxyPort = "8080";
  std::string ProxyUser;
  std::string ProxyPass;
  // With ProxyHost empty: take the player's proxy for each request's server
  // (platform/Proxy.h: the environment on Linux, the user's setting on
  // Windows). The programs' transfers set it; off by default.
  bool UseSystemProxy = false;
  std::int32_t ResultCode = 0;
  std::string ResultString;
  std::string UserAgent = "Mozilla/4.0 (compatible; Synapse)";
  std::vector<std::string> Cookies;
  std::int64_t DownloadSize = 0;
  std::int64_t UploadSize = 0;
  std::int64_t RangeStart = 0;
  std::int64_t RangeEnd = 0;
  bool AddPortNumberToHost = true;

  // The file body (see the top of this file). StreamLimit: most body bytes
  // the file may take from this reply beyond RangeStart, -1 = no limit; back
  // to -1 once the request is sent. OnStreamData sees every piece in the order
  // it is written to the file; OnStreamRestart is called before a resumed file
  // is emptied to take a whole 200 body.
  std::int64_t StreamLimit = -1;
  std::function<void(const char* data, std::size_t count)> OnStreamData;
  std::function<void()> OnStreamRestart;

  // Empty after a request that succeeded; after a false result, why, in words a
  // player can act on, naming the server ("HTTP 503 Service Unavailable from
  // 127.0.0.1:8080"). Cleared at the start of each request.
  std::string FailureReason;

  // The slowest body we wait for: over every stretch of MinSpeedWindowMs the
  // body must bring MinSpeedBytesPerSecond x MinSpeedWindowMs / 1000 bytes.
  // 0 in either switches the floor off.
  int MinSpeedBytesPerSecond = 1024;
  int MinSpeedWindowMs = 30000;

  bool execute();  // GET of URL
  bool PerformRequest(const std::string& method, const std::string& url);
  void ResetRequestState();
  std::string BuildRequestText() const;

  // The socket's error code after the last operation (0 = none).
  int LastError() const;

 private:
  // Implementation details (body mode, connected host and port, the helpers of
  // the request and reply) live in the .cpp files.
  struct Impl;

  // Request (HTTPRequest.cpp).
  std::string PeerText() const;   // "host:port" of the server talked to
  bool Fail(std::string reason);  // sets FailureReason (the first one only); false
  bool EnsureConnection(bool needTLS);
  bool OpenConnection(bool needTLS);
  void DropConnection();
  bool SendRequest(bool expect100);
  // Reply (HTTPResponse.cpp).
  bool ReadReply();
  bool ReadReplyHead(std::int64_t& size, std::string& contentRange, bool& toClose);
  void DecodeStatusLine(const std::string& line);
  bool ReadBodyUntilClose();
  bool ReadBodyByLength(std::int64_t size);
  bool ReadBodyChunked();
  void CollectCookies();
  // Receives a body of size bytes (-1: until the peer closes) piece by piece
  // into sink, with the time rules above; false with FailureReason set.
  bool ReceiveBody(std::int64_t size, bool toFile, const std::function<bool(const char*, std::size_t)>& sink);
  bool ReasonForReceiveError();
  void StartSpeedFloor();
  void SpeedFloorAdvance(std::size_t count);
  // Streamed body (HTTPStream.cpp).
  bool AcceptFileReply(std::int64_t size, const std::string& contentRange);
  bool downloadStreamed(std::int64_t size);
  void FinishStreamRun(bool complete);

  std::unique_ptr<platform::BlockSocket> sock_;
  std::unique_ptr<Impl> impl_;
};

// URL decomposition as the connection uses it.
struct ParsedURL {
  std::string Scheme, User, Password, Host, Port, Path;  // Path: the request URI, "/" at least
};
ParsedURL ParseURL(const std::string& url);

}  // namespace http
