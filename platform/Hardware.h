// What the launcher asks of the machine: the video controllers' names, the total
// physical memory and whether the operating system is 64-bit.
//
// Windows answers through WMI (Win32_VideoController), GlobalMemoryStatusEx and
// IsWow64Process; Linux through libpci (PCI display controllers, class 03, named
// from the PCI ID database as vendor + device), sysinfo and uname.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// An automation (COM) error of a WMI call: its description and its error code.
class OleError : public std::runtime_error {
 public:
  OleError(const std::string& description, std::uint32_t code) : std::runtime_error(description), code_(code) {}
  std::uint32_t ErrorCode() const { return code_; }

 private:
  std::uint32_t code_;
};

// Any other failure of the hardware query, with the name of its kind (shown to the
// player as TypeName + ":" + message).
class HardwareQueryError : public std::runtime_error {
 public:
  HardwareQueryError(std::string typeName, const std::string& message)
      : std::runtime_error(message), typeName_(std::move(typeName)) {}
  const std::string& TypeName() const { return typeName_; }

 private:
  std::string typeName_;
};

// Names of the video controllers in enumeration order; empty when the machine
// has none. Raises OleError or HardwareQueryError when they cannot be listed.
std::vector<std::string> VideoControllerNames();

// Total physical memory in bytes; 0 when it cannot be told.
std::uint64_t TotalPhysicalMemoryBytes();

// True for a 64-bit operating system; nullopt when it cannot be told this time
// (the caller may ask again later).
std::optional<bool> IsOperatingSystem64Bit();

}  // namespace platform
