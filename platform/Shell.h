// Asking the system to open something: a program (detached, never through a
// command interpreter, so no file name can become a command) or a web address
// (the user's browser).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum class ShellVerb { Open, RunAs };

class Shell {
 public:
  virtual ~Shell() = default;
  // Verb Open: a program is started detached, an http(s) address opens in the browser.
  // Verb RunAs: the program is started elevated (Linux: directly when the current
  // folder is writable, else through pkexec). The result is true when the request
  // was handed to the system; callers of the engine do not look at it.
  virtual bool Execute(const std::string& file, ShellVerb verb) = 0;

  // How Start went: Error says, in the player's words, why nothing was started
  // and what to do about it; Process is the program to wait for (attached starts).
  struct Started {
    bool Ok = false;
    std::string Error;
    std::int64_t Process = 0;
  };
  // Execute that says why a start failed. With `attached` (the terminal front
  // end) the program stays with this terminal: same session and process group,
  // same standard input and output, so Ctrl-C reaches it as it reaches the caller;
  // the caller must then wait for it with WaitForProgram. The default runs
  // Execute and gives nothing to wait for.
  virtual Started Start(const std::string& file, ShellVerb verb, bool attached) {
    (void)attached;
    const bool ok = Execute(file, verb);
    return {ok, ok ? std::string() : "\"" + file + "\" could not be started.", 0};
  }
  // Waits for a program Start()ed attached and returns its exit code (128 plus
  // the signal's number when a signal ended it). An interrupt this process gets
  // meanwhile (Ctrl-C, SIGTERM) is passed on to the program instead of ending
  // this one. The default returns 0 at once.
  virtual int WaitForProgram(std::int64_t process) {
    (void)process;
    return 0;
  }
  // A program with arguments (each passed as one argument, never parsed by a
  // command interpreter). A shell that cannot pass them refuses (false)
  // rather than start the program without them.
  virtual bool ExecuteWithArguments(const std::string& file, ShellVerb verb,
                                    const std::vector<std::string>& arguments) {
    return arguments.empty() && Execute(file, verb);
  }
};

// TheShell() runs `hook` each time it is asked for, before anything is started
// through it: the log writes the lines it holds, so a started program (or a
// person reading the log of a program that handed over) finds them all.
void SetBeforeProgramStart(void (*hook)());
Shell& TheShell();
void SetShellForTesting(Shell* shell);  // nullptr restores the real one

#ifndef _WIN32
// The argument vector the real shell starts for a request, program first:
// an http(s) address goes to "xdg-open"; a program is named by its absolute path
// (a relative name is taken against the current folder, never looked up in PATH);
// RunAs in a folder that is not writable goes through "pkexec", which is told
// the current folder and the display. Empty for an empty file name.
std::vector<std::string> ShellCommandLine(const std::string& file, ShellVerb verb, bool currentFolderWritable);

// What Start says when a program must be started elevated in `folder` and
// pkexec is not there: what is missing and what the player can do.
std::string ElevationMissingText(const std::string& folder);
#endif

}  // namespace platform
