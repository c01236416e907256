#include "engine/EngineState.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "engine/DistributionRoots.h"
#include "engine/Log.h"
#include "engine/SessionState.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/Registry.h"

#ifndef VELMORAN_DISTRIBUTION_ROOT
#define VELMORAN_DISTRIBUTION_ROOT "http://dist.velmoran.com"
#endif
#ifndef VELMORAN_VENDOR_ROOT
#define VELMORAN_VENDOR_ROOT "http://www.velmoran.com"
#endif

namespace engine {
namespace {

// An unset or empty variable falls back to the built-in root. Trailing slashes are dropped because
// callers append paths that begin with one.
std::string rootFrom(const char* variable, const char* built) {
  const char* value = std::getenv(variable);
  std::string root = (value && value[0]) ? value : built;
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::mutex commandLineLock;
std::vector<std::string>& commandLine() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

SessionState& ProcessSession() {
  static SessionState state{DistributionServerRoot() + "/distribution/"};
  return state;
}

std::string ManifestURL = DistributionServerRoot() + "/distribution/public.xml";
std::string& DistributionURL = ProcessSession().DistributionURL;
bool& IsDownloaderProcess = ProcessSession().IsDownloader;
bool& InstallerStarted = ProcessSession().InstallerStarted;
bool& DownloaderUpdated = ProcessSession().DownloaderUpdated;
platform::WindowHandle& NotifyWindowHandle = ProcessSession().NotifyWindow;
std::atomic<std::int32_t> HashingCount{0};

std::vector<std::string> DistributionServerRoots() {
  std::vector<std::string> roots = SplitDistributionRoots(
      rootFrom("VELMORAN_DISTRIBUTION_ROOT", VELMORAN_DISTRIBUTION_ROOT));
  if (roots.empty()) roots = SplitDistributionRoots(VELMORAN_DISTRIBUTION_ROOT);
  if (roots.empty()) roots.push_back(rootFrom("VELMORAN_DISTRIBUTION_ROOT", VELMORAN_DISTRIBUTION_ROOT));
  return roots;
}

std::string DistributionServerRoot() { return DistributionServerRoots().front(); }

std::vector<std::string> ManifestURLs() {
  const std::vector<std::string> roots = DistributionServerRoots();
  const std::string& first = roots.front();
  std::vector<std::string> urls{ManifestURL};
  // A manifest address set by hand (not below the first root) has no others.
  if (ManifestURL.compare(0, first.size() + 1, first + "/") != 0) return urls;
  const std::string below = ManifestURL.substr(first.size());
  for (std::size_t i = 1; i < roots.size(); ++i) urls.push_back(roots[i] + below);
  return urls;
}

std::string VendorSiteRoot() { return rootFrom("VELMORAN_VENDOR_ROOT", VELMORAN_VENDOR_ROOT); }

void SetCommandLine(int argc, char** argv) {
  std::lock_guard<std::mutex> lock(commandLineLock);
  commandLine().clear();
  for (int i = 0; i < argc; ++i) commandLine().push_back(argv[i] ? argv[i] : "");
}

std::string ParamStr(int index) {
  {
    std::lock_guard<std::mutex> lock(commandLineLock);
    const std::vector<std::string>& args = commandLine();
    if (index > 0) return static_cast<std::size_t>(index) < args.size() ? args[static_cast<std::size_t>(index)] : "";
    if (index < 0) return std::string();
    if (!args.empty() && !args[0].empty()) return args[0];
  }
  // Only index 0 gets here, when no program name was recorded; the lock is already released.
  return platform::ProgramFilePath();
}

void EngineStartup() {
  platform::ReturnLargeBlocksToTheSystem();
  addToLog("Started");
  // Trouble with the settings store (a damaged file) shows in the log from now on.
  platform::SetRegistryReporter([](const std::string& message) {
    // An exception from the log must not escape into the settings store that is reporting, so the
    // message goes to stderr instead.
    try {
      addToLog(message);
    } catch (...) {
      std::fprintf(stderr, "%s\n", message.c_str());
    }
  });

  const std::string root = DistributionServerRoot();
  ManifestURL = root + "/distribution/public.xml";
  platform::RegistryStore& registry = platform::Registry();
  if (registry.KeyExists(kRegistryKey)) {
    const std::optional<std::int32_t> debugVersion = registry.ReadInteger(kRegistryKey, "debugVersion");
    if (debugVersion && *debugVersion > 0) ManifestURL = root + "/distribution/debug.xml";
  }
  ManifestURL += "?rnd=" + FloatToStr(platform::NowAsDateTime());
}

void EngineFinalization() {
  ManifestURL.clear();
  DistributionURL.clear();
}

std::string FloatToStr(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  if (value == 0) return "0";
  // 15 significant digits, rounded once; then fixed or scientific notation the
  // way the general format chooses, trailing zeros dropped.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 14);
  const std::string text(buffer, result.ptr);  // "-d.ddddddddddddddde+XX"
  const bool negative = text[0] == '-';
  const std::size_t e = text.find('e');
  std::string digits;
  for (std::size_t i = negative ? 1 : 0; i < e; ++i) {
    if (text[i] != '.') digits += text[i];
  }
  int exponent = 0;
  // from_chars accepts a minus sign but no plus: "e+04" is read from its "0", "e-03" from its "-".
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  const char decimal = platform::UserLocale().Decimal;
  std::string out = negative ? "-" : "";
  // 0.00001234 has exponent -5 and stays fixed; 0.000001234 has -6 and becomes "1.234E-6" (with a
  // point as separator).
  if (exponent >= 15 || exponent < -5) {
    out += digits[0];
    if (digits.size() > 1) {
      out += decimal;
      out += digits.substr(1);
    }
    out += 'E';
    out += std::to_string(exponent);
  } else if (exponent < 0) {
    out += '0';
    out += decimal;
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    // 45000.25 has digits "4500025" and exponent 4, so five digits go before the separator; 1200
    // has digits "12" and gets two zeros appended.
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
    } else {
      out += digits.substr(0, whole);
      out += decimal;
      out += digits.substr(whole);
    }
  }
  return out;
}

}  // namespace engine
