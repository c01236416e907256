// The hardware-rating reply of arbitrary bytes.
#include <string>

#include "fuzz/FuzzTargets.h"
#include "launcher/HardwareRating.h"

namespace fuzz {

void HardwareReply(const std::uint8_t* data, std::size_t size) {
  const std::string reply = "+" + std::string(reinterpret_cast<const char*>(data), size);
  // Only HardwareReplyError is an accepted refusal of the input; a Broken raised by the checks
  // inside must get out to the caller.
  try {
    const launcher::HardwareReply parsed = launcher::ParseHardwareReply(reply);
    if (!parsed.HasRating) Check(parsed.Rating == -1, "a rating without a rating line");
    if (parsed.Config) {
      // Strictly shorter, because the leading "+" is not configuration: 10 input bytes make an
      // 11-byte reply and at most 10 bytes of configuration.
      Check(parsed.Config->size() < reply.size(), "configuration longer than the reply");
      Check(parsed.Config->find_first_of("\r\n") == std::string::npos, "configuration spans lines");
    }
    (void)launcher::RatingSummaryText(parsed.Rating);
  } catch (const launcher::HardwareReplyError&) {
    // "Error with data" in the window.
  }
}

}  // namespace fuzz
