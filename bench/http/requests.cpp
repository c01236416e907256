// http_requests BASE_URL LIST OUTDIR
// One THTTPConnection fetching every path of LIST (one a line, relative to
// BASE_URL) one after the other over its kept connection, each body streamed
// into its own new file OUTDIR/<line number> as a download job does (progress
// messages to a window handle): the HTTP layer's cost per request without the
// engine around it. Prints one line: requests, failures, bytes, and the heap
// allocations per request (operator new, counted here).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "http/HTTPDownloader.h"
#include "platform/FileStream.h"
#include "platform/WindowMessages.h"

namespace {
std::atomic<long long> allocations{0};
}

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: http_requests BASE_URL LIST OUTDIR\n");
    return 2;
  }
  std::vector<std::string> paths;
  std::ifstream list(argv[2]);
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) paths.push_back(line);
  platform::WindowHandle window = platform::RegisterWindow([](const platform::WindowMessage&) {});
  http::THTTPConnection conn;
  conn.NotifyHandle = window;
  conn.NotifyId = 1;
  const std::string base = argv[1], out = argv[3];
  long long failures = 0, bytes = 0;
  const long long before = allocations.load();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    conn.URL = base + paths[i];
    conn.saveToStream = platform::FileStream::Open(out + "/" + std::to_string(i),
                                                   platform::FileStream::Mode::CreateExclusive);
    if (!conn.execute()) ++failures;
    conn.saveToStream.reset();
    bytes += conn.DownloadSize;
    while (platform::DispatchOnePostedMessage()) {
    }
  }
  const double perRequest = paths.empty() ? 0 : double(allocations.load() - before) / double(paths.size());
  std::printf("requests=%zu failures=%lld bytes=%lld allocations_per_request=%.1f\n", paths.size(), failures, bytes,
              perRequest);
  return failures == 0 ? 0 : 1;
}
