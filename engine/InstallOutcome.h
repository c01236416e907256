// How the install step of one download ended, for the program to act on.
//
// The engine installs and reports; it never ends the program. What the program
// does with each outcome (the downloader window, engine/UpdateSession.h):
//   Installed         the file is in place (or the download was not needed);
//   InstallerStarted  a verified installer program was started and has taken
//                     over: the program ends, without "Done" and without the launcher;
//   SelfUpdated       the downloader's own program file was handled (in place,
//                     or left in the download folder for the launcher);
//   RestartUpdate     the download arrived with a wrong digest and was removed:
//                     the launcher is started to begin the update afresh and the
//                     program ends (the job's ErrorText says why);
//   Failed            nothing was installed; the job's ErrorText says why.
// Plain data, no thread rules of its own.
#pragma once

namespace engine {

enum class InstallOutcome { None, Installed, InstallerStarted, SelfUpdated, RestartUpdate, Failed };

// What the program does right after an install with this outcome: start the
// launcher (which begins the update afresh), and/or end the run.
struct AfterInstall {
  bool StartLauncher = false;
  bool EndProgram = false;
};
constexpr AfterInstall WhatFollows(InstallOutcome outcome) {
  switch (outcome) {
    case InstallOutcome::InstallerStarted: return {false, true};
    case InstallOutcome::RestartUpdate: return {true, true};
    default: return {};
  }
}

}  // namespace engine
