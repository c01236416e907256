// <windows.h> for the Win32 implementations, included before any platform header.
//
// <windows.h> defines GetEnvironmentVariable, DeleteFile, CopyFile, PostMessage and
// SendMessage as macros for their ...A functions; left in place they would rename
// our own functions of the same names. The ...A functions are called by their full
// names instead.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>

#include "platform/Text.h"

#undef GetEnvironmentVariable
#undef DeleteFile
#undef CopyFile
#undef PostMessage
#undef SendMessage

namespace platform::win32 {

// The system's text for an error code, as Windows words it for the user, without
// the trailing full stop and line end ("Access is denied").
inline std::string SystemErrorText(DWORD code) {
  char* text = nullptr;
  DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result;
  if (length > 0 && text != nullptr) result.assign(text, length);
  if (text != nullptr) LocalFree(text);
  while (!result.empty() && (static_cast<unsigned char>(result.back()) <= ' ' || result.back() == '.')) {
    result.pop_back();
  }
  if (result.empty()) result = "System error " + DecimalText(static_cast<unsigned long>(code));
  return result;
}

}  // namespace platform::win32
