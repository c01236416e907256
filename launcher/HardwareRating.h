// The online hardware rating and the installation's identity.
//
// At start-up (FormShow) the main window calls, in this order:
//   step 7: RegistryRecord rec = ReadRegistryRecord(FVideoCards);
//           if (rec.SuggestedConfig) FSuggestedConfig = *rec.SuggestedConfig;
//   step 8: if (FSuggestedConfig.empty()) WriteServerHWId(rec.HwId);
//   step 9: ChooseStartRequest(rec.VideoMatches, FSuggestedConfig) says whether to
//           call CheckForUpdates or RequestHardwareRating; the latter sets the status
//           line to kCheckingHardwareText and starts a transfer of
//           HardwareRatingURL(rec.HwId, FVideoCards, memoryMB).
// When a reply that begins with "+" arrives, the window calls ProcessHardwareReply
// with itself as the HardwareReplyHost; an exception from it means "Error with data".
//
// The registry record lives in the current user's key kVelmoranRegistryKey:
// "hwid" (made once, 100 characters), "video" and "suggestedConfig" (stored after
// every rating of 0 answered Yes, or more).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/EngineState.h"

namespace launcher {

// The programs' key in the settings store, the engine's (engine/EngineState.h).
inline constexpr const char* kVelmoranRegistryKey = engine::kRegistryKey;
inline constexpr char kRegistryHwId[] = "hwid";
inline constexpr char kRegistryVideo[] = "video";
inline constexpr char kRegistrySuggestedConfig[] = "suggestedConfig";

inline constexpr char kPerProjectSettingsFile[] = "EditorPerProjectuserSettings.ini";
inline constexpr char kGameInstanceSection[] = "/Script/Velmoran.VM_GameInstance";
inline constexpr char kServerHWIdKey[] = "serverHWId";

inline constexpr std::int32_t kHwIdLength = 100;

// The window's texts, exactly as the player sees them ("\r" is CR).
inline constexpr char kCheckingHardwareText[] = "Checking your hardware online ...";
inline constexpr char kUnknownVideoCardText[] = "\rUnknown video card";
inline constexpr char kRatingTextPrefix[] = "\rVideo Card Rating: ";
inline constexpr char kRatingTextSuffix[] = " stars";
inline constexpr char kNotGoodMark[] = " - NOT GOOD";
inline constexpr char kZeroRatingCaption[] = "Warning";
inline constexpr char kZeroRatingQuestion[] =
    "We didn't detected any video card that seams compatible with Velmoran\r\r"
    "It can be be our mistake.\r\r"
    "Are you sure you have good 3D card?\r\r"
    "If you will continue we will download rest of the game and try to run it.";
inline constexpr char kHardwareRefusalMessage[] =
    "We are sorry your hardward is not good enough. Pls consider upgrade your video card to some newest NVIDIA "
    "products.";

// ---- Start-up (FormShow steps 7 to 9) ----

struct RegistryRecord {
  bool VideoMatches = false;                   // stored "video" equals the current text exactly
  std::optional<std::string> SuggestedConfig;  // stored "suggestedConfig", when present
  std::string HwId;                            // empty when the key could not be opened
};

// Opens (creating) the key; reads "video" and "suggestedConfig"; reads "hwid", or
// makes it with getRandomString(100) and stores it. A key that cannot be opened gives
// an empty record. A failed store of "hwid" raises std::runtime_error.
RegistryRecord ReadRegistryRecord(const std::string& videoCards);

// "serverHWId" = hwId in section kGameInstanceSection of getConfigPath(kPerProjectSettingsFile)
// (or of the given file). Raises IniWriteError when the file cannot be written.
void WriteServerHWId(const std::string& hwId);
void WriteServerHWId(const std::string& hwId, const std::string& iniPath);

enum class StartRequest { CheckForUpdates, RequestHardwareRating };

// The update check when the card is known and a suggested configuration is stored;
// otherwise a new rating.
StartRequest ChooseStartRequest(bool videoMatches, const std::string& suggestedConfig);

// The URL-element encoding of a query value: the bytes 0-32, " # % & + / : ; < = > ?
// @ [ \ ] ^ _ ` { | } ~ and 127-255 become "%" and two upper-case hex digits; every
// other byte is copied.
std::string EncodeURLElement(std::string_view text);

// vendorRoot + "/ajax/hwtest.php?id=" + E(hwId) + "&v=" + E(videoCards) + "&m=" + memoryMB.
std::string HardwareRatingURL(const std::string& vendorRoot, const std::string& hwId, const std::string& videoCards,
                              std::uint32_t memoryMB);
// The same against the vendor web site of this build (engine::VendorSiteRoot()).
std::string HardwareRatingURL(const std::string& hwId, const std::string& videoCards, std::uint32_t memoryMB);

// ---- The reply ----

// A "+" reply with no line at all: the window shows "Error with data".
class HardwareReplyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HardwareReply {
  bool HasRating = false;             // line 1 begins with "rating"
  std::int32_t Rating = -1;           // from line 1's eighth character; -1 when no integer
  std::optional<std::string> Config;  // the text of the last "CONFIG:" line
};

// Removes a leading "+", splits the rest at CR, LF or CR LF (a final line end makes
// no extra line) and reads line 1 and the "CONFIG:" lines. Raises HardwareReplyError
// when there is no line at all. Any content of any length is safe.
HardwareReply ParseHardwareReply(std::string_view reply);

// "\rVideo Card Rating: " + rating + " stars", and " - NOT GOOD" for a rating of 1.
std::string RatingSummaryText(std::int32_t rating);

// Opens (creating) the key; when it opens, stores "video" and "suggestedConfig".
// A failed store raises std::runtime_error.
void StoreHardwareRecord(const std::string& videoCards, const std::string& suggestedConfig);

// What ProcessHardwareReply needs of the main window.
class HardwareReplyHost {
 public:
  virtual ~HardwareReplyHost() = default;
  // Label6's caption := its caption + text.
  virtual void AppendToHardwareSummary(const std::string& text) = 0;
  // The warning dialog with "&Yes" and "&No"; true for Yes.
  virtual bool AskWarningYesNo(const std::string& caption, const std::string& text) = 0;
  // The standard message box, then the (queued) termination of the application.
  virtual void ShowMessageAndTerminate(const std::string& text) = 0;
  // ApplySuggestedConfig over the window's settings (writes both settings files).
  virtual void ApplySuggestedConfig(const std::string& text) = 0;
  virtual void CheckForUpdates() = 0;
};

// Logs "HW Data: " + reply, then: no rating line -> CheckForUpdates; a negative rating
// (or no integer) -> kUnknownVideoCardText and CheckForUpdates, nothing stored;
// rating 0 -> the warning question, No -> the refusal and the end; otherwise the last
// CONFIG line (if any) replaces suggestedConfig, ApplySuggestedConfig, the registry
// record, the rating text and CheckForUpdates. Exceptions (a reply without a line,
// a failed settings or registry write, the log) reach the caller, and the steps after
// the failing one do not run.
void ProcessHardwareReply(const std::string& reply, const std::string& videoCards, std::string& suggestedConfig,
                          HardwareReplyHost& host);

}  // namespace launcher
