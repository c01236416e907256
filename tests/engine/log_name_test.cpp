// The name the log file takes from the command line and the program file.
#include <gtest/gtest.h>

#include "engine/Log.h"

namespace {

// The platform is a parameter, so both rules run on either system. With windows false the last
// part of commandName is the result: "/games/Renamed" gives "Renamed" whatever programFile says.
// With windows true the spelling comes from programFile when both name the same program apart from
// case, folder and ".exe"; if the names differ, or programFile is empty, commandName stays as
// typed.
TEST(LogProgramName, FromTheCommandLineOnLinuxAndFromTheProgramFileOnWindows) {
  struct Case {
    const char* row;
    const char* commandName;
    const char* programFile;
    bool windows;
    const char* name;
  } cases[] = {
      {"linux: argv[0]'s last part", "./bin/VelmoranLauncher", "/games/VelmoranLauncher", false, "VelmoranLauncher"},
      {"linux: a renamed link keeps its own name", "/games/Renamed", "/opt/VelmoranLauncher", false, "Renamed"},
      {"windows: typed without .exe at a prompt", "VelmoranLauncher", "C:\\Games\\VelmoranLauncher.exe", true,
       "VelmoranLauncher.exe"},
      {"windows: typed in another case", "c:\\games\\velmoranlauncher", "C:\\Games\\VelmoranLauncher.exe", true,
       "VelmoranLauncher.exe"},
      {"windows: the full path", "C:\\Games\\VelmoranDownloader.exe", "C:\\Games\\VelmoranDownloader.exe", true,
       "VelmoranDownloader.exe"},
      {"windows: forward slashes", "C:/Games/VelmoranLauncher", "C:\\Games\\VelmoranLauncher.exe", true,
       "VelmoranLauncher.exe"},
      {"windows: another program's name (a test standing in)", "VelmoranDownloader", "C:\\t\\foundation_tests.exe",
       true, "VelmoranDownloader"},
      {"windows: no program file known", "VelmoranLauncher", "", true, "VelmoranLauncher"},
  };
  // The row text is printed on a mismatch, since several rows share the same expected name.
  for (const Case& c : cases)
    EXPECT_EQ(engine::LogProgramName(c.commandName, c.programFile, c.windows), c.name) << c.row;
}

}  // namespace
