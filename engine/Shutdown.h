// The process-wide "the program is ending" flag of the update engine.
//
// Transfer workers retry a broken download once a second for as long as the
// program runs. The window layer calls RequestShutdown() when the program ends
// (after its message loop has stopped, before the windows are destroyed); from
// then on:
//   - a worker waiting between two attempts wakes at once and makes no further
//     attempt, and computes no digest;
//   - destroying a worker that is still inside a transfer waits a moment for it
//     and then leaves the thread to end with the process (its state is its own,
//     so nothing it touches is freed under it). Without a shutdown request the
//     destructor waits for the thread, however long that takes.
// Every function may be called from any thread. The flag is never cleared in a
// program; tests reset it.
#pragma once

#include <chrono>

namespace engine {

void RequestShutdown();
bool IsShuttingDown();

// Waits up to timeout; returns at once, with true, when a shutdown is (or becomes)
// requested. False when the time ran out without one.
bool WaitForShutdown(std::chrono::milliseconds timeout);

// Tests only.
void ResetShutdownForTesting();

}  // namespace engine
