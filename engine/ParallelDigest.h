// Hashing spread over threads, for files built from chunks.
//
// ParallelFileDigest: the whole-file SHA-1 and SHA-256 of a file built piece by piece, each taken
// on a thread of its own while the builder goes on reading, checking and
// writing: a large chunked file costs the time of its slowest pass, not the
// sum of three (each chunk's own SHA-256, the file's SHA-1, its SHA-256).
//
// Pieces are handed over in file order and shared, never copied; Update
// blocks while more than kQueuedPieces wait for a thread, so memory stays at
// a few chunks. Finish returns the digests (SHA-1 upper-case hex as FileDigest
// gives it, SHA-256 lower-case) and ends the threads; the destructor ends them
// too (a builder that gave up). One object belongs to one thread.
//
// HashWorkers: a few threads kept for one batch of independent jobs at a time
// (checking the SHA-256 of the next chunks read from the player's copy);
// RunBatch returns once every job ran and no thread touches the batch any
// more. One object belongs to one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "engine/StreamDigest.h"
#include "sha/SHA256.h"

namespace engine {

class ParallelFileDigest {
 public:
  static constexpr std::size_t kQueuedPieces = 16;
  ParallelFileDigest();
  ~ParallelFileDigest();
  ParallelFileDigest(const ParallelFileDigest&) = delete;
  ParallelFileDigest& operator=(const ParallelFileDigest&) = delete;

  void Update(std::shared_ptr<const std::string> piece);
  // SHA-1 (upper-case hex), SHA-256 (lower-case hex) of every piece so far.
  std::pair<std::string, std::string> Finish();

 private:
  struct Lane;
  // The digests outlive the lanes that feed them (members end in reverse order).
  FileDigest sha1_;
  sha::Sha256 sha256_;
  std::unique_ptr<Lane> sha1Lane_, sha256Lane_;
};

class HashWorkers {
 public:
  // threads besides the caller, who works on each batch too.
  explicit HashWorkers(unsigned threads);
  ~HashWorkers();
  HashWorkers(const HashWorkers&) = delete;
  HashWorkers& operator=(const HashWorkers&) = delete;

  // Runs job(0) ... job(count - 1), each once, on the threads and the caller.
  void RunBatch(std::size_t count, const std::function<void(std::size_t)>& job);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace engine
