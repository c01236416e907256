// One file of an update built from chunks (sha/ChunkList.h) in download/, run
// by a thread of the transfer pool (engine/TransferPool.h) like TDownloader's
// file transfers, and reporting the same way.
//
// The file is built at SaveAs (its temporary path in download/), in file order,
// through the game folder's handles (engine/SaveStream.h). For each chunk of
// the new list (the plan of engine/ChunkPlan.h):
//   - a chunk of the player's current version of the file (CurrentFile) is
//     read from there and used when its SHA-256 still matches; the positions
//     come from CurrentChunks (a recorded list of the installed version, used
//     only when it was cut with the new list's cutter and parameters), else
//     from cutting CurrentFile once;
//   - a chunk that came earlier in the new file is copied from memory (up to
//     kRepeatCacheBytes of such chunks; beyond that it is fetched again);
//   - any other chunk is fetched from ChunkBaseURL + sha::ChunkStorePath(digest)
//     on the pool thread's kept connection, its bytes passing the shared speed
//     limit, and is written only after its SHA-256 matched.
// Nothing unverified reaches the file. The whole file's SHA-1 (upper-case hex,
// as TDownloader's FileSHA1) and SHA-256 (lower-case) are taken on the way, so
// the install step compares them with the manifest's before its one rename.
// The hashing runs on a few threads of the transfer's own besides the pool
// thread (engine/ParallelDigest.h): the player's chunks are checked a batch at
// a time, and the two whole-file digests each have a thread.
//
// Resume: a partial file at SaveAs keeps the chunks at its start that still
// verify (it is re-hashed against the list when the transfer starts; no
// journal); building goes on from the first one that does not. A partial file
// longer than the new file is started afresh.
//
// Failures, as TDownloader's file transfers: a fetch that fails, or a chunk
// whose bytes do not match (WrongChunks counts those: a wrong file from its
// server), is tried again, the waits growing from 1 s to 30 s and starting
// again at 1 s after each chunk written; it gives up, with ErrorText saying
// why, after 3 answers "not found" (404, 410) or 8 failed attempts in a row
// without a chunk written. A disk without room ends it with DiskFull set.
// Pause (engine/TransferControl.h) drops the request and the connection and
// waits, counting no attempt; after engine::RequestShutdown() it stops at the
// next chunk (ErrorText "Stopped") and the destructor waits no longer than the
// shared shutdown deadline.
//
// Messages to NotifyWindow: MSG_CHUNK_PLAN once the plan is made and the
// partial file checked (WParam NotifyId, LParam the KiB still to come from the
// player's files or from memory: not downloaded), MSG_STREAM_PROGRESS (WParam
// NotifyId, LParam the KiB of the file done so far less those, at most every
// 250 ms, the first at once), MSG_STREAM_COMPLETE once the file is whole, and
// as the last act exactly one DoneMessage (WParam NotifyId, LParam 1 on error).
// So the window's progress counts the bytes that are downloaded. The owner reads the result
// fields only after that message.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/ChunkPlan.h"
#include "engine/EngineState.h"
#include "engine/FileWorker.h"
#include "engine/ServerHealth.h"
#include "platform/WindowMessages.h"
#include "sha/ChunkList.h"

namespace engine {

// Chunks that come again later in the same file are kept in memory up to this.
constexpr std::uint64_t kRepeatCacheBytes = 64ULL << 20;

class TDownloader;

struct ChunkedTransferParams {
  // What the file's part name is appended to for a whole-file download (the
  // chosen server, e.g. "http://host/distribution/"); chunks are fetched from
  // ChunkBaseURL + "chunks/ab/<sha256>".
  std::string ChunkBaseURL;
  std::int32_t NotifyId = 0;
  std::uint32_t DoneMessage = MSG_JOB_DONE;
  platform::WindowHandle NotifyWindow = 0;
  std::string SaveAs;     // the file being built (download/<name>.download)
  sha::ChunkList Target;  // the new file's list, checked against the manifest
  // Instead of Target: the signed SHA-256 of the new file's list. The list is
  // fetched first (ChunkBaseURL + "chunks/ab/<sha256>", at most
  // MaxListBytes) and used only when sha::ReadChunkList accepts it; when it
  // cannot be had or does not match, the transfer logs why and runs
  // WholeFileInstead (a whole-file worker, not started; its DoneMessage is
  // set to 0 here) in its place, on the same thread, taking its results as
  // its own.
  std::string ListSHA256;
  std::uint64_t MaxListBytes = 0;
  std::shared_ptr<TDownloader> WholeFileInstead;
  // Several servers (the session's, when it has more than one): the chunk
  // list and each chunk are asked of the server Health chooses, at its base
  // plus what ChunkBaseURL adds below its own server's base. A failed attempt
  // goes to the next usable server (the bounds above hold per server and
  // object; the list's: one "not found" or 2 failures), every
  // outcome going to Health as a whole-file transfer's do; a chunk or list
  // whose bytes do not match takes its sender out of the rotation for the run
  // and is asked of another. It gives up only when no server is left for the
  // object: "Cannot download chunks/ab/<sha256>: <each server: its reason>",
  // as TDownloader's. Without Health, ChunkBaseURL alone is asked.
  std::shared_ptr<ServerHealth> Health;
  std::string CurrentFile;                      // the player's current version; "" (or missing): none
  std::optional<sha::ChunkList> CurrentChunks;  // the installed version's list, when known
  bool FlushWhenDone = false;                   // push the file to the disk before the message
};

class TChunkedTransfer : public FileWorker {
 public:
  explicit TChunkedTransfer(ChunkedTransferParams params);
  ~TChunkedTransfer();
  TChunkedTransfer(const TChunkedTransfer&) = delete;
  TChunkedTransfer& operator=(const TChunkedTransfer&) = delete;

  // Hands the transfer to the pool (once).
  void Start();
  // As TDownloader::Withdraw: true when it waited for a thread and never will run.
  bool Withdraw() override;

  // Results, read after the done message (besides FileWorker's: FileSHA1
  // upper-case, FileSHA256 lower-case hex, both "" after a failure).
  bool WholeFile = false;          // the list was not usable: the file came whole
  std::uint64_t BytesFetched = 0;  // chunk bytes that came over the network (verified)
  std::uint64_t BytesReused = 0;   // copied from the current version of the file
  std::uint64_t BytesKept = 0;     // verified in the partial file from an earlier run
  int ChunksFetched = 0;           // chunks that came over the network (one request each unless retried)
  int WrongChunks = 0;             // chunks the server sent with other bytes
  ChunkPlan Plan;                  // what it set out to do

 private:
  struct Work;  // shared with the pool so it may outlive this object
  ChunkedTransferParams params_;
  std::shared_ptr<Work> work_;
};

// Creates the transfer and starts it.
std::unique_ptr<TChunkedTransfer> StartChunkedTransfer(ChunkedTransferParams params);

// The chunks of a local file, cut with `p` (the positions a plan copies
// from); empty when the file is missing. Raises when it cannot be read. The
// file is read blockBytes at a time, each block's chunks hashed on a few
// threads; the result is sha::CutAndHash's.
constexpr std::size_t kCutBlock = 16 << 20;
std::vector<sha::ChunkEntry> CutLocalFile(const std::string& path, const sha::ChunkParameters& p,
                                          std::size_t blockBytes = kCutBlock);

// Tests: the first and the longest wait between two attempts (1 s and 30 s
// unless set; zero restores them).
void SetChunkRetryDelaysForTesting(std::chrono::milliseconds first, std::chrono::milliseconds longest);

}  // namespace engine
