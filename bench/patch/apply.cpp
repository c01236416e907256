// Builds one file from chunks with the engine's chunked transfer, for
// bench/patch/run.sh. Run it in the game folder (the file is built below it).
//   patch_apply BASE_URL LIST SAVE_AS [CURRENT [CURRENT_LIST]] [--limit BYTES_PER_SECOND] [--flush]
// BASE_URL: what chunks/ab/<sha256> is appended to; LIST: the new file's chunk
// list (a file); CURRENT: the player's copy; CURRENT_LIST: its recorded chunk
// list (else the copy is cut); --flush: the built file is pushed to the disk
// before the end (as for a file that replaces one the player has). Prints
//   fetched=<bytes> reused=<bytes> kept=<bytes> chunks=<fetched> seconds=<s> sha256=<hex>
// and exits 0, or prints the error and exits 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "engine/ChunkedTransfer.h"
#include "engine/EngineState.h"
#include "engine/TransferControl.h"
#include "platform/WindowMessages.h"
#include "sha/ChunkList.h"

namespace {

sha::ChunkList ReadList(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string why;
  std::optional<sha::ChunkList> list = sha::ParseChunkList(text, why);
  if (!list) throw std::runtime_error(path + ": " + why);
  return *list;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  std::int64_t limit = 0;
  bool flush = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--limit" && i + 1 < argc) {
      limit = std::atoll(argv[++i]);
    } else if (arg == "--flush") {
      flush = true;
    } else {
      args.push_back(arg);
    }
  }
  if (args.size() < 3 || args.size() > 5) {
    std::fprintf(stderr, "usage: patch_apply BASE_URL LIST SAVE_AS [CURRENT [CURRENT_LIST]] [--limit B/s]\n");
    return 2;
  }
  try {
    engine::SetSpeedLimit(limit);
    bool done = false;
    const platform::WindowHandle window = platform::RegisterWindow([&](const platform::WindowMessage& m) {
      if (m.Msg == engine::MSG_JOB_DONE) done = true;
    });
    engine::ChunkedTransferParams params;
    params.ChunkBaseURL = args[0];
    params.Target = ReadList(args[1]);
    params.SaveAs = args[2];
    if (args.size() > 3) params.CurrentFile = args[3];
    if (args.size() > 4) params.CurrentChunks = ReadList(args[4]);
    params.NotifyWindow = window;
    params.FlushWhenDone = flush;
    const auto start = std::chrono::steady_clock::now();
    auto transfer = engine::StartChunkedTransfer(std::move(params));
    while (!done) {
      if (platform::WaitForPostedMessage(std::chrono::milliseconds(1000))) platform::DispatchOnePostedMessage();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!transfer->ErrorText.empty()) {
      std::printf("error: %s\n", transfer->ErrorText.c_str());
      return 1;
    }
    std::printf("fetched=%llu reused=%llu kept=%llu chunks=%d seconds=%.3f sha256=%s\n",
                static_cast<unsigned long long>(transfer->BytesFetched),
                static_cast<unsigned long long>(transfer->BytesReused),
                static_cast<unsigned long long>(transfer->BytesKept), transfer->ChunksFetched, seconds,
                transfer->FileSHA256.c_str());
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
    return 1;
  }
  return 0;
}
