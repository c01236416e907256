// Process-wide state of the update engine, and its start-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "http/HTTPDownloader.h"
#include "platform/WindowMessages.h"

namespace engine {

// Window messages between workers and windows; the numbers are fixed.
constexpr std::uint32_t MSG_TRANSFER_DONE = platform::WM_USER + 1;  // 1025
constexpr std::uint32_t MSG_JOB_DONE = platform::WM_USER + 3;       // 1027
// A job's chunked transfer (engine/ChunkedTransfer.h) knows what it will take
// from the player's files: WParam the job, LParam those KiB (not downloaded).
constexpr std::uint32_t MSG_CHUNK_PLAN = platform::WM_USER + 4;  // 1028
// The update session's check thread ends with MSG_TRANSFER_DONE too, WParam
// kCheckDoneId (engine/UpdateSession.h): the window's one piece of work then.
constexpr std::int64_t kCheckDoneId = 1;
// A connection's own progress and completion messages (http/HTTPDownloader.h).
using http::MSG_STREAM_COMPLETE;
using http::MSG_STREAM_PROGRESS;

// The programs' key in the settings store (the registry on Windows).
inline constexpr char kRegistryKey[] = "\\Software\\Velmoran";

extern std::string ManifestURL;
// The process's own update state (engine/SessionState.h, ProcessSession()):
// these names are its fields.
extern std::string& DistributionURL;
extern bool& IsDownloaderProcess;
extern bool& InstallerStarted;
extern bool& DownloaderUpdated;
extern platform::WindowHandle& NotifyWindowHandle;
extern std::atomic<std::int32_t> HashingCount;

// The two build settings (CMake cache variables), overridable at run time by
// VELMORAN_DISTRIBUTION_ROOT and VELMORAN_VENDOR_ROOT. Scheme and host, no trailing slash.
// The distribution root may be a list separated by ";" (engine/DistributionRoots.h),
// tried in order for the manifest and its signature; DistributionServerRoot()
// is its first root.
std::vector<std::string> DistributionServerRoots();
std::string DistributionServerRoot();
// ManifestURL below each distribution root in order (ManifestURL first); only
// ManifestURL when it is not below the first root (set by hand).
std::vector<std::string> ManifestURLs();
std::string VendorSiteRoot();

// The program's command line: ParamStr(1) is the first argument ("" when absent).
void SetCommandLine(int argc, char** argv);
std::string ParamStr(int index);

// Unit start-up: logs "Started", fixes ManifestURL (public or debug manifest by the
// registry value "debugVersion", then "?rnd=" and the time stamp). Run once, on the
// main thread, before the main window exists. Raises what addToLog raises.
void EngineStartup();
void EngineFinalization();

// "?rnd=" value: the date-time in general format, at most 15 significant digits,
// with the locale decimal separator.
std::string FloatToStr(double value);

}  // namespace engine
