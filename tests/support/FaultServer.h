// FaultServer: a scriptable HTTP peer on 127.0.0.1 (or ::1) and a free port,
// for tests that need a server to misbehave on cue. It records every raw
// request and answers each one with the next scripted Reply: exact bytes, cut
// off, stalled, reset, chunked, close-delimited, without status line — whatever
// the test writes. Runs tests/fixtures/fault_server.py (python3); stopped by
// the destructor. Anything going wrong raises std::runtime_error (a failed test).
//
//   testsupport::FaultServer server;
//   server.Enqueue(testsupport::Reply::Http(200, "OK", "hello"));   // complete reply
//   server.Enqueue(testsupport::Reply()                              // hand-made fault
//                      .Send(testsupport::HttpHead(200, "OK", {"Content-Length: 100"}))
//                      .Send(std::string(40, 'x'))
//                      .Close());                                    // cut off after 40 bytes
//   conn.URL = server.URL("/file.bin");
//   ... run the client ...
//   std::vector<testsupport::RecordedRequest> got = server.Requests();
//   EXPECT_EQ(got[0].Raw, "GET /file.bin HTTP/1.1\r\nHost: ...\r\n\r\n");
//
// Which reply answers a request: the next one queued for its target (EnqueueFor,
// matched with or without the query), else the next one queued for any target
// (Enqueue), else the default (SetDefault), else the connection is closed
// unanswered. A reply that ends without Close/Reset/Stall/SendForever leaves the
// connection open for the next request on it (keep-alive).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class ChildProcess;

// The head of a reply: "HTTP/1.1 <status> <reason>", the lines, the empty line.
// No Content-Length is added.
std::string HttpHead(int status, std::string_view reason, const std::vector<std::string>& lines = {});

// A chunked body: each piece as one chunk (size in hex), then "0" and the empty line.
std::string ChunkedBody(const std::vector<std::string>& pieces);

// One scripted answer: steps run in order on the connection of the request.
class Reply {
 public:
  // A complete reply with "Content-Length: <size of body>" after the given lines.
  static Reply Http(int status, std::string_view reason, std::string_view body,
                    const std::vector<std::string>& lines = {});

  Reply& Send(std::string_view bytes);         // send these bytes
  Reply& Sleep(int milliseconds);              // pause
  Reply& ReadBody(std::size_t count);          // read count more request bytes (after "100 Continue")
  Reply& Close();                              // orderly close (FIN) — ends the connection
  Reply& Reset();                              // abortive close (RST) — ends the connection
  Reply& Stall();                              // send nothing more; hold until the client leaves
  Reply& SendForever(std::string_view chunk);  // endless body until the client leaves

  const std::vector<std::string>& Commands() const { return commands_; }

 private:
  std::vector<std::string> commands_;
};

struct RecordedRequest {
  int Connection = 0;  // 1, 2, ... in order of acceptance: equal numbers = same connection
  std::string Raw;     // head and body bytes exactly as received
};

class FaultServer {
 public:
  enum class Family { IPv4, IPv6 };
  explicit FaultServer(Family family = Family::IPv4);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:port" or "[::1]:port".
  std::string HostPort() const;
  // "http://" + HostPort() + path (path starts with "/").
  std::string URL(std::string_view path) const;

  void Enqueue(const Reply& reply);
  void EnqueueFor(std::string_view target, const Reply& reply);
  void SetDefault(const Reply& reply);

  // Every request received so far, in order of arrival.
  std::vector<RecordedRequest> Requests();
  // Connections accepted so far.
  int Connections();
  // Folder mode (what the fault soak uses): requests no scripted reply waits
  // for are answered with the files below dir (ranges honoured), and from
  // Faults() on each such request meets a fault with probability rate, of a
  // kind drawn from kinds ("cut,reset,drip,..."; see fault_server.py).
  void Serve(const std::string& dir);
  void Faults(const std::string& seed, double rate, const std::string& kinds, int shortMs, int longMs);
  // A port on the same host that never answers a connect (its listener never
  // accepts and its queue is full): for connect time-outs.
  int Blackhole();

 private:
  void Commit(const Reply& reply, const std::string& command);
  std::unique_ptr<ChildProcess> process_;
  Family family_;
  int port_ = 0;
};

}  // namespace testsupport
