// THTTPConnection, first half of an exchange: the object's defaults, the URL,
// the request head, connecting (or reusing the open connection) and sending.
#include <algorithm>
#include <exception>

#include "http/HTTPInternal.h"
#include "platform/Proxy.h"
#include "platform/Socket.h"

namespace http {

static_assert(kMaxHeaderLine == platform::BlockSocket::kMaxLine, "the socket's line limit is the header line limit");

using namespace text;

ParsedURL ParseURL(const std::string& url) {
  ParsedURL u;
  std::string rest;
  std::size_t sep = url.find("://");
  if (sep == std::string::npos) {
    u.Scheme = "http";
    rest = url;
  } else {
    u.Scheme = url.substr(0, sep);
    rest = url.substr(sep + 3);
  }
  std::string scheme = Upper(u.Scheme);
  u.Port = scheme == "HTTPS" ? "443" : scheme == "FTP" ? "21" : "80";

  std::size_t slash = rest.find('/');
  std::size_t at = rest.find('@');
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
    std::string userInfo = rest.substr(0, at);
    std::size_t colon = userInfo.find(':');
    if (colon == std::string::npos) {
      u.User = userInfo;
    } else {
      u.User = userInfo.substr(0, colon);
      u.Password = userInfo.substr(colon + 1);
    }
    rest = rest.substr(at + 1);
    slash = rest.find('/');
  }

  std::string hostPort = rest.substr(0, slash);
  if (!hostPort.empty() && hostPort[0] == '[') {
    std::size_t close = hostPort.find(']');
    u.Host = hostPort.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < hostPort.size() && hostPort[close + 1] == ':')
      u.Port = hostPort.substr(close + 2);
  } else {
    std::size_t colon = hostPort.find(':');
    if (colon == std::string::npos) {
      u.Host = hostPort;
    } else {
      u.Host = hostPort.substr(0, colon);
      u.Port = hostPort.substr(colon + 1);
    }
  }
  u.Path = slash == std::string::npos ? "/" : "/" + rest.substr(slash + 1);
  return u;
}

THTTPConnection::THTTPConnection() : sock_(std::make_unique<platform::BlockSocket>()), impl_(std::make_unique<Impl>()) {
  ResetRequestState();
}

THTTPConnection::~THTTPConnection() = default;

int THTTPConnection::LastError() const { return sock_->LastError(); }

bool THTTPConnection::execute() { return PerformRequest("GET", URL); }

void THTTPConnection::ResetRequestState() {
  RangeStart = 0;
  RangeEnd = 0;
  StreamLimit = -1;
  impl_->ReplyHeld = false;
  Document.Clear();
  Headers.clear();
  MimeType = "text/html";
}

std::string THTTPConnection::BuildRequestText() const {
  std::string text;
  if (Protocol == "0.9") {
    if (!Headers.empty()) text = Headers.front() + "\r\n";
    return text;
  }
  std::size_t size = 0;
  for (const std::string& line : Headers) size += line.size() + 2;
  text.reserve(size);
  for (const std::string& line : Headers) {
    text += line;
    text += "\r\n";
  }
  return text;
}

std::string THTTPConnection::PeerText() const {
  return (IsIP6(TargetHost) ? "[" + TargetHost + "]" : TargetHost) + ":" + TargetPort;
}

bool THTTPConnection::Fail(std::string reason) {
  if (FailureReason.empty()) FailureReason = std::move(reason);
  return false;
}

void THTTPConnection::DropConnection() {
  sock_->CloseSocket();
  impl_->ConnectedHost.clear();
  impl_->ConnectedPort.clear();
}

bool THTTPConnection::OpenConnection(bool needTLS) {
  platform::BlockSocket& sock = *sock_;
  sock.CloseSocket();
  auto failed = [&] {
    return Fail("Cannot connect to " + PeerText() + ": " + platform::SocketErrorText(sock.LastError()));
  };
  sock.Bind(IPInterface, "0");
  if (sock.LastError() != 0) return failed();
  sock.Connect(TargetHost, TargetPort, Timeout);
  if (sock.LastError() != 0) return failed();
  if (needTLS) {
    // TargetHost is the server named in the URL here, also through a tunnel:
    // the certificate must be for it.
    sock.SSLDoConnect(TargetHost, Timeout);
    if (sock.LastError() != 0) {
      const std::string host = IsIP6(TargetHost) ? "[" + TargetHost + "]" : TargetHost;
      return Fail("Cannot connect securely to " + (TargetPort == "443" ? host : host + ":" + TargetPort) + ": " +
                  sock.TLSFailure());
    }
  }
  impl_->ConnectedHost = TargetHost;
  impl_->ConnectedPort = TargetPort;
  return true;
}

bool THTTPConnection::EnsureConnection(bool needTLS) {
  if (!sock_->HandleValid()) return OpenConnection(needTLS);
  // Reuse only an idle connection to the same place: bytes waiting (or the
  // peer's close) mean it is not in a state to carry the next request.
  if (!impl_->ConnectedHost.empty() && impl_->ConnectedHost == TargetHost && impl_->ConnectedPort == TargetPort &&
      sock_->TLSActive() == needTLS && !sock_->CanRead(0))
    return true;
  return OpenConnection(needTLS);
}

namespace {

// A host or port that could carry more than a name onto the wire (a blank, a
// control character, a line end) is refused before anything is sent.
bool safeHostAndPort(const ParsedURL& u) {
  if (u.Host.empty()) return false;
  for (char c : u.Host) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || c == '/' || c == '#' || c == '?' || c == '@') return false;
  }
  return !u.Port.empty() && std::all_of(u.Port.begin(), u.Port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Ends the deadline the exchange set on the socket, on every way out.
struct DeadlineGuard {
  platform::BlockSocket& sock;
  ~DeadlineGuard() { sock.ClearDeadline(); }
};

}  // namespace

bool THTTPConnection::PerformRequest(const std::string& method, const std::string& url) {
  ResultCode = 500;
  ResultString.clear();
  DownloadSize = 0;
  UploadSize = 0;
  FailureReason.clear();

  // A fresh request: the last reply's lines and body are not a request head
  // or body, and nothing of the last stream carries over.
  Impl& st = *impl_;
  if (st.ReplyHeld) {
    Headers.clear();
    Document.Clear();
    st.ReplyHeld = false;
  }
  st.RangeStart = RangeStart;
  st.StreamLimit = StreamLimit;
  st.ForceClose = false;
  st.BodyReceived = 0;
  st.BodyExpected = -1;
  st.Speed = Impl::SpeedFloor{};
  st.Run = Impl::StreamRun{};

  ParsedURL u = ParseURL(url);
  std::string user = u.User, password = u.Password;
  if (user.empty()) {
    user = UserName;
    password = Password;
  }

  platform::BlockSocket& sock = *sock_;
  const bool https = Upper(u.Scheme) == "HTTPS";
  // The proxy of this request: the one set on the object, else (when asked
  // for) the player's own for this server.
  std::string proxyHost = ProxyHost, proxyPort = ProxyPort, proxyUser = ProxyUser, proxyPass = ProxyPass;
  if (proxyHost.empty() && UseSystemProxy) {
    platform::ProxySetting p = platform::PlayerProxyFor(u.Scheme, u.Host);
    proxyHost = p.Host;
    proxyPort = p.Port;
    proxyUser = p.User;
    proxyPass = p.Password;
  }
  bool tunnel = false;
  if (https) {
    tunnel = !proxyHost.empty();
    sock.HTTPTunnelIP = proxyHost;
    sock.HTTPTunnelPort = proxyPort;
    sock.HTTPTunnelUser = proxyUser;
    sock.HTTPTunnelPass = proxyPass;
  } else {
    sock.HTTPTunnelIP.clear();
    sock.HTTPTunnelPort.clear();
    sock.HTTPTunnelUser.clear();
    sock.HTTPTunnelPass.clear();
  }
  impl_->UsingProxy = !proxyHost.empty() && !tunnel;
  impl_->Method = method;
  const bool usingProxy = impl_->UsingProxy;
  const bool sending = Document.Size() > 0;
  const bool expect100 = Status100 && sending && Protocol == "1.1";

  // The head lines in wire order; the caller's own lines follow them.
  std::string hostText = IsIP6(u.Host) ? "[" + u.Host + "]" : u.Host;
  std::string uri = EncodeRequestTarget(u.Path);
  if (usingProxy) uri = u.Scheme + "://" + hostText + ":" + u.Port + uri;
  if (uri == "/*") uri = "*";
  std::vector<std::string> head;
  head.push_back(Protocol == "0.9" ? Upper(method) + " " + uri : Upper(method) + " " + uri + " HTTP/" + Protocol);
  if (AddPortNumberToHost && u.Port != "80")
    head.push_back("Host: " + hostText + ":" + u.Port);
  else
    head.push_back("Host: " + hostText);
  if (usingProxy && !proxyUser.empty())
    head.push_back("Proxy-Authorization: Basic " + EncodeBase64(proxyUser + ":" + proxyPass));
  if (!user.empty()) head.push_back("Authorization: Basic " + EncodeBase64(user + ":" + password));
  const std::string prefix = usingProxy ? "Proxy-" : "";
  if (KeepAlive) {
    head.push_back("Keep-Alive: " + platform::DecimalText(KeepAliveTimeout));
    head.push_back(prefix + "Connection: keep-alive");
  } else {
    head.push_back(prefix + "Connection: close");
  }
  if (!Cookies.empty()) {
    std::string line = "Cookie: ";
    for (std::size_t i = 0; i < Cookies.size(); ++i) {
      if (i > 0) line += "; ";
      line += Cookies[i];
    }
    head.push_back(line);
  }
  if (RangeStart > 0 || RangeEnd > 0) {
    if (RangeEnd < RangeStart)
      head.push_back("Range: bytes=" + platform::DecimalText(RangeStart) + "-");
    else
      head.push_back("Range: bytes=" + platform::DecimalText(RangeStart) + "-" + platform::DecimalText(RangeEnd));
  }
  if (!UserAgent.empty()) head.push_back("User-Agent: " + UserAgent);
  if (sending && !MimeType.empty()) head.push_back("Content-Type: " + MimeType);
  if (sending) head.push_back("Content-Length: " + platform::DecimalText(Document.Size()));
  if (expect100) head.push_back("Expect: 100-continue");
  Headers.insert(Headers.begin(), head.begin(), head.end());
  if (!Headers.back().empty()) Headers.emplace_back();
  // From here Headers holds this request's head: a request that fails before
  // any reply (no connection) must not leave it for the next one to send again.
  st.ReplyHeld = true;

  if (usingProxy) {
    TargetHost = proxyHost;
    TargetPort = proxyPort;
  } else {
    TargetHost = u.Host;
    TargetPort = u.Port;
  }
  if (!safeHostAndPort(u)) {
    DropConnection();
    return Fail("The address \"" + url.substr(0, url.find_first_of("\r\n")) + "\" is not a valid server address");
  }

  if (!EnsureConnection(https)) {
    DropConnection();
    return false;
  }

  Document.SetPosition(0);
  impl_->RememberedStatus.clear();
  impl_->RememberedHeaderLines.clear();
  // The whole reply head, from here on, must arrive within three waits: a
  // server that drips it a byte at a time is not waited for longer.
  DeadlineGuard deadline{sock};
  sock.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(3LL * std::max(Timeout, 0)));
  if (!SendRequest(expect100)) {
    if (sock.LastError() != 0 && FailureReason.empty())
      Fail("Cannot send the request to " + PeerText() + ": " + platform::SocketErrorText(sock.LastError()));
    DropConnection();
    return false;
  }

  try {
    bool ok = ReadReply();
    st.ReplyHeld = true;
    if (!ok) {
      // No data rather than part of it: nobody may parse a cut body.
      Document.Clear();
      DownloadSize = 0;
      if (FailureReason.empty()) Fail("The transfer from " + PeerText() + " failed");
      DropConnection();
    }
    return ok;
  } catch (const std::exception& e) {
    // A failed file write: the rest of the body is still on the connection.
    Fail(e.what());
    FinishStreamRun(false);
    DropConnection();
    throw;
  } catch (...) {
    FinishStreamRun(false);
    DropConnection();
    throw;
  }
}

// Sends the head and the body; false on a socket error.
bool THTTPConnection::SendRequest(bool expect100) {
  platform::BlockSocket& sock = *sock_;
  const std::string& body = Document.Bytes();
  if (expect100) {
    sock.SendString(BuildRequestText());
    if (sock.LastError() != 0) return false;
    std::size_t headBytes = 0;
    std::string status = ReceiveNonEmptyLine(sock, Timeout, headBytes);
    if (sock.LastError() != 0) return false;
    DecodeStatusLine(status);
    std::vector<std::string> lines = ReceiveHeaderBlock(sock, Timeout, headBytes);
    if (ResultCode >= 100 && ResultCode <= 199) {
      if (sock.LastError() != 0) return false;
      UploadSize = Document.Size();
      sock.SendString(body);
    } else {
      // A final reply instead of the go-ahead: the body stays unsent and this
      // reply, with the header lines already read, is the answer.
      impl_->RememberedStatus = status;
      impl_->RememberedHeaderLines = std::move(lines);
    }
  } else if (body.size() >= 65536) {
    sock.SendString(BuildRequestText());
    UploadSize = Document.Size();
    if (sock.LastError() == 0) sock.SendString(body);
  } else if (!body.empty()) {
    std::string text = BuildRequestText();
    text += body;
    UploadSize = static_cast<std::int64_t>(text.size());
    sock.SendString(text);
  } else {
    sock.SendString(BuildRequestText());
  }
  return sock.LastError() == 0;
}

}  // namespace http
