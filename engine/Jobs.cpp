// The download jobs: start (look at the disk, then transfer), install (verify,
// move into place, or hand over to an installer program).
//
// Everything here runs on the GUI thread. A job's worker reports MSG_JOB_DONE to
// NotifyWindowHandle; the update session (engine/UpdateSession.h) then calls
// Install. Nothing here ends the program: Install says how it ended (Outcome).
#include <cstdlib>
#include <exception>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/DownloaderThread.h"
#include "engine/EngineState.h"
#include "engine/FileHelpers.h"
#include "engine/FileTransfer.h"
#include "engine/InstalledState.h"
#include "engine/Log.h"
#include "engine/ManifestTrust.h"
#include "engine/SessionState.h"
#include "engine/Paths.h"
#include "engine/StreamDigest.h"
#include "engine/UpdateCheck.h"
#include "platform/FileSystem.h"
#include "platform/Registry.h"
#include "platform/Shell.h"
#include "platform/Text.h"
#include "platform/WindowMessages.h"
#include "sha/SHA256.h"

namespace engine {
namespace {

// The path without its last extension ("a/setup.exe.download" -> "a/setup.exe").
std::string WithoutLastExtension(const std::string& path) {
  const std::size_t dot = path.find_last_of('.');
  const std::size_t sep = path.find_last_of("/\\");
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return path;
  return path.substr(0, dot);
}

// An installer program is known by its file name alone (folder names say
// nothing): a name holding "install" that ends in ".exe", here with the
// partial download's ".download" after it.
bool IsInstallerDownload(const std::string& tempFile) {
  const std::string name = platform::LowerCaseAscii(platform::ExtractFileName(tempFile));
  const std::string suffix = ".exe.download";
  return name.find("install") != std::string::npos && name.size() >= suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string DownloadProblem(const std::string& reason) {
  return std::string("There was problem to download the file.") + '\r' + reason;
}

// How often in a row the launcher and the downloader may hand over to each
// other for a wrong digest of the same file before the downloader gives up:
// a server that keeps sending wrong bytes must not make them start each other
// for ever. The count lives in the settings store, since each hand-over ends
// the downloader.
constexpr int kMaxDigestRestarts = 2;
constexpr char kDigestRestartsValue[] = "digestRestarts";

// The stored count, read once per run: "<count> <file>", or empty.
std::string& StoredWrongDigests() {
  static std::string value = platform::Registry().ReadString(kRegistryKey, kDigestRestartsValue).value_or("");
  return value;
}

void StoreWrongDigests(const std::string& value) {
  StoredWrongDigests() = value;
  platform::Registry().WriteString(kRegistryKey, kDigestRestartsValue, value);
}

// Counts one more wrong digest of file; returns how many in a row (a
// different file starts the count again).
int NoteWrongDigest(const std::string& file) {
  const std::string& last = StoredWrongDigests();
  int count = 1;
  const std::size_t blank = last.find(' ');
  if (blank != std::string::npos && last.substr(blank + 1) == file) {
    count = std::atoi(last.substr(0, blank).c_str()) + 1;
  }
  StoreWrongDigests(platform::DecimalText(count) + " " + file);
  return count;
}

// A verified install of the counted file ends its run of wrong digests.
void ForgetWrongDigestsOf(const std::string& file) {
  const std::string& last = StoredWrongDigests();
  const std::size_t blank = last.find(' ');
  if (blank != std::string::npos && last.substr(blank + 1) == file) StoreWrongDigests("");
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Removes a download of ours through the game folder's handle (a link on the
// way or in its place is refused, never followed).
void DeleteDownload(const std::string& temp) {
  if (const std::optional<std::string> below = BelowGameFolder(temp)) {
    const platform::BelowResult removed = TheGameFolder().Remove(*below);
    if (removed.Error != platform::BelowError::Missing) ReportBelowFailure("Can't remove " + temp, removed);
  }
}

// Gives the download its execute bit through the game folder's handle; raises
// naming the link when one is in the way.
void MakeDownloadExecutable(const std::string& temp) {
  const std::optional<std::string> below = BelowGameFolder(temp);
  platform::BelowResult made{platform::BelowError::Failed, temp + " is not below the game folder"};
  if (below) made = TheGameFolder().MarkExecutable(*below);
  if (made) return;
  ReportBelowFailure("Can't make " + temp + " executable", made);
  throw std::runtime_error(made.Message);
}

// Renames the download over the target through the game folder's handle
// (folders above the target made, a link on the way or at either end refused).
// Raises with the link's name, or "Can't update file" for any other failure.
// Returns the file's size and time where the rename learnt them.
std::optional<platform::FileStamp> InstallBelowGameFolder(const std::string& temp, const std::string& target) {
  const std::optional<std::string> from = BelowGameFolder(temp);
  const std::optional<std::string> to = BelowGameFolder(target);
  platform::BelowResult moved{platform::BelowError::Failed, target + " is not below the game folder"};
  std::optional<platform::FileStamp> stamp;
  if (from && to) moved = TheGameFolder().Rename(*from, *to, &stamp);
  if (moved) return stamp;
  ReportBelowFailure("Can't update file " + target, moved);
  if (moved.Error == platform::BelowError::Link) throw std::runtime_error(moved.Message);
  // The old target is still there and could not be replaced: the player's
  // file stays, the verified download waits for the next run.
  if (to && TheGameFolder().KindOf(*to) == platform::GameFolder::Kind::File) {
    addToLog("Can't delete file " + target);
    throw std::runtime_error("Can't delete old file " + target);
  }
  addToLog("Can't update file " + target);
  throw std::runtime_error("Can't update file " + target);
}

// Programs the launcher, the downloader or the game start by name, and the
// files the manifest marks as programs: none is installed without a digest
// that matched.
bool IsStartedProgram(const std::string& fileName, const CheckSummary& check) {
  if (check.Executable.count(platform::LowerCaseAscii(fileName)) > 0) return true;
  for (const char* program : {"go.exe", "VelmoranLauncher.exe"}) {
    const std::string path = platform::ExpandFileName(platform::ExecutableName(program));
    if (platform::SameTextAscii(path, fileName)) return true;
  }
  return platform::SameTextAscii(platform::ExpandFileName(DownloaderProgramFile()), fileName);
}

// The installed file the record shows with this content, when it is still on
// disk as recorded: its path relative to the game folder, or "".
std::string RecordedFileWithContent(const CheckSummary& check, const std::string& sha1, const std::string& sha256,
                                    std::int64_t size) {
  const auto& byDigest = check.InstalledByDigest;
  auto it = sha256.empty() ? byDigest.end() : byDigest.find("sha256:" + platform::LowerCaseAscii(sha256));
  if (it == byDigest.end() && !sha1.empty()) it = byDigest.find("sha1:" + platform::LowerCaseAscii(sha1));
  if (it == byDigest.end()) return std::string();
  const InstalledFile* entry = Installed().Find(it->second);
  if (entry == nullptr || entry->Size != size) return std::string();
  // Every digest both sides have must agree (a SHA-1 match alone does not
  // vouch for a listed SHA-256).
  if (!sha256.empty() && !platform::SameTextAscii(entry->SHA256, sha256)) return std::string();
  if (!sha1.empty() && !entry->SHA1.empty() && !platform::SameTextAscii(entry->SHA1, sha1)) return std::string();
  const auto stamp = platform::StampOf(entry->Path);
  if (!stamp || stamp->Size != entry->Size || stamp->WriteTime != entry->WriteTime) return std::string();
  if (!IsLocalRelativePath(entry->Path) || !StaysInsideGameFolder(entry->Path)) return std::string();
  return entry->Path;
}

// Before a file is fetched: the same content already installed under another
// path (a renamed folder keeps its files' digests) is copied into the job's
// temp file and checked there. True when the temp file now holds the listed
// bytes; the job then installs it like a finished download.
bool CopyFromInstalledFile(const TJobToDo& job, const CheckSummary& check) {
  if (job.Size <= 0 || (job.SHA1.empty() && job.SHA256.empty())) return false;
  const std::string source = RecordedFileWithContent(check, job.SHA1, job.SHA256, job.Size);
  if (source.empty() || platform::SameTextAscii(platform::ExpandFileName(source), job.FileName)) return false;
  platform::ForceDirectories(platform::ExtractFilePath(job.TempFile));
  bool same = false;
  if (platform::CopyFile(source, job.TempFile)) {
    try {
      FileDigest digest;
      if (!job.SHA256.empty()) digest.AlsoSHA256();
      digest.HashFilePart(job.TempFile, -1);
      same = digest.Length() == job.Size && (job.SHA1.empty() || platform::SameTextAscii(digest.SHA1(), job.SHA1)) &&
             (job.SHA256.empty() || sha::SameHexDigest(digest.SHA256(), job.SHA256));
    } catch (const std::exception&) {
      same = false;
    }
  }
  if (!same) {
    DeleteDownload(job.TempFile);
    addToLog("Can't copy " + source + " for " + job.FileName + ": it is downloaded");
    return false;
  }
  addToLog("Copied " + source + " to " + job.TempFile + " instead of downloading it (the same content)");
  return true;
}

// A body that failed its digest, every byte of it from one server (a fresh
// transfer, not a resumed one): that server is out of the rotation for the run.
void BlameSender(const TJobToDo& job) {
  // A chunked transfer blames the senders of its wrong chunks itself.
  const auto* d = dynamic_cast<const TDownloader*>(job.Downloader.get());
  if (d == nullptr || !d->Health || job.Resumed || d->ServersThatSent.size() != 1) return;
  const int server = d->ServersThatSent.front();
  addToLog("Server " + d->Health->Name(server) + " sent a wrong " + job.FileName +
           ": out of the rotation for this run");
  d->Health->WrongBody(server);
}

// The state of the update the job belongs to.
SessionState& StateOf(const TJobToDo& job) { return job.Session ? *job.Session : ProcessSession(); }

}  // namespace

bool downloadData(TDownloadList& list) {
  if (list.Jobs.empty()) return true;
  for (auto& job : list.Jobs) {
    job->Start();
    if (job->Outcome == InstallOutcome::InstallerStarted) break;  // an installer program has taken over
  }
  return false;
}

void TJobToDo::Start() {
  SessionState& state = StateOf(*this);
  const CheckSummary& check = state.Check;
  Outcome = InstallOutcome::None;
  Resumed = false;
  GaveUp = false;
  ErrorText.clear();
  if (!Refused.empty()) {
    ErrorText = Refused;
    GaveUp = true;
    Installed = false;
    platform::PostMessage(state.NotifyWindow, MSG_JOB_DONE, Index, 1);
    return;
  }

  // A target the check found outdated is not read again; any other one of the
  // right size may be current already. A wrong one stays in place until the
  // verified download is renamed over it.
  // The target is looked at once per start (every file pays for it).
  const bool installed = platform::FileExists(FileName);
  if (installed && check.Outdated.count(platform::LowerCaseAscii(FileName)) == 0) {
    addToLog("File size " + TempFile + " already exists.");
    if (GetFileSize(FileName) == Size) {
      addToLog("File size " + TempFile + " " + platform::DecimalText(Size) + " match.");
      const std::string hash = getFileSHA1(FileName);
      const std::string hash256 = SHA256.empty() ? std::string() : sha::FileSha256Hex(FileName);
      const bool sha256Matches = SHA256.empty() || sha::SameHexDigest(hash256, SHA256);
      if ((SHA1.empty() || platform::SameTextAscii(SHA1, hash)) && sha256Matches) {
        addToLog("File SHA1 of " + TempFile + " " + FileName + " match. Installing.");
        addToLog(TempFile + " SHA1: " + SHA1);
        addToLog(FileName + " SHA1: " + hash);
        Installed = true;
        RecordInstalled(FileName, hash, hash256, check.Executable.count(platform::LowerCaseAscii(FileName)) > 0);
        SaveInstalledState(false);
        Outcome = InstallOutcome::Installed;
        platform::PostMessage(state.NotifyWindow, MSG_JOB_DONE, Index, 0);
        return;
      }
      addToLog("File SHA1 of " + TempFile + " " + FileName + " is wrong. It stays until its download replaces it.");
    }
  }

  std::int64_t partial = 0;
  if (!platform::FileExists(TempFile) && !CopyFromInstalledFile(*this, check)) {
    // The download's folders are made through the game folder's handle; a
    // link on the way (or in the download's place) is refused and ends the
    // job with its name.
    const std::optional<std::string> temp = BelowGameFolder(TempFile);
    platform::BelowResult made;
    if (!temp) {
      platform::ForceDirectories(platform::ExtractFilePath(TempFile));
    } else if (made = TheGameFolder().MakeFolders(platform::ExtractFilePath(*temp)); made.Ok()) {
      if (TheGameFolder().KindOf(*temp) == platform::GameFolder::Kind::Link) made = TheGameFolder().Remove(*temp);
    }
    if (made.Error == platform::BelowError::Link) {
      ReportBelowFailure("Can't start the download of " + TempFile, made);
      throw std::runtime_error(made.Message);
    }
  } else {
    partial = GetFileSize(TempFile);
    if (partial == Size) {
      // The download is complete already: install it now.
      bool result = false;
      try {
        result = Install();
      } catch (const std::exception& e) {
        ErrorText = e.what();
      } catch (...) {
        ErrorText = "Unknown error";
      }
      Installed = result;
      // An installer program found complete has taken over: no "Done", no launcher.
      if (result && Outcome == InstallOutcome::InstallerStarted) return;
      if (result) {
        // Done without a transfer: report it to the window right away (sent, so
        // it is handled before this returns) and fetch nothing again.
        platform::SendMessage(state.NotifyWindow, MSG_JOB_DONE, Index, 0);
        return;
      }
      // The download could not be installed: it is fetched again, while the
      // player's file stays until a verified one replaces it.
      DeleteDownload(TempFile);
      partial = 0;
    } else if (partial > Size) {
      DeleteDownload(TempFile);
      partial = 0;
    }
  }

  Downloaded = partial;
  Reused = 0;
  Resumed = partial > 0;
  addToLog("Starting download of " + TempFile);
  Downloader = StartFileTransfer(*this, state, installed);
}

bool TJobToDo::Install() {
  SessionState& state = StateOf(*this);
  Outcome = InstallOutcome::Failed;  // every way out but the ones below
  if (!Refused.empty()) {
    ErrorText = Refused;
    GaveUp = true;
    Installed = false;
    return false;
  }
  addToLog("Installing " + TempFile);
  try {
    // A transfer that gave up has said why; the partial file stays for the next run.
    if (Downloader && !Downloader->ErrorText.empty()) {
      addToLog("Download of " + TempFile + " ended without the file: " + Downloader->ErrorText);
      ErrorText = DownloadProblem(Downloader->ErrorText);
      GaveUp = true;
      Installed = false;
      return false;
    }
    // Nothing of another size than the manifest's is ever installed, with or
    // without a digest to check it by.
    const std::int64_t got = GetFileSize(TempFile);
    if (Size > 0 && got != Size) {
      const std::string why = TempFile + " has " + platform::DecimalText(got < 0 ? 0 : got) +
                              " bytes, the manifest lists " + platform::DecimalText(Size);
      addToLog("File size of " + TempFile + " is wrong: " + why);
      if (got > Size) DeleteDownload(TempFile);
      ErrorText = DownloadProblem(why);
      GaveUp = true;
      Installed = false;
      return false;
    }
    // Verify the download: SHA-1, and SHA-256 where the manifest gives one
    // (both taken in the worker's one pass over the bytes).
    bool verified = false;
    std::string hash;
    std::string hash256;
    if (!SHA1.empty() || !SHA256.empty()) {
      const bool fromWorker = Downloader && !Downloader->FileSHA1.empty();
      if (!SHA1.empty()) hash = fromWorker ? Downloader->FileSHA1 : getFileSHA1(TempFile);
      if (!SHA256.empty()) {
        hash256 = fromWorker ? Downloader->FileSHA256
                             : (platform::FileExists(TempFile) ? sha::FileSha256Hex(TempFile) : std::string());
      }
      const bool wrong1 = !SHA1.empty() && !hash.empty() && !platform::SameTextAscii(hash, SHA1);
      const bool wrong256 = !SHA256.empty() && !hash256.empty() && !platform::SameTextAscii(hash256, SHA256);
      if (wrong1 || wrong256) {
        const std::string kind = wrong1 ? "SHA1" : "SHA256";
        const std::string expected = wrong1 ? SHA1 : SHA256;
        const std::string got = wrong1 ? hash : hash256;
        BlameSender(*this);
        const int wrong = NoteWrongDigest(FileName);
        if (wrong > kMaxDigestRestarts) {
          addToLog("File " + kind + " of " + TempFile + " " + FileName + " doesnt match again (" +
                   platform::DecimalText(wrong) + " downloads in a row). Giving up");
          DeleteDownload(TempFile);
          addToLog(TempFile + " " + kind + ": " + expected);
          addToLog(FileName + " " + kind + ": " + got);
          StoreWrongDigests("");  // a later start by the player tries again
          ErrorText = DownloadProblem("The " + std::string(wrong1 ? "SHA-1" : "SHA-256") + " of " + FileName +
                                      " did not match the manifest in " + platform::DecimalText(wrong) +
                                      " downloads in a row (" + got + "); the server's copy may be damaged.");
          GaveUp = true;
          return false;
        }
        addToLog("File " + kind + " of " + TempFile + " " + FileName + " doesnt match. Restarting the install process");
        DeleteDownload(TempFile);
        addToLog(TempFile + " " + kind + ": " + expected);
        addToLog(FileName + " " + kind + ": " + got);
        ErrorText = std::string("There was problem to download the file.") + '\r' +
                    "Please restart the installer and if the problem continues, contact the Velmoran support.";
        // The program starts the launcher, which begins the update afresh, and ends.
        Outcome = InstallOutcome::RestartUpdate;
        return false;
      }
      verified = !(SHA1.empty() ? hash256 : hash).empty();
    }
    if (SHA1.empty()) addToLog("File SHA1 of " + TempFile + " " + FileName + " cant be obtained");
    if (!verified && IsStartedProgram(FileName, state.Check)) {
      const std::string why = "The manifest gives no digest for the program " + FileName +
                              ": a program is never installed unverified";
      addToLog(why);
      DeleteDownload(TempFile);
      ErrorText = DownloadProblem(why);
      GaveUp = true;
      Installed = false;
      return false;
    }
    // The record holds the digests of the bytes that were checked, whatever
    // the manifest lists.
    if (Downloader && !Downloader->FileSHA1.empty()) {
      if (hash.empty()) hash = Downloader->FileSHA1;
      if (hash256.empty()) hash256 = Downloader->FileSHA256;
    }

    // An installer program is run only when its digest was compared with the
    // manifest's and matched, and, where the studio's keys are built in, that
    // manifest's signature held.
    if (verified && ManifestKeysConfigured() && !ManifestSignatureChecked()) {
      addToLog("Installer check: the manifest of " + TempFile + " was not verified by a signature");
      verified = false;
    }

    if (IsInstallerDownload(TempFile)) {
      if (verified) {
        const std::string program = WithoutLastExtension(TempFile);
        // Made executable and renamed through the game folder's handle: only
        // the verified download itself is started, never what a link names.
        MakeDownloadExecutable(TempFile);
        InstallBelowGameFolder(TempFile, program);
        addToLog("Starting updater " + program);
        platform::TheShell().Execute(program, platform::ShellVerb::Open);
        state.InstallerStarted = true;
        Outcome = InstallOutcome::InstallerStarted;  // it has taken over: the program ends
        return true;
      }
      addToLog("Installer " + TempFile +
               " was not verified by a SHA1 from the server. Installing it as a plain file, not starting it");
    }

    if (Contains(FileName, DownloaderProgramFile())) {
      // The downloader's own program, possibly running now: one rename puts the
      // verified file in its place (the running one moved aside first where the
      // system insists). When that cannot be done, the download stays in the
      // download folder and the launcher's check renames it in at its next start.
      state.DownloaderUpdated = true;
      if (verified && platform::SameTextAscii(platform::ExtractFileName(FileName), DownloaderProgramFile()) &&
          (MakeDownloadExecutable(TempFile), ReplaceWithDownload(TempFile, FileName))) {
        RecordInstalled(FileName, hash, hash256, true);
        SaveInstalledState(true);
        Installed = true;
      } else {
        addToLog("The new " + FileName + " stays at " + TempFile + " for the launcher to put in place");
      }
      Outcome = InstallOutcome::SelfUpdated;
      return true;
    }

    // The old target is replaced in one step (one rename through the game
    // folder's handle), so a crash never finds the game without the file.
    // A program gets its execute bit before it is renamed into place (the
    // rename keeps it): a program is never in place without it.
    const bool program = state.Check.Executable.count(platform::LowerCaseAscii(FileName)) > 0;
    if (program) MakeDownloadExecutable(TempFile);
    addToLog("Renaming  " + TempFile + " to " + FileName);
    const std::optional<platform::FileStamp> stamp = InstallBelowGameFolder(TempFile, FileName);
    addToLog("File " + FileName + " exists");
    Installed = true;
    RecordInstalled(FileName, hash, hash256, program, stamp);
    SaveInstalledState(false);
    if (verified) ForgetWrongDigestsOf(FileName);
    Outcome = InstallOutcome::Installed;
    return true;
  } catch (const std::exception& e) {
    ErrorText = e.what();
    Installed = false;
    return false;
  } catch (...) {
    ErrorText = "Unknown error";
    Installed = false;
    return false;
  }
}

}  // namespace engine
