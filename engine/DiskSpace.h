// Whether the game folder's volume can take an update, before any transfer
// starts, and the words for a disk that has no room.
//
// What an update still needs is, per job not yet installed, its size less the
// bytes of its partial download (a resumed file needs only its rest). A file
// is installed by renaming it over the old one on the same volume, so the old
// file's space comes back only after its replacement is whole: the old files
// are not counted as free. On top comes kDiskMargin, for the logs, the
// installed-state record and the file system's own blocks.
#pragma once

#include <cstdint>
#include <string>

namespace engine {

class TDownloadList;

constexpr std::int64_t kDiskMargin = 32LL * 1024 * 1024;

std::int64_t BytesStillNeeded(const TDownloadList& list);

// "Not enough disk space: 2.5 GB needed, 1.2 GB free on /games/velmoran".
// Amounts under a GiB are given in whole MB (rounded up when needed, down when
// free, so the text never makes the gap look smaller than it is); from a GiB
// on, in GB to one decimal.
std::string NotEnoughSpaceText(std::int64_t needed, std::int64_t free, const std::string& folder);

// The text above when the list's needs plus the margin exceed the free space
// of the folder's volume; empty when they fit or the free space is unknown.
std::string CheckDiskSpace(const TDownloadList& list, const std::string& folder);

}  // namespace engine
