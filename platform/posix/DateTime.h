// Internal to the POSIX platform layer: local calendar time -> day count.
#pragma once

#include "platform/Environment.h"

namespace platform {

// Inverse of DecodeDateTime.
double EncodeDateTime(const LocalTime& time);

}  // namespace platform
