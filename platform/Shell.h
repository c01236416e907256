// Asking the system to open something: a program (detached, never through a
// command interpreter, so no file name can become a command) or a web address
// (the user's browser).
#pragma once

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
  // A program with arguments (each passed as one argument, never parsed by a
  // command interpreter). A shell that cannot pass them refuses (false)
  // rather than start the program without them.
  virtual bool ExecuteWithArguments(const std::string& file, ShellVerb verb, const std::vector<std::string>& arguments) {
    return arguments.empty() && Execute(file, verb);
  }
};

Shell& TheShell();
void SetShellForTesting(Shell* shell);  // nullptr restores the real one

#ifndef _WIN32
// The argument vector the real shell starts for a request, program first:
// an http(s) address goes to "xdg-open"; a program is named by its absolute path
// (a relative name is taken against the current folder, never looked up in PATH);
// RunAs in a folder that is not writable goes through "pkexec", which is told
// the current folder and the display. Empty for an empty file name.
std::vector<std::string> ShellCommandLine(const std::string& file, ShellVerb verb, bool currentFolderWritable);
#endif

}  // namespace platform
