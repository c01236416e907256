// Job control and single keys for the terminal front end.
//
// SetJobControlHandlers: from the first call on, a stop of the terminal job
// (Ctrl-Z, SIGTSTP) no longer stops the process at once: beforeStop runs on a
// thread of its own (never in a signal handler), and when it returns the
// process stops (SIGSTOP). A continue (SIGCONT, e.g. `fg`) runs afterContinue
// there too. Empty handlers give back the plain stop. Windows consoles have no
// job control: nothing happens there.
//
// StartKeyReader: when standard input is a terminal, puts it into single-key
// mode without echo (Ctrl-C and Ctrl-Z still raise their signals) and runs
// onKey for each key on a thread of its own; false when standard input is no
// terminal (nothing started). The terminal's settings come back on
// StopKeyReader, at exit, and while the process is stopped. Not on Windows
// (false).
#pragma once

#include <functional>

namespace platform {

void SetJobControlHandlers(std::function<void()> beforeStop, std::function<void()> afterContinue);

bool StartKeyReader(std::function<void(char key)> onKey);
void StopKeyReader();

}  // namespace platform
