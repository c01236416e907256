// The steps of a manifest's check (engine/UpdatePlan.h), shared by the files
// that make them: the rules a manifest must keep (ManifestRules.cpp), the plan
// of every listed file (CheckPlan.cpp), and the apply step (CheckApply.cpp);
// Manifest.cpp runs them in order. Internal to the engine's check: the same
// thread rules as CheckManifest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/DownloaderThread.h"
#include "engine/InstalledState.h"
#include "engine/ParsedManifest.h"
#include "engine/SessionState.h"
#include "engine/UpdateCheck.h"
#include "platform/FileSystem.h"

namespace engine::check {

inline constexpr char kEmptySHA1[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
inline constexpr char kEmptySHA256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// No game file comes near 16 TiB; a listed size beyond it is damaged data (and
// would overflow the sums of what an update still needs).
inline constexpr std::int64_t kMaxListedSize = std::int64_t{1} << 44;

// ---- the manifest's text (ManifestRules.cpp)

// A decimal signed 64-bit integer (leading blanks and one sign allowed, nothing
// after the digits); fallback for anything else, overflow included.
std::int64_t ReadInt64(std::string_view text, std::int64_t fallback);
// A control character (CR, LF, NUL, ...) has no place in a file name or a
// server address: on the wire it would end the request line early.
bool HasControlCharacter(std::string_view text);
// Control characters shown as "\\xNN" in the log.
std::string Printable(std::string_view text);

// ---- the rules (ManifestRules.cpp): "" when the manifest keeps them

// A local path listed twice with two sizes or digests: the first such path.
std::string FindConflictingDuplicate(const ParsedManifest& m);
// The first entry whose size or digests cannot be right, as the reason.
std::string FindInvalidEntry(const ParsedManifest& m, bool signedManifest);

// ---- the plan (CheckPlan.cpp)

// One listed file on its way through the check.
struct ListedFile {
  const ManifestFile* Entry = nullptr;
  std::string Local;  // native path relative to the game folder
  std::int64_t Size = 0;
  // The manifest's digests of the whole file (hex, either case), in the
  // manifest's text: a ListedFile lives no longer than the manifest checked.
  std::string_view SHA1;
  std::string_view SHA256;
  bool Executable = false;
  // What the record says of it: the size and time recorded (nullopt when it
  // is not recorded), and whether the content recorded is the content listed
  // (Unknown: no digest that both give).
  std::optional<platform::FileStamp> RecordedStamp;
  enum class Content { Unknown, Same, Other } RecordedContent = Content::Unknown;
  std::optional<platform::FileStamp> Stamp;
  enum class State { Current, Outdated, Hash } Verdict = State::Outdated;
};

// The part that puts its download at the listed file and gives a digest; nullptr when none does.
const ManifestPart* PartInstalledAt(const ParsedManifest& m, const ManifestFile& entry, const std::string& local);
// What the manifest and the record say of one listed file (the record's
// entry is noted as listed); nullopt for an entry that is skipped.
std::optional<ListedFile> Describe(const ParsedManifest& m, const ManifestFile& entry, InstalledState& record);
// Its first look at the disk: the verdict. Every file is described before the
// first is classified: the record's lookups then run together, not each
// between two queries of the file system (which leave little of it in the
// caches).
void Classify(ListedFile& file, SessionState& state);
// Reads every file of the Hash verdict and records the ones that are as listed.
void HashListedFiles(std::vector<ListedFile>& files, CheckProgress* progress, CheckSummary& check);
// The record's files by content, for a file to fetch whose content is installed elsewhere.
// Only jobs use it: the check makes it only when it has files left to fetch.
void IndexRecordedContent(const InstalledState& record, CheckSummary& check);

// ---- the apply step (CheckApply.cpp)

// An outdated or missing file: its complete verified download put in place,
// or the jobs that fetch it. The file itself stays until then.
void ScheduleDownload(const ParsedManifest& m, TDownloadList& list, const ListedFile& file, SessionState& state);

}  // namespace engine::check
