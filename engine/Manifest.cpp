// The distribution manifest turned into the plan and the list of downloads
// still needed (engine/UpdatePlan.h).
//
// CheckManifest (behind proceedXML) reads the typed manifest
// (engine/ParsedManifest.h), lines up the download servers, compares every listed file with the
// disk and the installed-state record (engine/InstalledState.h): a file of the
// listed size whose recorded size, time and digest agree is current without
// being read; any other file of the listed size is hashed (in parallel) and
// recorded when it matches. A wrong or missing file gets its complete verified
// partial download renamed over it, or one job per part entry. The check
// deletes nothing the player has. Nothing outside the game folder is ever
// touched (engine/Paths.h).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/CheckSteps.h"
#include "engine/DownloaderThread.h"
#include "engine/EngineState.h"
#include "engine/InstalledState.h"
#include "engine/Log.h"
#include "engine/ManifestTrust.h"
#include "engine/ParsedManifest.h"
#include "engine/Paths.h"
#include "engine/SessionState.h"
#include "engine/StreamDigest.h"
#include "engine/UpdateCheck.h"
#include "engine/UpdatePlan.h"

namespace engine {

std::unique_ptr<TDownloadList> proceedXML(const XmlDocument& document) { return proceedXML(document, nullptr); }

std::unique_ptr<TDownloadList> proceedXML(const XmlDocument& document, CheckProgress* progress) {
  return CheckManifest(ParsedManifest::Read(document), progress, ProcessSession()).Jobs;
}

CheckResult CheckManifest(const ParsedManifest& m, CheckProgress* progress, SessionState& state) {
  using namespace check;
  CheckResult result;
  result.Jobs = std::make_unique<TDownloadList>();
  TDownloadList& list = *result.Jobs;
  state.Check = CheckSummary{};
  if (!m.HasPackages) {
    list.ErrorText = "Invalid data from server";
    return result;
  }
  const std::string duplicate = FindConflictingDuplicate(m);
  if (!duplicate.empty()) {
    list.ErrorText = "Invalid data from server: the manifest lists " + duplicate +
                     " more than once with different sizes or digests";
    addToLog(list.ErrorText);
    return result;
  }
  const std::string invalid = FindInvalidEntry(m, ManifestSignatureChecked());
  if (!invalid.empty()) {
    list.ErrorText = "Invalid data from server: " + invalid;
    addToLog(list.ErrorText);
    return result;
  }
  state.Servers = m.Servers;
  // Every usable server, in the manifest's order (the first is preferred);
  // the jobs' transfers move along them when one fails.
  std::vector<std::string> usable;
  for (const std::string& address : m.Servers) {
    if (HasControlCharacter(address)) {
      addToLog("Server entry skipped: a control character in its address " + Printable(address));
    } else if (!address.empty()) {
      usable.push_back(address);
    }
  }
  if (!usable.empty()) state.DistributionURL = usable.front();
  if (usable.empty()) usable.push_back(state.DistributionURL);
  state.Health = std::make_shared<ServerHealth>(std::move(usable));
  GameFolderScope gameFolder;  // resolved once for every path of the manifest
  ReopenGameFolder();
  if (!state.IsDownloader) RemoveLeftOverProgram();
  // Read afresh: the other program may have written it since.
  SaveInstalledState(true);
  InstalledState& record = Installed();
  record.Load(record.FilePath());
  std::size_t listedPathBytes = 0;
  for (const ManifestFile& entry : m.Files()) listedPathBytes += entry.File.Length;
  record.Expect(m.Files().size(), listedPathBytes);  // what it holds once every listed file is installed

  // The plan: every listed file current, outdated or missing.
  std::vector<ListedFile> files;
  files.reserve(m.Files().size());
  for (const ManifestFile& entry : m.Files()) {
    if (progress != nullptr && progress->Stop) throw ReadStopped();
    if (std::optional<ListedFile> file = Describe(m, entry, record)) files.push_back(std::move(*file));
  }
  bool allCurrent = true;
  for (ListedFile& file : files) {
    if (progress != nullptr && progress->Stop) throw ReadStopped();
    Classify(file, state);
    allCurrent = allCurrent && file.Verdict == ListedFile::State::Current;
  }
  // The record's content as it was read (nothing is recorded before the files
  // are hashed), for the jobs: a check that leaves nothing to fetch has none.
  if (!allCurrent) IndexRecordedContent(record, state.Check);
  HashListedFiles(files, progress, state.Check);
  UpdatePlan& plan = result.Plan;
  for (const ListedFile& file : files) {
    const auto index = static_cast<std::uint32_t>(file.Entry - m.Files().data());
    if (file.Verdict == ListedFile::State::Current) {
      plan.Current.push_back(index);
      continue;
    }
    (file.Stamp ? plan.Outdated : plan.Missing).push_back(index);
    plan.BytesToFetch += file.Size;
  }

  // The apply step: what needs no transfer is put in place, the rest becomes jobs.
  for (const ListedFile& file : files) {
    if (file.Verdict == ListedFile::State::Outdated) ScheduleDownload(m, list, file, state);
  }
  state.Check.Complete = true;
  plan.ToRemove = record.UnlistedCount();
  if (Installed().Changed()) SaveInstalledState(true);
  return result;
}

}  // namespace engine
