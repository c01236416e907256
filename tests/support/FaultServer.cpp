/*
 * Drives a Python fault server through a line protocol on its stdin and stdout. A Reply only
 * collects "step" lines; nothing reaches the server until Commit sends them, followed by the
 * command that says what they are for. Each command's answer is read before the next command is
 * written, so the calls on one FaultServer must not overlap, and an answer line left unread would
 * be taken for the answer to the next command.
 */
#include "tests/support/FaultServer.h"

#include <charconv>
#include <cstdio>
#include <stdexcept>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "tests/support/ChildProcess.h"

#ifndef VELMORAN_FIXTURES_DIR
#error "VELMORAN_FIXTURES_DIR must name tests/fixtures"
#endif

namespace testsupport {
namespace {

// Hex lets any bytes, line ends included, travel inside one protocol line: "A\n" becomes "410a".
// The cast to unsigned char matters, since a negative char would index before the start of digits.
std::string toHex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Takes two digits at a time, so "410a" gives back "A\n"; an odd last digit is dropped.
std::string fromHex(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    unsigned v = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    out += static_cast<char>(v);
  }
  return out;
}

std::string decimal(long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Reads the leading number and ignores what follows it. Text without a number, or a number too
// large for int, gives 0 and no error.
int parseInt(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

// The lines come without their line ends, which are added here. With no lines the result is
// "HTTP/1.1 200 OK\r\n\r\n" for status 200 and reason "OK".
std::string HttpHead(int status, std::string_view reason, const std::vector<std::string>& lines) {
  std::string head = "HTTP/1.1 " + decimal(status) + " " + std::string(reason) + "\r\n";
  for (const std::string& line : lines) head += line + "\r\n";
  head += "\r\n";
  return head;
}

// A piece of 26 bytes is preceded by "1a\r\n". An empty piece writes "0\r\n\r\n", which a client
// takes for the end of the body, so pieces after it fall outside that body.
std::string ChunkedBody(const std::vector<std::string>& pieces) {
  std::string body;
  for (const std::string& piece : pieces) {
    char buf[20];
    auto r = std::to_chars(buf, buf + sizeof buf, piece.size(), 16);
    body.append(buf, r.ptr);
    body += "\r\n" + piece + "\r\n";
  }
  body += "0\r\n\r\n";
  return body;
}

Reply Reply::Http(int status, std::string_view reason, std::string_view body, const std::vector<std::string>& lines) {
  std::vector<std::string> all = lines;
  // Added even when the caller's lines already hold a Content-Length; both are then sent. For a
  // header that lies about the size, build the reply from HttpHead and Send.
  all.push_back("Content-Length: " + decimal(static_cast<long long>(body.size())));
  Reply r;
  r.Send(HttpHead(status, reason, all) + std::string(body));
  return r;
}

Reply& Reply::Send(std::string_view bytes) {
  // Large sends go out as several steps to keep command lines short.
  constexpr std::size_t kPiece = 1 << 20;
  // A send of 2.5 MiB makes three steps, at offsets 0, 1 MiB and 2 MiB, the last with 0.5 MiB. The
  // test for at == 0 lets an empty send through once, as a step without hex digits, and the break
  // then ends the loop.
  for (std::size_t at = 0; at < bytes.size() || at == 0; at += kPiece) {
    commands_.push_back("step send " + toHex(bytes.substr(at, kPiece)));
    if (bytes.empty()) break;
  }
  return *this;
}
Reply& Reply::Sleep(int milliseconds) {
  commands_.push_back("step sleep " + decimal(milliseconds));
  return *this;
}
Reply& Reply::ReadBody(std::size_t count) {
  commands_.push_back("step read " + decimal(static_cast<long long>(count)));
  return *this;
}
Reply& Reply::Close() {
  commands_.push_back("step close");
  return *this;
}
Reply& Reply::Reset() {
  commands_.push_back("step reset");
  return *this;
}
Reply& Reply::Stall() {
  commands_.push_back("step stall");
  return *this;
}
Reply& Reply::SendForever(std::string_view chunk) {
  commands_.push_back("step forever " + toHex(chunk));
  return *this;
}

FaultServer::FaultServer(Family family) : family_(family) {
  std::string script = std::string(VELMORAN_FIXTURES_DIR) + "/fault_server.py";
  // Debian's interpreter when present: wrappers such as pyenv's shims cost a
  // second or more per start.
#ifdef _WIN32
  // Under Wine: the Linux interpreter, by its Unix path (Z: is the Unix root).
  if (GetFileAttributesA("Z:\\usr\\bin\\python3") == INVALID_FILE_ATTRIBUTES)
    throw std::runtime_error("the fault server needs /usr/bin/python3 (run under Wine)");
  std::string python = "/usr/bin/python3";
#else
  std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
#endif
  // The -u option turns off Python's output buffering; without it, short answers could sit in the
  // interpreter while ReadLine waits for them.
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{python, "-u", script, "--host",
                                                                     family == Family::IPv6 ? "::1" : "127.0.0.1"},
                                            true);
  // Waits until the server reports its port, so URL and HostPort are usable once the constructor
  // returns: "port 40123" gives 40123. If this throws, process_ is already set and its destructor
  // stops the child.
  std::string line = process_->ReadLine();
  if (line.rfind("port ", 0) != 0) throw std::runtime_error("fault server did not start: " + line);
  port_ = parseInt(std::string_view(line).substr(5));
}

FaultServer::~FaultServer() {
  // Write throws when the helper has already died, and an exception must not leave a destructor.
  // Closing stdin then gives the helper a second cue to end, and Stop kills it if it is still
  // there after 3 seconds.
  try {
    process_->Write("quit\n");
  } catch (...) {
  }
  process_->CloseInput();
  process_->Stop(0 /* just wait */, std::chrono::seconds(3));
}

std::string FaultServer::HostPort() const {
  return (family_ == Family::IPv6 ? "[::1]:" : "127.0.0.1:") + decimal(port_);
}

std::string FaultServer::URL(std::string_view path) const { return "http://" + HostPort() + std::string(path); }

// Sends the steps and the command as one text and reads a single answer for all of it. Enqueue of
// Reply().Send("hi").Close() writes "step send 6869", "step close" and "reply", each on its own
// line. Waiting for "ok" makes a refused command fail in the call that sent it. The reply is not
// changed and can be queued again.
void FaultServer::Commit(const Reply& reply, const std::string& command) {
  std::string text;
  for (const std::string& c : reply.Commands()) text += c + "\n";
  text += command + "\n";
  process_->Write(text);
  std::string answer = process_->ReadLine();
  if (answer != "ok") throw std::runtime_error("fault server: unexpected answer " + answer);
}

void FaultServer::Enqueue(const Reply& reply) { Commit(reply, "reply"); }

void FaultServer::EnqueueFor(std::string_view target, const Reply& reply) {
  Commit(reply, "reply " + std::string(target));
}

void FaultServer::SetDefault(const Reply& reply) { Commit(reply, "default"); }

std::vector<RecordedRequest> FaultServer::Requests() {
  process_->Write("requests\n");
  std::string head = process_->ReadLine();
  if (head.rfind("requests ", 0) != 0) throw std::runtime_error("fault server: unexpected answer " + head);
  // The count tells how many lines to read after the head; "requests 2" is followed by two.
  int count = parseInt(std::string_view(head).substr(9));
  std::vector<RecordedRequest> out;
  for (int i = 0; i < count; ++i) {
    std::string line = process_->ReadLine();
    // "request CONN HEX"
    std::size_t a = line.find(' '), b = line.find(' ', a + 1);
    RecordedRequest r;
    // For "request 3 474554", a is 7 and b is 9, so the connection is 3 and Raw is "GET". Without
    // a second space b is npos: substr then runs to the end of the line, and Raw stays empty.
    r.Connection = parseInt(std::string_view(line).substr(a + 1, b - a - 1));
    r.Raw = b == std::string::npos ? std::string() : fromHex(std::string_view(line).substr(b + 1));
    out.push_back(std::move(r));
  }
  return out;
}

int FaultServer::Connections() {
  process_->Write("connections\n");
  std::string line = process_->ReadLine();
  if (line.rfind("connections ", 0) != 0) throw std::runtime_error("fault server: unexpected answer " + line);
  return parseInt(std::string_view(line).substr(12));
}

void FaultServer::Serve(const std::string& dir) {
  // The folder goes out unchanged, so under Wine it must be given by its Unix name.
  process_->Write("serve " + dir + "\n");
  std::string answer = process_->ReadLine();
  if (answer != "ok") throw std::runtime_error("fault server: unexpected answer " + answer);
}

void FaultServer::Faults(const std::string& seed, double rate, const std::string& kinds, int shortMs, int longMs) {
  char rateText[32];
  // Three decimals are sent: 0.25 goes out as "0.250", and a rate below 0.0005 as "0.000". Spaces
  // separate the fields, so seed and kinds must not contain one.
  std::snprintf(rateText, sizeof rateText, "%.3f", rate);
  process_->Write("faults " + seed + " " + rateText + " " + kinds + " " + decimal(shortMs) + " " + decimal(longMs) +
                  "\n");
  std::string answer = process_->ReadLine();
  if (answer != "ok") throw std::runtime_error("fault server: unexpected answer " + answer);
}

int FaultServer::Blackhole() {
  process_->Write("blackhole\n");
  std::string line = process_->ReadLine();
  if (line.rfind("blackhole ", 0) != 0) throw std::runtime_error("fault server: unexpected answer " + line);
  return parseInt(std::string_view(line).substr(10));
}

}  // namespace testsupport
