// The Winsock half of BlockSocket against a peer on 127.0.0.1, and the machine
// survey (WMI, memory status, 64-bit check) against the running system.
#include "tests/win32/Win32TestSupport.h"

#include "platform/Hardware.h"
#include "platform/Socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

using platform::BlockSocket;
using win32_test::LocalPeer;
using win32_test::ReceiveUpTo;
using win32_test::SendAll;

// The socket layer's codes are Winsock's own numbers.
static_assert(platform::kSocketConnectionReset == WSAECONNRESET);
static_assert(platform::kSocketTimedOut == WSAETIMEDOUT);
static_assert(platform::kSocketConnectionRefused == WSAECONNREFUSED);
static_assert(platform::kSocketHostNotFound == WSAHOST_NOT_FOUND);
static_assert(platform::kSocketTryAgain == WSATRY_AGAIN);
// TLS failure has no number of its own here and shares the one of WSASYSNOTREADY, so the code
// alone does not tell the two apart.
static_assert(platform::kSocketTLSFailed == WSASYSNOTREADY);
static_assert(platform::kSocketMessageTooLong == WSAEMSGSIZE);
static_assert(platform::kSocketNotConnected == WSAENOTCONN);
static_assert(platform::kSocketAddressFamily == WSAEAFNOSUPPORT);

TEST(Win32Socket, ExchangeLinesPacketsAndCountedBytes) {
  const std::string body(200000, 'b');
  std::string request;
  LocalPeer peer([&](SOCKET client) {
    // 18 is the length of the request sent below: 14 characters and two line ends of 2 bytes each.
    request = ReceiveUpTo(client, 18);
    // Ends between CR and LF on purpose. The line reader has to wait for the LF and must not
    // return the line with a stray CR or lose its end.
    SendAll(client, "HTTP/1.1 200 OK\r\nX: 1\r");
    Sleep(100);  // the LF of the last line end arrives in a later packet
    SendAll(client, "\n\r\n" + body);
  });
  BlockSocket sock;
  EXPECT_FALSE(sock.HandleValid());
  sock.Connect("127.0.0.1", peer.Port());
  ASSERT_EQ(sock.LastError(), 0);
  EXPECT_TRUE(sock.HandleValid());
  sock.SendString("GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(sock.LastError(), 0);
  EXPECT_EQ(sock.RecvString(5000), "HTTP/1.1 200 OK");
  EXPECT_EQ(sock.RecvString(5000), "X: 1");
  // An empty result is the blank line that ends the headers. The body was sent together with that
  // line end, so any part of it already received must still reach the stream read below.
  EXPECT_EQ(sock.RecvString(5000), "");
  std::string received;
  std::size_t largestPiece = 0;
  std::int64_t n = sock.RecvStreamSize(
      [&](const char* data, std::size_t count) {
        received.append(data, count);
        largestPiece = std::max(largestPiece, count);
      },
      5000, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(sock.LastError(), 0);
  EXPECT_EQ(n, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(received, body);
  // The data comes in pieces, none larger than the socket's buffer, so a caller never has to hold
  // the whole body at once.
  EXPECT_LE(largestPiece, BlockSocket::kBufferSize);
  // Compared only after the whole reply has arrived, since the peer fills request before it sends
  // anything.
  EXPECT_EQ(request, "GET / HTTP/1.1\r\n\r\n");
}

TEST(Win32Socket, SilentPeerTimesOutAndClosingPeerResets) {
  // A manual-reset event, not yet set. Until it is, the peer keeps the connection open and sends
  // nothing; its own wait ends after 10 seconds at the latest.
  HANDLE closeNow = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  LocalPeer peer([&](SOCKET) { WaitForSingleObject(closeNow, 10000); });
  BlockSocket sock;
  sock.Connect("127.0.0.1", peer.Port());
  ASSERT_EQ(sock.LastError(), 0);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sock.RecvPacket(300), "");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(sock.LastError(), platform::kSocketTimedOut);
  // The lower bound lies below the 300 ms asked for, since timers may fire a little early; the
  // upper one is wide enough for a loaded machine.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::milliseconds(5000));
  EXPECT_FALSE(sock.CanRead(0));

  SetEvent(closeNow);  // the peer's script ends and its side is closed
  EXPECT_TRUE(sock.CanRead(5000)) << "a close is readable";
  // An orderly close by the peer is reported as a reset, so callers see one code for a lost
  // connection.
  EXPECT_EQ(sock.RecvString(5000), "");
  EXPECT_EQ(sock.LastError(), platform::kSocketConnectionReset);
  CloseHandle(closeNow);

  sock.CloseSocket();
  EXPECT_FALSE(sock.HandleValid());
  EXPECT_EQ(sock.LastError(), platform::kSocketConnectionReset) << "closing keeps the code";
  // Sending without a handle fails with a new code and replaces the one kept by the close.
  sock.SendString("x");
  EXPECT_EQ(sock.LastError(), platform::kSocketNotConnected);
}

TEST(Win32Socket, ConnectFailuresCarryWinsockCodes) {
  // A port that was free a moment ago: nobody listens there.
  std::string closedPort;
  {
    LocalPeer peer([](SOCKET) {});
    closedPort = peer.Port();
    BlockSocket wake;  // lets the peer's accept return so it can be closed
    wake.Connect("127.0.0.1", closedPort);
  }
  BlockSocket refused;
  refused.Connect("127.0.0.1", closedPort);
  EXPECT_EQ(refused.LastError(), platform::kSocketConnectionRefused);
  // A failed connect leaves no handle behind.
  EXPECT_FALSE(refused.HandleValid());

  BlockSocket unknown;
  unknown.Connect("no-such-host.invalid", "80");
  const int code = unknown.LastError();
  // The .invalid domain is reserved and has no hosts, but resolvers word that differently, offline
  // ones in particular, so three codes are accepted.
  EXPECT_TRUE(code == WSAHOST_NOT_FOUND || code == WSATRY_AGAIN || code == WSANO_DATA) << code;

  BlockSocket tls;
  tls.SSLDoConnect();
  EXPECT_EQ(tls.LastError(), platform::kSocketTLSFailed);
}

TEST(Win32Socket, BindToALocalAddressThenConnect) {
  LocalPeer peer([](SOCKET client) { SendAll(client, "hi"); });
  BlockSocket sock;
  // Binding to any address with port 0 asks for nothing special, so it succeeds without a socket.
  // A concrete address creates one, and port 0 then lets the system choose the port.
  sock.Bind("0.0.0.0", "0");
  EXPECT_EQ(sock.LastError(), 0);
  EXPECT_FALSE(sock.HandleValid()) << "the any-address bind creates nothing";
  sock.Bind("127.0.0.1", "0");
  ASSERT_EQ(sock.LastError(), 0);
  EXPECT_TRUE(sock.HandleValid());
  // The socket is already bound to an IPv4 address, so the name has to be resolved to an IPv4
  // address too, even where localhost also has an IPv6 one.
  sock.Connect("localhost", peer.Port());
  ASSERT_EQ(sock.LastError(), 0);
  char buffer[2];
  EXPECT_EQ(sock.RecvBufferEx(buffer, 2, 5000), 2u);
  EXPECT_EQ(std::string(buffer, 2), "hi");
}

TEST(Win32Hardware, MemoryAndWordSizeOfTheRunningSystem) {
  MEMORYSTATUSEX status{};
  // GlobalMemoryStatusEx fails unless the structure's size is filled in first.
  status.dwLength = sizeof status;
  ASSERT_TRUE(GlobalMemoryStatusEx(&status));
  EXPECT_EQ(platform::TotalPhysicalMemoryBytes(), status.ullTotalPhys);
  EXPECT_GT(platform::TotalPhysicalMemoryBytes(), 0u);
#ifdef _WIN64
  // A 64-bit program runs only on 64-bit Windows, so the answer is fixed. A 32-bit build has to
  // ask whether it runs under WOW64, which exists only on a 64-bit system.
  EXPECT_EQ(platform::IsOperatingSystem64Bit(), true);
#else
  BOOL wow = FALSE;
  IsWow64Process(GetCurrentProcess(), &wow);
  EXPECT_EQ(platform::IsOperatingSystem64Bit(), wow != FALSE);
#endif
}

TEST(Win32Hardware, VideoControllersThroughWmi) {
  // The names depend on the machine (Wine names its adapter "VideoController1");
  // every Windows has at least one display adapter, if only the basic one. The
  // query leaves COM as it found it on this thread.
  std::vector<std::string> names;
  try {
    names = platform::VideoControllerNames();
  } catch (const platform::OleError& e) {
    FAIL() << "WMI error: " << e.what() << " " << std::hex << e.ErrorCode();
  } catch (const platform::HardwareQueryError& e) {
    FAIL() << e.TypeName() << ":" << e.what();
  }
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    EXPECT_FALSE(name.empty());
    std::printf("video controller: %s\n", name.c_str());
  }
  // S_OK comes only when COM was not yet initialised on this thread. A leftover initialisation
  // would give S_FALSE, or RPC_E_CHANGED_MODE if it used the other threading model.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  EXPECT_EQ(hr, S_OK) << "COM was uninitialised again";
  // S_FALSE counts as success too and needs its own CoUninitialize, so the call depends on
  // SUCCEEDED and not on S_OK.
  if (SUCCEEDED(hr)) CoUninitialize();
}

}  // namespace
