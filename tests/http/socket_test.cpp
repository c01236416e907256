// BlockSocket against real peers: line ends, mixing lines and raw bytes,
// time-outs, the peer's close and reset, refused connections, IPv6 literals.
#include "platform/Socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/FaultServer.h"

namespace {

using platform::BlockSocket;
using testsupport::FaultServer;
using testsupport::Reply;

// Connects and sends one request so the fault server plays its next reply.
void Open(BlockSocket& sock, FaultServer& server, const std::string& host = "127.0.0.1") {
  sock.Connect(host, std::to_string(server.Port()));
  ASSERT_EQ(sock.LastError(), 0);
  sock.SendString("GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(sock.LastError(), 0);
}

TEST(BlockSocket, LineEndsInEveryFormAndRawBytesInBetween) {
  FaultServer server;
  // CR LF, LF, CR, LF CR, an empty CR LF line, and a CR whose LF comes later
  // in a separate packet: that LF belongs to the line end, not to the data.
  server.Enqueue(Reply().Send("a\r\nb\nc\rd\n\re\r\n\r\nRAW").Send("f\r").Sleep(150).Send("\nGH\r\n").Close());
  BlockSocket sock;
  Open(sock, server);
  for (const char* want : {"a", "b", "c", "d", "e", ""}) {
    EXPECT_EQ(sock.RecvString(2000), want);
    EXPECT_EQ(sock.LastError(), 0);
  }
  char raw[3];
  ASSERT_EQ(sock.RecvBufferEx(raw, 3, 2000), 3u);
  EXPECT_EQ(std::string(raw, 3), "RAW");
  EXPECT_EQ(sock.RecvString(2000), "f");
  char g = 0;
  ASSERT_EQ(sock.RecvBufferEx(&g, 1, 2000), 1u);
  EXPECT_EQ(g, 'G');
  EXPECT_EQ(sock.RecvString(2000), "H");
  EXPECT_EQ(sock.RecvString(2000), "");
  EXPECT_EQ(sock.LastError(), platform::kSocketConnectionReset);
}

TEST(BlockSocket, LineWithoutEndIsCappedNotHeld) {
  FaultServer server;
  server.Enqueue(Reply().SendForever(std::string(65536, 'x')));
  BlockSocket sock;
  Open(sock, server);
  EXPECT_EQ(sock.RecvString(5000), "");
  EXPECT_EQ(sock.LastError(), platform::kSocketMessageTooLong);
}

TEST(BlockSocket, SilentPeerTimesOutPerWait) {
  FaultServer server;
  server.Enqueue(Reply().Stall());
  BlockSocket sock;
  Open(sock, server);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sock.RecvString(200), "");
  EXPECT_EQ(sock.LastError(), platform::kSocketTimedOut);
  EXPECT_EQ(sock.RecvPacket(200), "");
  EXPECT_EQ(sock.LastError(), platform::kSocketTimedOut);
  char b[10];
  EXPECT_EQ(sock.RecvBufferEx(b, 10, 200), 0u);
  EXPECT_EQ(sock.LastError(), platform::kSocketTimedOut);
  EXPECT_FALSE(sock.CanRead());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(550));
}

TEST(BlockSocket, PeerCloseEndsReceivesWithReset) {
  FaultServer server;
  server.Enqueue(Reply().Send("0123456789").Close());
  BlockSocket sock;
  Open(sock, server);
  char b[100];
  // Partial data, then the close: the bytes count and the code says why it stopped.
  EXPECT_EQ(sock.RecvBufferEx(b, sizeof b, 2000), 10u);
  EXPECT_EQ(sock.LastError(), platform::kSocketConnectionReset);
  EXPECT_TRUE(sock.CanRead());  // the close is waiting
  EXPECT_EQ(sock.RecvPacket(2000), "");
  EXPECT_EQ(sock.LastError(), platform::kSocketConnectionReset);
}

TEST(BlockSocket, PacketsAndCountedStreams) {
  FaultServer server;
  server.Enqueue(Reply().Send("head\r\n").Send(std::string(200000, 'z')).Close());
  BlockSocket sock;
  Open(sock, server);
  EXPECT_EQ(sock.RecvString(2000), "head");
  std::string got;
  std::size_t largest = 0;
  std::int64_t n = sock.RecvStreamSize(
      [&](const char* d, std::size_t c) {
        got.append(d, c);
        largest = std::max(largest, c);
      },
      2000, 150000);
  EXPECT_EQ(n, 150000);
  EXPECT_EQ(sock.LastError(), 0);
  EXPECT_LE(largest, BlockSocket::kBufferSize);
  std::string rest;
  for (;;) {
    std::string p = sock.RecvPacket(2000);
    if (sock.LastError() != 0) break;
    EXPECT_FALSE(p.empty());
    rest += p;
  }
  EXPECT_EQ(sock.LastError(), platform::kSocketConnectionReset);
  EXPECT_EQ(got + rest, std::string(200000, 'z'));
}

TEST(BlockSocket, RecvSomeReturnsWhatHasArrived) {
  // The server sends ten bytes and then waits for a byte from us: a receive
  // that waited to fill its whole buffer would wait for ever (here: time out).
  FaultServer server;
  server.Enqueue(Reply().Send("line\r\n0123456789").ReadBody(1).Send("abc").Close());
  BlockSocket sock;
  Open(sock, server);
  EXPECT_EQ(sock.RecvString(5000), "line");
  char b[1000];
  std::size_t n = sock.RecvSome(b, sizeof b, 5000);  // what the line left buffered, and what came with it
  std::string got(b, n);
  while (got.size() < 10 && sock.LastError() == 0) got.append(b, sock.RecvSome(b, sizeof b, 5000));
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(sock.LastError(), 0);
  sock.SendString("x");
  n = sock.RecvSome(b, 2, 5000);
  EXPECT_EQ(std::string(b, n), "ab");  // never more than asked for
  n = sock.RecvSome(b, sizeof b, 5000);
  EXPECT_EQ(std::string(b, n), "c");
  EXPECT_EQ(sock.RecvSome(b, sizeof b, 5000), 0u);
  EXPECT_EQ(sock.LastError(), platform::kSocketConnectionReset);
}

TEST(BlockSocket, ConnectGivesUpAtItsTimeLimit) {
  FaultServer server;
  const std::string port = std::to_string(server.Blackhole());
  BlockSocket sock;
  sock.Connect("127.0.0.1", port, 300);
  EXPECT_EQ(sock.LastError(), platform::kSocketTimedOut);
  EXPECT_FALSE(sock.HandleValid());
  // A socket made by Bind keeps its own handle through the failed connect.
  sock.Bind("127.0.0.1", "0");
  sock.Connect("127.0.0.1", port, 300);
  EXPECT_EQ(sock.LastError(), platform::kSocketTimedOut);
}

TEST(BlockSocket, DeadlineEndsEveryWaitAndConnect) {
  FaultServer server;
  server.Enqueue(Reply().Send("abc").Stall());
  BlockSocket sock;
  Open(sock, server);
  sock.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  char b[10];
  EXPECT_EQ(sock.RecvSome(b, sizeof b, 60000), 3u);  // what is there is taken at once
  EXPECT_EQ(sock.RecvString(60000), "");             // the next wait ends at the deadline, not after a minute
  EXPECT_EQ(sock.LastError(), platform::kSocketTimedOut);
  EXPECT_TRUE(sock.DeadlinePassed());
  EXPECT_EQ(sock.RecvPacket(60000), "");
  EXPECT_EQ(sock.LastError(), platform::kSocketTimedOut);

  BlockSocket other;
  other.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  other.Connect("127.0.0.1", std::to_string(server.Blackhole()));  // no limit of its own
  EXPECT_EQ(other.LastError(), platform::kSocketTimedOut);
  other.ClearDeadline();
  EXPECT_FALSE(other.DeadlinePassed());
}

TEST(BlockSocket, SendingToAResetPeerFailsWithoutSignal) {
  FaultServer server;
  server.Enqueue(Reply().Reset());
  BlockSocket sock;
  Open(sock, server);
  std::string block(1 << 20, 'q');
  for (int i = 0; i < 50 && sock.LastError() == 0; ++i) sock.SendString(block);
  EXPECT_EQ(sock.LastError(), platform::kSocketConnectionReset);  // and we are still alive
}

TEST(BlockSocket, ConnectFailures) {
  // A port nobody listens on: bind one, note it, let it go.
  int freePort;
  {
    FaultServer server;
    freePort = server.Port();
  }
  BlockSocket sock;
  sock.Connect("127.0.0.1", std::to_string(freePort));
  EXPECT_EQ(sock.LastError(), platform::kSocketConnectionRefused);
  EXPECT_FALSE(sock.HandleValid());

  sock.Connect("host.invalid", "80");
  EXPECT_TRUE(sock.LastError() == platform::kSocketHostNotFound || sock.LastError() == platform::kSocketTryAgain)
      << sock.LastError();

  sock.SSLDoConnect();
  EXPECT_EQ(sock.LastError(), platform::kSocketTLSFailed);
  EXPECT_EQ(platform::SocketErrorText(10054), "Connection reset by peer");
}

TEST(BlockSocket, IPv6LiteralWithAndWithoutBrackets) {
  FaultServer server(FaultServer::Family::IPv6);
  server.SetDefault(Reply().Send("hi\r\n").Close());
  for (const char* host : {"::1", "[::1]"}) {
    BlockSocket sock;
    Open(sock, server, host);
    EXPECT_EQ(sock.RecvString(2000), "hi") << host;
  }
}

TEST(BlockSocket, BindToALocalAddressThenConnect) {
  FaultServer server;
  server.Enqueue(Reply().Send("ok\n").Close());
  BlockSocket sock;
  sock.Bind("0.0.0.0", "0");  // nothing to do on a socket not yet created
  EXPECT_FALSE(sock.HandleValid());
  sock.Bind("127.0.0.1", "0");
  ASSERT_EQ(sock.LastError(), 0);
  EXPECT_TRUE(sock.HandleValid());
  Open(sock, server);
  EXPECT_EQ(sock.RecvString(2000), "ok");
  sock.CloseSocket();
  EXPECT_FALSE(sock.HandleValid());
}

}  // namespace
