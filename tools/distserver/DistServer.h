// The local distribution server and vendor-site stand-in, for demos and
// end-to-end tests (production serves the same folder from any static web server).
//
// Contract. A DistServer serves, over HTTP/1.1 on one address:
//  - GET and HEAD of every regular file below `root`, with Content-Length and a
//    single byte range ("Range: bytes=a-b", "a-", "-n"; 206 with Content-Range);
//    a range that cannot be satisfied or read answers 416 with "bytes */size";
//    a request with several ranges gets the whole file (200). Nothing outside
//    `root` is ever served: ".." segments and symbolic links leading out answer
//    403, missing files and folders 404.
//  - "/ajax/hwtest.php": the hardware-test reply text, whatever the query.
//  - "/", "/download", "/install": small HTML pages of the vendor site.
// Every request is logged as one line on `log`: time, client, method, target,
// range, status, body bytes. A file transfer cut short adds an "aborted" line.
// Connections are kept alive across requests; replies go out without Nagle's
// delay. While more than keepAliveConnections are open, replies say
// "Connection: close".
//
// Slow and idle clients hold no thread: one thread (Run) waits on every
// connection with epoll and reads request heads as their bytes come. A request
// whose head is complete goes to a worker (ConnectionThreads, at most
// maxConnections at once), which sends the reply and hands a kept-alive
// connection back. A connection is closed when its request head is not complete
// within headDeadline of its first byte, when it sends nothing for idleLimit
// while waiting for a request, or when a reply makes no progress for
// sendTimeout. When the process runs out of file descriptors, the connection
// waiting longest for its request is closed to make room for the new one. So a
// crowd of slow connections (slowloris) neither holds the workers nor keeps a
// well-behaved client from being answered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

namespace tools::distserver {

extern const char* const kDefaultHwtestReply;

struct RequestHead;

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

enum class RangeKind { None, Satisfiable, NotSatisfiable };

// Reads a Range header for a body of `size` bytes. None: no header, another unit
// or several ranges (serve everything). NotSatisfiable: malformed, backwards,
// starting at or past the end, or an empty suffix. Satisfiable: `range` is set,
// its end clamped to the body.
RangeKind ParseRange(const std::string& header, std::uint64_t size, ByteRange& range);

struct Resolved {
  int status = 404;            // 200 found, 403 outside the root, 404 not a file
  std::filesystem::path path;  // canonical path of the file when found
};

// Maps a decoded URL path onto a regular file below `canonicalRoot`.
Resolved ResolveUnderRoot(const std::filesystem::path& canonicalRoot, const std::string& urlPath);

// Turns \r, \n, \t and \\ in a command-line text into the characters they name.
std::string UnescapeReply(const std::string& text);

struct Config {
  std::filesystem::path root;  // must be an existing folder
  std::string bind = "127.0.0.1";
  int port = 8080;  // 0: any free port
  std::string hwtestReply = kDefaultHwtestReply;
  // Requests served at once (a worker thread each, see ConnectionThreads.h);
  // beyond it complete requests wait for a free worker. Connections waiting for
  // a request hold no worker. A downloader may open one connection per file, all
  // at the same moment.
  int maxConnections = 1024;
  // A request head must be complete this long after its first byte.
  std::chrono::milliseconds headDeadline = std::chrono::seconds(10);
  // A connection waiting for a request that sends nothing this long is closed.
  std::chrono::milliseconds idleLimit = std::chrono::seconds(30);
  // A reply that makes no progress this long is abandoned (the client stopped reading).
  std::chrono::milliseconds sendTimeout = std::chrono::seconds(60);
  // Requests one kept-alive connection may carry before the server closes it
  // (a client that keeps its connection across files never has to reconnect).
  int keepAliveRequests = 100000;
  // Above this many open connections replies say "Connection: close" (see
  // DistServer.cpp); a client that keeps a few connections is never sent off.
  int keepAliveConnections = 64;
};

class DistServer {
 public:
  DistServer(Config config, std::ostream& log);
  ~DistServer();
  DistServer(const DistServer&) = delete;
  DistServer& operator=(const DistServer&) = delete;

  // Binds the listening socket; returns the port, or -1 on failure.
  int Bind();
  // Serves until Stop(); returns false when serving failed.
  bool Run();
  // Any thread.
  void Stop();

  // Connections open now (for tests).
  int OpenConnections() const { return openConnections_; }

 private:
  struct Connection;
  struct Reply;
  struct Loop;
  Reply Answer(const RequestHead& request);
  void Serve(const std::shared_ptr<Connection>& connection);
  bool Send(Connection& connection, const std::string& head, const Reply& reply, bool headOnly,
            const std::string& target);
  void Log(const std::string& line);

  Config config_;
  std::filesystem::path root_;
  std::ostream& log_;
  std::mutex logMutex_;
  std::atomic<int> openConnections_{0};
  std::unique_ptr<Loop> loop_;
};

}  // namespace tools::distserver
