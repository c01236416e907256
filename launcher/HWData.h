// The launcher's hardware survey: video cards, memory, 64-bit check, and the random
// text of the installation identifier.
//
// The machine is asked through a HardwareQuery (the platform layer by default);
// tests install their own with SetHardwareQueryForTesting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

class HardwareQuery {
 public:
  virtual ~HardwareQuery() = default;
  // Controller names in enumeration order; raises platform::OleError or
  // platform::HardwareQueryError (or anything else) on failure.
  virtual std::vector<std::string> VideoControllerNames() = 0;
  // Total physical memory in bytes; 0 when the query failed.
  virtual std::uint64_t TotalPhysicalMemoryBytes() = 0;
  // nullopt when the answer cannot be told this time.
  virtual std::optional<bool> IsOperatingSystem64Bit() = 0;
};

HardwareQuery& TheHardwareQuery();
void SetHardwareQueryForTesting(HardwareQuery* query);  // nullptr restores the real one

// Every controller whose name contains "NVIDIA", "ATI" or "AMD" (case-sensitive), each
// followed by CR; when none does, the first controller's name and CR; with no
// controller, empty. Raises what the query raises.
std::string GetWin32_VideoControllerInfo();

// GetWin32_VideoControllerInfo, or an error text in its place: "EOleException " +
// description + " " + code in upper-case hex for an automation error, otherwise the
// failure's type name + ":" + message.
std::string getVideoCardData();

// The video-card text as the hardware summary shows it, always ending in CR so
// that the memory starts a line of its own: the text itself when it ends so,
// "none found" when the survey found no display controller, and an error text
// of the survey (one line without CR) on its own line.
std::string VideoCardLine(const std::string& videoCards);

// True on a 64-bit operating system. The first definite answer is kept for the
// process; when the answer cannot be told, false is returned and asked again next time.
bool Is64BitWindows();
void ResetIs64BitWindowsForTesting();

// Total physical memory in whole MiB (bytes / 1048576, remainder dropped); 0 on failure.
std::uint32_t getmemorysize();

// Length characters of "0123456789QWERTYUIOPASDFGHJKLZXCVBNM", each drawn from the
// process's generator; empty for Length <= 0.
std::string getRandomString(std::int32_t length);

}  // namespace launcher
