// ChildProcess on Windows. The helpers the tests start are Linux programs
// (python3, nginx) run from a Windows test program under Wine: Wine starts a
// program named by an absolute Unix path directly, but it hands it no process
// handle, and an anonymous pipe given as its stdin or stdout arrives as
// /dev/null. So such a child is started through a small bash wrapper that
// connects back to the test over TCP on 127.0.0.1, tells its Linux process id,
// and then either becomes the child with that connection as its stdin and
// stdout (pipes) or keeps it as a lifeline and ends the child when the test
// goes away. Whether it runs is read from /proc (Wine's Z: drive), signals are
// sent with /bin/kill.
//
// A Windows program (any other argv[0]) is started with CreateProcess, its
// stdin and stdout on anonymous pipes read by a thread.
#include "tests/support/ChildProcess.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "tests/support/LineBuffer.h"

namespace testsupport {
namespace {

constexpr std::chrono::seconds kConnectTimeout(15);

// Quotes one argument the way CommandLineToArgvW (and Wine, for a Unix
// program) splits it again.
std::string quoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string commandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) {
    if (!line.empty()) line += ' ';
    line += quoteArgument(a);
  }
  return line;
}

// Single quotes for bash.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string lastErrorText(const std::string& what) { return what + " (error " + std::to_string(GetLastError()) + ")"; }

// Winsock started once for the process and never cleaned up: the last
// WSACleanup closes every socket of the process, the code under test's too.
struct WinsockUser {
  WinsockUser() {
    static const int started = [] {
      WSADATA data;
      return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) throw std::runtime_error("WSAStartup failed");
  }
};

bool startDetached(const std::string& line, HANDLE stdOut = nullptr) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  if (stdOut) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = stdOut;
    si.hStdError = stdOut;
  }
  PROCESS_INFORMATION pi{};
  std::string mutableLine = line;
  if (!CreateProcessA(nullptr, mutableLine.data(), nullptr, nullptr, stdOut != nullptr, 0, nullptr, nullptr, &si, &pi))
    return false;
  // Wine starts a Linux program without a Windows process: it returns no
  // process handle and leaves stray bytes in hThread. Closing those closed
  // whatever handle of this process had that value (a download's file or
  // socket), so the thread handle is closed only beside a real process.
  if (pi.hProcess) {
    if (pi.hThread) CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  return true;
}

}  // namespace

std::string UnixPathOf(const std::string& path) {
  using Convert = char*(__cdecl*)(const wchar_t*);
  static Convert convert = reinterpret_cast<Convert>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  if (!convert) throw std::runtime_error("a Linux helper program needs Wine (no wine_get_unix_file_name)");
  std::wstring wide(path.begin(), path.end());  // test paths are ASCII
  char* unix = convert(wide.c_str());
  if (!unix) throw std::runtime_error("no Unix name for " + path);
  std::string out = unix;
  HeapFree(GetProcessHeap(), 0, unix);
  return out;
}

struct ChildProcess::Impl {
  WinsockUser winsock;
  bool isUnix = false;
  // Unix child (under Wine).
  SOCKET channel = INVALID_SOCKET;  // its stdin/stdout (pipes) or the wrapper's lifeline
  bool piped = false;
  // Windows child.
  HANDLE process = nullptr;
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  std::thread reader;
  std::mutex mutex;
  std::condition_variable arrived;
  std::string received;
  bool outEnded = false;

  ~Impl() {
    if (channel != INVALID_SOCKET) closesocket(channel);
    if (in) CloseHandle(in);
    if (reader.joinable()) reader.join();
    if (out) CloseHandle(out);
    if (process) CloseHandle(process);
  }
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool pipes, const std::string& outputFile)
    : impl_(std::make_unique<Impl>()) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  Impl& d = *impl_;
  if (argv[0].size() > 1 && argv[0][0] == '/') {
    d.isUnix = true;
    d.piped = pipes;
    // A listener for the wrapper's one connection.
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      closesocket(listener);
      throw std::runtime_error("cannot listen for the helper process");
    }
    const std::string port = std::to_string(ntohs(a.sin_port));
    std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + port + " || exit 1\n";
    if (pipes) {
      script += "echo \"pid $$\" >&3\nexec \"$@\" <&3 >&3 3>&-\n";
    } else {
      std::string redirect = "</dev/null";
      if (!outputFile.empty()) redirect += " >>" + shellQuote(UnixPathOf(outputFile)) + " 2>&1";
      script += "\"$@\" " + redirect + " 3>&- &\nchild=$!\necho \"pid $child\" >&3\n" +
                "cat <&3 >/dev/null\nkill $child 2>/dev/null\n";
    }
    std::vector<std::string> wrapper{"/bin/bash", "-c", script, "velmoran-helper"};
    wrapper.insert(wrapper.end(), argv.begin(), argv.end());
    if (!startDetached(commandLine(wrapper))) {
      closesocket(listener);
      throw std::runtime_error(lastErrorText("cannot start " + argv[0]));
    }
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener, &ready);
    timeval wait{static_cast<long>(kConnectTimeout.count()), 0};
    if (select(0, &ready, nullptr, nullptr, &wait) == 1) d.channel = accept(listener, nullptr, nullptr);
    closesocket(listener);
    if (d.channel == INVALID_SOCKET) throw std::runtime_error("the helper process " + argv[0] + " did not connect");
    std::string line = ReadLine(kConnectTimeout);
    if (line.rfind("pid ", 0) != 0) throw std::runtime_error("the helper process " + argv[0] + " did not start");
    pid_ = std::stoi(line.substr(4));
    return;
  }

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  STARTUPINFOA si{};
  si.cb = sizeof si;
  HANDLE childIn = nullptr, childOut = nullptr;
  if (pipes) {
    if (!CreatePipe(&childIn, &d.in, &inherit, 0) || !CreatePipe(&d.out, &childOut, &inherit, 0))
      throw std::runtime_error(lastErrorText("CreatePipe failed"));
    SetHandleInformation(d.in, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(d.out, HANDLE_FLAG_INHERIT, 0);
  } else if (!outputFile.empty()) {
    childOut = CreateFileA(outputFile.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (childOut == INVALID_HANDLE_VALUE) throw std::runtime_error(lastErrorText("cannot open " + outputFile));
  }
  if (pipes || !outputFile.empty()) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = childIn ? childIn : GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = childOut;
    si.hStdError = pipes ? GetStdHandle(STD_ERROR_HANDLE) : childOut;
  }
  PROCESS_INFORMATION pi{};
  std::string line = commandLine(argv);
  BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, si.dwFlags != 0, 0, nullptr, nullptr, &si, &pi);
  DWORD error = GetLastError();
  if (childIn) CloseHandle(childIn);
  if (childOut) CloseHandle(childOut);
  if (!started) throw std::runtime_error("cannot start " + argv[0] + " (error " + std::to_string(error) + ")");
  CloseHandle(pi.hThread);
  d.process = pi.hProcess;
  pid_ = static_cast<int>(pi.dwProcessId);
  if (pipes) {
    d.reader = std::thread([&d] {
      char buffer[65536];
      DWORD n = 0;
      while (ReadFile(d.out, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.received.append(buffer, n);
        d.arrived.notify_all();
      }
      std::lock_guard<std::mutex> lock(d.mutex);
      d.outEnded = true;
      d.arrived.notify_all();
    });
  }
}

ChildProcess::~ChildProcess() { Stop(15 /* SIGTERM for a Linux child; TerminateProcess for a Windows one */); }

void ChildProcess::Write(const std::string& text) {
  Impl& d = *impl_;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    int chunk = static_cast<int>(std::min<std::size_t>(left, 1 << 20));
    int n = 0;
    if (d.isUnix && d.piped && d.channel != INVALID_SOCKET) {
      n = send(d.channel, p, chunk, 0);
    } else if (!d.isUnix && d.in) {
      DWORD written = 0;
      n = WriteFile(d.in, p, static_cast<DWORD>(chunk), &written, nullptr) ? static_cast<int>(written) : -1;
    } else {
      n = -1;
    }
    if (n <= 0) throw std::runtime_error("cannot write to the helper process");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  Impl& d = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!d.isUnix) {
    std::unique_lock<std::mutex> lock(d.mutex);
    for (;;) {
      if (std::optional<std::string> line = TakeLine(d.received)) return *line;
      if (d.outEnded || !d.out) throw std::runtime_error("the helper process ended");
      if (d.arrived.wait_until(lock, deadline) == std::cv_status::timeout && d.received.find('\n') == std::string::npos)
        throw std::runtime_error("the helper process did not answer in time");
    }
  }
  for (;;) {
    if (std::optional<std::string> line = TakeLine(pending_)) return *line;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the helper process did not answer in time");
    if (d.channel == INVALID_SOCKET) throw std::runtime_error("the helper process ended");
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(d.channel, &ready);
    timeval wait{static_cast<long>(left.count() / 1000), static_cast<long>(left.count() % 1000 * 1000)};
    if (select(0, &ready, nullptr, nullptr, &wait) <= 0) continue;
    char buffer[65536];
    int n = recv(d.channel, buffer, sizeof buffer, 0);
    if (n <= 0) throw std::runtime_error("the helper process ended");
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool ChildProcess::Running() {
  Impl& d = *impl_;
  if (reaped_ || pid_ <= 0) return false;
  if (!d.isUnix) {
    if (WaitForSingleObject(d.process, 0) == WAIT_OBJECT_0) reaped_ = true;
    return !reaped_;
  }
  // The state letter follows the last ')' of /proc/PID/stat; a zombie has
  // ended, and so has a process whose file is gone or cannot be read.
  const std::string stat = "Z:\\proc\\" + std::to_string(pid_) + "\\stat";
  HANDLE file = CreateFileA(stat.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    reaped_ = true;
    return false;
  }
  char text[1024];
  DWORD n = 0;
  const BOOL read = ReadFile(file, text, sizeof text, &n, nullptr);
  CloseHandle(file);
  const std::string_view view(text, read ? n : 0);
  const std::size_t close = view.rfind(')');
  if (close == std::string_view::npos || close + 2 >= view.size() || view[close + 2] == 'Z') reaped_ = true;
  return !reaped_;
}

void ChildProcess::CloseInput() {
  Impl& d = *impl_;
  if (d.isUnix && d.piped && d.channel != INVALID_SOCKET) shutdown(d.channel, SD_SEND);
  if (!d.isUnix && d.in) {
    CloseHandle(d.in);
    d.in = nullptr;
  }
}

void ChildProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  Impl& d = *impl_;
  if (Running()) {
    if (!d.isUnix) {
      if (signal != 0) TerminateProcess(d.process, 1);
      if (WaitForSingleObject(d.process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
        TerminateProcess(d.process, 1);
        WaitForSingleObject(d.process, 5000);
      }
      reaped_ = true;
    } else {
      auto kill = [this](int sig) { startDetached("/bin/kill -" + std::to_string(sig) + " " + std::to_string(pid_)); };
      if (signal != 0) kill(signal);
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      while (Running()) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(9);
          const auto hardDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (Running() && std::chrono::steady_clock::now() < hardDeadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          reaped_ = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  // The lifeline goes last: the wrapper ends the child (if still there) when it closes.
  if (d.isUnix && d.channel != INVALID_SOCKET && !Running()) {
    closesocket(d.channel);
    d.channel = INVALID_SOCKET;
  }
}

}  // namespace testsupport
