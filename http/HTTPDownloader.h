// THTTPConnection: the HTTP/1.x client of both programs, over one blocking TCP
// connection. One object holds the settings of a request, the open connection
// (reused for the next request to the same host and port when the server left
// it open), and the results of the last exchange. Network failures raise
// nothing: they show as a false result, ResultCode and the socket's error code
// (0 none, 10054 reset or closed by the peer, 10060 time-out, 10091 TLS failed).
//
// A length-delimited reply body goes into Document, or, when the caller has set
// saveToStream, straight from the socket into that file, with MSG_STREAM_PROGRESS
// and MSG_STREAM_COMPLETE posted to NotifyHandle. The connection takes the file
// over once the streamed body begins and closes it at its end; until then the
// caller still owns it.
//
// Used by one thread at a time; other threads read the results only after the
// user of the object is done with it.
#pragma once

#include <cstddef>
#include <cstdint>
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
  void Clear() { data_.clear(); position_ = 0; }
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
// completion once, last. Same numbers as the engine's constants.
constexpr std::uint32_t MSG_STREAM_PROGRESS = 5034;
constexpr std::uint32_t MSG_STREAM_COMPLETE = 5035;

// Limits on what a hostile server can make us hold in memory; exceeding one
// ends the request as failed with the socket-style error 10040 (message too
// long) and drops the connection. A body streamed into a file has no limit.
constexpr std::size_t kMaxHeaderLine = 64 * 1024;
constexpr std::size_t kMaxHeaderBlock = 1024 * 1024;
constexpr std::int64_t kMaxMemoryBody = 256LL * 1024 * 1024;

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
  int Timeout = 10000;  // ms, per single wait for incoming data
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
  std::int32_t ResultCode = 0;
  std::string ResultString;
  std::string UserAgent = "Mozilla/4.0 (compatible; Synapse)";
  std::vector<std::string> Cookies;
  std::int64_t DownloadSize = 0;
  std::int64_t UploadSize = 0;
  std::int64_t RangeStart = 0;
  std::int64_t RangeEnd = 0;
  bool AddPortNumberToHost = true;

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
  bool EnsureConnection(bool needTLS);
  bool OpenConnection(bool needTLS);
  void DropConnection();
  bool SendRequest(bool expect100);
  // Reply (HTTPResponse.cpp).
  bool ReadReply();
  void DecodeStatusLine(const std::string& line);
  bool ReadBodyUntilClose();
  bool ReadBodyByLength(std::int64_t size);
  bool ReadBodyChunked();
  void CollectCookies();
  // Streamed body (HTTPStream.cpp).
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
