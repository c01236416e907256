// The process-wide "the program is ending" flag of the update engine.
//
// The window layer calls RequestShutdown() when the program ends (after its
// message loop has stopped, before the windows are destroyed); from then on:
//   - a worker waiting between two attempts wakes at once and makes no further
//     attempt, and computes no digest;
//   - transfers still waiting for a pool thread never start;
//   - destroying a worker that is still inside a transfer waits for it at most
//     until ShutdownDeadline() — one moment shared by all workers, so closing
//     with many transfers running takes that moment once, not once per worker —
//     and then leaves the transfer to end with the process (its state is its
//     own, so nothing it touches is freed under it). Without a shutdown request
//     the destructor waits for the transfer, however long that takes.
// Every function may be called from any thread. The flag is never cleared in a
// program; tests reset it.
#pragma once

#include <chrono>

namespace engine {

// How long the workers together may keep the program from ending.
constexpr std::chrono::milliseconds kShutdownGrace{200};

void RequestShutdown();
bool IsShuttingDown();

// How many shutdowns were requested so far. A transfer notes it when it
// starts and ends once it changes, even if a test has reset the flag since:
// a transfer abandoned at one program end never runs on into the next test.
unsigned ShutdownsRequested();

// The moment the grace after the first RequestShutdown() ends; the far future
// while none was made.
std::chrono::steady_clock::time_point ShutdownDeadline();

// Waits up to timeout; returns at once, with true, when a shutdown is (or becomes)
// requested. False when the time ran out without one.
bool WaitForShutdown(std::chrono::milliseconds timeout);

// Tests only.
void ResetShutdownForTesting();

}  // namespace engine
