// Threads with a stack of a chosen size.
//
// A std::thread gets the stack the program's header asks for on Windows (2 MiB
// reserved per thread in our programs) and the resource limit on Linux (8 MiB):
// a 32-bit program with a few hundred of those runs out of address space. The
// transfer workers need little stack and start through here instead.
//
// The thread is detached: it ends when body returns, or with the process. Body
// must own (or share) everything it uses.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace platform {

// Starts body on a new thread with stackBytes of stack (rounded up to what the
// system accepts). Returns an empty string when the thread runs, otherwise the
// system's reason, and body is not run.
std::string StartDetachedThread(std::size_t stackBytes, std::function<void()> body);

}  // namespace platform
