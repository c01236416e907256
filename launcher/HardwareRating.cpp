/*
 * Decides whether the hardware must be rated by the vendor's server, builds that request, and acts
 * on the reply. The registry record holds the video card text and the suggested configuration of
 * the last rating; ChooseStartRequest uses both to skip a new one. ProcessHardwareReply parses the
 * reply, applies the configuration through the host, and stores the record that ReadRegistryRecord
 * compares at a later start. The hardware identifier is created on first need and kept in the same
 * registry key.
 */
#include "launcher/HardwareRating.h"

#include <stdexcept>
#include <string_view>
#include <vector>

#include "engine/EngineState.h"
#include "engine/Log.h"
#include "launcher/GameSettings.h"
#include "launcher/HWData.h"
#include "launcher/IniFile.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace launcher {
namespace {

// Turns a refused write into an exception, so callers need not test each value they store.
void StoreString(platform::RegistryStore& registry, const char* name, const std::string& value) {
  if (!registry.WriteString(kVelmoranRegistryKey, name, value)) {
    throw std::runtime_error(std::string("Failed to set data for '") + name + "'");
  }
}

// Lines ended by CR, LF or CR LF; a line end at the very end makes no extra line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  // The views point into the given text, which must outlive them. "a\r\nb\n" gives "a" and "b",
  // while empty lines in between are kept as empty views.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return lines;
}

bool IsUnreserved(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // Everything outside this set is percent-encoded by EncodeURLElement, including "_", "%", "&"
  // and all bytes above 0x7F.
  return std::string_view("!$'()*,-.").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

RegistryRecord ReadRegistryRecord(const std::string& videoCards) {
  RegistryRecord record;
  platform::RegistryStore& registry = platform::Registry();
  // When the key cannot be opened, the record goes back as constructed and no identifier is
  // generated.
  if (!registry.CreateKey(kVelmoranRegistryKey)) return record;
  if (std::optional<std::string> video = registry.ReadString(kVelmoranRegistryKey, kRegistryVideo)) {
    record.VideoMatches = *video == videoCards;
  }
  record.SuggestedConfig = registry.ReadString(kVelmoranRegistryKey, kRegistrySuggestedConfig);
  if (std::optional<std::string> hwId = registry.ReadString(kVelmoranRegistryKey, kRegistryHwId)) {
    record.HwId = *hwId;
  } else {
    record.HwId = getRandomString(kHwIdLength);
    // Stored at once so that the next call reads the same identifier and does not draw another. A
    // failed write raises and no record is returned.
    StoreString(registry, kRegistryHwId, record.HwId);
  }
  return record;
}

void WriteServerHWId(const std::string& hwId) { WriteServerHWId(hwId, getConfigPath(kPerProjectSettingsFile)); }

void WriteServerHWId(const std::string& hwId, const std::string& iniPath) {
  IniFile ini(iniPath);
  ini.WriteString(kGameInstanceSection, kServerHWIdKey, hwId);
}

StartRequest ChooseStartRequest(bool videoMatches, const std::string& suggestedConfig) {
  // An empty configuration asks for a rating even when the card is unchanged, since there would be
  // nothing to apply.
  return (videoMatches && !suggestedConfig.empty()) ? StartRequest::CheckForUpdates
                                                    : StartRequest::RequestHardwareRating;
}

std::string EncodeURLElement(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Room for the worst case, in which each byte becomes three characters; a CR, for example,
  // becomes "%0D".
  out.reserve(text.size() * 3);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string HardwareRatingURL(const std::string& vendorRoot, const std::string& hwId, const std::string& videoCards,
                              std::uint32_t memoryMB) {
  // The root must come without a trailing slash. The card text holds CRs and blanks and has to be
  // encoded, whereas the memory size is plain digits.
  return vendorRoot + "/ajax/hwtest.php?id=" + EncodeURLElement(hwId) + "&v=" + EncodeURLElement(videoCards) +
         "&m=" + platform::DecimalText(memoryMB);
}

std::string HardwareRatingURL(const std::string& hwId, const std::string& videoCards, std::uint32_t memoryMB) {
  return HardwareRatingURL(engine::VendorSiteRoot(), hwId, videoCards, memoryMB);
}

HardwareReply ParseHardwareReply(std::string_view reply) {
  if (!reply.empty() && reply.front() == '+') reply.remove_prefix(1);
  std::vector<std::string_view> lines = SplitLines(reply);
  // Only a reply that is empty, or a lone "+", gets here; a single line end already counts as one
  // empty line.
  if (lines.empty()) throw HardwareReplyError("The hardware test reply has no lines");

  HardwareReply parsed;
  std::string_view first = lines.front();
  if (first.substr(0, 6) == "rating") {
    parsed.HasRating = true;
    // The seventh character separates the word from the number and is not read.
    std::string_view number = first.size() > 7 ? first.substr(7) : std::string_view();
    // For "rating=2" the number text is "2". A text that is no integer becomes -1, which
    // ProcessHardwareReply handles as an unknown video card.
    parsed.Rating = ParseIniInteger(number).value_or(-1);
  }
  for (std::string_view line : lines) {
    // With several such lines the last one wins. "CONFIG:" with nothing after it sets an empty
    // text, which is different from no line at all: it replaces the caller's configuration.
    if (line.substr(0, 7) == "CONFIG:") parsed.Config = std::string(line.substr(7));
  }
  return parsed;
}

std::string RatingSummaryText(std::int32_t rating) {
  std::string text = std::string(kRatingTextPrefix) + platform::DecimalText(rating) + kRatingTextSuffix;
  if (rating == 1) text += kNotGoodMark;
  return text;
}

void StoreHardwareRecord(const std::string& videoCards, const std::string& suggestedConfig) {
  platform::RegistryStore& registry = platform::Registry();
  // A key that cannot be opened is passed over silently, but a failed write of either value
  // raises.
  if (!registry.CreateKey(kVelmoranRegistryKey)) return;
  StoreString(registry, kRegistryVideo, videoCards);
  StoreString(registry, kRegistrySuggestedConfig, suggestedConfig);
}

// The reply is logged before it is parsed, so a malformed one is in the log when
// ParseHardwareReply raises. Apart from that, each path ends in either the update check or
// termination, and both come last.
void ProcessHardwareReply(const std::string& reply, const std::string& videoCards, std::string& suggestedConfig,
                          HardwareReplyHost& host) {
  engine::addToLog("HW Data: " + reply);
  HardwareReply parsed = ParseHardwareReply(reply);
  if (!parsed.HasRating) {
    host.CheckForUpdates();
    return;
  }
  if (parsed.Rating < 0) {
    host.AppendToHardwareSummary(kUnknownVideoCardText);
    host.CheckForUpdates();
    return;
  }
  // The question is put only for a rating of exactly 0, thanks to the short-circuit. A "no" ends
  // here with nothing applied or stored.
  if (parsed.Rating == 0 && !host.AskWarningYesNo(kZeroRatingCaption, kZeroRatingQuestion)) {
    host.ShowMessageAndTerminate(kHardwareRefusalMessage);
    return;
  }
  // Without a CONFIG line the caller's present text is applied and stored again; otherwise the
  // caller's string is updated too.
  if (parsed.Config) suggestedConfig = *parsed.Config;
  host.ApplySuggestedConfig(suggestedConfig);
  // Stored only after the configuration was applied: if applying raises, the registry does not
  // record this rating as done.
  StoreHardwareRecord(videoCards, suggestedConfig);
  host.AppendToHardwareSummary(RatingSummaryText(parsed.Rating));
  host.CheckForUpdates();
}

}  // namespace launcher
