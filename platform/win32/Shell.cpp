// Shell execution on Win32: ShellExecuteA with the verbs "open" and "runas",
// no parameters, no working folder, normal window. The shell starts programs
// itself (no command interpreter) and hands web addresses to the browser.
#include "platform/win32/WinApi.h"

#include <objbase.h>
#include <shellapi.h>

#include "platform/Environment.h"
#include "platform/Shell.h"

#include <atomic>
#include <string>
#include <vector>

namespace platform {
namespace {

class WindowsShell : public Shell {
 public:
  bool Execute(const std::string& file, ShellVerb verb) override { return Run(file, verb, nullptr); }

  // Arguments without blanks, quotes or backslashes pass unquoted (all the
  // programs pass is "/verify"); any other is quoted.
  bool ExecuteWithArguments(const std::string& file, ShellVerb verb,
                            const std::vector<std::string>& arguments) override {
    std::string parameters;
    for (const std::string& a : arguments) {
      if (!parameters.empty()) parameters += ' ';
      if (!a.empty() && a.find_first_of(" \t\"\\") == std::string::npos) {
        parameters += a;
      } else {
        std::string quoted = a;
        std::string escaped;
        for (char c : quoted) {
          if (c == '"') escaped += '\\';
          escaped += c;
        }
        parameters += '"' + escaped + '"';
      }
    }
    return Run(file, verb, parameters.empty() ? nullptr : parameters.c_str());
  }

 private:
  static bool Run(const std::string& file, ShellVerb verb, const char* parameters) {
    // The shell may hand the request to COM components; it asks for COM on the
    // calling thread. A thread that already has it keeps its own model.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const char* operation = verb == ShellVerb::RunAs ? "runas" : "open";
    HINSTANCE result = ShellExecuteA(nullptr, operation, file.c_str(), parameters, nullptr, SW_SHOWNORMAL);
    if (SUCCEEDED(com)) CoUninitialize();
    return reinterpret_cast<INT_PTR>(result) > 32;
  }

  Started Start(const std::string& file, ShellVerb verb, bool attached) override {
    if (!attached) {
      const bool ok = Execute(file, verb);
      return {ok, ok ? std::string() : "\"" + file + "\" could not be started.", 0};
    }
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    // The process handle is kept for WaitForProgram; the console is shared.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = verb == ShellVerb::RunAs ? "runas" : "open";
    info.lpFile = file.c_str();
    info.nShow = SW_SHOWNORMAL;
    const BOOL ok = ShellExecuteExA(&info);
    const DWORD error = ok ? 0 : GetLastError();
    if (SUCCEEDED(com)) CoUninitialize();
    if (!ok) return {false, "Cannot start \"" + file + "\": " + win32::SystemErrorText(error) + ".", 0};
    return {true, std::string(), reinterpret_cast<std::int64_t>(info.hProcess)};
  }

  int WaitForProgram(std::int64_t process) override {
    HANDLE handle = reinterpret_cast<HANDLE>(process);
    if (!handle) return 0;
    // The program shares the console and gets Ctrl-C itself; this one stays to
    // hand on its exit code.
    SetInterruptHandler([] {});
    WaitForSingleObject(handle, INFINITE);
    DWORD code = 1;
    if (!GetExitCodeProcess(handle, &code)) code = 1;
    CloseHandle(handle);
    SetInterruptHandler(nullptr);
    return static_cast<int>(code);
  }
};

std::atomic<Shell*> testShell{nullptr};

}  // namespace

static std::atomic<void (*)()> beforeProgramStart{nullptr};

void SetBeforeProgramStart(void (*hook)()) { beforeProgramStart.store(hook); }

Shell& TheShell() {
  // Every start goes through here: what must be on disk before another program runs is written now.
  if (void (*hook)() = beforeProgramStart.load()) hook();
  if (Shell* shell = testShell.load()) return *shell;
  static WindowsShell real;
  return real;
}

void SetShellForTesting(Shell* shell) { testShell.store(shell); }

}  // namespace platform
