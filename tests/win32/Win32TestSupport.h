// Helpers of the Win32 platform tests: a fresh folder that is also the current
// folder (the shared TempDir made current), and a one-connection TCP peer on
// 127.0.0.1 written on Winsock directly.
#pragma once

// <windows.h> through the platform's wrapper, which takes back the macros that
// would rename platform::DeleteFile, platform::CopyFile and the like.
#include "platform/win32/WinApi.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

namespace win32_test {

// A new folder below the temporary folder; the current folder while the object
// lives. Removed with its contents afterwards.
class TempCurrentFolder {
 public:
  // Full path, no trailing separator.
  const std::string& Path() const { return folder_.Path(); }
  std::string File(const std::string& name) const { return folder_.Path() + "\\" + name; }

 private:
  testsupport::TempDir folder_;
  testsupport::ScopedCurrentDirectory current_{folder_.Path()};
};

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot write " + path);
  DWORD written = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
}

inline void StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("WSAStartup failed");
}

// Listens on 127.0.0.1 and a free port; the script runs on its own thread with
// the first accepted connection, which is closed after the script returns.
class LocalPeer {
 public:
  using Script = std::function<void(SOCKET client)>;

  explicit LocalPeer(Script script) {
    StartWinsock();
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 4) != 0) {
      throw std::runtime_error("cannot listen");
    }
    int length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      script(client);
      closesocket(client);
    });
  }
  ~LocalPeer() {
    closesocket(listener_);  // ends a pending accept
    thread_.join();
  }
  LocalPeer(const LocalPeer&) = delete;
  LocalPeer& operator=(const LocalPeer&) = delete;

  std::string Port() const { return std::to_string(port_); }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
};

inline void SendAll(SOCKET s, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    int n = send(s, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads until the peer closes or count bytes arrived.
inline std::string ReceiveUpTo(SOCKET s, std::size_t count) {
  std::string bytes;
  char buffer[4096];
  while (bytes.size() < count) {
    int n = recv(s, buffer, static_cast<int>(std::min(sizeof buffer, count - bytes.size())), 0);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace win32_test
