// FileWorker: what a job (engine/DownloaderThread.h, TJobToDo) keeps of the
// transfer that brings its file, whichever kind it is: a whole-file GET
// (TDownloader) or a file built from chunks (engine/ChunkedTransfer.h). The
// job reads the results only after the worker's done message; Withdraw takes
// a worker that still waits for a pool thread out of the line.
#pragma once

#include <string>

namespace engine {

class FileWorker {
 public:
  virtual ~FileWorker() = default;
  // True when it waited for a thread and never will run (nor post).
  virtual bool Withdraw() = 0;
  // Lets go of what a finished transfer used (its buffers, its connection);
  // the results below stay. A worker that has not finished keeps it all.
  virtual void ReleaseFinishedWork() {}

  std::string ErrorText;   // "" unless the transfer gave up
  bool DiskFull = false;   // ErrorText comes from a write the disk refused for want of space
  std::string FileSHA1;    // upper-case hex of the file's bytes; "" when not taken
  std::string FileSHA256;  // lower-case hex; "" when not taken
};

}  // namespace engine
