// Windows consoles have neither job control nor a key mode the programs use.
#include "platform/TerminalControl.h"

namespace platform {

void SetJobControlHandlers(std::function<void()>, std::function<void()>) {}

bool StartKeyReader(std::function<void(char)>) { return false; }
void StopKeyReader() {}

}  // namespace platform
