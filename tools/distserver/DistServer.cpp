#include "tools/distserver/DistServer.h"
#include "tools/distserver/ConnectionThreads.h"
#include "platform/Text.h"
#include "tools/FolderPaths.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <vector>

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace fs = std::filesystem;

namespace tools::distserver {

const char* const kDefaultHwtestReply = "+rating=4\r\nCONFIG:fs=0,res=100,vd=3,aa=3,pp=3,sh=3,tx=3,ef=3";

namespace {

constexpr std::size_t kChunkSize = 64 * 1024;

// The library's hook for running connections, on ConnectionThreads; counts the
// connections open.
class GrowingTaskQueue : public httplib::TaskQueue {
 public:
  GrowingTaskQueue(std::size_t maxThreads, std::atomic<int>& open)
      : threads_(maxThreads, std::chrono::seconds(2)), open_(open) {}
  void enqueue(std::function<void()> fn) override {
    ++open_;
    threads_.Post([this, fn = std::move(fn)] {
      fn();
      --open_;
    });
  }
  void shutdown() override { threads_.Shutdown(); }

 private:
  ConnectionThreads threads_;
  std::atomic<int>& open_;
};

// A file being sent: read in order, one buffer per reply rather than on the
// stack of every connection's thread.
struct FileReader {
  std::ifstream in;
  std::uint64_t position = 0;  // of the next read, from the start of the file
  std::vector<char> chunk;
};

bool ParseNumber(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

std::string ContentType(const fs::path& path) {
  const std::string ext = platform::LowerCaseAscii(path.extension().string());
  if (ext == ".xml") return "text/xml";
  if (ext == ".html" || ext == ".htm") return "text/html";
  if (ext == ".txt" || ext == ".ini") return "text/plain";
  return "application/octet-stream";
}

std::string Page(const std::string& title, const std::string& text) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title + "</title></head>\n<body><h1>" +
         title + "</h1>\n<p>" + text +
         "</p>\n<p><small>Served by velmoran-distserver, the local test server.</small></p>\n"
         "</body></html>\n";
}

std::string Now() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
#ifdef _WIN32
  localtime_s(&parts, &t);
#else
  localtime_r(&t, &parts);
#endif
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &parts);
  return text;
}

// Control characters in a request target would break the one-line log.
std::string ForLog(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      static const char* hex = "0123456789ABCDEF";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out.empty() ? "-" : out;
}

}  // namespace

RangeKind ParseRange(const std::string& header, std::uint64_t size, ByteRange& range) {
  if (header.empty()) return RangeKind::None;
  std::string_view text(header);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const std::string_view unit = "bytes=";
  if (text.size() < unit.size()) return RangeKind::None;
  if (!platform::SameTextAscii(text.substr(0, unit.size()), unit)) return RangeKind::None;
  text.remove_prefix(unit.size());
  if (text.find(',') != std::string_view::npos) return RangeKind::None;
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return RangeKind::NotSatisfiable;
  const std::string_view from = text.substr(0, dash);
  const std::string_view to = text.substr(dash + 1);
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (from.empty()) {  // suffix: the last n bytes
    std::uint64_t n = 0;
    if (!ParseNumber(to, n) || n == 0 || size == 0) return RangeKind::NotSatisfiable;
    n = std::min(n, size);
    range.first = size - n;
    range.length = n;
    return RangeKind::Satisfiable;
  }
  if (!ParseNumber(from, first)) return RangeKind::NotSatisfiable;
  if (to.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else if (!ParseNumber(to, last) || last < first) {
    return RangeKind::NotSatisfiable;
  }
  if (first >= size) return RangeKind::NotSatisfiable;
  last = std::min(last, size - 1);
  range.first = first;
  range.length = last - first + 1;
  return RangeKind::Satisfiable;
}

Resolved ResolveUnderRoot(const fs::path& canonicalRoot, const std::string& urlPath) {
  Resolved result;
  if (urlPath.empty() || urlPath.front() != '/' || urlPath.find('\0') != std::string::npos) return result;
  fs::path candidate = canonicalRoot;
  std::size_t start = 1;
  while (start <= urlPath.size()) {
    std::size_t end = urlPath.find_first_of("/\\", start);
    if (end == std::string::npos) end = urlPath.size();
    const std::string segment = urlPath.substr(start, end - start);
    if (segment == "..") {
      result.status = 403;
      return result;
    }
    if (!segment.empty() && segment != ".") candidate /= segment;
    start = end + 1;
  }
  std::error_code ec;
  const fs::path real = fs::canonical(candidate, ec);
  if (ec) return result;
  if (!tools::IsBelow(canonicalRoot, real)) {
    result.status = 403;
    return result;
  }
  if (!fs::is_regular_file(real, ec)) return result;
  result.status = 200;
  result.path = real;
  return result;
}

std::string UnescapeReply(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (next == 'r' || next == 'n' || next == 't' || next == '\\') {
        out += next == 'r' ? '\r' : next == 'n' ? '\n' : next == 't' ? '\t' : '\\';
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

DistServer::DistServer(Config config, std::ostream& log)
    : config_(std::move(config)), log_(log), server_(std::make_unique<httplib::Server>()) {
  std::error_code ec;
  root_ = fs::canonical(config_.root, ec);
  if (ec || !fs::is_directory(root_))
    throw std::runtime_error("the root " + config_.root.string() + " is not a folder");

  httplib::Server& server = *server_;
  const auto threads = static_cast<std::size_t>(std::max(1, config_.maxConnections));
  server.new_task_queue = [this, threads] { return new GrowingTaskQueue(threads, openConnections_); };
  server.set_keep_alive_max_count(static_cast<std::size_t>(std::max(1, config_.keepAliveRequests)));
  // A reply goes out as two writes (head, then body). With Nagle's algorithm the
  // body of a small file waits for the client's delayed acknowledgement of the
  // head, 40 ms on Linux, on every request after the first of a kept-alive
  // connection. The accepted sockets inherit the option from the listening one.
  server.set_tcp_nodelay(true);
  server.set_socket_options([this](socket_t sock) {
    httplib::default_socket_options(sock);
#ifdef TCP_DEFER_ACCEPT
    // A connection is handed over once its first request has arrived: the thread
    // that serves it then finds the request at once instead of waking up every
    // 11 ms until it comes (hundreds of connections opened at the same moment
    // reach the server long before their requests do).
    const int seconds = 10;
    ::setsockopt(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
#endif
    listenSocket_ = static_cast<long long>(sock);
  });

  const int keepAliveUpTo = config_.keepAliveConnections;
  server.set_pre_routing_handler([this, keepAliveUpTo](const httplib::Request& req, httplib::Response& res) {
    // While a kept-alive connection waits for its next request, the library wakes
    // up for it every 11 ms. A client with a connection per file keeps hundreds
    // of them open, and their wake-ups were two fifths of the server's time in a
    // 321-file install; when that many are open, replies ask the client to close.
    if (openConnections_ > keepAliveUpTo) res.set_header("Connection", "close");
    // The library slices bodies by the parsed Range header on its own, and does so
    // wrongly for ranges past the end; ranges are handled here instead.
    const_cast<httplib::Request&>(req).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    std::string bytes = "0";
    if (req.method != "HEAD") {
      bytes = res.has_header("Content-Length") ? res.get_header_value("Content-Length")
                                               : platform::DecimalText(res.body.size());
    }
    Log(req.remote_addr + " " + req.method + " " + ForLog(req.target) +
        " range=" + ForLog(req.get_header_value("Range")) + " " +
        platform::DecimalText(static_cast<std::uint64_t>(res.status)) + " " + bytes);
  });

  server.Get("/ajax/hwtest.php", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(config_.hwtestReply, "text/plain");
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Page("Velmoran", "The local stand-in of the vendor web site."), "text/html");
  });
  server.Get("/download", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Page("Download Velmoran", "Get the full game installer from this page."), "text/html");
  });
  server.Get("/install", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Page("Installing Velmoran",
                         "The downloader fetches the game files and starts the launcher when it is done."),
                    "text/html");
  });

  server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    const Resolved found = ResolveUnderRoot(root_, req.path);
    if (found.status != 200) {
      res.status = found.status;
      res.set_content(found.status == 403 ? "Forbidden\n" : "Not Found\n", "text/plain");
      return;
    }
    auto file = std::make_shared<FileReader>();
    file->in.open(found.path, std::ios::binary);
    std::error_code ec;
    const std::uint64_t size = fs::file_size(found.path, ec);
    if (!file->in || ec) {
      res.status = 404;
      res.set_content("Not Found\n", "text/plain");
      return;
    }
    ByteRange range{0, size};
    switch (ParseRange(req.get_header_value("Range"), size, range)) {
      case RangeKind::NotSatisfiable:
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + platform::DecimalText(size));
        return;
      case RangeKind::Satisfiable:
        res.status = 206;
        res.set_header("Content-Range", "bytes " + platform::DecimalText(range.first) + "-" +
                                            platform::DecimalText(range.first + range.length - 1) + "/" +
                                            platform::DecimalText(size));
        break;
      case RangeKind::None: res.status = 200; break;
    }
    res.set_header("Accept-Ranges", "bytes");
    const std::string type = ContentType(found.path);
    if (range.length == 0) {
      res.set_content("", type);
      return;
    }
    auto sent = std::make_shared<std::uint64_t>(0);
    const std::uint64_t first = range.first;
    const std::uint64_t total = range.length;
    res.set_content_provider(
        static_cast<std::size_t>(total), type,
        [file, sent, first, total](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::vector<char>& chunk = file->chunk;
          // No larger than the body: most files of a build are small.
          if (chunk.empty()) chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(total, kChunkSize)));
          const std::size_t want = std::min(length, chunk.size());
          const std::uint64_t at = first + offset;
          if (file->position != at) file->in.seekg(static_cast<std::streamoff>(at));
          file->in.read(chunk.data(), static_cast<std::streamsize>(want));
          const auto got = static_cast<std::size_t>(file->in.gcount());
          file->position = at + got;
          if (got == 0) return false;  // the file shrank under us: cut the connection
          if (!sink.write(chunk.data(), got)) return false;
          *sent += got;
          return true;
        },
        [this, sent, total, method = req.method, target = req.target](bool success) {
          if (!success && method == "GET" && *sent < total)
            Log("aborted " + method + " " + ForLog(target) + " after " + platform::DecimalText(*sent) + " of " +
                platform::DecimalText(total) + " bytes");
        });
  });
}

DistServer::~DistServer() = default;

int DistServer::Bind() {
  int port = -1;
  if (config_.port == 0) {
    port = server_->bind_to_any_port(config_.bind);
  } else if (server_->bind_to_port(config_.bind, config_.port)) {
    port = config_.port;
  }
#ifndef _WIN32
  // The library listens with a queue of 5; the downloader connects once per file,
  // all at the same moment, and connections beyond the queue wait a second for
  // the SYN to be sent again. A second listen() only enlarges the queue.
  if (port > 0 && listenSocket_ >= 0) ::listen(static_cast<int>(listenSocket_), SOMAXCONN);
#endif
  return port;
}

bool DistServer::Run() { return server_->listen_after_bind(); }

void DistServer::Stop() { server_->stop(); }

void DistServer::Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(logMutex_);
  log_ << Now() << " " << line << std::endl;
}

}  // namespace tools::distserver
