// http_fetch URL FILE [--quiet-window]
// Streams URL into FILE the way a download job does: a THTTPConnection with
// saveToStream set and progress messages posted to a window handle (so the
// file is flushed at each progress message). --quiet-window leaves
// NotifyHandle at 0: no messages, no flushing.
// Prints one line: result, status, bytes in the file, progress messages seen.
#include <cstdio>
#include <cstring>
#include <string>

#include "http/HTTPDownloader.h"
#include "platform/FileStream.h"
#include "platform/WindowMessages.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: http_fetch URL FILE [--quiet-window]\n");
    return 2;
  }
  bool quiet = argc > 3 && std::strcmp(argv[3], "--quiet-window") == 0;
  long progress = 0, complete = 0;
  platform::WindowHandle window = platform::RegisterWindow([&](const platform::WindowMessage& m) {
    if (m.Msg == http::MSG_STREAM_PROGRESS) ++progress;
    if (m.Msg == http::MSG_STREAM_COMPLETE) ++complete;
  });
  http::THTTPConnection conn;
  conn.URL = argv[1];
  conn.saveToStream = platform::FileStream::Open(argv[2], platform::FileStream::Mode::CreateExclusive);
  conn.NotifyHandle = quiet ? 0 : window;
  conn.NotifyId = 1;
  bool ok = conn.execute();
  while (platform::DispatchOnePostedMessage()) {
  }
  std::printf("result=%s status=%d size=%lld progress_messages=%ld complete_messages=%ld socket_error=%d\n",
              ok ? "true" : "false", conn.ResultCode, static_cast<long long>(conn.DownloadSize), progress, complete,
              conn.LastError());
  return ok ? 0 : 1;
}
