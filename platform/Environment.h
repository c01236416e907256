// Environment, locale and clock as the programs see them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/DateTime.h"

namespace platform {

std::optional<std::string> GetEnvironmentVariable(const std::string& name);

// The per-user local application-data folder ("LOCALAPPDATA" on Windows;
// $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share on Linux), without a
// trailing separator; empty when nothing is set (paths then start at the root).
std::string LocalAppDataFolder();

// The user's regional settings, read once.
struct LocaleSeparators {
  char Date = '/';
  char Time = ':';
  char Decimal = '.';
};
const LocaleSeparators& UserLocale();

// Local date and time as a day count since 30 December 1899, time of day as the
// fraction (platform/DateTime.h turns it into a calendar date).
double NowAsDateTime();

// --- the program's terminal, for the program entries and the terminal front end

// A message at a moment no window exists yet (a start that failed): a line
// "title: text" on standard error, and on Windows, when the program would show
// windows (`windowed`), also a message box of the system titled `title`, since a
// program with windows has no console to read it on.
void ShowSystemMessage(const std::string& title, const std::string& text, bool windowed);

// Ctrl-C in the terminal (on POSIX also SIGTERM; on Windows also Ctrl-Break and
// closing the console): from the first call on, these no longer end the program
// at once; `handler` runs for each one on a thread of its own (never inside a
// signal handler), so it may post window messages. A later call replaces the
// handler; an empty one makes them ignored. Programs started afterwards get the
// default behaviour back.
void SetInterruptHandler(std::function<void()> handler);

// What the latest of those interrupts was, for the line that reports it:
// "Ctrl-C", "SIGTERM" (POSIX), "Ctrl-Break" or "the console closing"
// (Windows); "Ctrl-C" before any. Set before the handler runs; any thread.
std::string InterruptName();

// Asks the C library to give blocks of a MiB and more straight back to the
// system when they are freed. glibc otherwise raises that threshold after the
// first large block is freed and keeps later ones in the heap of the thread
// that made them: a 32 MiB reply fetched again and again, each time on a
// worker thread, then added up to well over 100 MiB. A no-op where the C
// library needs no such hint (Windows).
void ReturnLargeBlocksToTheSystem();

// Columns of the terminal standard output is, or 0 when it is not a terminal or
// its width is not known.
int TerminalColumns();

}  // namespace platform
