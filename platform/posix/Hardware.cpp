#include "platform/Hardware.h"

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

extern "C" {
#include <pci/pci.h>
}

namespace platform {
namespace {

// libpci reports a fatal error through a callback that must not return (its
// default ends the process). Ours keeps the message and jumps back to the query,
// which then raises. Only plain data lives in the frames the jump leaves.
constexpr std::size_t kMaxControllers = 64;
constexpr std::size_t kNameSize = 256;

struct PciController {
  int domain, bus, dev, func;
  char name[kNameSize];
};

struct PciQuery {
  std::jmp_buf jump;
  char error[512];
  PciController controllers[kMaxControllers];
  std::size_t count;
};

thread_local PciQuery* g_query = nullptr;

extern "C" __attribute__((noreturn)) void PciError(char* msg, ...) {
  va_list args;
  va_start(args, msg);
  std::vsnprintf(g_query->error, sizeof g_query->error, msg, args);
  va_end(args);
  std::longjmp(g_query->jump, 1);
}

extern "C" void PciQuiet(char*, ...) {}

// Fills query->controllers; returns false (message in query->error) when libpci failed.
bool ListDisplayControllers(PciQuery* query) {
  query->count = 0;
  query->error[0] = '\0';
  pci_access* volatile access = nullptr;
  volatile bool initialised = false;
  g_query = query;
  if (setjmp(query->jump) != 0) {
    if (initialised) pci_cleanup(access);
    g_query = nullptr;
    return false;
  }
  access = pci_alloc();
  access->error = PciError;
  access->warning = PciQuiet;
  access->debug = PciQuiet;
  pci_init(access);
  initialised = true;
  pci_scan_bus(access);
  for (pci_dev* dev = access->devices; dev != nullptr && query->count < kMaxControllers; dev = dev->next) {
    pci_fill_info(dev, PCI_FILL_IDENT | PCI_FILL_CLASS);
    if ((dev->device_class >> 8) != 0x03) continue;  // display controllers only
    PciController& c = query->controllers[query->count++];
    c.domain = dev->domain;
    c.bus = dev->bus;
    c.dev = dev->dev;
    c.func = dev->func;
    char* name = pci_lookup_name(access, c.name, sizeof c.name, PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE, dev->vendor_id,
                                 dev->device_id);
    if (name != c.name) std::snprintf(c.name, sizeof c.name, "%s", name ? name : "");
  }
  pci_cleanup(access);
  g_query = nullptr;
  return true;
}

}  // namespace

std::vector<std::string> VideoControllerNames() {
  auto query = std::make_unique<PciQuery>();
  if (!ListDisplayControllers(query.get())) {
    throw HardwareQueryError("EPCIError", query->error[0] ? query->error : "The PCI bus cannot be read");
  }
  PciController* begin = query->controllers;
  PciController* end = begin + query->count;
  std::sort(begin, end, [](const PciController& a, const PciController& b) {
    if (a.domain != b.domain) return a.domain < b.domain;
    if (a.bus != b.bus) return a.bus < b.bus;
    if (a.dev != b.dev) return a.dev < b.dev;
    return a.func < b.func;
  });
  std::vector<std::string> names;
  for (PciController* c = begin; c != end; ++c) names.emplace_back(c->name);
  // A bus without a display controller is an empty list, as WMI gives on a
  // Windows machine without a video controller: the summary then shows no card
  // instead of an error text run into the next line.
  return names;
}

std::uint64_t TotalPhysicalMemoryBytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

std::optional<bool> IsOperatingSystem64Bit() {
  struct utsname name {};
  if (::uname(&name) != 0) return std::nullopt;
  std::string_view machine(name.machine);
  return machine.find("64") != std::string_view::npos || machine == "s390x";
}

}  // namespace platform
