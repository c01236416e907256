// THTTPConnection against a loopback peer that answers with the fuzz bytes.
//
// The peer is one thread of this process on 127.0.0.1 and a free port. For each
// input it accepts one connection, reads the request head, sends the bytes,
// closes its sending side (so the reader never waits for a time-out) and then
// reads until the client leaves. Inputs are served strictly one at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/FuzzTargets.h"
#include "http/HTTPDownloader.h"
#include "platform/FileStream.h"
#include "platform/WindowMessages.h"

namespace fuzz {
namespace {

class LoopbackPeer {
 public:
  LoopbackPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("loopback peer: cannot listen");
    port_ = ntohs(addr.sin_port);
    std::thread([this] { Serve(); }).detach();  // lives as long as the process
  }

  int Port() const { return port_; }

  // The bytes the next connection is answered with.
  void Prepare(std::string reply) {
    std::lock_guard<std::mutex> guard(lock_);
    reply_ = std::move(reply);
    served_ = false;
  }

  // Waits until the connection of the current input is finished with (bounded).
  void WaitServed() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, std::chrono::seconds(10), [this] { return served_; });
  }

 private:
  static bool WaitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  void Serve() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string reply;
      {
        std::lock_guard<std::mutex> guard(lock_);
        reply = reply_;
      }
      // The request head (up to the empty line), bounded in size and time.
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && WaitReadable(fd, 5000)) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t sent = 0;
      while (sent < reply.size()) {
        ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      // Until the client leaves, so its unread request bytes never turn our
      // close into a reset that could drop what it has not read yet.
      while (WaitReadable(fd, 5000)) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
      }
      ::close(fd);
      {
        std::lock_guard<std::mutex> guard(lock_);
        served_ = true;
      }
      changed_.notify_all();
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string reply_;
  bool served_ = true;
};

LoopbackPeer& Peer() {
  static LoopbackPeer* peer = new LoopbackPeer;  // never destroyed: its thread runs on
  return *peer;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

void HttpResponse(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::uint8_t flags = data[0];
  const bool toFile = flags & 1;
  const bool head = flags & 2;
  const bool http10 = flags & 4;
  const bool resume = flags & 8;
  const bool expect100 = flags & 16;
  const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);

  LoopbackPeer& peer = Peer();
  peer.Prepare(reply);

  std::vector<platform::WindowMessage> messages;
  const platform::WindowHandle window = platform::RegisterWindow(
      [&](const platform::WindowMessage& m) { messages.push_back(m); });

  const std::string file = ScratchFolder() + "/stream.bin";
  const std::string partial(resume ? 1500 : 0, 'p');
  std::int64_t startSize = 0;
  bool result = false;
  bool streamed = false;
  int restarts = 0;
  std::string seen;  // what OnStreamData was handed
  {
    http::THTTPConnection conn;
    conn.Timeout = 3000;  // never reached: the peer always closes its side
    if (http10) conn.Protocol = "1.0";
    conn.NotifyHandle = window;
    conn.NotifyId = 7;
    conn.OnStreamRestart = [&] {
      ++restarts;
      seen.clear();
    };
    conn.OnStreamData = [&](const char* d, std::size_t n) { seen.append(d, n); };
    if (toFile) {
      {
        auto f = platform::FileStream::Open(file, platform::FileStream::Mode::CreateExclusive);
        if (!partial.empty()) f->Write(partial.data(), partial.size());
      }
      auto f = platform::FileStream::Open(file, platform::FileStream::Mode::WriteExclusive);
      f->SeekToEnd();
      startSize = f->Position();
      conn.RangeStart = startSize;
      conn.saveToStream = std::move(f);
    }
    if (expect100) {
      conn.Status100 = true;
      conn.Document.Write("body=1", 6);
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/f.bin";
    result = conn.PerformRequest(head ? "HEAD" : expect100 ? "POST" : "GET", url);

    Check(conn.DownloadSize >= 0, "negative DownloadSize");
    if (result) Check(conn.Document.Position() == 0, "Document not rewound after a read reply");
    Check(conn.Document.Size() <= http::kMaxMemoryBody + 65536 + static_cast<std::int64_t>(reply.size()),
          "Document beyond the memory limit");
    streamed = toFile && !conn.saveToStream;
    conn.saveToStream.reset();
  }
  peer.WaitServed();

  while (platform::DispatchOnePostedMessage()) {
  }
  platform::UnregisterWindow(window);

  if (toFile) {
    std::string content;
    {
      auto f = platform::FileStream::Open(file, platform::FileStream::Mode::ReadShared);
      char buf[65536];
      for (std::size_t n; (n = f->Read(buf, sizeof buf)) > 0;) content.append(buf, n);
    }
    Check(restarts <= 1, "more than one restart");
    Check(restarts == 0 || resume, "a new file started over");
    // A restart (a whole 200 body to a resumed request) empties the file first.
    const std::string kept = restarts > 0 ? std::string() : partial;
    Check(content.compare(0, kept.size(), kept) == 0, "the partial file's old bytes changed");
    const std::string added = content.substr(std::min(content.size(), kept.size()));
    Check(added == seen, "OnStreamData saw other bytes than the file got");
    Check(added.size() <= reply.size(), "more bytes in the file than the peer sent");
    // A length-delimited body is written as it came: one stretch of the reply.
    if (Lower(reply).find("chunked") == std::string::npos)
      Check(added.empty() || reply.find(added) != std::string::npos,
            "file bytes that the peer never sent in that order");
    if (!streamed) Check(added.empty(), "bytes written although the stream was never taken over");

    int completes = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto& m = messages[i];
      Check(m.wParam == 7, "message with a foreign WParam");
      Check(m.Msg == http::MSG_STREAM_PROGRESS || m.Msg == http::MSG_STREAM_COMPLETE, "unexpected message");
      Check(m.lParam >= 0 && m.lParam <= static_cast<std::int64_t>(content.size() / 1024), "progress beyond the file");
      if (m.Msg == http::MSG_STREAM_COMPLETE) {
        ++completes;
        Check(i + 1 == messages.size(), "completion is not the last message");
        Check(m.lParam == static_cast<std::int64_t>(content.size() / 1024), "completion with a wrong KiB count");
      }
    }
    Check(completes <= 1, "more than one completion message");
  } else {
    Check(messages.empty(), "stream messages without a stream");
  }
  (void)startSize;
}

}  // namespace fuzz
