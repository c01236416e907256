/*
 * Weighs what a list of jobs still has to fetch, plus the margin, against the free space, and
 * yields text only on a shortfall. Partial files are measured on disk at every call, so a result
 * describes that moment only.
 */
#include "engine/DiskSpace.h"

#include <algorithm>
#include <limits>

#include "engine/DownloaderThread.h"
#include "engine/FileHelpers.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"

namespace engine {

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kGiB = 1024 * kMiB;

std::string Amount(std::int64_t bytes, bool roundUp) {
  bytes = std::max<std::int64_t>(bytes, 0);
  if (bytes < kGiB) {
    // One byte under a GiB gives 1024 MB rounded up, 1023 MB rounded down.
    const std::int64_t mib = roundUp ? (bytes + kMiB - 1) / kMiB : bytes / kMiB;
    return platform::DecimalText(mib) + " MB";
  }
  // Whole GiB and the rest apart: bytes * 10 would overflow for the largest sizes.
  const std::int64_t restTenths = (bytes % kGiB) * 10;
  // For 1.25 GiB the rest gives 2.5 tenths: 12 in total rounded down, 13 up. Just under 2 GiB
  // rounds up to 20, carrying into "2.0".
  const std::int64_t tenths = bytes / kGiB * 10 + (roundUp ? (restTenths + kGiB - 1) / kGiB : restTenths / kGiB);
  return platform::DecimalText(tenths / 10) + "." + platform::DecimalText(tenths % 10) + " GB";
}

}  // namespace

std::int64_t BytesStillNeeded(const TDownloadList& list) {
  std::int64_t needed = 0;
  for (const auto& job : list.Jobs) {
    if (job->Installed || job->Size <= 0) continue;
    const std::int64_t partial = job->TempFile.empty() ? 0 : std::max<std::int64_t>(GetFileSize(job->TempFile), 0);
    // An oversized partial file counts as zero, not as a credit against other jobs.
    const std::int64_t rest = std::max<std::int64_t>(job->Size - partial, 0);
    // Compares by subtraction, since the sum itself could overflow.
    needed = rest > std::numeric_limits<std::int64_t>::max() - needed ? std::numeric_limits<std::int64_t>::max()
                                                                      : needed + rest;
  }
  return needed;
}

std::string NotEnoughSpaceText(std::int64_t needed, std::int64_t free, const std::string& folder) {
  return "Not enough disk space: " + Amount(needed, true) + " needed, " + Amount(free, false) + " free on " + folder;
}

std::string CheckDiskSpace(const TDownloadList& list, const std::string& folder) {
  const std::int64_t free = platform::FreeDiskSpace(folder);
  if (free < 0) return {};
  const std::int64_t bytes = BytesStillNeeded(list);
  // With nothing left to fetch, even a disk with less than the margin free passes.
  if (bytes == 0) return {};
  const std::int64_t needed = bytes + kDiskMargin;
  if (needed <= free) return {};
  return NotEnoughSpaceText(needed, free, folder);
}

}  // namespace engine
