// FileWorker: what a job (engine/DownloaderThread.h, TJobToDo) keeps of the
// transfer that brings its file, whichever kind it is: a whole-file GET
// (TDownloader) or a file built from chunks (engine/ChunkedTransfer.h). The
// job reads the results only after the worker's done message; Withdraw takes
// a worker that still waits for a pool thread out of the line.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace engine {

class FileWorker {
 public:
  virtual ~FileWorker() = default;
  // True when it waited for a thread and never will run (nor post).
  virtual bool Withdraw() = 0;

  std::string ErrorText;   // "" unless the transfer gave up
  bool DiskFull = false;   // ErrorText comes from a write the disk refused for want of space
  std::string FileSHA1;    // upper-case hex of the file's bytes; "" when not taken
  std::string FileSHA256;  // lower-case hex; "" when not taken
};

// What a settled job keeps of its transfer: the results alone, without the
// transfer's object, copies of its settings or buffers (thousands of files
// each kept a whole worker until the end of the run).
class FinishedTransfer final : public FileWorker {
 public:
  explicit FinishedTransfer(FileWorker&& done) {
    ErrorText = std::move(done.ErrorText);
    DiskFull = done.DiskFull;
    FileSHA1 = std::move(done.FileSHA1);
    FileSHA256 = std::move(done.FileSHA256);
  }
  bool Withdraw() override { return false; }
};

// The finished worker replaced by its results (a worker whose done message
// has come: destroying it waits for nothing).
inline std::unique_ptr<FileWorker> KeepResultsOnly(std::unique_ptr<FileWorker> done) {
  if (!done) return done;
  return std::make_unique<FinishedTransfer>(std::move(*done));
}

}  // namespace engine
