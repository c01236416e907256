// TChunkedTransfer: one file built from chunks on a pool thread (see ChunkedTransfer.h).
#include "engine/ChunkedTransfer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <tuple>
#include <utility>

#include "engine/DownloaderThread.h"
#include "engine/FileHelpers.h"
#include "engine/Log.h"
#include "engine/ParallelDigest.h"
#include "engine/SaveStream.h"
#include "engine/Shutdown.h"
#include "engine/TransferControl.h"
#include "engine/TransferPool.h"
#include "http/HTTPDownloader.h"
#include "platform/FileStream.h"
#include "platform/FileSystem.h"
#include "platform/Socket.h"
#include "platform/Text.h"
#include "sha/SHA256.h"

namespace engine {

namespace {

// The bounds of TDownloader's file transfers (engine/DownloaderThread.h), so a
// chunked file gives up where a whole one would.
constexpr int kNotFoundAttempts = 3;
constexpr int kFruitlessAttempts = 8;
std::atomic<std::int64_t> firstRetryDelayMs{1000};
std::atomic<std::int64_t> longestRetryDelayMs{30000};

constexpr auto kProgressInterval = std::chrono::milliseconds(250);

// Chunks of the player's copy read ahead and checked together, and the
// threads (besides the transfer's own) that check them.
constexpr std::size_t kCheckBatch = 16;
constexpr unsigned kCheckThreads = 3;

platform::LParam KiB(std::uint64_t bytes) {
  return static_cast<platform::LParam>(static_cast<std::uint32_t>(bytes / 1024));
}

std::string FailureOf(const http::THTTPConnection& c) {
  if (!c.FailureReason.empty()) return c.FailureReason;
  if (c.LastError() != 0) return platform::SocketErrorText(c.LastError());
  if (c.ResultCode != 0) return "HTTP " + platform::DecimalText(c.ResultCode) + " " + c.ResultString;
  return "No reply";
}

// Raised from the body callback when a server sends more than the chunk holds.
class ChunkTooLong : public std::runtime_error {
 public:
  ChunkTooLong() : std::runtime_error("The server sent more bytes than the chunk holds") {}
};

// Attempts at the chunk list before the file is fetched whole instead.
constexpr int kListAttempts = 2;

// Reads exactly count bytes at offset; false when the file ends first.
bool ReadAt(platform::FileStream& file, std::uint64_t offset, std::uint32_t count, std::string& bytes) {
  bytes.resize(count);
  file.Seek(static_cast<std::int64_t>(offset));
  std::size_t got = 0;
  while (got < count) {
    const std::size_t n = file.Read(bytes.data() + got, count - got);
    if (n == 0) return false;
    got += n;
  }
  return true;
}

bool Matches(const std::string& bytes, const std::string& sha256) { return sha::Sha256Hex(bytes) == sha256; }

}  // namespace

void SetChunkRetryDelaysForTesting(std::chrono::milliseconds first, std::chrono::milliseconds longest) {
  firstRetryDelayMs = first.count() > 0 ? first.count() : 1000;
  longestRetryDelayMs = longest.count() > 0 ? longest.count() : 30000;
}

std::vector<sha::ChunkEntry> CutLocalFile(const std::string& path, const sha::ChunkParameters& p,
                                          std::size_t blockBytes) {
  if (!platform::FileExists(path)) return {};
  std::unique_ptr<platform::FileStream> file = platform::FileStream::Open(path, platform::FileStream::Mode::ReadShared);
  HashingCount.fetch_add(1);
  struct Lower {
    ~Lower() { HashingCount.fetch_sub(1); }
  } lower;
  // The cuts are found in one pass (the rolling hash runs at several GB/s);
  // the chunks of each block read are hashed on several threads. The bytes
  // after a block's last cut are carried into the next block.
  sha::ChunkCutter cutter(p);
  HashWorkers hashers(kCheckThreads);
  std::vector<sha::ChunkEntry> chunks;
  std::string block;
  std::uint64_t blockStart = 0;  // file offset of block[0]
  std::uint64_t chunkStart = 0;  // where the chunk being cut began
  std::vector<std::uint64_t> cuts;
  for (;;) {
    const std::size_t carried = block.size();
    block.resize(carried + blockBytes);
    std::size_t got = 0;
    while (got < blockBytes) {
      const std::size_t n = file->Read(block.data() + carried + got, blockBytes - got);
      if (n == 0) break;
      got += n;
    }
    block.resize(carried + got);
    cuts.clear();
    cutter.Feed(block.data() + carried, got, cuts);
    if (got == 0) cutter.Finish(cuts);
    const std::size_t first = chunks.size();
    for (const std::uint64_t cut : cuts) {
      sha::ChunkEntry chunk;
      chunk.offset = chunkStart;
      chunk.size = static_cast<std::uint32_t>(cut - chunkStart);
      chunks.push_back(std::move(chunk));
      chunkStart = cut;
    }
    hashers.RunBatch(chunks.size() - first, [&](std::size_t j) {
      sha::ChunkEntry& chunk = chunks[first + j];
      try {
        sha::Sha256 digest;
        digest.Update(block.data() + (chunk.offset - blockStart), chunk.size);
        chunk.sha256 = digest.FinalHex();
      } catch (...) {
        chunk.sha256.clear();  // matches no chunk: fetched instead
      }
    });
    if (got == 0) break;
    block.erase(0, static_cast<std::size_t>(chunkStart - blockStart));
    blockStart = chunkStart;
  }
  return chunks;
}

struct TChunkedTransfer::Work : TransferTask {
  ChunkedTransferParams params;

  // Results until they are handed to the owner.
  std::string errorText;
  bool diskFull = false;
  bool wholeFile = false;
  std::string fileSHA1, fileSHA256;
  std::uint64_t bytesFetched = 0, bytesReused = 0, bytesKept = 0;
  int wrongChunks = 0;
  int chunksFetched = 0;
  ChunkPlan plan;

  std::mutex lock;
  std::condition_variable ended;
  TChunkedTransfer* owner = nullptr;  // cleared when the owner is destroyed first
  bool finished = false;

  // The fetch state of the whole file: the attempts' bounds span its chunks.
  int notFound = 0;
  int fruitless = 0;
  std::int64_t delayMs = 0;
  unsigned shutdowns = 0;
  std::chrono::steady_clock::time_point nextProgress{};

  void Run(http::THTTPConnection& kept) override;
  void Refuse(const std::string& reason) override {
    errorText = reason;
    Finish();
  }
  bool Ending() const { return IsShuttingDown() || ShutdownsRequested() != shutdowns; }
  void Build(http::THTTPConnection& c);
  // The signed list (params.ListSHA256) into params.Target; false with the
  // reason when it cannot be had or does not match.
  bool FetchList(http::THTTPConnection& c, std::string& why);
  // The whole file by params.WholeFileInstead, on this thread.
  void FetchWhole(http::THTTPConnection& c);
  // The verified bytes of one chunk from the server, or false (errorText set
  // when it gave up; empty when the program is ending).
  bool Fetch(http::THTTPConnection& c, const ChunkStep& step, std::string& bytes);
  void Progress(std::uint64_t done, bool force);
  void Finish();

  // One request of an object and what it brought.
  struct Attempt {
    enum class Kind { Got, Failed, Gone, Wrong, Paused } kind = Kind::Failed;
    std::string why;
    std::uint64_t bytes = 0;  // that arrived
  };
  // One request of the chunk at url; its verified bytes into `bytes`.
  Attempt FetchChunkOnce(http::THTTPConnection& c, const std::string& url, const ChunkStep& step, std::string& bytes);
  // Asks params.Health's servers for object (below each base) by `once`
  // until one brings it; false when none is left (why names each server's
  // reason) or the program is ending (why empty).
  struct Bounds {
    int notFound, fruitless;
  };
  bool AskServers(const std::string& object, Bounds bounds, const std::function<Attempt(const std::string&)>& once,
                  std::string& why);
  // What ChunkBaseURL adds below its server's base in params.Health.
  std::string BelowBase() const;
};

void TChunkedTransfer::Work::Run(http::THTTPConnection& kept) {
  shutdowns = ShutdownsRequested();  // a shutdown requested before this transfer began is not its own
  try {
    std::string why;
    if (params.ListSHA256.empty() || FetchList(kept, why)) {
      Build(kept);
    } else if (Ending()) {
      errorText = "Stopped";
    } else if (params.WholeFileInstead) {
      addToLog("The chunk list of " + params.SaveAs + " cannot be used (" + why + "); the file is fetched whole");
      FetchWhole(kept);
      Finish();
      return;
    } else {
      errorText = why;
    }
  } catch (const platform::DiskFullError& e) {
    errorText = e.what();
    diskFull = true;
  } catch (const std::exception& e) {
    errorText = e.what();
    if (errorText.empty()) errorText = "Unknown error";
  } catch (...) {
    errorText = "Unknown error";
  }
  if (!errorText.empty()) {
    fileSHA1.clear();
    fileSHA256.clear();
    addToLog("Chunked download of " + params.SaveAs + " failed: " + errorText);
    FlushLog();
  }
  Finish();
}

bool TChunkedTransfer::Work::FetchList(http::THTTPConnection& c, std::string& why) {
  const std::string url = params.ChunkBaseURL + sha::ChunkStorePath(params.ListSHA256);
  struct Detach {
    http::THTTPConnection& c;
    ~Detach() {
      c.OnDocumentData = nullptr;
      c.Document.Clear();
    }
  } detach{c};
  if (params.Health) {
    std::optional<sha::ChunkList> got;
    const auto once = [&](const std::string& at) {
      Attempt a;
      c.UseSystemProxy = true;
      c.URL = at;
      c.OnDocumentData = [&](const char*, std::size_t count) {
        a.bytes += count;
        if (a.bytes > params.MaxListBytes) throw ChunkTooLong();
      };
      bool ok = false;
      {
        RunningRequest running;
        try {
          ok = c.execute();
        } catch (const TransferPaused&) {
          a.kind = Attempt::Kind::Paused;
        } catch (const ChunkTooLong&) {
          a.kind = Attempt::Kind::Wrong;
          a.why = "The list is longer than " + platform::DecimalText(params.MaxListBytes) + " bytes";
        }
      }
      c.OnDocumentData = nullptr;
      if (a.kind == Attempt::Kind::Paused || a.kind == Attempt::Kind::Wrong) return a;
      if (!ok) {
        a.why = FailureOf(c);
      } else if (c.ResultCode != 200) {
        a.kind = c.ResultCode == 404 || c.ResultCode == 410 ? Attempt::Kind::Gone : Attempt::Kind::Failed;
        a.why = "HTTP " + platform::DecimalText(c.ResultCode) + (c.ResultString.empty() ? "" : " " + c.ResultString);
      } else {
        std::string refused;
        got = sha::ReadChunkList(c.Document.Bytes(), params.ListSHA256, refused);
        if (got && got->fileSize == params.Target.fileSize) {
          a.kind = Attempt::Kind::Got;
        } else {
          a.kind = Attempt::Kind::Wrong;
          a.why = got ? std::string("the list is of another file size") : refused;
          got.reset();
        }
      }
      return a;
    };
    if (!AskServers(BelowBase() + sha::ChunkStorePath(params.ListSHA256), {1, kListAttempts}, once, why)) {
      if (why.empty()) why = "Stopped";
      return false;
    }
    params.Target = std::move(*got);
    return true;
  }
  for (int attempt = 1; attempt <= kListAttempts; ++attempt) {
    if (!WaitWhilePaused() || Ending()) {
      why = "Stopped";
      return false;
    }
    c.UseSystemProxy = true;
    c.URL = url;
    std::uint64_t arrived = 0;
    c.OnDocumentData = [&](const char*, std::size_t count) {
      arrived += count;
      if (arrived > params.MaxListBytes) throw ChunkTooLong();
    };
    bool ok = false;
    bool paused = false;
    bool tooLong = false;
    {
      RunningRequest running;
      try {
        ok = c.execute();
      } catch (const TransferPaused&) {
        paused = true;
      } catch (const ChunkTooLong&) {
        tooLong = true;
      }
    }
    c.OnDocumentData = nullptr;
    if (paused) {
      --attempt;  // a pause is no attempt
      continue;
    }
    if (tooLong) {
      why = url + " is longer than " + platform::DecimalText(params.MaxListBytes) + " bytes";
      return false;
    }
    if (!ok) {
      why = url + ": " + FailureOf(c);
    } else if (c.ResultCode != 200) {
      why = url + ": HTTP " + platform::DecimalText(c.ResultCode);
      if (c.ResultCode == 404 || c.ResultCode == 410) return false;
    } else {
      std::string refused;
      std::optional<sha::ChunkList> list = sha::ReadChunkList(c.Document.Bytes(), params.ListSHA256, refused);
      if (list && list->fileSize == params.Target.fileSize) {
        params.Target = std::move(*list);
        return true;
      }
      why = url + ": " + (list ? std::string("the list is of another file size") : refused);
      return false;  // the signed digest does not change on a second try
    }
    if (attempt < kListAttempts && WaitForShutdown(std::chrono::milliseconds(firstRetryDelayMs.load()))) {
      why = "Stopped";
      return false;
    }
  }
  return false;
}

void TChunkedTransfer::Work::FetchWhole(http::THTTPConnection& c) {
  TDownloader* whole = params.WholeFileInstead.get();
  whole->DoneMessage = 0;  // this transfer posts the one done message
  whole->RunOnThisThread(c);
  wholeFile = true;
  errorText = whole->ErrorText;
  diskFull = whole->DiskFull;
  fileSHA1 = whole->FileSHA1;
  fileSHA256 = whole->FileSHA256;
}

void TChunkedTransfer::Work::Progress(std::uint64_t done, bool force) {
  if (params.NotifyWindow == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now < nextProgress) return;
  nextProgress = now + kProgressInterval;
  platform::PostMessage(params.NotifyWindow, MSG_STREAM_PROGRESS, params.NotifyId, KiB(done));
}

void TChunkedTransfer::Work::Build(http::THTTPConnection& c) {
  delayMs = firstRetryDelayMs.load();
  const sha::ChunkList& target = params.Target;

  // Where the chunks of the player's current version are.
  std::vector<sha::ChunkEntry> local;
  if (!params.CurrentFile.empty() && platform::FileExists(params.CurrentFile)) {
    const bool recordFits = params.CurrentChunks && params.CurrentChunks->parameters == target.parameters &&
                            params.CurrentChunks->cutter == target.cutter;
    local = recordFits ? params.CurrentChunks->chunks : CutLocalFile(params.CurrentFile, target.parameters);
  }
  plan = PlanChunkedFile(target, local);
  addToLog("Chunked download of " + params.SaveAs + ": " + platform::DecimalText(plan.bytesToFetch) +
           " bytes to fetch, " + platform::DecimalText(plan.bytesReused) + " reused from " +
           (params.CurrentFile.empty() ? std::string("nothing") : params.CurrentFile));

  // Digests that come again later are kept in memory for their repeats.
  std::unordered_set<std::string> repeated;
  for (const ChunkStep& step : plan.steps)
    if (step.source == ChunkStep::Source::Repeat) repeated.insert(step.sha256);
  std::unordered_map<std::string, std::string> cache;
  std::uint64_t cached = 0;
  const auto remember = [&](const ChunkStep& step, const std::string& bytes) {
    if (!repeated.count(step.sha256) || cache.count(step.sha256) || cached + step.size > kRepeatCacheBytes) return;
    cache.emplace(step.sha256, bytes);
    cached += step.size;
  };

  ParallelFileDigest whole;
  std::string bytes;
  // Hands the chunk's bytes to the whole-file digests (shared, not copied);
  // the caller keeps its share while it still uses the bytes.
  const auto digest = [&](std::string& piece) {
    auto shared = std::make_shared<const std::string>(std::move(piece));
    whole.Update(shared);
    piece.clear();
    return shared;
  };
  std::size_t next = 0;

  // The partial file of an earlier run: the chunks at its start that still
  // verify are kept. Read before the file is opened for writing (a writer
  // shares it with no reader on Windows).
  std::int64_t onDisk = GetFileSize(params.SaveAs);
  const bool fresh = onDisk <= 0 || static_cast<std::uint64_t>(onDisk) > target.fileSize;
  if (!fresh) {
    std::unique_ptr<platform::FileStream> partial = platform::FileStream::Open(params.SaveAs,
                                                                               platform::FileStream::Mode::ReadShared);
    for (; next < plan.steps.size(); ++next) {
      const ChunkStep& step = plan.steps[next];
      if (step.offset + step.size > static_cast<std::uint64_t>(onDisk) || Ending()) break;
      if (!ReadAt(*partial, step.offset, step.size, bytes) || !Matches(bytes, step.sha256)) break;
      remember(step, bytes);
      digest(bytes);
      bytesKept += step.size;
    }
    if (bytesKept > 0)
      addToLog("Resumed: " + params.SaveAs + " keeps " + platform::DecimalText(bytesKept) + " verified bytes");
  }
  std::unique_ptr<platform::FileStream> out = OpenSaveStream(params.SaveAs, fresh);
  const std::uint64_t start = next < plan.steps.size() ? plan.steps[next].offset : target.fileSize;
  out->Seek(static_cast<std::int64_t>(start));
  std::uint64_t notDownloaded = 0;  // of the chunks from `next` on, written without a fetch
  std::uint64_t reusable = 0;
  for (std::size_t k = next; k < plan.steps.size(); ++k)
    if (plan.steps[k].source != ChunkStep::Source::Fetch) reusable += plan.steps[k].size;
  if (params.NotifyWindow != 0)
    platform::PostMessage(params.NotifyWindow, MSG_CHUNK_PLAN, params.NotifyId, KiB(reusable));
  Progress(start, true);

  // Chunks of the player's copy are read a few at a time and checked on
  // several threads: a patch of a large file costs about what copying it does.
  std::unique_ptr<platform::FileStream> current;
  struct LocalChunk {
    std::string bytes;
    bool ok = false;
  };
  std::vector<LocalChunk> batch;
  std::size_t batchStart = 0;
  std::optional<HashWorkers> checkers;
  const auto readBatch = [&](std::size_t from) {
    if (!current) current = platform::FileStream::Open(params.CurrentFile, platform::FileStream::Mode::ReadShared);
    if (!checkers) checkers.emplace(kCheckThreads);
    batch.clear();
    batchStart = from;
    for (std::size_t k = from; k < plan.steps.size() && k < from + kCheckBatch; ++k) {
      const ChunkStep& step = plan.steps[k];
      if (step.source != ChunkStep::Source::Local) break;
      LocalChunk chunk;
      chunk.ok = ReadAt(*current, step.localOffset, step.size, chunk.bytes);
      batch.push_back(std::move(chunk));
    }
    checkers->RunBatch(batch.size(), [&](std::size_t j) {
      try {
        batch[j].ok = batch[j].ok && Matches(batch[j].bytes, plan.steps[batchStart + j].sha256);
      } catch (...) {
        batch[j].ok = false;  // not checked: fetched instead
      }
    });
  };
  for (; next < plan.steps.size(); ++next) {
    if (Ending()) {
      errorText = "Stopped";
      return;
    }
    const ChunkStep& step = plan.steps[next];
    bool have = false;
    if (step.source == ChunkStep::Source::Local) {
      if (next >= batchStart + batch.size()) readBatch(next);
      LocalChunk& chunk = batch[next - batchStart];
      have = chunk.ok;
      bytes = std::move(chunk.bytes);
      if (have) {
        bytesReused += step.size;
      } else {
        addToLog("Chunk " + step.sha256 + " of " + params.CurrentFile + " has changed; fetching it");
      }
    } else if (step.source == ChunkStep::Source::Repeat) {
      const auto it = cache.find(step.sha256);
      if (it != cache.end()) {
        bytes = it->second;
        have = true;
      }
    }
    if (!have) {
      if (!Fetch(c, step, bytes)) {
        if (errorText.empty()) errorText = "Stopped";
        return;
      }
      bytesFetched += step.size;
      ++chunksFetched;
    } else {
      notDownloaded += step.size;
    }
    remember(step, bytes);
    const std::shared_ptr<const std::string> written = digest(bytes);
    out->Write(written->data(), written->size());
    Progress(step.offset + step.size - notDownloaded, false);
  }
  if (params.FlushWhenDone) out->Flush();
  out.reset();
  std::tie(fileSHA1, fileSHA256) = whole.Finish();
  if (params.NotifyWindow != 0)
    platform::PostMessage(params.NotifyWindow, MSG_STREAM_COMPLETE, params.NotifyId, KiB(target.fileSize));
  addToLog("File " + params.SaveAs + " sha1 " + platform::LowerCaseAscii(fileSHA1) + ": " +
           platform::DecimalText(bytesFetched) + " bytes fetched, " + platform::DecimalText(bytesReused) + " reused, " +
           platform::DecimalText(bytesKept) + " kept from an earlier run");
}

TChunkedTransfer::Work::Attempt TChunkedTransfer::Work::FetchChunkOnce(http::THTTPConnection& c, const std::string& url,
                                                                       const ChunkStep& step, std::string& bytes) {
  Attempt a;
  c.UseSystemProxy = true;  // the player's proxy (platform/Proxy.h)
  c.URL = url;
  c.OnDocumentData = [&](const char*, std::size_t count) {
    a.bytes += count;
    if (a.bytes > step.size) throw ChunkTooLong();
    ThrottleTransfer(count);
  };
  bool ok = false;
  {
    RunningRequest running;
    try {
      ok = c.execute();
    } catch (const TransferPaused&) {
      a.kind = Attempt::Kind::Paused;
    } catch (const ChunkTooLong& e) {
      a.kind = Attempt::Kind::Wrong;
      a.why = e.what();
    }
  }
  c.OnDocumentData = nullptr;
  if (a.kind == Attempt::Kind::Paused) {
    addToLog("Paused: " + params.SaveAs + " at " + platform::DecimalText(step.offset) + " bytes");
  } else if (a.kind == Attempt::Kind::Wrong) {
    ++wrongChunks;
  } else if (!ok) {
    a.why = FailureOf(c);
  } else if (c.ResultCode != 200) {
    a.kind = c.ResultCode == 404 || c.ResultCode == 410 ? Attempt::Kind::Gone : Attempt::Kind::Failed;
    a.why = "HTTP " + platform::DecimalText(c.ResultCode) + (c.ResultString.empty() ? "" : " " + c.ResultString);
  } else if (c.Document.Size() != static_cast<std::int64_t>(step.size) || !Matches(c.Document.Bytes(), step.sha256)) {
    a.kind = Attempt::Kind::Wrong;
    a.why = "The chunk's bytes do not match its SHA-256";
    ++wrongChunks;
  } else {
    a.kind = Attempt::Kind::Got;
    bytes = std::move(c.Document.MutableBytes());
  }
  return a;
}

std::string TChunkedTransfer::Work::BelowBase() const {
  const int server = params.Health->ServerOfURL(params.ChunkBaseURL);
  return server < 0 ? std::string() : params.ChunkBaseURL.substr(params.Health->Base(server).size());
}

// The bookkeeping of TDownloader's file transfer from several servers
// (engine/DownloaderThread.cpp), for one object: bounds per server, the one
// that just failed passed over while another can be asked, its own waits when
// it is asked again at once.
bool TChunkedTransfer::Work::AskServers(const std::string& object, Bounds bounds,
                                        const std::function<Attempt(const std::string&)>& once, std::string& why) {
  ServerHealth& servers = *params.Health;
  const std::size_t count = static_cast<std::size_t>(servers.Count());
  struct PerServer {
    int notFound = 0, fruitless = 0;
    std::int64_t delayMs = 0;
  };
  std::vector<PerServer> per(count);
  for (PerServer& p : per) p.delayMs = firstRetryDelayMs.load();
  std::vector<ServerHealth::Outcome> outcomes(count);
  std::vector<bool> candidates(count, true);
  int lastFailed = -1;
  why.clear();
  for (;;) {
    if (!WaitWhilePaused() || Ending()) return false;
    const ServerHealth::Choice choice = servers.Choose(object, candidates, lastFailed);
    if (choice.Server < 0) {
      if (choice.NoneLeft) {
        why = "Cannot download " + object + ": " + servers.EachServersReason(outcomes);
        return false;
      }
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(choice.RetryAt - servers.Now());
      if ((wait.count() > 0 && WaitForShutdown(wait)) || Ending()) return false;
      continue;
    }
    const int s = choice.Server;
    PerServer& p = per[static_cast<std::size_t>(s)];
    if (s == lastFailed) {
      // Asked again at once (nothing else can be asked now): its own waits.
      addToLog("Next attempt for " + object + " of " + params.SaveAs + " on " + servers.Name(s) + " in " +
               platform::DecimalText((p.delayMs + 999) / 1000) + " s");
      if (WaitForShutdown(std::chrono::milliseconds(p.delayMs)) || Ending()) return false;
      p.delayMs = std::min(p.delayMs * 2, longestRetryDelayMs.load());
    }
    const std::string url = servers.Base(s) + object;
    const ServerHealth::Ticket ticket = servers.Begin(s);
    const Attempt a = once(url);
    if (a.kind == Attempt::Kind::Paused) continue;  // neither an attempt nor a failure
    ServerHealth::Outcome& outcome = outcomes[static_cast<std::size_t>(s)];
    ++outcome.Attempts;
    const auto bytes = static_cast<std::int64_t>(a.bytes);
    if (a.kind == Attempt::Kind::Got) {
      servers.Succeeded(ticket, bytes);
      return true;
    }
    if (Ending()) return false;
    outcome.Reason = a.why;
    if (a.kind == Attempt::Kind::Wrong) {
      addToLog("Server " + servers.Name(s) + " sent a wrong " + object + " for " + params.SaveAs +
               ": out of the rotation for this run");
      servers.WrongBody(s);
    } else if (a.kind == Attempt::Kind::Gone) {
      servers.Missing(s, object);
      if (++p.notFound >= bounds.notFound) candidates[static_cast<std::size_t>(s)] = false;
    } else {
      servers.Failed(ticket, bytes, false);  // a chunk is kept whole or not at all: no step further
    }
    if (++p.fruitless >= bounds.fruitless || servers.StateOf(s) == ServerHealth::State::Out)
      candidates[static_cast<std::size_t>(s)] = false;
    lastFailed = s;
    addToLog("Download of " + url + " for " + params.SaveAs + " failed: " + a.why);
  }
}

bool TChunkedTransfer::Work::Fetch(http::THTTPConnection& c, const ChunkStep& step, std::string& bytes) {
  const std::string url = params.ChunkBaseURL + sha::ChunkStorePath(step.sha256);
  const int usualFloor = c.MinSpeedBytesPerSecond;
  const int usualWindow = c.MinSpeedWindowMs;
  struct Detach {
    http::THTTPConnection& c;
    int floor, window;
    ~Detach() {
      c.OnDocumentData = nullptr;
      c.MinSpeedBytesPerSecond = floor;
      c.MinSpeedWindowMs = window;
      c.Document.Clear();
    }
  } detach{c, usualFloor, usualWindow};
  if (params.Health) {
    const auto once = [&](const std::string& at) {
      c.MinSpeedBytesPerSecond = SpeedFloorUnderLimit(usualFloor, MaxTransfers());
      // The speed floor's window is the silence that makes a stall.
      c.MinSpeedWindowMs = static_cast<int>(params.Health->Figures().Silence.count());
      return FetchChunkOnce(c, at, step, bytes);
    };
    std::string why;
    if (AskServers(BelowBase() + sha::ChunkStorePath(step.sha256), {kNotFoundAttempts, kFruitlessAttempts}, once, why))
      return true;
    errorText = why;
    return false;
  }
  int attempts = 0;  // of this chunk, for the message
  for (;;) {
    if (!WaitWhilePaused() || Ending()) return false;
    c.MinSpeedBytesPerSecond = SpeedFloorUnderLimit(usualFloor, MaxTransfers());
    const Attempt a = FetchChunkOnce(c, url, step, bytes);
    if (a.kind == Attempt::Kind::Paused) continue;  // neither an attempt nor a failure
    ++attempts;
    if (a.kind == Attempt::Kind::Got) {
      fruitless = 0;
      delayMs = firstRetryDelayMs.load();
      return true;
    }
    const std::string& why = a.why;
    ++fruitless;
    const bool gone = a.kind == Attempt::Kind::Gone;
    if (gone) ++notFound;
    if ((gone && notFound >= kNotFoundAttempts) || fruitless >= kFruitlessAttempts) {
      errorText = "Cannot download " + url + ": " + why + " (" + platform::DecimalText(attempts) + " attempts)";
      return false;
    }
    addToLog("Download of " + url + " for " + params.SaveAs + " failed: " + why + "; next attempt in " +
             platform::DecimalText((delayMs + 999) / 1000) + " s");
    if (WaitForShutdown(std::chrono::milliseconds(delayMs)) || Ending()) return false;
    delayMs = std::min(delayMs * 2, longestRetryDelayMs.load());
  }
}

void TChunkedTransfer::Work::Finish() {
  std::lock_guard<std::mutex> guard(lock);
  const platform::LParam failed = errorText.empty() ? 0 : 1;
  if (owner != nullptr) {
    owner->ErrorText = std::move(errorText);
    owner->DiskFull = diskFull;
    owner->WholeFile = wholeFile;
    owner->FileSHA1 = std::move(fileSHA1);
    owner->FileSHA256 = std::move(fileSHA256);
    owner->BytesFetched = bytesFetched;
    owner->BytesReused = bytesReused;
    owner->BytesKept = bytesKept;
    owner->WrongChunks = wrongChunks;
    owner->ChunksFetched = chunksFetched;
    owner->Plan = std::move(plan);
  }
  platform::PostMessage(params.NotifyWindow, params.DoneMessage, params.NotifyId, failed);
  finished = true;
  ended.notify_all();
}

TChunkedTransfer::TChunkedTransfer(ChunkedTransferParams params) : params_(std::move(params)) {}

TChunkedTransfer::~TChunkedTransfer() {
  if (!work_) return;
  if (WithdrawTransfer(*work_)) return;  // never began: nothing will be posted
  std::unique_lock<std::mutex> guard(work_->lock);
  work_->owner = nullptr;
  // As TDownloader's: after a shutdown request one shared grace, else as long as it takes.
  while (!work_->finished) {
    if (IsShuttingDown()) {
      work_->ended.wait_until(guard, ShutdownDeadline(), [&] { return work_->finished; });
      return;
    }
    work_->ended.wait_for(guard, std::chrono::milliseconds(50));
  }
}

void TChunkedTransfer::Start() {
  if (work_) return;  // a transfer runs once
  work_ = std::make_shared<Work>();
  work_->params = params_;
  work_->owner = this;
  SubmitTransfer(work_);
}

bool TChunkedTransfer::Withdraw() { return work_ && WithdrawTransfer(*work_); }

std::unique_ptr<TChunkedTransfer> StartChunkedTransfer(ChunkedTransferParams params) {
  auto transfer = std::make_unique<TChunkedTransfer>(std::move(params));
  transfer->Start();
  return transfer;
}

}  // namespace engine
