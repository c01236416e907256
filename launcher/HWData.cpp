/*
 * Collects the facts about the machine that the launcher reports, and makes random identifiers.
 * Every hardware question goes through TheHardwareQuery, so a test object set once replaces the
 * platform calls throughout. The video card survey comes in two layers: one builds the list and
 * lets errors pass, the other turns them into text. Only the 64-bit answer is cached.
 */
#include "launcher/HWData.h"

#include <charconv>
#include <exception>

#include "engine/Random.h"
#include "platform/Hardware.h"

namespace launcher {
namespace {

class PlatformHardwareQuery : public HardwareQuery {
 public:
  std::vector<std::string> VideoControllerNames() override { return platform::VideoControllerNames(); }
  std::uint64_t TotalPhysicalMemoryBytes() override { return platform::TotalPhysicalMemoryBytes(); }
  std::optional<bool> IsOperatingSystem64Bit() override { return platform::IsOperatingSystem64Bit(); }
};

// Not owned: the object must outlive its use here, or be withdrawn by setting nullptr.
HardwareQuery* g_testQuery = nullptr;

// The kept answer of Is64BitWindows, main thread only.
bool g_is64BitDone = false;
bool g_is64Bit = false;

constexpr char kRandomAlphabet[] = "0123456789QWERTYUIOPASDFGHJKLZXCVBNM";
// The subtraction drops the terminating zero, leaving 36 characters.
constexpr std::int32_t kRandomAlphabetSize = sizeof kRandomAlphabet - 1;

bool HasVendorMark(const std::string& name) {
  for (const char* mark : {"NVIDIA", "ATI", "AMD"}) {
    if (name.find(mark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

HardwareQuery& TheHardwareQuery() {
  static PlatformHardwareQuery real;
  return g_testQuery ? *g_testQuery : real;
}

void SetHardwareQueryForTesting(HardwareQuery* query) { g_testQuery = query; }

std::string GetWin32_VideoControllerInfo() {
  std::string result;
  std::string first;
  for (const std::string& name : TheHardwareQuery().VideoControllerNames()) {
    // The added CR makes first non-empty even for a nameless controller, so it is set exactly
    // once.
    if (first.empty()) first = name + '\r';
    if (HasVendorMark(name)) result += name + '\r';
  }
  if (result.empty()) result = first;
  return result;
}

std::string getVideoCardData() {
  try {
    return GetWin32_VideoControllerInfo();
  } catch (const platform::OleError& e) {
    char hex[9];
    auto [end, ec] = std::to_chars(hex, hex + sizeof hex, e.ErrorCode(), 16);
    (void)ec;
    // to_chars writes no terminating zero, so the text is built from its end pointer. Its digits
    // are lower-case, hence the loop.
    std::string code(hex, end);
    for (char& c : code) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return std::string("EOleException ") + e.what() + " " + code;
  } catch (const platform::HardwareQueryError& e) {
    return e.TypeName() + ":" + e.what();
  } catch (const std::exception& e) {
    return std::string("Exception:") + e.what();
  }
}

std::string VideoCardLine(const std::string& videoCards) {
  if (videoCards.empty()) return "none found\r";
  if (videoCards.back() == '\r') return videoCards;
  return videoCards + '\r';
}

bool Is64BitWindows() {
  if (g_is64BitDone) return g_is64Bit;
  std::optional<bool> answer = TheHardwareQuery().IsOperatingSystem64Bit();
  // Returns false without setting the done flag, so the next call asks again.
  if (!answer) return g_is64Bit;
  g_is64Bit = *answer;
  g_is64BitDone = true;
  return g_is64Bit;
}

void ResetIs64BitWindowsForTesting() {
  g_is64BitDone = false;
  g_is64Bit = false;
}

std::uint32_t getmemorysize() {
  // Divided as 64 bits before narrowing: 8589934592 bytes give 8192.
  return static_cast<std::uint32_t>(TheHardwareQuery().TotalPhysicalMemoryBytes() / 1048576u);
}

std::string getRandomString(std::int32_t length) {
  std::string result;
  if (length <= 0) return result;
  result.reserve(static_cast<std::size_t>(length));
  // The drawn index must lie in 0 to 35 to stay within the alphabet.
  for (std::int32_t i = 0; i < length; ++i) result += kRandomAlphabet[engine::Random(kRandomAlphabetSize)];
  return result;
}

}  // namespace launcher
