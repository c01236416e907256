// velmoran-distserver: serves a distribution folder and the vendor endpoints
// on a local address. Exit codes: 0 stopped by a signal, 1 serving failed,
// 2 bad arguments.
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "tools/distserver/DistServer.h"

#include <sys/resource.h>

namespace {

const char* kUsage =
    "usage: velmoran-distserver --root DIST_DIR [--port N] [--bind ADDRESS]\n"
    "                           [--hwtest-reply TEXT | --hwtest-reply-file FILE] [--port-file FILE]\n"
    "\n"
    "Serves the files below DIST_DIR (GET and HEAD, byte ranges) and the vendor site's\n"
    "/ajax/hwtest.php, /download and /install, logging one line per request.\n"
    "A local test server, not a production one.\n"
    "\n"
    "  --port N             port to listen on (default 8080; 0 picks a free one)\n"
    "  --bind ADDRESS       address to listen on (default 127.0.0.1, this machine only)\n"
    "  --hwtest-reply TEXT  body of /ajax/hwtest.php; \\r, \\n, \\t and \\\\ are unescaped\n"
    "                       (default \"+rating=4\\r\\nCONFIG:fs=0,res=100,vd=3,aa=3,pp=3,sh=3,tx=3,ef=3\")\n"
    "  --hwtest-reply-file FILE  the same, read from FILE byte for byte\n"
    "  --port-file FILE     write the port number to FILE once listening\n";

// Set by the signal handler and polled by the watcher thread. main reads it again at the end to
// tell a requested stop from a run that ended by itself.
std::atomic<bool> stopRequested{false};

// Sets the flag and nothing more, because a signal handler may not take locks or use streams. The
// watcher thread calls Stop() in its place.
extern "C" void OnSignal(int) { stopRequested = true; }

bool ParsePort(const std::string& text, int& port) {
  // The length limit keeps stoi from overflowing. 99999 passes this line and fails the range test
  // below, when port is already assigned.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stoi(text);
  return port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  tools::distserver::Config config;
  std::string portFile;
  bool haveRoot = false;
  bool haveReply = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given last, without its value, matches none of the branches that need one and ends
    // up as an unexpected argument.
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--root" && hasValue) {
      config.root = argv[++i];
      haveRoot = true;
    } else if (arg == "--port" && hasValue) {
      if (!ParsePort(argv[++i], config.port)) {
        std::cerr << "velmoran-distserver: bad port " << argv[i] << "\n";
        return 2;
      }
    } else if (arg == "--bind" && hasValue) {
      config.bind = argv[++i];
    } else if ((arg == "--hwtest-reply" || arg == "--hwtest-reply-file") && hasValue) {
      // Both reply options share one flag, so giving the two together, or one of them twice, ends
      // with code 2 instead of letting the last one win.
      if (haveReply) {
        std::cerr << "velmoran-distserver: give the hardware-test reply only once\n";
        return 2;
      }
      haveReply = true;
      if (arg == "--hwtest-reply") {
        config.hwtestReply = tools::distserver::UnescapeReply(argv[++i]);
      } else {
        std::ifstream in(argv[++i], std::ios::binary);
        if (!in) {
          std::cerr << "velmoran-distserver: cannot read " << argv[i] << "\n";
          return 2;
        }
        // The bytes go in as they are, without UnescapeReply, so a backslash in the file stays a
        // backslash.
        config.hwtestReply.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    } else if (arg == "--port-file" && hasValue) {
      portFile = argv[++i];
    } else {
      std::cerr << "velmoran-distserver: unexpected argument " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (!haveRoot) {
    std::cerr << kUsage;
    return 2;
  }

  // Every open connection costs a descriptor, and idle ones are cheap otherwise:
  // the soft limit (often 1024) is raised to the hard one.
  rlimit files{};
  // If either call fails, the server simply runs with the limit it already has.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  try {
    tools::distserver::DistServer server(config, std::cout);
    const int port = server.Bind();
    // With --port 0 the bound port differs from config.port, so the address line and the port file
    // below use this value.
    if (port <= 0) {
      std::cerr << "velmoran-distserver: cannot listen on " << config.bind << " port " << config.port << "\n";
      return 1;
    }
    const bool ipv6 = config.bind.find(':') != std::string::npos;
    std::cout << "listening on http://" << (ipv6 ? "[" + config.bind + "]" : config.bind) << ":" << port << "  (root "
              << std::filesystem::absolute(config.root).string() << ")" << std::endl;
    if (!portFile.empty()) {
      // Written under a temporary name first, so that a reader never sees half a number.
      const std::string temp = portFile + ".tmp";
      {
        // The inner block closes the stream, and so flushes it, before the rename.
        std::ofstream out(temp, std::ios::trunc);
        out << port << "\n";
        if (!out) {
          std::cerr << "velmoran-distserver: cannot write " << temp << "\n";
          return 1;
        }
      }
      std::error_code ec;
      std::filesystem::rename(temp, portFile, ec);
      if (ec) {
        std::cerr << "velmoran-distserver: cannot write " << portFile << "\n";
        return 1;
      }
    }

#ifdef SIGPIPE
    // Writing to a socket whose client has gone would by default end the process with SIGPIPE.
    // With the signal ignored the write returns an error instead.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::atomic<bool> done{false};
    // Turns either flag into a Stop() call, after at most about 50 ms. Without done, the join
    // below would wait for a signal when Run ends by itself; in that case Stop() is called after
    // Run has returned.
    std::thread watcher([&] {
      while (!done && !stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      server.Stop();
    });
    const bool ok = server.Run();
    done = true;
    watcher.join();
    // After a signal the exit code is 0, whatever Run returned.
    if (stopRequested) {
      std::cout << "stopped" << std::endl;
      return 0;
    }
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "velmoran-distserver: " << e.what() << "\n";
    return 2;
  }
}
