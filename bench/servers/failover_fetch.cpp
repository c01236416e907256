// failover_fetch FILE SIZE PATH BASE...
// One file transfer of the update engine (TDownloader) over several servers:
// PATH below each BASE, in that order of preference, into FILE (SIZE bytes),
// with the engine's own health rules and waits. Prints one line: the result,
// the seconds it took, and the error text when it failed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/DownloaderThread.h"
#include "engine/EngineState.h"
#include "engine/ServerHealth.h"
#include "platform/WindowMessages.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: failover_fetch FILE SIZE PATH BASE...\n");
    return 2;
  }
  std::vector<std::string> bases(argv + 4, argv + argc);
  long long ended = -1;
  const platform::WindowHandle window = platform::RegisterWindow([&](const platform::WindowMessage& m) {
    if (m.Msg == engine::MSG_JOB_DONE) ended = m.lParam;
  });
  const auto start = std::chrono::steady_clock::now();
  engine::TDownloader worker("", 1, engine::MSG_JOB_DONE, window, argv[1], std::atoll(argv[2]));
  worker.Health = std::make_shared<engine::ServerHealth>(bases);
  worker.ServerPath = argv[3];
  worker.Start();
  while (ended < 0) {
    if (platform::WaitForPostedMessage(std::chrono::milliseconds(500))) platform::DispatchOnePostedMessage();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("result=%s seconds=%.3f error=%s\n", ended == 0 ? "ok" : "failed", seconds, worker.ErrorText.c_str());
  return ended == 0 ? 0 : 1;
}
