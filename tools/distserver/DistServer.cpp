/*
 * A small HTTP/1.x server for GET and HEAD that answers with a few fixed pages or with files below
 * one root folder. One thread runs the epoll loop in Run(): it accepts connections, collects bytes
 * until a request head is complete, then passes the connection to a worker. The worker parses,
 * answers and sends in Serve(), then closes the connection or puts it on a list and wakes the loop
 * through an eventfd. At any moment a connection belongs either to the loop or to one worker, so
 * its fields need no lock. Bind() must succeed before Run(); Stop() ends the loop from any thread.
 */
#include "tools/distserver/DistServer.h"
#include "tools/distserver/ConnectionThreads.h"
#include "tools/distserver/HttpRequest.h"
#include "platform/Text.h"
#include "tools/FolderPaths.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace tools::distserver {

const char* const kDefaultHwtestReply = "+rating=4\r\nCONFIG:fs=0,res=100,vd=3,aa=3,pp=3,sh=3,tx=3,ef=3";

namespace {

// Upper limit for one read from a file while sending. Send() holds one such buffer per transfer,
// so the memory for a reply does not grow with the file.
constexpr std::size_t kChunkSize = 64 * 1024;
// Longest request head accepted; the programs send a few hundred bytes.
constexpr std::size_t kMaxHead = 64 * 1024;
// Longest request body read and thrown away (GET and HEAD carry none).
constexpr std::uint64_t kMaxBody = 1 << 20;

std::string ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    default: return "Status";
  }
}

// The peer's address as text ("127.0.0.1", "::1").
std::string PeerName(const sockaddr_storage& address, socklen_t length) {
  // The dash stays when the lookup fails, so the log still has a word in this place.
  // NI_NUMERICHOST keeps getnameinfo from asking a name server, which would hold up the loop
  // thread.
  char host[NI_MAXHOST] = "-";
  ::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  return host;
}

// Sends all of `data`, waiting at most `timeout` for each bit of progress.
bool SendAll(int fd, const char* data, std::size_t size, std::chrono::milliseconds timeout) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it the
    // SIGPIPE signal would by default end the whole process.
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent > 0) {
      data += sent;
      size -= static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      // The sockets are non-blocking, so a full send buffer is waited out here. The timeout starts
      // anew after each part sent: a slow client may take long over a large file, but one that
      // takes nothing for the whole timeout fails.
      const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
      continue;
    }
    return false;
  }
  return true;
}

// For the loop thread, which must not wait for a client. The result is dropped because the
// connection is closed right afterwards, whether or not the text went out.
void SendBestEffort(int fd, const std::string& text) {
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Accepts plain decimal digits only, and the whole text must be used up: "12x" fails because
// parsing stops at the x, "-1" because an unsigned value takes no sign. A number beyond 64 bits
// fails too. On failure `value` keeps what it had.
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

// Title and text go into the markup unescaped, so callers pass fixed text that is already valid
// HTML.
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
    // Taken as unsigned, so bytes from 0x80 up (UTF-8 text) pass unchanged instead of counting as
    // negative. A line feed, 0x0A, becomes the four characters \x0A: high half 0, low half 10,
    // which is 'A'.
    if (c < 0x20 || c == 0x7F) {
      static const char* hex = "0123456789ABCDEF";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  // A dash for empty text keeps the number of columns in a log line constant.
  return out.empty() ? "-" : out;
}

}  // namespace

// None means "send the whole file", NotSatisfiable leads to a 416 reply, and `range` is written
// only for Satisfiable. With a size of 1000, "bytes=200-299" gives first 200 and length 100,
// "bytes=900-" gives 900 and 100, and "bytes=-300" gives 700 and 300.
RangeKind ParseRange(const std::string& header, std::uint64_t size, ByteRange& range) {
  if (header.empty()) return RangeKind::None;
  std::string_view text(header);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const std::string_view unit = "bytes=";
  if (text.size() < unit.size()) return RangeKind::None;
  if (!platform::SameTextAscii(text.substr(0, unit.size()), unit)) return RangeKind::None;
  text.remove_prefix(unit.size());
  // Several ranges would need a multipart reply. The header is ignored instead, and the client
  // gets the complete file with status 200.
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
    // A suffix longer than the file means all of it: "bytes=-5000" on 1000 bytes becomes first 0,
    // length 1000. Without the limit the subtraction below would wrap around.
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
  // This also catches every start in an empty file, so `size - 1` below cannot wrap. An end past
  // the file is cut back: "bytes=900-2000" of 1000 bytes ends at 999, length 100.
  if (first >= size) return RangeKind::NotSatisfiable;
  last = std::min(last, size - 1);
  range.first = first;
  range.length = last - first + 1;
  return RangeKind::Satisfiable;
}

// Works in two stages: the URL's segments are checked as written, then the path is checked again
// as the file system resolves it. Needs a canonical root, since IsBelow() only compares path
// parts. Early returns leave the status as Resolved starts out; Answer() turns whatever is neither
// 200 nor 403 into "Not Found".
Resolved ResolveUnderRoot(const fs::path& canonicalRoot, const std::string& urlPath) {
  Resolved result;
  if (urlPath.empty() || urlPath.front() != '/' || urlPath.find('\0') != std::string::npos) return result;
  fs::path candidate = canonicalRoot;
  std::size_t start = 1;
  while (start <= urlPath.size()) {
    // A backslash separates too, so ".." is also recognised between backslashes. A file whose name
    // contains a backslash therefore cannot be requested.
    std::size_t end = urlPath.find_first_of("/\\", start);
    if (end == std::string::npos) end = urlPath.size();
    const std::string segment = urlPath.substr(start, end - start);
    if (segment == "..") {
      result.status = 403;
      return result;
    }
    // Empty segments and "." add nothing, so "/a//./b" names the same file as "/a/b". A segment
    // holds no slash, so /= can only append; an absolute operand would replace the root.
    if (!segment.empty() && segment != ".") candidate /= segment;
    start = end + 1;
  }
  std::error_code ec;
  // canonical() follows symbolic links and fails for what does not exist. A link inside the root
  // that leads out of it shows its real target here, and the check below refuses it with 403.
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
        // Skips the second character of the pair, so an escaped backslash followed by n yields a
        // backslash and an n, not a line feed.
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// ---- one connection, the loop that waits on all of them, the workers

struct DistServer::Connection {
  // Not closed by a destructor: whoever takes the connection out of service removes it from the
  // loop's maps and closes the descriptor.
  int fd = -1;
  std::string peer;
  std::string buffer;           // bytes read and not yet taken by a request
  Clock::time_point waiting;    // since when it waits for its next request
  Clock::time_point headBegan;  // when the first byte of the pending head came
  // Selects the clock that applies in expire(): the head deadline once bytes have come, the longer
  // or shorter idle limit while there are none.
  bool headBegun = false;
  int served = 0;  // requests answered on it
};

// What Answer() decides and Send() carries out. The header fields are built from it before a byte
// of the body is read, so `length` must be right in advance.
struct DistServer::Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;  // when not a file
  fs::path file;     // a file's range, when not empty
  std::uint64_t first = 0;
  std::uint64_t length = 0;  // the body's length either way
  std::string type = "text/plain";
};

// State shared by the loop thread, the workers and callers of Stop(). A connection is in `all`
// from accept to close, but in `reading` only while the loop waits for its bytes; `returned` is
// the way back from a worker.
struct DistServer::Loop {
  int listenFd = -1;
  int epollFd = -1;
  int wakeFd = -1;   // eventfd: a connection came back, or Stop()
  int spareFd = -1;  // kept to refuse a connection when no descriptor is left
  std::atomic<bool> stop{false};
  std::mutex mutex;                                              // guards returned and all
  std::vector<std::shared_ptr<Connection>> returned;             // from workers, for the loop
  std::unordered_map<int, std::shared_ptr<Connection>> all;      // every open connection
  std::unordered_map<int, std::shared_ptr<Connection>> reading;  // the loop's own (loop thread only)
  std::unique_ptr<ConnectionThreads> workers;

  ~Loop() {
    for (int fd : {listenFd, epollFd, wakeFd, spareFd})
      if (fd >= 0) ::close(fd);
  }
  // An eventfd adds up what is written, so several calls may show as one event. That is enough,
  // because the loop takes the complete `returned` list each time.
  void Wake() {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }
};

DistServer::DistServer(Config config, std::ostream& log)
    : config_(std::move(config)), log_(log), loop_(std::make_unique<Loop>()) {
  std::error_code ec;
  // Resolved once, so that ResolveUnderRoot() compares two canonical paths. A root reached through
  // a link would otherwise match none of its own files.
  root_ = fs::canonical(config_.root, ec);
  if (ec || !fs::is_directory(root_))
    throw std::runtime_error("the root " + config_.root.string() + " is not a folder");
  // Made here, so that Stop() from another thread finds them whenever it comes.
  loop_->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  loop_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  loop_->spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (loop_->epollFd < 0 || loop_->wakeFd < 0)
    throw std::runtime_error(std::string("cannot set up the connection loop: ") + std::strerror(errno));
}

// Stop() only asks and does not wait, so Run() must have returned before the object goes. Workers
// are joined before the descriptors close, since a task still uses its socket and the wake
// descriptor.
DistServer::~DistServer() {
  Stop();
  if (loop_->workers) loop_->workers->Shutdown();
  for (auto& [fd, connection] : loop_->all) ::close(fd);
}

// Decides the reply without touching the socket. HEAD gets the same reply as GET, including the
// length; Send() leaves out the body.
DistServer::Reply DistServer::Answer(const RequestHead& request) {
  Reply reply;
  const auto text = [&](int status, std::string body, std::string type = "text/plain") {
    reply.status = status;
    reply.body = std::move(body);
    reply.length = reply.body.size();
    reply.type = std::move(type);
  };
  if (request.method != "GET" && request.method != "HEAD") {
    text(405, "Method Not Allowed\n");
    reply.fields.emplace_back("Allow", "GET, HEAD");
    return reply;
  }
  const std::string& path = request.path;
  // The fixed addresses are compared before the file lookup, so a file of the same name below the
  // root is not reachable. "/" needs its page here because the root is a folder, which the lookup
  // refuses.
  if (path == "/ajax/hwtest.php") {
    text(200, config_.hwtestReply);
    return reply;
  }
  if (path == "/") {
    text(200, Page("Velmoran", "The local stand-in of the vendor web site."), "text/html");
    return reply;
  }
  if (path == "/download") {
    text(200, Page("Download Velmoran", "Get the full game installer from this page."), "text/html");
    return reply;
  }
  if (path == "/install") {
    text(200,
         Page("Installing Velmoran", "The downloader fetches the game files and starts the launcher when it is done."),
         "text/html");
    return reply;
  }
  const Resolved found = ResolveUnderRoot(root_, path);
  if (found.status != 200) {
    text(found.status, found.status == 403 ? "Forbidden\n" : "Not Found\n");
    return reply;
  }
  std::error_code ec;
  const std::uint64_t size = fs::file_size(found.path, ec);
  // The file can vanish between the lookup and this call; that counts as not found.
  if (ec) {
    text(404, "Not Found\n");
    return reply;
  }
  ByteRange range{0, size};
  switch (ParseRange(request.Field("range"), size, range)) {
    case RangeKind::NotSatisfiable:
      text(416, "");
      reply.fields.emplace_back("Content-Range", "bytes */" + platform::DecimalText(size));
      return reply;
    case RangeKind::Satisfiable:
      reply.status = 206;
      // Content-Range names the last byte, not the length: first 200 and length 100 of a 1000-byte
      // file give "bytes 200-299/1000".
      reply.fields.emplace_back("Content-Range", "bytes " + platform::DecimalText(range.first) + "-" +
                                                     platform::DecimalText(range.first + range.length - 1) + "/" +
                                                     platform::DecimalText(size));
      break;
    case RangeKind::None: reply.status = 200; break;
  }
  reply.fields.emplace_back("Accept-Ranges", "bytes");
  reply.type = ContentType(found.path);
  reply.file = found.path;
  reply.first = range.first;
  reply.length = range.length;
  return reply;
}

// False means the connection cannot be used again. The head has already promised a length; after a
// short body the client would take the next reply's bytes for the rest of this one.
bool DistServer::Send(Connection& connection, const std::string& head, const Reply& reply, bool headOnly,
                      const std::string& target) {
  if (!SendAll(connection.fd, head.data(), head.size(), config_.sendTimeout)) return false;
  if (headOnly || reply.length == 0) return true;
  if (reply.file.empty()) return SendAll(connection.fd, reply.body.data(), reply.body.size(), config_.sendTimeout);
  std::ifstream in(reply.file, std::ios::binary);
  // Sized for the reply when that is smaller than a chunk. The length is not zero here, because
  // empty replies returned above, so the buffer has room for at least one byte.
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(reply.length, kChunkSize)));
  std::uint64_t sent = 0;
  // If the file could not be opened, the loop is skipped and the zero bytes sent count as an
  // aborted transfer below.
  if (in) in.seekg(static_cast<std::streamoff>(reply.first));
  while (sent < reply.length && in) {
    // Never asks for more than the range still needs: 100000 bytes go as 65536 and then 34464,
    // even when the file continues after them.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), reply.length - sent));
    in.read(chunk.data(), static_cast<std::streamsize>(want));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;  // the file shrank under us: cut the connection
    if (!SendAll(connection.fd, chunk.data(), got, config_.sendTimeout)) break;
    sent += got;
  }
  if (sent < reply.length) {
    Log("aborted GET " + ForLog(target) + " after " + platform::DecimalText(sent) + " of " +
        platform::DecimalText(reply.length) + " bytes");
    return false;
  }
  return true;
}

// On a worker: answers the complete requests in the connection's buffer, then
// hands a kept-alive connection back to the loop or closes it.
void DistServer::Serve(const std::shared_ptr<Connection>& connection) {
  Loop& loop = *loop_;
  bool keep = true;
  for (;;) {
    // A client may send several requests without waiting, so this repeats until the buffer holds
    // no complete head. The loop relies on that: it looks at a returned connection again only when
    // new bytes arrive.
    const std::size_t headEnd = FindHeadEnd(connection->buffer);
    if (headEnd == std::string::npos) break;
    RequestHead request;
    const bool parsed = ParseRequestHead(connection->buffer.substr(0, headEnd), request);
    connection->buffer.erase(0, headEnd);
    Reply reply;
    // After a head that cannot be parsed nobody knows where the next request starts, so the
    // connection has to end.
    keep = parsed && request.KeepAlive();
    if (!parsed) {
      reply.status = 400;
      reply.body = "Bad Request\n";
      reply.length = reply.body.size();
    } else if (!request.Field("transfer-encoding").empty()) {
      reply.status = 501;
      reply.body = "Request bodies in chunks are not taken\n";
      reply.length = reply.body.size();
      // The chunked body stays unread, and its bytes would be taken for the next request head if
      // the connection were kept. The 413 case below closes for the same reason.
      keep = false;
    } else {
      // A body (GET and HEAD have none) is read and dropped, up to a bound.
      std::uint64_t bodyLength = 0;
      const std::string declared = request.Field("content-length");
      if (!declared.empty() && (!ParseNumber(declared, bodyLength) || bodyLength > kMaxBody)) {
        reply.status = 413;
        reply.body = "Request body too large\n";
        reply.length = reply.body.size();
        keep = false;
      } else {
        // One deadline for the whole body, not for each piece. The poll below waits at most 100 ms
        // at a time so that a stop is noticed soon.
        const auto deadline = Clock::now() + config_.headDeadline;
        while (connection->buffer.size() < bodyLength && Clock::now() < deadline && !loop.stop) {
          pollfd p{connection->fd, POLLIN, 0};
          if (::poll(&p, 1, 100) < 0 && errno != EINTR) break;
          char bytes[4096];
          const ssize_t got = ::recv(connection->fd, bytes, sizeof bytes, 0);
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
          if (got > 0) connection->buffer.append(bytes, static_cast<std::size_t>(got));
        }
        if (connection->buffer.size() < bodyLength) {
          keep = false;
          break;  // the body never came: nothing to answer
        }
        // The reads above may have taken in the start of the next request; only the body's own
        // bytes are removed.
        connection->buffer.erase(0, static_cast<std::size_t>(bodyLength));
        reply = Answer(request);
      }
    }
    ++connection->served;
    // `keep` must be final before the head is built, because the Connection field announces it. A
    // setting of zero or less still allows one request per connection.
    if (connection->served >= std::max(1, config_.keepAliveRequests)) keep = false;
    // Many connections kept open cost the client little and the server a
    // descriptor each; above the bound, clients are asked to close theirs.
    if (openConnections_ > config_.keepAliveConnections) keep = false;

    std::string head = "HTTP/1.1 " + platform::DecimalText(static_cast<std::uint64_t>(reply.status)) + " " +
                       ReasonPhrase(reply.status) + "\r\n";
    head += "Content-Type: " + reply.type + "\r\n";
    head += "Content-Length: " + platform::DecimalText(reply.length) + "\r\n";
    for (const auto& [name, value] : reply.fields) head += name + ": " + value + "\r\n";
    if (!keep)
      head += "Connection: close\r\n";
    else if (request.minorVersion == 0)
      head += "Connection: keep-alive\r\n";
    head += "\r\n";
    const bool headOnly = request.method == "HEAD";
    const bool sent = Send(*connection, head, reply, headOnly, request.target);
    // Written when sending has ended. The last number is the planned length, even after a failed
    // send; a file cut short has its own line from Send().
    Log(connection->peer + " " + (parsed ? request.method : std::string("-")) + " " + ForLog(request.target) +
        " range=" + ForLog(request.Field("range")) + " " +
        platform::DecimalText(static_cast<std::uint64_t>(reply.status)) + " " +
        (headOnly ? std::string("0") : platform::DecimalText(reply.length)));
    if (!sent) keep = false;
    if (!keep) break;
  }
  if (!keep || loop.stop) {
    {
      // The entry goes before the descriptor is closed. Once closed, the number can be given to a
      // newly accepted connection, and a stale entry would stop that one from being registered
      // under it.
      std::lock_guard<std::mutex> lock(loop.mutex);
      loop.all.erase(connection->fd);
    }
    ::shutdown(connection->fd, SHUT_WR);
    ::close(connection->fd);
    --openConnections_;
    return;
  }
  // Set before the hand-over, since the loop owns the connection from then on. Leftover bytes are
  // the start of another head, so its deadline runs from now; with an empty buffer the idle limit
  // applies.
  connection->waiting = Clock::now();
  connection->headBegun = !connection->buffer.empty();
  connection->headBegan = connection->waiting;
  {
    std::lock_guard<std::mutex> lock(loop.mutex);
    loop.returned.push_back(connection);
  }
  loop.Wake();
}

// Returns the port really in use, or -1. With port 0 the system picks a free one, which is why it
// is read back from the socket. An empty bind address stands for all interfaces.
int DistServer::Bind() {
  Loop& loop = *loop_;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = platform::DecimalText(static_cast<std::uint64_t>(std::max(0, config_.port)));
  if (::getaddrinfo(config_.bind.empty() ? nullptr : config_.bind.c_str(), port.c_str(), &hints, &found) != 0)
    return -1;
  int fd = -1;
  // Tries the addresses in turn and keeps the first that can be both bound and listened on.
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The downloader connects once per file, all at the same moment: a short
    // queue would make the connections beyond it wait a second for their SYN
    // to be sent again.
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return -1;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  loop.listenFd = fd;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Runs until Stop() or a failing epoll_wait, which gives false, as does a call without a bound
// socket. The lambdas below run on this thread and may use `reading` without a lock.
bool DistServer::Run() {
  Loop& loop = *loop_;
  if (loop.listenFd < 0) return false;
  loop.workers = std::make_unique<ConnectionThreads>(static_cast<std::size_t>(std::max(1, config_.maxConnections)),
                                                     std::chrono::seconds(2));
  const auto watch = [&](int fd) {
    epoll_event event{};
    // Level-triggered: a descriptor with unread bytes is reported again at the next wait. So bytes
    // that came in while a worker had the connection are noticed as soon as it is watched again.
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    return ::epoll_ctl(loop.epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
  };
  if (!watch(loop.listenFd) || !watch(loop.wakeFd)) return false;

  const auto close = [&](const std::shared_ptr<Connection>& c) {
    ::epoll_ctl(loop.epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
    loop.reading.erase(c->fd);
    {
      std::lock_guard<std::mutex> lock(loop.mutex);
      loop.all.erase(c->fd);
    }
    ::close(c->fd);
    --openConnections_;
  };
  // Leaves epoll and `reading` before the task is posted, so the loop and a worker never read the
  // same socket at once. Post() may run the task right here when no thread can be created, so
  // loop.mutex must not be held.
  const auto dispatch = [&](const std::shared_ptr<Connection>& c) {
    ::epoll_ctl(loop.epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
    loop.reading.erase(c->fd);
    loop.workers->Post([this, c] { Serve(c); });
  };
  // A head too long to be one of ours, or one that never ends.
  const auto refuse = [&](const std::shared_ptr<Connection>& c, int status, const std::string& why) {
    Log(c->peer + " closed: " + why);
    SendBestEffort(c->fd, "HTTP/1.1 " + platform::DecimalText(static_cast<std::uint64_t>(status)) + " " +
                              ReasonPhrase(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    close(c);
  };
  // Makes room for a new connection: the one waiting longest for its request goes.
  const auto evictOldest = [&]() -> bool {
    // Considers only connections waiting in the loop; one with a worker is in the middle of a
    // request and stays.
    std::shared_ptr<Connection> oldest;
    for (auto& [fd, c] : loop.reading)
      if (!oldest || c->waiting < oldest->waiting) oldest = c;
    if (!oldest) return false;
    Log(oldest->peer + " closed: out of file descriptors, the connection waiting longest for a request goes");
    close(oldest);
    return true;
  };
  const auto accept = [&] {
    for (;;) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      const int fd = ::accept4(loop.listenFd, reinterpret_cast<sockaddr*>(&address), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE) && evictOldest()) continue;
        if ((errno == EMFILE || errno == ENFILE) && loop.spareFd >= 0) {
          // Nothing to evict: take the connection with the spare descriptor
          // and close it, rather than leave it ringing the loop.
          ::close(loop.spareFd);
          const int refused = ::accept4(loop.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
          if (refused >= 0) ::close(refused);
          loop.spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        return;
      }
      const int on = 1;
      // A reply goes out as two writes (head, then body); with Nagle's algorithm
      // the body of a small file would wait for the client's delayed ACK.
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      auto c = std::make_shared<Connection>();
      c->fd = fd;
      c->peer = PeerName(address, length);
      c->waiting = Clock::now();
      // A connection that cannot be watched is in no map and not yet counted, so closing its
      // descriptor is all the clean-up it needs.
      if (!watch(fd)) {
        ::close(fd);
        continue;
      }
      ++openConnections_;
      loop.reading.emplace(fd, c);
      std::lock_guard<std::mutex> lock(loop.mutex);
      loop.all.emplace(fd, c);
    }
  };
  const auto read = [&](const std::shared_ptr<Connection>& c) {
    char bytes[16384];
    for (;;) {
      const ssize_t got = ::recv(c->fd, bytes, sizeof bytes, 0);
      if (got > 0) {
        // Only the first byte starts the clock. A client that sends its head one byte at a time
        // does not gain time with each of them.
        if (!c->headBegun) {
          c->headBegun = true;
          c->headBegan = Clock::now();
        }
        c->buffer.append(bytes, static_cast<std::size_t>(got));
        if (FindHeadEnd(c->buffer) != std::string::npos) {
          dispatch(c);
          return;
        }
        if (c->buffer.size() > kMaxHead) {
          refuse(c, 431, "request head longer than " + platform::DecimalText(kMaxHead) + " bytes");
          return;
        }
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      close(c);  // the client closed, or the connection failed
      return;
    }
  };
  const auto expire = [&] {
    const auto now = Clock::now();
    // Collected first and closed afterwards, because close() erases from `reading`, which must not
    // happen while it is being walked. Idle connections get no reply, as they have no request
    // open.
    std::vector<std::shared_ptr<Connection>> late, idle;
    for (auto& [fd, c] : loop.reading) {
      if (c->headBegun && now - c->headBegan > config_.headDeadline)
        late.push_back(c);
      else if (!c->headBegun && now - c->waiting > config_.idleLimit)
        idle.push_back(c);
    }
    const auto ms = [](std::chrono::milliseconds d) {
      return platform::DecimalText(static_cast<std::uint64_t>(d.count()));
    };
    for (auto& c : late) refuse(c, 408, "no complete request head within " + ms(config_.headDeadline) + " ms");
    for (auto& c : idle) close(c);
  };

  std::vector<epoll_event> events(256);
  auto lastExpiry = Clock::now();
  bool ok = true;
  while (!loop.stop) {
    // The 100 ms limit lets deadlines run out when nothing arrives. An interrupted wait gives -1,
    // and the loop over the events is then skipped.
    const int n = ::epoll_wait(loop.epollFd, events.data(), static_cast<int>(events.size()), 100);
    if (n < 0 && errno != EINTR) {
      ok = false;
      break;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == loop.listenFd) {
        accept();
      } else if (fd == loop.wakeFd) {
        // The counter is cleared before the list is taken. A worker that adds a connection after
        // the swap writes to the eventfd again, so that connection brings a new event and is not
        // forgotten.
        std::uint64_t count = 0;
        (void)!::read(loop.wakeFd, &count, sizeof count);
        std::vector<std::shared_ptr<Connection>> back;
        {
          std::lock_guard<std::mutex> lock(loop.mutex);
          back.swap(loop.returned);
        }
        for (auto& c : back) {
          loop.reading.emplace(c->fd, c);
          if (!watch(c->fd)) close(c);
        }
      } else {
        // Looked up by number, because a connection may have been closed by an earlier event of
        // the same batch, for instance to make room for a new one.
        const auto it = loop.reading.find(fd);
        // Passes a copy of the pointer: read() may erase the map entry, and a reference into the
        // map would then refer to a destroyed element.
        if (it != loop.reading.end()) read(std::shared_ptr<Connection>(it->second));
      }
    }
    if (Clock::now() - lastExpiry >= std::chrono::milliseconds(100)) {
      expire();
      lastExpiry = Clock::now();
    }
  }
  // Stopping: no new connections; replies on their way are cut short.
  {
    std::lock_guard<std::mutex> lock(loop.mutex);
    // Makes pending sends and reads of the workers fail at once; otherwise the Shutdown() below
    // would wait for whole downloads. The descriptors stay open, since a worker may still be using
    // them.
    for (auto& [fd, c] : loop.all) ::shutdown(fd, SHUT_RDWR);
  }
  loop.workers->Shutdown();
  // Walks a copy of the map, because close() erases from the original.
  for (auto& [fd, c] : std::unordered_map<int, std::shared_ptr<Connection>>(loop.reading)) close(c);
  {
    std::lock_guard<std::mutex> lock(loop.mutex);
    // Workers close their connections themselves once `stop` is set. After an epoll error it is
    // not set, and they still hand connections back with no loop left to take them.
    for (auto& c : loop.returned) {
      loop.all.erase(c->fd);
      ::close(c->fd);
      --openConnections_;
    }
    loop.returned.clear();
  }
  return ok;
}

void DistServer::Stop() {
  // The flag is set before the wake-up, so the woken loop sees it. Nothing clears it: a Run() that
  // starts later ends without waiting for any event.
  loop_->stop = true;
  loop_->Wake();
}

void DistServer::Log(const std::string& line) {
  // The loop and all workers write here. Taking the time under the lock as well keeps the lines
  // whole and in the order of their times.
  std::lock_guard<std::mutex> lock(logMutex_);
  log_ << Now() << " " << line << std::endl;
}

}  // namespace tools::distserver
